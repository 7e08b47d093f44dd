#pragma once
// What an HTTP operator tells its owner (the central controller). Called on the operator's and its
// workers' threads; the owner must outlive every operator it made.
#include "core/Task.h"

#include <QString>

class LKHTTPOperatorDelegate {
public:
    virtual ~LKHTTPOperatorDelegate() = default;
    // One more / one fewer open HTTP connection for the speed governor.
    virtual void addToSpeedGovernor() = 0;
    virtual void removeFromSpeedGovernor() = 0;
    // Forget this operator, set status 4 and start the task again with a new operator.
    virtual void restartTask(const TaskPtr& task) = 0;
    // A pause is done and no start is pending: drop the operator for this uiid.
    virtual void pausingOperatorFinished(const QString& uiid) = 0;
    // The transfer is about to fail for this cause (a text for the user, no secrets).
    virtual void transferFailed(const TaskPtr&, const QString&) {}
};
