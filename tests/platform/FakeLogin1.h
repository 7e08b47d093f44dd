#pragma once
// A stand-in for login1's manager on a connection of its own to the session bus: it hands out
// inhibitor descriptors (the write end of a pipe) and sees each one closed by its read end's end.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QStringList>
#include <poll.h>
#include <unistd.h>
#include <vector>

class FakeLogin1 : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QDBusConnection bus;
    QStringList requests; // "what|who|why|mode" of each Inhibit call
    bool refuse = false;

    FakeLogin1() : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-login1")))
    {
        bus.registerObject(QStringLiteral("/org/freedesktop/login1"), this, QDBusConnection::ExportAllSlots);
    }
    ~FakeLogin1() override
    {
        for (int fd : readEnds_)
            ::close(fd);
        bus.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-login1"));
    }
    QString service() const { return bus.baseService(); }

    // Inhibitors handed out and not closed yet.
    int held() const
    {
        int n = 0;
        for (int fd : readEnds_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0)
                ++n; // no end-of-file yet: a write end is still open
        }
        return n;
    }
    void announceSleep(bool going)
    {
        QDBusMessage s = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        s << going;
        bus.send(s);
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode,
                                    const QDBusMessage& message)
    {
        requests << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
        if (refuse) {
            message.setDelayedReply(true);
            bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("no")));
            return {};
        }
        int p[2];
        if (::pipe(p) != 0)
            return {};
        readEnds_.push_back(p[0]);
        QDBusUnixFileDescriptor d(p[1]); // a copy; ours closes now
        ::close(p[1]);
        return d;
    }

private:
    std::vector<int> readEnds_;
};
