// The P2P half's slow steps run off the main thread, which keeps answering meanwhile: the stop of
// an agent being replaced (a core that ignores its stop requests) and the read of the installed
// module (a home folder on a network mount that stalls).
#include "controller/ControllerFixture.h"
#include "core/LKP2PCoreHost.h"
#include "p2p/LKMLDonkeyAgent.h"
#include "platform/MainThread.h"

#include <QDir>

namespace {
// Something the test lets go of, waited for with a bound so that a fault fails instead of hanging.
class Gate {
public:
    explicit Gate(bool open = false) : open_(open) {}
    void wait()
    {
        std::unique_lock<std::mutex> g(lock_);
        waiting_ = true;
        opened_.wait_for(g, std::chrono::seconds(10), [this] { return open_; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool waiting()
    {
        std::lock_guard<std::mutex> g(lock_);
        return waiting_;
    }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_, waiting_ = false;
};

// An agent whose stop takes as long as its core ignores the stop requests.
class SlowToStopAgent : public ::testing::NiceMock<MockP2PAgent> {
public:
    explicit SlowToStopAgent(bool stopsAtOnce = false) : stop(stopsAtOnce) {}
    void startMLNET() override { ++starts; }
    void shutDown() override
    {
        stoppedOnMainThread = MainThread::isMainThread();
        stop.wait();
        stopped = true;
    }
    Gate stop;
    std::atomic<int> starts{0};
    std::atomic<bool> stopped{false}, stoppedOnMainThread{false};
};

// The engine's core, but the installed module is read from a disk that answers when let go.
class StallingModuleHost : public LKP2PCoreHost {
public:
    QString programPath() override { return QDir::homePath() + QStringLiteral("/bin/mlnet"); }
    bool checksModule(const QString&) override { return true; }
    bool isOutdatedModule(const QString&) override
    {
        readOnMainThread = MainThread::isMainThread();
        read.wait();
        readDone = true;
        return false;
    }
    void forgetFirstRun() override {}
    void fixServerListWhileIdle() override {}
    bool downloadFolderNotEmpty() override { return false; }
    QString torrentPathByHash(const QString&) override { return QString(); }
    void relinkIncoming() override {}
    LKP2PWebReply webCommand(const QStringList&, int) override { return LKP2PWebReply::NoCore; }
    Gate read;
    std::atomic<bool> readDone{false}, readOnMainThread{false};
};

class P2PMainThread : public ControllerTest {
protected:
    // Agents the controller makes, in order; each stops at once.
    LKCentralController& makeWith(std::shared_ptr<LKP2PCoreHost> core = nullptr)
    {
        LKCentralController::Options o = options();
        o.p2pCore = std::move(core);
        o.makeP2PAgent = [this](LKMLDonkeyDelegate*, bool) {
            auto agent = std::make_shared<SlowToStopAgent>(true);
            std::lock_guard<std::mutex> g(lock_);
            made_.push_back(agent);
            return agent;
        };
        cc_ = std::make_unique<LKCentralController>(std::move(o));
        return *cc_;
    }
    std::shared_ptr<SlowToStopAgent> made(size_t i)
    {
        std::lock_guard<std::mutex> g(lock_);
        return i < made_.size() ? made_[i] : nullptr;
    }

    // A call queued to the main thread now runs within the bound.
    static bool mainThreadAnswers()
    {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        MainThread::run([ran] { *ran = true; }, false);
        return spinUntil([&] { return bool(*ran); }, 2000);
    }

    std::vector<std::shared_ptr<SlowToStopAgent>> made_;
};

TEST_F(P2PMainThread, AReplacedAgentStopsInTheBackgroundAndTheNewOneStartsAfterIt)
{
    // a start for a remote core replaces the agent there; the replaced one's core ignores its stop
    Defaults::standard().setString(QStringLiteral("core.invalid"), K::MlnetHost);
    LKCentralController& cc = makeWith();
    auto old = std::make_shared<SlowToStopAgent>();
    cc.p2p().setP2PAgentForTesting(old);

    cc.p2p().startMLNETCore();
    EXPECT_FALSE(old->stopped) << "the main thread waited for the old core's stop";
    EXPECT_TRUE(mainThreadAnswers());
    ASSERT_TRUE(spinUntil([&] { return old->stop.waiting(); }, 5000));
    EXPECT_FALSE(old->stoppedOnMainThread);
    EXPECT_FALSE(made(0)) << "no new core while the old one may still run";

    old->stop.open();
    ASSERT_TRUE(spinUntil([&] { return made(0) && made(0)->starts == 1; }, 5000)) << "the new agent starts once the old is gone";
    EXPECT_TRUE(old->stopped);
    EXPECT_EQ(cc.p2p().p2pAgent().get(), made(0).get());
    EXPECT_TRUE(cc.p2p().waitForCoreStops(std::chrono::seconds(5)));
}

TEST_F(P2PMainThread, TheInstalledModuleIsReadInTheBackgroundAndTheCoreStartsWithWhatItFound)
{
    auto host = std::make_shared<StallingModuleHost>();
    LKCentralController& cc = makeWith(host);

    cc.p2p().startMLNETCore();
    EXPECT_FALSE(host->readDone) << "the main thread waited for the module's read";
    EXPECT_TRUE(mainThreadAnswers());
    ASSERT_TRUE(spinUntil([&] { return host->read.waiting(); }, 5000));
    EXPECT_FALSE(host->readOnMainThread);
    EXPECT_FALSE(made(0));
    cc.p2p().startMLNETCore();
    EXPECT_TRUE(cc.p2p().mlnetStarting()) << "a second start while the first is being decided does nothing";

    host->read.open();
    ASSERT_TRUE(spinUntil([&] { return made(0) && made(0)->starts == 1; }, 5000)) << "the module is this version's: its core starts";
    EXPECT_FALSE(made(1));
    EXPECT_TRUE(cc.p2p().mlnetIsRunning());
}
} // namespace
