// A transfer a download host runs for another machine reaches only servers outside the host and
// its network: checked on the address actually connected, for names that resolve to this machine,
// redirections that lead to it, kept connections of the shared pool and every ranged connection.
// Runs in a network of its own, where an outside server and a hostile name service can be had.
#include "HttpFixture.h"

#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "support/PrivateNetwork.h"

#include <QUrl>

using namespace testhttp;

namespace {
const QString kHosts = QStringLiteral("127.0.0.1 localhost\n127.0.0.1 sneaky.example\n%1 outside.example\n")
                           .arg(QLatin1String(privatenet::kOutsideAddress));
} // namespace

class OutsideServersTest : public HttpFixture {
protected:
    TaskPtr forAnotherMachine(const QString& link, const QString& name)
    {
        TaskPtr t = makeTask(link, name);
        t->setIsRemote(true);
        return t;
    }

    ScriptedServer server_;
};

TEST_F(OutsideServersTest, ATransferForAnotherMachineConnectsOnlyToOutsideServers)
{
    if (QString skip; !privatenet::insideOwnNetwork(kHosts, &skip)) {
        if (!skip.isEmpty())
            GTEST_SKIP() << "no network of the test's own on this machine: " << qPrintable(skip);
        return;
    }
    // every address of the machine: 127.0.0.1 and the outside one
    ASSERT_TRUE(server_.start(www(), root() + QStringLiteral("/requests.log"), QString(), QStringLiteral("0.0.0.0")));
    const QString sum = served(QStringLiteral("ok.bin"), 700000); // two ranged connections
    served(QStringLiteral("secret.bin"), 1000000);
    const auto to = [](const QString& link) { return QString::fromLatin1(QUrl::toPercentEncoding(link)); };

    const struct {
        const char* what;
        QString link;
    } refused[] = {
        {"a name that resolves to loopback", server_.at("sneaky.example", QStringLiteral("/f/secret.bin?c=1"))},
        {"an outside link sent to loopback", server_.at("outside.example", QStringLiteral("/redirect?to=") + to(server_.at("127.0.0.1", QStringLiteral("/f/secret.bin?c=2"))))},
        {"an outside link sent to a name for loopback",
         server_.at(privatenet::kOutsideAddress, QStringLiteral("/redirect?to=") + to(server_.at("sneaky.example", QStringLiteral("/f/secret.bin?c=3"))))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        TaskPtr t = forAnotherMachine(c.link, QStringLiteral("secret.bin"));
        EXPECT_GE(runToEnd(t), TaskStatusError);
        EXPECT_TRUE(t->lastError() && t->lastError()->text().contains(QStringLiteral("local network")));
        EXPECT_FALSE(QFile::exists(finalPath(t)));
    }
    EXPECT_EQ(server_.requestsFor(QStringLiteral("/f/secret.bin")), 0);
    EXPECT_EQ(server_.requestsFor(QStringLiteral("/redirect")), 2) << "the outside servers were asked";

    // the same link on the host's own behalf is fetched, and leaves its connections in the pool...
    TaskPtr own = makeTask(server_.at("sneaky.example", QStringLiteral("/f/secret.bin?c=own")), QStringLiteral("own.bin"));
    ASSERT_EQ(runToEnd(own), TaskStatusFinished);
    // ...which a transfer for another machine does not take
    TaskPtr pooled = forAnotherMachine(server_.at("sneaky.example", QStringLiteral("/f/secret.bin?c=pooled")), QStringLiteral("pooled.bin"));
    EXPECT_GE(runToEnd(pooled), TaskStatusError);
    EXPECT_EQ(server_.requestsFor(QStringLiteral("/f/secret.bin?c=pooled")), 0);

    // a transfer begun on the host's own behalf and taken over for another machine: its ranged
    // connections of the resumed run go nowhere
    TaskPtr slow = makeTask(server_.at("sneaky.example", QStringLiteral("/f/secret.bin?c=slow&rate=100000")), QStringLiteral("slow.bin"));
    auto op = start(slow);
    ASSERT_TRUE(waitUntil([&] { return slow->downloaded() > 0; }, 20000));
    op->pauseTask();
    ASSERT_EQ(slow->status(), TaskStatusPause);
    const int before = server_.requestsFor(QStringLiteral("/f/secret.bin?c=slow"));
    slow->setIsRemote(true);
    slow->setStatus(TaskStatusPrepare);
    EXPECT_GE(runToEnd(slow), TaskStatusError);
    EXPECT_EQ(server_.requestsFor(QStringLiteral("/f/secret.bin?c=slow")), before);
    EXPECT_FALSE(QFile::exists(finalPath(slow)));

    // an outside server is fetched, over every connection of its split
    TaskPtr outside = forAnotherMachine(server_.at("outside.example", QStringLiteral("/f/ok.bin")), QStringLiteral("ok.bin"));
    ASSERT_EQ(runToEnd(outside), TaskStatusFinished);
    EXPECT_EQ(sha256OfFile(finalPath(outside)), sum);
    EXPECT_GE(server_.requestsFor(QStringLiteral("/f/ok.bin")), 3) << "the probe and two ranges";

    // a host told to fetch from its own network does
    Defaults::standard().setBool(true, LKDefaultsKey::RemoteAllowLocalNetwork);
    TaskPtr allowed = forAnotherMachine(server_.at("sneaky.example", QStringLiteral("/f/secret.bin?c=allowed")), QStringLiteral("allowed.bin"));
    EXPECT_EQ(runToEnd(allowed), TaskStatusFinished);
}
