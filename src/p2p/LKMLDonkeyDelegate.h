#pragma once
// What the P2P agent tells its owner: the events of core/LKP2PAgent.h and, with every statistics
// message of the core, the total rates and the entries of the task table that changed since the
// last report.
#include "core/LKP2PAgent.h"
#include "p2p/LKMLDonkeyTask.h"

#include <QHash>
#include <QString>

using LKMLDonkeyTaskTable = QHash<QString, LKMLDonkeyTaskPtr>;

class LKMLDonkeyDelegate : public LKP2PAgentEvents {
public:
    // Called on the agent's queue, without any lock of the agent held. Rates in bytes per second;
    // tasks keyed like the agent's table, holding the table's own record objects.
    virtual void ratesChange(qint64 up, qint64 down, const LKMLDonkeyTaskTable& tasks) = 0;
};
