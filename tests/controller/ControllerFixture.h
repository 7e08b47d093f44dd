/*
 * Runs a real LKCentralController whose outside effects go through hooks in its Options. When the
 * controller starts a transfer, a hook hands it a FakeOperator, which changes the task's status
 * and reports to the delegate without any network. The other hooks note what the controller asked
 * for in lists under lock_, which tests read back. Order matters: records are stored first, then
 * make() opens the same store file, and the helpers that use cc_ work only after that.
 */
#pragma once
// A controller over a fresh store, with fake HTTP operators, a mock P2P agent and recorded
// desktop calls (notices, Trash, open, reveal, sound). Messages to the main window are collected
// as they are handled.
#include "core/LKAppUtil.h"
#include "controller/LKCentralController.h"
#include "controller/LKTransferCommands.h"
#include "core/LKCoreDataAgent.h"
#include "core/LKDefaultsKeys.h"
#include "support/RecordingWindow.h"
#include "core/LKP2PAgent.h"
#include "core/LKTransferOperator.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "support/SpinUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace K = LKDefaultsKey;

// Runs like an operator that connects at once: start() makes the transfer active; a pause ends
// at once unless the test holds it. It reports to its delegate as the HTTP engine's operator does.
class FakeOperator : public LKTransferOperator {
public:
    FakeOperator(const TaskPtr& task, LKHTTPOperatorDelegate* cc) : task_(task), cc_(cc) {}
    void start() override
    {
        started = true;
        // The switches are tried in this order: failing beats finishing, which beats activating.
        // With all three off the task keeps its status, like a transfer that has started but has
        // no connection yet.
        if (failOnStart)
            fail(LKError(QStringLiteral("The server cannot be reached.")));
        else if (finishOnStart)
            finish();
        else if (activateOnStart)
            task_->setStatus(TaskStatusActive);
    }
    // The file is in place: status, then the event.
    void finish()
    {
        task_->setStatus(TaskStatusFinished);
        // The lock is held during the callback, so detachDelegate() cannot return while one is
        // running, and none comes after it. The mutex is not recursive: a handler that detached
        // this operator on the same thread would deadlock.
        std::lock_guard<std::mutex> g(ccLock);
        if (cc_)
            cc_->transferFinished(task_);
    }
    void fail(const LKError& error, qint64 status = TaskStatusError)
    {
        // The cause is stored before the status changes, so code that sees the failed status finds
        // the error already there.
        task_->setLastError(error);
        task_->setStatus(status);
        std::lock_guard<std::mutex> g(ccLock);
        if (cc_)
            cc_->transferFailed(task_, error);
    }
    void needLogin(qint64 status)
    {
        task_->setStatus(status);
        std::lock_guard<std::mutex> g(ccLock);
        if (cc_)
            cc_->transferNeedsLogin(task_);
    }
    bool isFinished() const override { return finished; }
    bool isPausing() const override { return pausing; }
    void setResumeAfterPausing(bool v) override { resumeAfterPausing = v; }
    void pauseTask() override
    {
        ++pauses;
        // The call is counted but never ends: finished stays false and the delegate hears nothing.
        if (stuck)
            return;
        if (stuckUntilReleased) {
            // ends late, as an operator whose worker hangs in a write
            std::unique_lock<std::mutex> g(releaseLock);
            // The predicate also covers a release() that came before this wait, and spurious
            // wakeups.
            released.wait(g, [this] { return releasedFlag; });
        }
        // Plays a transfer that completes while it is being paused: the delegate gets
        // transferFinished first, then pausingOperatorFinished, and the status ends as finished
        // instead of paused.
        if (finishDuringPause) {
            finish();
        } else {
            task_->setStatus(TaskStatusPause);
        }
        // Set before the report, so a handler that asks isFinished() gets true.
        finished = true;
        {
            std::lock_guard<std::mutex> g(ccLock);
            if (cc_)
                cc_->pausingOperatorFinished(task_->uiid());
        }
        // Set last: a test that sees it true knows the delegate's handler has returned.
        pauseReturned = true;
    }
    void removeTask() override { ++removes; }
    void detachDelegate() override
    {
        std::lock_guard<std::mutex> g(ccLock);
        cc_ = nullptr;
    }
    void release()
    {
        {
            // Changing the flag under the lock keeps the waiter from missing it between its check
            // and its sleep. The flag stays true, so later pauses do not block.
            std::lock_guard<std::mutex> g(releaseLock);
            releasedFlag = true;
        }
        released.notify_all();
    }

    TaskPtr task_;
    LKHTTPOperatorDelegate* cc_;
    std::atomic<bool> started{false}, finished{false}, pausing{false}, resumeAfterPausing{false};
    std::atomic<int> pauses{0}, removes{0};
    bool activateOnStart = true;
    bool failOnStart = false;
    bool finishOnStart = false;
    bool stuck = false;
    std::atomic<bool> stuckUntilReleased{false}, pauseReturned{false};
    bool finishDuringPause = false;
    std::mutex ccLock, releaseLock;
    std::condition_variable released;
    bool releasedFlag = false;
};

// Lets a test check the commands sent to the agent without a core process. Without an action of
// its own, a mocked bool call returns false, so the agent counts as not connected.
class MockP2PAgent : public LKP2PAgent {
public:
    MOCK_METHOD(bool, mlnetConnected, (), (const, override));
    MOCK_METHOD(void, resetMLDonkeyTaskStatus, (const QString&), (override));
    MOCK_METHOD(void, addTask, (const QString&, bool), (override));
    MOCK_METHOD(bool, pauseOrResumeTask, (const QString&, bool), (override));
    MOCK_METHOD(void, removeTask, (const QString&), (override));
    MOCK_METHOD(bool, renameTask, (const QString&, const QString&), (override));
    MOCK_METHOD(void, startBTTaskWithLocalTorrentFile, (const QString&), (override));
    MOCK_METHOD(void, setRateLimitKbps, (qint64, bool), (override));
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LKAppUtil::loadDefaults(true);
        downloads_ = QDir::homePath() + QStringLiteral("/Downloads");
        QDir().mkpath(downloads_);
        Defaults::standard().setString(downloads_, K::HttpDownloadPath2);
        Defaults::standard().setString(downloads_ + QStringLiteral("/p2p"), K::P2PDownloadPath);
        storePath_ = QDir::homePath() + QStringLiteral("/tasks.sqlite");
        window_ = std::make_unique<RecordingWindow>();
    }

    void TearDown() override
    {
        // Background work may still call the hooks, which capture this fixture, so it ends first.
        // The explicit reset matters too: members are destroyed in reverse order, so lock_ and the
        // lists would otherwise go before the controller.
        if (cc_) {
            cc_->waitForBackgroundWork();
            cc_.reset();
        }
    }

    // Records stored before the controller starts, in this order.
    // sizes: the file size of some of them, by link
    void storeTasks(const QList<QPair<QString, qint64>>& links, const QHash<QString, qint64>& sizes = {})
    {
        auto agent = LKCoreDataAgent::create(storePath_);
        ASSERT_TRUE(agent);
        RefTime t = 1000;
        for (const auto& l : links) {
            TaskPtr task = Task::initWithURL(l.first, agent->tasksManagedObjectContext());
            task->setStatus(l.second);
            if (sizes.contains(l.first))
                task->setFilesize(sizes.value(l.first));
            // Creation times rise by one, 1001 for the first record and 1002 for the second, so
            // sorting by date gives the order of the list.
            task->setCreatedOn(t += 1);
            agent->saveToPersistentStoreImmediately(); // one at a time: rows keep this order
        }
        // Stopped here so that this agent is done with the store file before make() opens it.
        agent->stop();
    }

    LKCentralController::Options options()
    {
        LKCentralController::Options o;
        o.storePath = storePath_;
        o.startSpeedGovernorLoop = false;
        o.backgroundThreads = 8;
        o.pauseWaitBound = std::chrono::milliseconds(2000);
        o.makeHttpOperator = [this](const TaskPtr& t, LKHTTPOperatorDelegate* cc) {
            auto op = std::make_shared<FakeOperator>(t, cc);
            // The switches are copied when the operator is made; changing them later affects only
            // operators made after that.
            op->activateOnStart = activateOnStart_;
            op->failOnStart = failOnStart_;
            op->finishOnStart = finishOnStart_;
            std::lock_guard<std::mutex> g(lock_);
            operators_.append(op);
            return op;
        };
        o.renameTemporaryFile = [this](const QString& oldName, const QString& newName, const TaskPtr& t) {
            if (failTempRename_)
                return false;
            const QString folder = t->folder();
            // Names come without the suffix: "a.bin" to "b.bin" moves a.bin.lkspdl to b.bin.lkspdl
            // in the task's folder. QFile::rename does not overwrite, so an existing target gives
            // false.
            return QFile::rename(folder + QLatin1Char('/') + oldName + QStringLiteral(".lkspdl"),
                                 folder + QLatin1Char('/') + newName + QStringLiteral(".lkspdl"));
        };
        o.moveToTrash = [this](const QString& p) {
            std::lock_guard<std::mutex> g(lock_);
            // Noted before the failure switch is read, so refused attempts are listed too.
            trashed_ << p;
            if (failTrash_)
                return false;
            // QFile::remove fails on a folder, which the second call then deletes with its
            // contents.
            return QFile::remove(p) || QDir(p).removeRecursively();
        };
        o.openPath = [this](const QString& p) {
            std::lock_guard<std::mutex> g(lock_);
            opened_ << p;
        };
        o.revealPath = [this](const QString& p) {
            std::lock_guard<std::mutex> g(lock_);
            revealed_ << p;
        };
        o.playCompletionSound = [this] { ++sounds_; };
        o.notify = [this](const QString& text, bool force, const QString&) {
            std::lock_guard<std::mutex> g(lock_);
            notices_ << text;
            // A forced notice is in both lists.
            if (force)
                forcedNotices_ << text;
        };
        return o;
    }

    LKCentralController& make()
    {
        // The new controller is built before the assignment destroys an old one. A test that
        // restarts resets cc_ first, so that two never share the store.
        cc_ = std::make_unique<LKCentralController>(options());
        return *cc_;
    }

    // Handles what was queued for the main thread, several rounds (work queued by work).
    static void drain(int rounds = 5)
    {
        for (int i = 0; i < rounds; ++i)
            QCoreApplication::processEvents();
    }

    // Waits (bounded) until the controller's reactions so far have run, with what they queued for
    // the main thread handled too.
    void settle()
    {
        // Handling queued events can set off new reactions, which queue more events; three rounds
        // follow such a chain. A failed assertion here leaves settle() only, not the test.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(cc_->waitForReactions());
            drain();
        }
    }

    // The operator of a transfer finishes it, or fails it, as the engine would.
    void finishByEngine(const TaskPtr& t)
    {
        auto op = operatorOf(t);
        ASSERT_TRUE(op);
        // Called without lock_, because the controller's response may reach hooks that take it,
        // such as the one that makes the next operator.
        op->finish();
    }
    void failByEngine(const TaskPtr& t, const QString& cause = QStringLiteral("The server answered 500."))
    {
        auto op = operatorOf(t);
        ASSERT_TRUE(op);
        op->fail(LKError(cause));
    }

    QList<WindowCall> messagesNamed(const char* name) { return window_->named(name); }

    QList<qint64> statuses()
    {
        QList<qint64> out;
        for (const TaskPtr& t : cc_->taskListCopy())
            out << t->status();
        return out;
    }

    std::shared_ptr<FakeOperator> operatorOf(const TaskPtr& t)
    {
        std::lock_guard<std::mutex> g(lock_);
        // Searched from the newest, since a transfer started again can have several operators.
        // Null if none was made for it.
        for (auto it = operators_.rbegin(); it != operators_.rend(); ++it)
            if ((*it)->task_ == t)
                return *it;
        return nullptr;
    }

    int operatorCount()
    {
        std::lock_guard<std::mutex> g(lock_);
        // Counts operators ever made, not those running; none is taken out of the list.
        return int(operators_.size());
    }

    static void writeFile(const QString& path, const QByteArray& data = QByteArray())
    {
        QFile f(path);
        // Opening for writing alone empties an existing file, so default data leaves a file of
        // zero bytes.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }

    QString link(int i) const { return QStringLiteral("http://127.0.0.1:9/file%1.bin").arg(i); }

    QString downloads_, storePath_;
    std::unique_ptr<LKCentralController> cc_;
    // Guards operators_ and the string lists; a test that reads a list while the controller may be
    // working takes it too.
    std::mutex lock_;
    QList<std::shared_ptr<FakeOperator>> operators_;
    QStringList trashed_, opened_, revealed_, notices_, forcedNotices_;
    std::atomic<int> sounds_{0};
    bool activateOnStart_ = true;
    bool failOnStart_ = false;
    bool finishOnStart_ = false;
    bool failTempRename_ = false;
    bool failTrash_ = false;
    std::unique_ptr<RecordingWindow> window_;
};
