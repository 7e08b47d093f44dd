#pragma once
// The controller's queue and its commands on single transfers: the concurrency limit, start,
// pause, resume, removal, rename, open, download again, the next waiting start, the states of the
// top buttons, and the intake that adds requests one after the other. Owned by the controller; it
// reaches the list, the operators, the P2P core, the files and the desktop through Owner, and the
// rest through the controller's public operations.
//
// The start lock is the queue's own; it is taken after the list lock, never before.
#include "core/LKMainWindowEvents.h"
#include "core/Task.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class LKCentralController;
class LKTransferIndex;
class LKP2PAgent;
class LKTransferOperator;

class LKTransferQueue {
public:
    // What the queue asks of the controller that owns it, beyond the controller's public operations.
    class Owner {
    public:
        virtual ~Owner() = default;
        // the list lock (recursive), and what the list knows of its records without a walk; the
        // records it names stay in the list while the lock is held
        virtual std::recursive_mutex& listLock() = 0;
        virtual const LKTransferIndex& listIndex() = 0;
        // out of the list and the store, at once
        virtual void removeFromList(const TaskPtr& task) = 0;
        virtual void saveStoreNow() = 0;
        // the HTTP operators, by uiid
        virtual std::shared_ptr<LKTransferOperator> makeOperator(const TaskPtr& task) = 0;
        virtual void setOperator(const QString& uiid, std::shared_ptr<LKTransferOperator> op) = 0;
        virtual void dropOperator(const QString& uiid) = 0;
        // the P2P core
        virtual std::shared_ptr<LKP2PAgent> p2pAgent() = 0;
        virtual void startCore() = 0;
        // hands a transfer the core lacks to it again, in the background
        virtual void handOverToCore(const TaskPtr& task) = 0;
        virtual QString torrentPathByHash(const QString& hash) = 0;
        virtual QString ownTorrentPath(const QString& hash) = 0;
        // the controller's own queue of reactions
        virtual void react(std::function<void()> reaction) = 0;
        virtual bool terminated() = 0;
        virtual void nameChanged(const TaskPtr& task) = 0;
        // files, only inside the transfer's folder
        virtual bool trashTaskPath(const TaskPtr& task, const QString& path, bool removeData) = 0;
        virtual void deletePath(const TaskPtr& task, const QString& path) = 0;
        virtual void trashOldData(const TaskPtr& task, const QString& path) = 0;
        virtual void renameFinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName) = 0;
        virtual void renameUnfinishedTransfer(const TaskPtr& task, const QString& oldName, const QString& newName) = 0;
        // desktop services
        virtual void notify(const QString& text, bool forceShow) = 0;
        virtual bool confirm(const QString& message, const QString& info, const QString& yes, const QString& no) = 0;
        virtual void openPath(const QString& path) = 0;
        virtual void revealPath(const QString& path) = 0;
    };

    LKTransferQueue(LKCentralController& controller, Owner& owner);
    LKTransferQueue(const LKTransferQueue&) = delete;
    LKTransferQueue& operator=(const LKTransferQueue&) = delete;

    // While set, no waiting transfer is started.
    bool dontContinueQueue() const { return dontContinueQueue_; }
    void setDontContinueQueue(bool v) { dontContinueQueue_ = v; }

    // bgAddNewTasks in the background, one request after the other in the order they were
    // handed over: links given one after another are added in that order.
    void addNewTasksInOrder(const QVariant& argument);

    // True when the limit is reached for this transfer.
    bool checkConcurrentTask(const TaskPtr& task);
    void bgStartTask(const TaskPtr& task);
    void bgPauseTask(const TaskPtr& task);
    // Pause-all and resume-all of the local panels: every pausable (resumable) transfer.
    // onlyUiids: a selection; empty for all.
    void bgPauseAllTasks(const QStringList& onlyUiids = {});
    void bgResumeAllTasks(const QStringList& onlyUiids = {});
    void bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue);
    void bgRemoveAll(bool onlyFinished);
    // The URL command "clearAll/": asks the user first, never removes data.
    void clearAllAfterConfirmation();
    // A new name from the user: cleaned to one file name; the file follows through the observation.
    // A name renameRefusal refuses changes nothing.
    void bgRenameTask(const TaskPtr& task, const QString& newName);
    // Why a new name from the user is refused, or "" when it is taken: a name with no stem (the
    // part before its last dot), or one of only blanks and dots. Deleting the stem the rename
    // field selects leaves ".bin", which would turn the file into "_.bin".
    static QString renameRefusal(const QString& newName);
    static constexpr const char* kNameWithoutStem = "A name needs more than blanks and dots before its extension.";
    void bgOpenTask(const TaskPtr& task, int mode);
    void bgRedownloadTask(const TaskPtr& task);
    // The six top-button states, from the list's counts.
    LKTopButtonStatuses topButtonStates();
    void bgUpdateTopButtonsStatus();
    void continueWaitingQueue(int n);
    void adjustSpeedLimitConditionWithNewTaskStarted(bool started);
    bool finishedCountGreaterThanZero(bool remote);
    bool transferCountGreaterThanZero(bool remote);

private:
    void removeAllWithData(bool onlyFinished, bool removeData);
    void openDocument(const QString& path);

    LKCentralController& cc_;
    Owner& owner_;
    // the start lock: one start at a time
    std::recursive_mutex startLock_;
    std::atomic<bool> dontContinueQueue_{false};
    std::mutex intakeLock_;
    std::deque<QVariant> intake_; // add requests not taken yet, oldest first
    bool intakeRunning_ = false;  // a background piece is taking them
};
