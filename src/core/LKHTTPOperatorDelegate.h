#pragma once
// What an HTTP operator reports to its owner (the central controller), each event once, after the
// record says so (the status, the name, the error) and with none of the operator's own locks held.
// Called on the operator's and its workers' threads: the owner hands each report to a thread of
// its own and returns, and must outlive every operator it made (or detach it first).
#include "core/Task.h"
#include "platform/LKError.h"

#include <QString>

class LKHTTPOperatorDelegate {
public:
    virtual ~LKHTTPOperatorDelegate() = default;
    // One more / one fewer open HTTP connection for the speed governor (counted at once).
    virtual void addToSpeedGovernor() = 0;
    virtual void removeFromSpeedGovernor() = 0;
    // Forget this operator, set status 4 and start the task again with a new operator.
    virtual void restartTask(const TaskPtr& task) = 0;
    // A pause is done and no start is pending: drop the operator for this uiid.
    virtual void pausingOperatorFinished(const QString& uiid) = 0;
    // The file lies under its final name and the status is finished.
    virtual void transferFinished(const TaskPtr& task) = 0;
    // The status is an error status and the task keeps error as its last error (a text for the
    // user, no secrets).
    virtual void transferFailed(const TaskPtr& task, const LKError& error) = 0;
    // A transfer from the desktop (Task::fromDesktop) met an address of this machine or its
    // network, or a video page (whose helper's connections are not checked), and stopped before
    // it sent anything there; its status is an error status and error says why. An owner that makes no difference takes it as a failure.
    virtual void transferReachedLocalNetwork(const TaskPtr& task, const LKError& error) { transferFailed(task, error); }
    // The server asks for a login the transfer cannot give: the status is 1006 (FTP) or 1009.
    virtual void transferNeedsLogin(const TaskPtr& task) = 0;
    // The operator gave the transfer another name (the server's, or a numbered one) and moved its
    // temporary file along itself.
    virtual void transferRenamed(const TaskPtr& task, const QString& oldName, const QString& newName) = 0;
    // The record holds something a restart must know (a name the files now carry, a finish): it
    // is in the store when this returns. Called before the change is reported or acted on.
    virtual void storeRecordNow(const TaskPtr& task) { (void)task; }
};
