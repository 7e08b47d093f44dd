#pragma once
// What the main window needs of the central controller, as an interface: the program hands the
// window LKCentralControllerModel (the real controller), tests hand it a fake.
#include "core/LKMainWindowEvents.h"
#include "core/Task.h"
#include "remote/LKRemoteProtocol.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>
#include <vector>

class LKMainWindowModel {
public:
    virtual ~LKMainWindowModel() = default;

    // second start step, once the window has loaded
    virtual void initAfterMainWindowDidLoad() = 0;

    // lists, copied at the call
    virtual std::vector<TaskPtr> taskList() = 0;
    virtual std::vector<TaskPtr> resultList() = 0;
    // The transfers of these ids, in the list's order; the controller finds them without a walk.
    virtual std::vector<TaskPtr> tasksWithUiids(const QStringList& uiids)
    {
        std::vector<TaskPtr> out;
        for (const TaskPtr& t : taskList())
            if (t && uiids.contains(t->uiid()))
                out.push_back(t);
        return out;
    }
    // Whether some transfer runs (status 1); the controller answers it from its counts.
    virtual bool anyTransferActive()
    {
        for (const TaskPtr& t : taskList())
            if (t && !t->isDeleted() && t->status() == TaskStatusActive)
                return true;
        return false;
    }
    virtual std::vector<LKRemoteRecord> remoteList() = 0;
    virtual QString hostName(const QString& serial) = 0;

    // background commands; each returns at once
    virtual void bgStartTask(const TaskPtr& task) = 0;
    virtual void bgPauseTask(const TaskPtr& task) = 0;
    // Pauses every running or waiting transfer (only those named, when any are) as one step, with
    // the queue held until the last pause has run.
    virtual void bgPauseAllTasks(const QStringList& onlyUiids) = 0;
    // Starts every resumable transfer (only those named, when any are) as one step: up to the
    // concurrency limit, the rest waits in the queue.
    virtual void bgResumeAllTasks(const QStringList& onlyUiids) = 0;
    virtual void bgOpenTask(const TaskPtr& task, int mode) = 0;
    virtual void bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue) = 0;
    virtual void bgRemoveAll(bool onlyFinished) = 0;
    virtual void bgRedownloadTask(const TaskPtr& task) = 0;
    virtual void bgRenameTask(const TaskPtr& task, const QString& newName) = 0;
    virtual void bgUpdateTopButtonsStatus() = 0;
    // A new transfer from a link (a search hit's).
    virtual void bgAddNewTasks(const QString& link) = 0;

    virtual void setDontContinueQueue(bool v) = 0;
    virtual bool dontContinueQueue() = 0;

    // remote transfers
    virtual void pauseStartRemoveRemoteTask(const QString& remoteUiid, LKRemoteProtocol::RemoteAction action) = 0;
    virtual void pauseStartAllRemoteTasks(bool start) = 0;
    virtual QString getRemoteURL(const QString& digest) = 0;

    // P2P
    virtual void setMlnetUpgradeDialogResult(qint64 answer) = 0;
    virtual bool mlnetIsRunning() = 0;
    // An eD2k keyword search; sizes in bytes, 0 for no bound; the format text as typed.
    virtual void bgDonkeySearch(const QString& keywords, qint64 min, qint64 max, const QString& type) = 0;
    virtual void stopMlnetSearch() = 0;
    virtual QString waitingToSearch() = 0;

    virtual bool finishedCountGreaterThanZero(bool remote) = 0;
    virtual bool transferCountGreaterThanZero(bool remote) = 0;
};
