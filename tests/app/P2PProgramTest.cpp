// The program itself, headless, with a fake mlnet on PATH: a magnet link given on its command line
// downloads to finished, and the quit stops the core.
#include "p2p/LKMLDonkeyAgent.h"
#include "p2p/LKMLDonkeyCore.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "core/TaskStatus.h"
#include "platform/Defaults.h"
#include "support/FakeMlnet.h"
#include "support/KeyringGuard.h"
#include "support/SpinUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <csignal>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {
namespace K = LKDefaultsKey;

// Contains a letter outside ASCII on purpose, so the login works only if the password keeps its
// encoding from the secret store to the core.
const QString kPassword = QStringLiteral("p2p-test-s\u00e9cret");
const QString kMagnet = QStringLiteral("magnet:?xt=urn:btih:mfrggzdfmztwq2lknnwg23tpobyxe43u&dn=From%20The%20Shell");

// The stored status of the transfer of link, or -1; read-only, beside the running program.
qint64 storedStatus(const QString& link)
{
    sqlite3* db = nullptr;
    qint64 status = -1;
    // Read-only mode never creates the file, so a look before the program has made its database
    // fails here and leaves -1.
    if (sqlite3_open_v2(LKPathUtil::tasksSqliteFile().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The program may be writing at that moment; up to 200 ms are spent waiting for its lock.
        sqlite3_busy_timeout(db, 200);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT status FROM Task WHERE urlString = ?", -1, &st, nullptr) == SQLITE_OK) {
            const QByteArray l = link.toUtf8();
            // SQLite takes its own copy, which matters because the bytes go out of scope before
            // the statement is finalized.
            sqlite3_bind_text(st, 1, l.constData(), int(l.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW)
                status = sqlite3_column_int64(st, 0);
        }
        // Has to precede the close, which refuses while a statement is open; a null statement does
        // no harm.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return status;
}
} // namespace

TEST(P2PProgram, AMagnetLinkFinishesThroughTheMlnetOnPath)
{
    LARKSPAN_REQUIRE_KEYRING();
    // The program is a separate process, so the secret and settings must be stored before it
    // starts.
    ASSERT_TRUE(SecretStore::storeSecret(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret), kPassword));
    LKAppUtil::loadDefaults(true);
    Defaults& d = Defaults::standard();
    d.setBool(true, K::FirstRunDone);
    d.setString(QDir::homePath() + QStringLiteral("/Downloads/p2p"), K::P2PDownloadPath);
    const QString pathBin = QDir::homePath() + QStringLiteral("/path-bin");
    FakeMlnet mlnet(pathBin + QStringLiteral("/mlnet"));
    d.removeObjectForKey(QLatin1String(LKMLDonkeyCore::kProgramKey)); // found on PATH
    // The fake expects the same password that was stored above.
    mlnet.configure({QStringLiteral("password ") + kPassword, QStringLiteral("steps 3"), QStringLiteral("tick 50")});
    // Writes the settings out, so that the other process can read them.
    ASSERT_TRUE(d.synchronize());

    QProcess program;
    program.setProgram(QStringLiteral(LARKSPAN_BINARY_DIR "/src/app/larkspan"));
    program.setArguments({kMagnet});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Placed in front, the fake wins over an mlnet installed on the machine.
    env.insert(QStringLiteral("PATH"), pathBin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    // Must stay above the 60000 allowed for the download, or the program could quit too early.
    env.insert(QStringLiteral("LARKSPAN_QUIT_AFTER_MS"), QStringLiteral("120000"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start();
    ASSERT_TRUE(program.waitForStarted(10000));

    QElapsedTimer poll;
    poll.start();
    bool finished = false;
    // The condition is tried far more often than needed, so the database is opened at most once in
    // 200 ms.
    spinUntil([&] {
        if (!finished && poll.elapsed() >= 200) {
            poll.restart();
            finished = storedStatus(kMagnet) == TaskStatusFinished;
        }
        return finished;
    }, 60000);
    EXPECT_TRUE(finished) << "stored status " << storedStatus(kMagnet);
    EXPECT_EQ(mlnet.starts().size(), 1);
    EXPECT_FALSE(mlnet.logged(QStringLiteral("ARG -gui_port")).isEmpty()) << "the mlnet on PATH ran";

    // Noted before the signal, while the core is known from its start.
    const qint64 core = mlnet.starts().value(0);
    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(30000));
    // Zero shows that SIGTERM led to an orderly quit.
    EXPECT_EQ(program.exitCode(), 0);
    // The core is a process of its own and may end slightly after the program.
    EXPECT_TRUE(spinUntil([&] { return !FakeMlnet::isAlive(core); }, 10000)) << "the quit stops the core";
}
