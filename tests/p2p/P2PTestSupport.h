#pragma once
// A delegate that records the P2P agent's reports and a recorder of its notifications; both are
// called on the agent's queue, so they keep their records under a lock.
#include "p2p/LKMLDonkeyAgent.h"
#include "platform/NotificationCenter.h"

#include <QList>
#include <QStringList>
#include <functional>
#include <mutex>

// Every test process shares the keyring on the test bus: all of them store this same core password.
inline const QString kTestCorePassword = QStringLiteral("p2p-test-s\u00e9cret");

struct RecordedEntry {
    qint64 status = 0;
    qint64 downloaded = 0;
    qint64 fileSize = 0;
    QString fileName;
    float currSpeed = 0;
};

class RecordingDelegate : public LKMLDonkeyDelegate {
public:
    struct Report {
        qint64 up = 0;
        qint64 down = 0;
        QHash<QString, RecordedEntry> tasks;
    };

    void ratesChange(qint64 up, qint64 down, const LKMLDonkeyTaskTable& tasks) override
    {
        Report r{up, down, {}};
        for (auto it = tasks.cbegin(); it != tasks.cend(); ++it) {
            const LKMLDonkeyTask& t = *it.value();
            r.tasks.insert(it.key(), {t.status(), t.downloaded(), t.fileSize(), t.fileName(), t.currSpeed()});
        }
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            reports_.append(r);
            hook = onReport;
        }
        if (hook)
            hook();
    }

    QList<Report> reports() const
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // The last reported state of an entry, if any report carried it.
    std::optional<RecordedEntry> lastFor(const QString& key) const
    {
        std::lock_guard lock(mutex_);
        for (auto it = reports_.crbegin(); it != reports_.crend(); ++it)
            if (it->tasks.contains(key))
                return it->tasks.value(key);
        return std::nullopt;
    }

    std::function<void()> onReport;

private:
    mutable std::mutex mutex_;
    QList<Report> reports_;
};

class NotificationRecorder {
public:
    NotificationRecorder()
    {
        for (const char* name : {LKMLDonkeyAgent::kConnectedNotification, LKMLDonkeyAgent::kSearchReadyNotification,
                                 LKMLDonkeyAgent::kFeedTaskReadyNotification, LKMLDonkeyAgent::kTorrentInfoNotification,
                                 LKMLDonkeyAgent::kNewSearchResultNotification, LKMLDonkeyAgent::kLoginRefusedNotification,
                                 LKMLDonkeyAgent::kRemoteFailedNotification}) {
            registrations_.emplace_back(QLatin1String(name), [this](const Notification& n) {
                std::lock_guard lock(mutex_);
                seen_.append(n);
            });
        }
    }

    int count(const char* name) const
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const Notification& s : seen_)
            n += s.name == QLatin1String(name) ? 1 : 0;
        return n;
    }

    QList<Notification> all(const char* name) const
    {
        std::lock_guard lock(mutex_);
        QList<Notification> out;
        for (const Notification& s : seen_)
            if (s.name == QLatin1String(name))
                out.append(s);
        return out;
    }

    QStringList names() const
    {
        std::lock_guard lock(mutex_);
        QStringList out;
        for (const Notification& s : seen_)
            out << s.name;
        return out;
    }

private:
    mutable std::mutex mutex_;
    QList<Notification> seen_;
    std::vector<NotificationRegistration> registrations_;
};
