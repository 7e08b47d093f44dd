#pragma once
// What the controller's parts ask of each other, each only what it calls. The controller makes
// the parts and hands each these interfaces; no part reaches the controller itself.
#include "core/Task.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class LKP2PAgent;

// The controller's two ways of running work later: its one queue of reactions (one thread, in
// order) and its pool of background work.
class LKControllerWork {
public:
    virtual ~LKControllerWork() = default;
    virtual void react(std::function<void()> reaction) = 0;
    virtual void performInBackground(std::function<void()> work) = 0;
    // the program is quitting
    virtual bool terminated() const = 0;
};

// What the commands on transfers ask of the P2P half.
class LKP2PCorePort {
public:
    virtual ~LKP2PCorePort() = default;
    // the agent while a core is used, else null
    virtual std::shared_ptr<LKP2PAgent> p2pAgent() const = 0;
    virtual void startCore() = 0;
    // Hands a transfer the core lacks to it again (blocking: off the main thread and the reactions).
    virtual void handOverToCore(const TaskPtr& task) = 0;
    virtual QString torrentPathByHash(const QString& hash) = 0;
    // where the P2P transfers keep their own copy of their .torrent
    virtual QString keptTorrentPath(const QString& hash) const = 0;
};

// What the P2P half and the remote half ask of the commands on transfers.
class LKTransferCommandsPort {
public:
    virtual ~LKTransferCommandsPort() = default;
    virtual void bgStartTask(const TaskPtr& task) = 0;
    virtual void bgPauseTask(const TaskPtr& task) = 0;
    virtual void bgResumeAllTasks(const QStringList& onlyUiids) = 0;
    virtual void bgRemoveTask(const TaskPtr& task, bool removeData, int allowContinueQueue) = 0;
    virtual void bgRedownloadTask(const TaskPtr& task) = 0;
    virtual void bgUpdateTopButtonsStatus() = 0;
    virtual void continueWaitingQueue(int n) = 0;
    virtual void setDontContinueQueue(bool v) = 0;
};
