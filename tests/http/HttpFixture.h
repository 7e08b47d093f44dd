#pragma once
// Runs real operators against real servers with a delegate that only counts.
#include "platform/LKCurl.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "core/LKSpeedGovernor.h"
#include "core/Task.h"
#include "platform/Defaults.h"
#include "http/LKHttpOperator.h"
#include "http/LKHttpWorkerThread.h"
#include "platform/OperationQueue.h"
#include "platform/RefTime.h"
#include "support/HttpTestServers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <sys/xattr.h>

class CountingDelegate : public LKHTTPOperatorDelegate {
public:
    void addToSpeedGovernor() override
    {
        ++connections;
        ++opened;
        if (governor)
            governor->newThreadStarts();
    }
    void removeFromSpeedGovernor() override
    {
        --connections;
        if (governor)
            governor->existingThreadEnds();
    }
    void restartTask(const TaskPtr&) override { ++restarts; }
    void pausingOperatorFinished(const QString& uiid) override
    {
        ++pausesDone;
        std::lock_guard g(m);
        lastUiid = uiid;
    }
    void transferFinished(const TaskPtr&) override { ++finishes; }
    void transferFailed(const TaskPtr&, const LKError& error) override
    {
        std::lock_guard g(m);
        causes << error.text();
        ++failures;
    }
    void transferNeedsLogin(const TaskPtr&) override { ++loginsNeeded; }
    void transferRenamed(const TaskPtr&, const QString& oldName, const QString& newName) override
    {
        std::lock_guard g(m);
        renames << oldName + QStringLiteral(" -> ") + newName;
    }
    std::atomic<int> connections{0}, opened{0}, restarts{0}, pausesDone{0}, finishes{0}, loginsNeeded{0}, failures{0};
    LKSpeedGovernor* governor = nullptr; // counts the connections too when set
    std::mutex m;
    QString lastUiid;
    QStringList causes, renames;
};

// Records, at each status change of a task, whether another thread could use its operator
// meanwhile: it can't while the change comes from under the operator's own lock. The status
// observers of the controller start other transfers and take its locks.
class StatusLockProbe {
public:
    void watch(const TaskPtr& task, const std::shared_ptr<LKHttpOperator>& op)
    {
        std::weak_ptr<LKHttpOperator> weak = op;
        auto seen = seen_;
        task->addKeyObserver(QString::fromLatin1(Task::kStatus), [weak, seen](const QString&, const QVariant&, const QVariant& v) {
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> answered = done->get_future();
            // detached: when the lock is held, the thread ends once the observer has returned
            std::thread([weak, done] {
                if (auto op = weak.lock())
                    (void)op->userAgent();
                done->set_value();
            }).detach();
            const bool free = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            std::lock_guard g(seen->m);
            seen->statuses.emplace_back(v.toLongLong(), free);
        });
    }
    // status → whether the operator was free at that change, in order
    std::vector<std::pair<qint64, bool>> seen() const
    {
        std::lock_guard g(seen_->m);
        return seen_->statuses;
    }

private:
    struct Seen {
        mutable std::mutex m;
        std::vector<std::pair<qint64, bool>> statuses;
    };
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

class HttpFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsSet("LK_DUMP_DIAG"))
            Defaults::standard().setDouble(Clock::now(), LKDefaultsKey::UserDiag);
        ASSERT_TRUE(dir_.isValid());
        // Short pauses between retries keep the tests quick; the bounds stay as shipped.
        LKRetryTimings fast;
        fast.firstPause = 0.05;
        fast.maxPause = 0.4;
        LKHttpWorkerThread::setRetryTimings(fast);
        QDir().mkpath(downloads());
        QDir().mkpath(www());
    }
    void TearDown() override
    {
        // Leave no transfer running behind the test.
        for (auto& op : ops_) {
            const qint64 s = op->task()->status();
            if (s == TaskStatusActive || s == TaskStatusPrepare)
                op->pauseTask();
        }
        queue_.waitUntilAllOperationsAreFinished();
        // An operator's workers and its last reports outlive its operation: the finished status
        // comes before the report of the finish. Every worker has ended once the connections are
        // all given back; the detach waits for a report under way and stops the later ones, so
        // none reaches the delegate, or what it counts with, after the test has ended.
        testhttp::waitUntil([&] { return delegate_.connections.load() <= 0; }, 10000);
        for (auto& op : ops_)
            op->detachDelegate();
        LKCurl::setCertificateAuthorityFile(QString());
        LKHttpWorkerThread::setRetryTimings(LKRetryTimings());
        if (qEnvironmentVariableIsSet("LK_DUMP_DIAG")) {
            for (const QFileInfo& fi : QDir(LKPathUtil::tmpFolder()).entryInfoList(QDir::Files)) {
                QFile f(fi.filePath());
                f.open(QIODevice::ReadOnly);
                fprintf(stderr, "==== %s\n%s\n", qPrintable(fi.fileName()), f.readAll().constData());
            }
        }
    }

    QString root() const { return dir_.path(); }
    QString downloads() const { return dir_.path() + QStringLiteral("/downloads"); }
    QString www() const { return dir_.path() + QStringLiteral("/www"); }
    QString served(const QString& name, qint64 size, quint32 seed = 7)
    {
        return testhttp::makeFile(www() + QLatin1Char('/') + name, size, seed);
    }

    TaskPtr makeTask(const QString& url, const QString& name)
    {
        TaskPtr t = Task::initWithURL(url, nullptr);
        t->setPath(downloads());
        t->setName(name);
        t->setCreatedOn(Clock::now());
        t->setStatus(TaskStatusPrepare);
        return t;
    }
    std::shared_ptr<LKHttpOperator> start(const TaskPtr& task)
    {
        auto op = LKHttpOperator::initWithTask(task, &delegate_);
        ops_.push_back(op);
        queue_.addOperation(op);
        return op;
    }
    static bool waitStatus(const TaskPtr& t, std::initializer_list<qint64> wanted, int ms = 60000)
    {
        std::vector<qint64> w(wanted);
        return testhttp::waitUntil([&] { return std::find(w.begin(), w.end(), t->status()) != w.end(); }, ms);
    }
    // Runs a transfer to its end: finished, or any error status. With steadyClock_ set, the time
    // is moved on through each pause as it begins.
    qint64 runToEnd(const TaskPtr& t, int ms = 60000)
    {
        const int failedBefore = delegate_.failures;
        start(t);
        testhttp::waitUntil([&] {
            if (t->status() == TaskStatusFinished || t->status() >= TaskStatusError)
                return true;
            if (steadyClock_)
                steadyClock_->advanceToNextWait(20);
            return false;
        }, ms);
        // the workers end right after the last write
        testhttp::waitUntil([&] { return delegate_.connections.load() == 0; }, 10000);
        // an error status is set before the operator tells its delegate why
        if (t->status() == TaskStatusError)
            testhttp::waitUntil([&] { return delegate_.failures.load() > failedBefore; }, 10000);
        return t->status();
    }
    static QByteArray attribute(const QString& path, const char* name)
    {
        QByteArray buf(4096, '\0');
        const ssize_t n = getxattr(QFile::encodeName(path).constData(), name, buf.data(), size_t(buf.size()));
        return n < 0 ? QByteArray() : buf.left(int(n));
    }
    // Every extended attribute of the file as getfattr shows it (what cp -a, rsync -X and tar
    // --xattrs would carry along).
    static QString allAttributes(const QString& path)
    {
        QProcess p;
        p.start(QStringLiteral("getfattr"), {QStringLiteral("-d"), QStringLiteral("-m"), QStringLiteral("-"), QStringLiteral("--absolute-names"), path});
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    QString finalPath(const TaskPtr& t) const { return downloads() + QLatin1Char('/') + t->name(); }

    ManualSteadyClock* steadyClock_ = nullptr;
    QTemporaryDir dir_;
    CountingDelegate delegate_;
    OperationQueue queue_;
    std::vector<std::shared_ptr<LKHttpOperator>> ops_;
};
