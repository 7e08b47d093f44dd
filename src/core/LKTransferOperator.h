#pragma once
// The controller's view of the operator that runs one HTTP, HTTPS or FTP transfer. The HTTP
// engine's operator implements it; tests put a fake in its place.
#include <QString>

class LKTransferOperator {
public:
    virtual ~LKTransferOperator() = default;

    // Puts the operator on the controller's operation queue.
    virtual void start() = 0;
    virtual bool isFinished() const = 0;
    virtual bool isPausing() const = 0;
    // Start again as soon as the pause under way has ended.
    virtual void setResumeAfterPausing(bool v) = 0;
    // Ends the transfer's work, writes its resume state and sets status 2; reports back through
    // the delegate's pausingOperatorFinished.
    virtual void pauseTask() = 0;
    // Stops and removes the temporary file.
    virtual void removeTask() = 0;
    // Calls nothing on the controller from now on (it is going away); waits for a call under way.
    virtual void detachDelegate() {}
};
