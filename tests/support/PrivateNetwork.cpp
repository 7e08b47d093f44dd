/*
 * Runs the current gtest case a second time, in a child process with its own user, mount and
 * network namespaces. insideOwnNetwork() is called by both processes: the parent goes through
 * runCurrentTestInside(), which probes the set-up and then starts this same program filtered to
 * the one case, while the child finds the environment variable set and goes on with the body.
 */
#include "PrivateNetwork.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace privatenet {

namespace {
constexpr const char* kInsideVariable = "LARKSPAN_PRIVATE_NETWORK";
} // namespace

bool inside()
{
    return qEnvironmentVariableIsSet(kInsideVariable);
}

Run runCurrentTestInside(const QString& hosts, int boundMs)
{
    Run run;
    QTemporaryDir dir;
    QFile file(dir.path() + QStringLiteral("/hosts"));
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly)) {
        run.output = "no folder for the hosts file";
        return run;
    }
    file.write(hosts.toUtf8());
    file.close();
    // Null outside a running test, so this must be called from within a test case.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(QLatin1String(test->test_suite_name()), QLatin1String(test->name()));

    const QString setUp = QStringLiteral("mount --bind \"$1\" /etc/hosts && ip link set lo up && ip addr add %1/32 dev lo"
                                         " && ip addr add %2/32 dev lo")
                              .arg(QLatin1String(kOutsideAddress), QLatin1String(kLanAddress));
    // The probe runs the set-up alone, so a machine that refuses it yields available = false and a
    // skip, not a failed test.
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-rmn"), QStringLiteral("sh"), QStringLiteral("-c"), setUp,
                                            QStringLiteral("sh"), file.fileName()});
    if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        run.output = "unshare -rmn with ip and mount: " + probe.readAllStandardError();
        return run;
    }
    run.available = true;

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kInsideVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The word after the script becomes $0 and the hosts file $1; shift drops the latter, leaving
    // "$@" as program and filter. With exec the test replaces the shell, so kill() reaches the
    // test itself.
    child.start(QStringLiteral("unshare"), {QStringLiteral("-rmn"), QStringLiteral("sh"), QStringLiteral("-c"),
                                            setUp + QStringLiteral(" && shift && exec \"$@\""), QStringLiteral("sh"),
                                            file.fileName(), QCoreApplication::applicationFilePath(), filter});
    if (!child.waitForFinished(boundMs)) {
        child.kill();
        child.waitForFinished(5000);
        // exitCode is still -1 here while available is true, so insideOwnNetwork() reports a
        // failure.
        run.output = "the test did not end in time: " + child.readAll();
        return run;
    }
    run.output = child.readAll();
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return run;
}

bool insideOwnNetwork(const QString& hosts, QString* skipReason)
{
    if (inside())
        return true;
    const Run run = runCurrentTestInside(hosts);
    if (!run.available) {
        *skipReason = QString::fromUtf8(run.output);
        return false;
    }
    EXPECT_EQ(run.exitCode, 0) << run.output.constData();
    return false;
}

} // namespace privatenet
