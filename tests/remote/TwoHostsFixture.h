#pragma once
// Two controllers in one process, each with its own home, store, remote folder, serial and name,
// sharing the user's remote-download secret: the fixture of the two-host scenarios.
#include "controller/ControllerFixture.h"
#include "controller/LKControllerRemote.h"
#include "remote/LKRemoteProtocol.h"
#include "remote/LKRemoteTask.h"

#include <QDir>
#include <memory>

class TwoHostsFixture : public ControllerTest {
protected:
    void TearDown() override
    {
        for (auto* c : {&a_, &b_})
            if (*c) {
                (*c)->waitForBackgroundWork();
                c->reset();
            }
        ControllerTest::TearDown();
    }

    // A host named name ("Host " + name) under the test's home; adjust changes its options first.
    std::unique_ptr<LKCentralController> makeHost(const QString& name, const QString& serial, int pollMs,
                                                  const std::function<void(LKCentralController::Options&)>& adjust = {})
    {
        LKCentralController::Options o = options();
        const QString home = QDir::homePath() + QLatin1Char('/') + name;
        QDir().mkpath(home);
        o.storePath = home + QStringLiteral("/tasks.sqlite");
        o.remoteFolder = home + QStringLiteral("/remote");
        o.hostSerial = serial;
        o.hostName = QStringLiteral("Host ") + name;
        o.remotePollMs = pollMs;
        o.remoteSecret = [] { return QStringLiteral("shared between the user's machines"); };
        if (adjust)
            adjust(o);
        auto cc = std::make_unique<LKCentralController>(o);
        cc->initAfterMainWindowDidLoad();
        return cc;
    }

    // the word a host's list gives for a link, as the requester holds it
    static QString statusOn(LKCentralController& cc, const QString& url)
    {
        for (const LKRemoteTask& r : cc.remote().protocol().remoteRecords())
            if (r.URL == url)
                return r.status;
        return QStringLiteral("(none)");
    }

    std::unique_ptr<LKCentralController> a_, b_;
};
