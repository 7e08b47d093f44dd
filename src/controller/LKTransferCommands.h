#pragma once
// The controller's commands on transfers: the concurrency limit, start,
// pause, resume, removal, rename, open, download again, the next waiting start, the states of the
// top buttons, and the intake that adds requests one after the other. Owned by the controller; it
// gets at construction the list, the controller's work queues, the remote protocol, the speed
// governor and Owner (the operators, the observation, the files, the desktop and the add road),
// and the P2P half once that is made.
//
// The start lock is the commands' own; it is taken after the list lock, never before.
#include "controller/LKControllerParts.h"
#include "core/LKAddRequest.h"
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

class LKRemoteProtocol;
class LKSpeedGovernor;
class LKTransferList;
class LKTransferOperator;

class LKTransferCommands : public LKTransferCommandsPort {
public:
    // What the commands ask of the controller that owns them, beyond its parts.
    class Owner {
    public:
        virtual ~Owner() = default;
        // out of the list and the store, at once
        virtual void removeFromList(const TaskPtr& task) = 0;
        // the HTTP operators, by uiid
        virtual std::shared_ptr<LKTransferOperator> makeOperator(const TaskPtr& task) = 0;
        virtual std::shared_ptr<LKTransferOperator> operatorFor(const QString& uiid) = 0;
        virtual void setOperator(const QString& uiid, std::shared_ptr<LKTransferOperator> op) = 0;
        virtual void dropOperator(const QString& uiid) = 0;
        // the observation of a record's status and rate
        virtual void observeATask(const TaskPtr& task) = 0;
        virtual void unObserveATask(const TaskPtr& task) = 0;
        // the add road: a request of the intake, and a link added again with its old creation time
        virtual void addNewTasks(const LKAddRequest& request) = 0;
        virtual bool addTaskWithStringUrl(const QString& url, RefTime useExistingCreationTime) = 0;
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

    LKTransferCommands(LKTransferList& list, LKControllerWork& work, LKRemoteProtocol& remote, LKSpeedGovernor& governor,
                    Owner& owner);
    LKTransferCommands(const LKTransferCommands&) = delete;
    LKTransferCommands& operator=(const LKTransferCommands&) = delete;
    // The P2P half, made after the commands (it takes them at its construction); before it is attached
    // nothing is started.
    void attachP2P(LKP2PCorePort& p2p) { p2p_ = &p2p; }

    // While set, no waiting transfer is started.
    bool dontContinueQueue() const { return dontContinueQueue_; }
    void setDontContinueQueue(bool v) override { dontContinueQueue_ = v; }

    // bgAddNewTasks in the background, one request after the other in the order they were
    // handed over: links given one after another are added in that order.
    void addNewTasksInOrder(const LKAddRequest& request);

    // True when the limit is reached for this transfer.
    bool checkConcurrentTask(const TaskPtr& task);
    void bgStartTask(const TaskPtr& task) override;
    void bgPauseTask(const TaskPtr& task) override;
    // Pause-all and resume-all of the local panels: every pausable (resumable) transfer.
    // onlyUiids: a selection; empty for all.
    void bgPauseAllTasks(const QStringList& onlyUiids = {});
    void bgResumeAllTasks(const QStringList& onlyUiids = {}) override;
    void bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue) override;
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
    void bgRedownloadTask(const TaskPtr& task) override;
    // The six top-button states, from the list's counts.
    LKTopButtonStatuses topButtonStates();
    void bgUpdateTopButtonsStatus() override;
    void continueWaitingQueue(int n) override;
    void adjustSpeedLimitConditionWithNewTaskStarted(bool started);
    bool finishedCountGreaterThanZero(bool remote);
    bool transferCountGreaterThanZero(bool remote);

private:
    void removeAllWithData(bool onlyFinished, bool removeData);
    void openDocument(const QString& path);

    LKTransferList& list_;
    LKControllerWork& work_;
    LKRemoteProtocol& remote_;
    LKSpeedGovernor& governor_;
    Owner& owner_;
    LKP2PCorePort* p2p_ = nullptr;
    // the start lock: one start at a time
    std::recursive_mutex startLock_;
    std::atomic<bool> dontContinueQueue_{false};
    std::mutex intakeLock_;
    std::deque<LKAddRequest> intake_; // add requests not taken yet, oldest first
    bool intakeRunning_ = false;  // a background piece is taking them
};
