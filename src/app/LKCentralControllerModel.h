/*
 * Declares the adapter that lets the main window work through the LKMainWindowModel interface
 * without knowing the controller's class. The controller is just forward-declared, so code that
 * includes this header does not pull in the controller's own through it. The methods fall into two
 * kinds: those that hand work to the pool and return at once, and those that call straight through
 * and return an answer or set a value.
 */
#pragma once
// The main window's view of the real central controller. Background commands go to the
// controller's pool; lists are copies the controller takes under its locks.
#include "LKMainWindowModel.h"

class LKCentralController;

class LKCentralControllerModel : public LKMainWindowModel {
public:
    // Keeps a reference and takes no ownership: the controller must outlive this object and any
    // work it has queued.
    explicit LKCentralControllerModel(LKCentralController& cc) : cc_(cc) {}

    void initAfterMainWindowDidLoad() override;
    std::vector<TaskPtr> taskList() override;
    std::vector<TaskPtr> resultList() override;
    bool anyTransferActive() override;
    std::vector<TaskPtr> tasksWithUiids(const QStringList& uiids) override;
    std::vector<LKRemoteRecord> remoteList() override;
    QString hostName(const QString& serial) override;

    void bgStartTask(const TaskPtr& task) override;
    void bgPauseTask(const TaskPtr& task) override;
    void bgPauseAllTasks(const QStringList& onlyUiids) override;
    void bgResumeAllTasks(const QStringList& onlyUiids) override;
    void bgOpenTask(const TaskPtr& task, int mode) override;
    void bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue) override;
    void bgRemoveAll(bool onlyFinished) override;
    void bgRedownloadTask(const TaskPtr& task) override;
    void bgRenameTask(const TaskPtr& task, const QString& newName) override;
    void bgUpdateTopButtonsStatus() override;
    void bgAddNewTasks(const QString& link) override;

    // This pair works on the caller's thread, unlike the queued commands above, so a value that
    // was set can be read back without waiting for the pool.
    void setDontContinueQueue(bool v) override;
    bool dontContinueQueue() override;

    void pauseStartRemoveRemoteTask(const QString& remoteUiid, LKRemoteProtocol::RemoteAction action) override;
    void pauseStartAllRemoteTasks(bool start) override;
    QString getRemoteURL(const QString& digest) override;

    void setMlnetUpgradeDialogResult(qint64 answer) override;
    bool mlnetIsRunning() override;
    void bgDonkeySearch(const QString& keywords, qint64 min, qint64 max, const QString& type) override;
    void stopMlnetSearch() override;
    QString waitingToSearch() override;

    bool finishedCountGreaterThanZero(bool remote) override;
    bool transferCountGreaterThanZero(bool remote) override;

private:
    // Closures passed here must own what they use, because they can run after the caller has
    // returned.
    void inBackground(std::function<void()> work);
    LKCentralController& cc_;
};
