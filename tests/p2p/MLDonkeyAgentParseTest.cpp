// The agent's parser and task table, fed frame bodies directly (no connection).
#include "support/GuiCoreFrames.h"
#include "support/KeyringGuard.h"
#include "P2PTestSupport.h"

#include "core/LKDefaultsKeys.h"
#include "core/TaskStatus.h"
#include "platform/Defaults.h"
#include "platform/RefTime.h"

#include <QSet>
#include <future>
#include <thread>
#include <QtEndian>
#include <gtest/gtest.h>

namespace {
// Checks how single frame bodies become task entries, events, reports and reply bytes. feed hands
// a body to handleFrame and returns what the agent would send back; the rest is read from the task
// table and from the RecordingDelegate. File frames change the table, and a statistics frame then
// sends the gathered changes out as a report, so many tests feed them in that order. Time comes
// from a ManualClock, which lets entries age without waiting. The tests of the port holder, the
// user's links and the trackers work without a connection or an agent object.
const QString kEd2kHash = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kEd2kUid = QStringLiteral("urn:ed2k:0123456789ABCDEF0123456789ABCDEF");
const QString kBtHash = QStringLiteral("mfrggzdfmztwq2lknnwg23tpobyxe43u");
const QString kBtUid = QStringLiteral("urn:btih:MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U");

CoreFile ed2kFile(int state = 0, qint32 id = 3)
{
    CoreFile f;
    f.id = id;
    // The ed2k identifier stands between two others, so the agent has to search the list and
    // cannot simply take the first or the last.
    f.uids = {QStringLiteral("urn:sig:abc"), kEd2kUid, QStringLiteral("urn:md5:zz")};
    f.name = QStringLiteral("a file.bin");
    f.size = 5000;
    f.downloaded = 1200;
    f.state = state;
    f.rate = "12.5";
    return f;
}

// Two sub-files make this a multi-file torrent. The same identifier with another id plays the file
// that replaces a magnet link's placeholder, or the same file after a restart of the core.
CoreFile btFile(int state = 0, qint32 id = 4)
{
    CoreFile f;
    f.id = id;
    f.uids = {kBtUid};
    f.name = QStringLiteral("Torrent Name");
    f.size = 9000;
    f.state = state;
    f.subFiles = 2;
    return f;
}

// Splits a run of replies into frame bodies without their length prefix. The result is a set
// because the order of the questions does not matter; equal frames fall together, so it cannot
// show that something was asked twice.
QSet<QByteArray> framesIn(QByteArray bytes)
{
    QSet<QByteArray> out;
    LKGuiFrameReader reader;
    reader.append(bytes);
    QByteArray body;
    while (reader.next(body) == LKGuiFrameReader::Result::Frame)
        out.insert(body);
    return out;
}

class AgentParse : public ::testing::Test {
protected:
    // Returns the bytes the agent wants to send, the only trace of them without a connection. A
    // frame that asks for a drop fails the test unless the caller passes dropped, so a test that
    // expects one must pass it and check it.
    QByteArray feed(const QByteArray& body, bool* dropped = nullptr)
    {
        bool drop = false;
        const QByteArray replies = agent.handleFrame(body, &drop);
        if (dropped)
            *dropped = drop;
        else
            EXPECT_FALSE(drop);
        return replies;
    }
    // Gives a null pointer for a key that is not in the table. Keys must have the core's letter
    // case, with the hash in upper case.
    LKMLDonkeyTaskPtr entry(const QString& key) { return agent.taskList().value(key); }

    // The agent is not handed this clock, yet it reads its time: lastUpdateTime equals
    // clock.value(). It is declared before the agent so that the agent is made and destroyed while
    // the clock exists.
    ManualClock clock{800000000.0};
    RecordingDelegate delegate;
    RecordingDelegate& notes = delegate;
    // Declared last and so destroyed first, while the delegate it points to still exists.
    LKMLDonkeyAgent agent{&delegate};
};
} // namespace

// Who listens on the core's GUI port, from the kernel's table: only a listening socket on
// 127.0.0.1 or every address at that port counts; lines that are cut or garbled count for nothing.
TEST(GuiPortHolder, OnlyAListenerOnLoopbackOrEveryAddressAtThePortCounts)
{
    const QByteArray head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const struct {
        const char* line;
        qint64 uid;
    } cases[] = {
        {"   0: 0100007F:A5B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1 0 100 0 0 10 0", 1001},
        {"   0: 00000000:A5B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000    65534        0 1", 65534},
        {"   0: 0100007F:A5B9 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1", -1},  // another port
        {"   0: 0100007F:A5B8 0100007F:9999 01 00000000:00000000 00:00000000 00000000  1001        0 1", -1},  // connected, not listening
        {"   0: 0200007F:A5B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1", -1},  // 127.0.0.2
        {"   0: 0100007F:A5B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  -5", -1},
        {"   0: 0100007F:A5B8 00000000:0000 0A", -1},
        {"   0: 0100007FA5B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 1", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(LKMLDonkeyAgent::loopbackListenerUid(42424, head + c.line + "\n"), c.uid);
    }
}

TEST_F(AgentParse, CoreProtocolIsAnsweredWithTheLoginWhateverItsVersion)
{
    LARKSPAN_REQUIRE_KEYRING();
    // The reply is built while the frame is handled, so the password and the user must be in place
    // before the first feed.
    ASSERT_TRUE(SecretStore::storeSecret(QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret), kTestCorePassword));
    Defaults::standard().setString(QStringLiteral("bob"), QLatin1String(LKDefaultsKey::MlnetUser));
    // password "p2p-test-s\u00e9cret" (16 UTF-8 bytes), user "bob", then messages 64 and 65
    const QByteArray expected = QByteArray::fromHex("19000000 3400 1000 7032702d746573742d73c3a963726574 0300 626f62"
                                                    "03000000 4000 01 02000000 4100");
    // The first length, 0x19 or 25, counts the opcode (2), the password with its length (2 + 16)
    // and the user with its length (2 + 3). The four bytes of the length itself are not included.
    EXPECT_EQ(feed(CoreFrames::coreProtocol(41)).toHex(' '), expected.toHex(' '));
    EXPECT_EQ(feed(CoreFrames::coreProtocol(33)).toHex(' '), expected.toHex(' ')) << "an older core is used all the same";
}

TEST_F(AgentParse, ConsoleTexts)
{
    // Switched on first so that the check further down can show the welcome ending the trial.
    Defaults::standard().setBool(true, QLatin1String(LKDefaultsKey::DryRunRemoteMlnet));
    feed(CoreFrames::console("Connected to server version 17.15"));
    EXPECT_EQ(notes.count(P2PEvent::kSearchReady), 1);
    EXPECT_TRUE(agent.mlnetServerConnected());
    feed(CoreFrames::console("Connected to server version 17.16"));
    EXPECT_EQ(notes.count(P2PEvent::kSearchReady), 1) << "only the first server counts";

    // News of a server is not a login: only the welcome text sets the connected flag.
    EXPECT_FALSE(agent.mlnetConnected());
    feed(CoreFrames::console("Welcome to MLDonkey 3.1.7 -- server version 1"));
    EXPECT_EQ(notes.count(P2PEvent::kConnected), 1);
    EXPECT_TRUE(agent.mlnetConnected());
    EXPECT_FALSE(Defaults::standard().boolForKey(QLatin1String(LKDefaultsKey::DryRunRemoteMlnet)));

    // Set by hand, so that the network information has something to clear.
    agent.setVirgin(true);
    feed(CoreFrames::networkInfo());
    EXPECT_FALSE(agent.virgin());
    feed(CoreFrames::noPayload(LKGui::InVersion));
    EXPECT_EQ(notes.count(P2PEvent::kReadyForTransfers), 1);
}

TEST_F(AgentParse, WelcomeAndServerVersionInOneTextCountOnlyAsTheWelcome)
{
    // This text holds the key words of both messages. Looking for "server version" alone would
    // find it too, so the welcome must take precedence.
    feed(CoreFrames::console("Welcome to MLDonkey, server version 2"));
    EXPECT_EQ(notes.count(P2PEvent::kConnected), 1);
    EXPECT_EQ(notes.count(P2PEvent::kSearchReady), 0);
}

TEST_F(AgentParse, FileStatesMapToStatuses)
{
    const struct {
        int state;
        qint64 status; // -1: not recorded
    } rows[] = {
        // 2: every byte is there, in the core's temp folder; 3: moved into place
        {0, TaskStatusActive}, {1, TaskStatusPause}, {2, TaskStatusActive}, {3, TaskStatusFinished},
        {4, -1}, {5, TaskStatusPrepare}, {6, TaskStatusP2PAborted}, {7, TaskStatusPrepare},
    };
    for (const auto& r : rows) {
        // Each row gets an agent of its own, because a status left by the row before could hide a
        // state that was not mapped.
        LKMLDonkeyAgent fresh(&delegate);
        CoreFile f = ed2kFile(r.state);
        f.abortReason = QStringLiteral("disk full");
        fresh.handleFrame(CoreFrames::fileInfo(f));
        const LKMLDonkeyTaskPtr e = fresh.taskList().value(kEd2kUid);
        // For state 4 no entry may appear at all, so there is no status to compare.
        if (r.status < 0) {
            EXPECT_FALSE(e) << r.state;
            continue;
        }
        ASSERT_TRUE(e) << r.state;
        EXPECT_EQ(e->status(), r.status) << r.state;
    }
    // an unknown state leaves the status as it was
    feed(CoreFrames::fileInfo(ed2kFile(1)));
    feed(CoreFrames::fileInfo(ed2kFile(9)));
    EXPECT_EQ(entry(kEd2kUid)->status(), TaskStatusPause);
}

// A save of the core's list asked for while a done file waits to be moved (state 2) is held and
// goes out with the report that no done file waits any more: moved (3) or cancelled (4). A file the
// core has not moved after a minute holds nothing back, and a new welcome forgets what the old
// core said.
TEST_F(AgentParse, ASaveWaitsUntilNoDoneFileWaitsToBeMoved)
{
    const QByteArray save = LKGuiMessages::oneString(LKGui::OutCommand, QLatin1String(LKMLDonkeyAgent::kSaveCommand));
    // In "another still waits" the first file moves to 3, but the second is still in state 2 and
    // the save stays held. After 61 s the waiting file no longer counts, so the save is not kept
    // for the report, and saved is false. False thus means only that this report does not bring
    // the save.
    const struct {
        const char* label;
        int otherState; // the second file's state while the first waits (-1: none)
        int then;       // the first file's next state
        double after;   // seconds before the save is asked for
        bool welcome;   // the core welcomes us again before the next report
        bool saved;     // the save goes out with that report
    } cases[] = {
        {"moved", -1, 3, 0, false, true},
        {"cancelled", -1, 4, 0, false, true},
        {"another still waits", 2, 3, 0, false, false},
        {"another runs", 0, 3, 0, false, true},
        {"not moved for over a minute", -1, 3, 61, false, false},
        {"a new core welcomed us", -1, 3, 0, true, false},
        {"still waiting", -1, 2, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LKMLDonkeyAgent a(&delegate);
        a.handleFrame(CoreFrames::console("Welcome to MLDonkey 3.1.7"));
        a.handleFrame(CoreFrames::fileInfo(ed2kFile(2)));
        if (c.otherState >= 0)
            a.handleFrame(CoreFrames::fileInfo(btFile(c.otherState)));
        // The time passes between the report of the done file and the request, because the age of
        // the wait is what decides whether the save is held. The clock runs on from case to case;
        // only the difference matters.
        clock.advance(c.after);
        a.saveCoreState();
        if (c.welcome)
            a.handleFrame(CoreFrames::console("Welcome to MLDonkey 3.1.7"));
        // Only the replies to this last report are searched, and with contains, since other
        // messages may stand in the same bytes.
        const QByteArray replies = a.handleFrame(CoreFrames::fileInfo(ed2kFile(c.then)));
        EXPECT_EQ(replies.contains(save), c.saved);
    }
}

TEST_F(AgentParse, Ed2kFileInformationFillsTheEntry)
{
    feed(CoreFrames::fileInfo(ed2kFile()));
    const LKMLDonkeyTaskPtr e = entry(kEd2kUid);
    ASSERT_TRUE(e) << "the table keeps the core's letter case";
    // Key and link differ in letter case: the table keeps the core's upper-case hash, while the
    // link is lower-cased as a whole.
    EXPECT_EQ(e->link(), kEd2kUid.toLower());
    EXPECT_EQ(e->fileID(), 3);
    EXPECT_EQ(e->fileName(), QStringLiteral("a file.bin"));
    EXPECT_EQ(e->fileSize(), 5000);
    EXPECT_EQ(e->downloaded(), 1200);
    EXPECT_FLOAT_EQ(e->currSpeed(), 12.05f);
    EXPECT_DOUBLE_EQ(e->lastUpdateTime(), clock.value());
    EXPECT_FALSE(e->multiFiles());
    EXPECT_EQ(e->p2pTaskHash(), kEd2kHash);
    EXPECT_EQ(notes.count(P2PEvent::kTorrentInfo), 0);
    // a new entry goes into the next report (the first change tracking is a full one)
    feed(CoreFrames::clientStats(1, 2, 3, 4));
    ASSERT_EQ(delegate.reports().size(), 1);
    EXPECT_TRUE(delegate.reports().first().tasks.contains(kEd2kUid));

    CoreFile none = ed2kFile();
    // The second identifier has the word ed2k but not the "urn:" in front, so neither of the two
    // may lead to an entry.
    none.uids = {QStringLiteral("urn:sha1:abc"), QStringLiteral("ed2k:nothing")};
    LKMLDonkeyAgent other(&delegate);
    other.handleFrame(CoreFrames::fileInfo(none));
    EXPECT_TRUE(other.taskList().isEmpty()) << "no usable identifier";
}

TEST_F(AgentParse, FirstBitTorrentReportPostsTheTorrentInformation)
{
    // State 1 is paused on purpose: the first report must still give an active entry, and the same
    // frame fed again further down gives a paused one.
    feed(CoreFrames::fileInfo(btFile(1)));
    LKMLDonkeyTaskPtr e = entry(kBtUid);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status(), TaskStatusActive) << "first report: active whatever the core's state";
    EXPECT_FLOAT_EQ(e->lastUpdatedUpRate(), -1.0f);
    EXPECT_TRUE(e->multiFiles());
    ASSERT_EQ(notes.count(P2PEvent::kTorrentInfo), 1);
    const QVariantMap info = notes.all(P2PEvent::kTorrentInfo).first().info;
    EXPECT_EQ(info.value(QLatin1String(LKMLDonkeyAgent::kTorrentInfoName)).toString(), QStringLiteral("Torrent Name"));
    EXPECT_EQ(info.value(QLatin1String(LKMLDonkeyAgent::kTorrentInfoSize)).toLongLong(), 9000);
    // mid(9) cuts off "urn:btih:", which has nine characters, and leaves the hash in upper case.
    EXPECT_EQ(info.value(QLatin1String(LKMLDonkeyAgent::kTorrentInfoHash)).toString(), kBtUid.mid(9));
    EXPECT_EQ(info.value(QLatin1String(LKMLDonkeyAgent::kTorrentInfoFileCount)).toInt(), 2);

    feed(CoreFrames::fileInfo(btFile(1)));
    EXPECT_EQ(entry(kBtUid)->status(), TaskStatusPause) << "a later report maps the state";
    // The same id, name and size again are no news, so the event is not repeated.
    EXPECT_EQ(notes.count(P2PEvent::kTorrentInfo), 1);

    // a magnet link's placeholder gives way to the file of its metadata: new id, name and size
    CoreFile real = btFile(1, 40);
    real.name = QStringLiteral("Real Name");
    feed(CoreFrames::fileInfo(real));
    EXPECT_EQ(entry(kBtUid)->status(), TaskStatusPause) << "the new file's state, not a forced one";
    ASSERT_EQ(notes.count(P2PEvent::kTorrentInfo), 2);
    EXPECT_EQ(notes.all(P2PEvent::kTorrentInfo).last().info.value(QLatin1String(LKMLDonkeyAgent::kTorrentInfoName)).toString(),
              QStringLiteral("Real Name"));
}

TEST_F(AgentParse, AfterAWelcomeOldIdsNameNothingUntilTheCoreReportsItsFiles)
{
    // Fed twice because a first BitTorrent report is recorded as active whatever its state; only
    // the second can record the pause that has to survive the restart.
    feed(CoreFrames::fileInfo(btFile(0, 5)));
    feed(CoreFrames::fileInfo(btFile(1, 5)));
    ASSERT_EQ(agent.getKeyFromHash(kBtUid.mid(9).toLower(), -1).first, 5);
    // the core restarted and numbers its files anew
    feed(CoreFrames::console("Welcome to MLDonkey 3.2.1"));
    // The entry itself stays in the table; it just gives no id away until a list names it again.
    EXPECT_EQ(agent.getKeyFromHash(kBtUid.mid(9).toLower(), -1).first, -1) << "id 5 may now be another file";
    feed(CoreFrames::fileList({btFile(1, 2)}));
    EXPECT_EQ(agent.getKeyFromHash(kBtUid.mid(9).toLower(), -1).first, 2);
    EXPECT_EQ(entry(kBtUid)->status(), TaskStatusPause) << "a paused file stays paused";
    EXPECT_EQ(notes.count(P2PEvent::kTorrentInfo), 1) << "nothing new to tell";
}

TEST_F(AgentParse, EachWelcomeAsksForTheCoresWholeListWhichIsToldOnce)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round); // the second: a core that came back
        // The line breaks around the text show that the welcome is found inside it, not only at
        // its very start. The request for the list must be the whole reply.
        EXPECT_EQ(feed(CoreFrames::console("\nWelcome to MLDonkey 3.2.1\n")), LKGuiMessages::noPayload(LKGui::OutGetDownloadingFiles))
            << "asked for at once";
        feed(CoreFrames::fileList({ed2kFile(0, 3), btFile(1, 4)}));
        const QList<QList<LKP2PCoreFile>> listed = notes.listed();
        ASSERT_EQ(listed.size(), round + 1);
        const QList<LKP2PCoreFile>& files = listed.last();
        ASSERT_EQ(files.size(), 2);
        EXPECT_EQ(files[0].hash, kEd2kUid.mid(9).toLower());
        EXPECT_EQ(files[0].status, TaskStatusActive);
        EXPECT_EQ(files[1].hash, kBtUid.mid(9).toLower());
        // This is the core's own state. The task table would call a BitTorrent file active at its
        // first report, but the told list must say paused even in round 0.
        EXPECT_EQ(files[1].status, TaskStatusPause);
        // the lists asked for every fifth statistics message are not told
        feed(CoreFrames::fileList({ed2kFile(0, 3)}));
        // The list told belongs to the welcome, so a second list in the same round adds nothing,
        // and the count stays one per round.
        EXPECT_EQ(notes.listed().size(), round + 1);
    }
}

TEST_F(AgentParse, ProgressAloneArrivesAsFileDownloaded)
{
    feed(CoreFrames::fileInfo(ed2kFile(0, 3)));
    // The body is put together by hand: opcode 46, the file's id, the bytes loaded, the rate as
    // text after its 16-bit length, and a closing number.
    QByteArray body = CoreFrames::noPayload(46);
    // The type of the argument decides the width, hence the casts at the calls: qint64(777) is
    // written as 8 bytes, lowest first, beginning 09 03.
    const auto le = [&](auto v) {
        char b[sizeof v];
        qToLittleEndian(v, b);
        body.append(b, sizeof v);
    };
    le(qint32(3));
    le(qint64(777));
    le(qint16(4));
    body.append("12.5");
    le(qint32(0));
    // This report empties the change list. Whatever the next one contains can only come from the
    // progress message.
    feed(CoreFrames::clientStats(0, 0, 0, 0)); // the new file is reported
    feed(body);
    EXPECT_EQ(entry(kEd2kUid)->downloaded(), 777);
    feed(CoreFrames::clientStats(0, 0, 0, 0));
    ASSERT_EQ(delegate.reports().size(), 2);
    ASSERT_TRUE(delegate.reports().last().tasks.contains(kEd2kUid)) << "the progress alone moves the row, without waiting for a list";
    EXPECT_EQ(delegate.lastFor(kEd2kUid)->downloaded, 777);
}

TEST_F(AgentParse, ListOfDownloadingFiles)
{
    feed(CoreFrames::fileList({ed2kFile(0), btFile(2)}));
    EXPECT_EQ(agent.taskList().size(), 2);
    feed(CoreFrames::clientStats(0, 0, 0, 0));
    EXPECT_EQ(delegate.reports().last().tasks.size(), 2);
}

TEST_F(AgentParse, ClientStatisticsReportRatesAndAskForListsEveryFifthTime)
{
    feed(CoreFrames::fileInfo(ed2kFile()));
    QList<QByteArray> replies;
    for (int i = 0; i < 10; ++i)
        replies << feed(CoreFrames::clientStats(100, 2000, 30, 400));
    const QByteArray files = LKGuiMessages::noPayload(LKGui::OutGetDownloadingFiles);
    const QByteArray uploaders = LKGuiMessages::noPayload(LKGui::OutGetUploaders);
    // the counter starts at 2: the 4th message asks for the uploaders, the 5th for the files
    const QList<QByteArray> expected{{}, {}, {}, uploaders, files, {}, {}, {}, uploaders, files};
    // An empty element means that the message was answered with nothing. The pattern repeats after
    // five messages, so the 9th and 10th ask again.
    EXPECT_EQ(replies, expected);
    const auto reports = delegate.reports();
    ASSERT_EQ(reports.size(), 10);
    // The four numbers are added in pairs: 100 + 30 up and 2000 + 400 down.
    EXPECT_EQ(reports.first().up, 130);
    EXPECT_EQ(reports.first().down, 2400);
    EXPECT_EQ(reports.first().tasks.size(), 1);
    EXPECT_TRUE(reports.at(1).tasks.isEmpty()) << "the change list is emptied by each report";
}

TEST_F(AgentParse, NewUploadersAreAskedAboutOnce)
{
    const QByteArray first = feed(CoreFrames::uploaders({7, 8}));
    // mid(4) takes off the length prefix, because framesIn returns bodies without it.
    EXPECT_EQ(framesIn(first), (QSet<QByteArray>{LKGuiMessages::oneInt32(LKGui::OutGetClientInfo, 7).mid(4),
                                                 LKGuiMessages::oneInt32(LKGui::OutGetClientInfo, 8).mid(4)}));
    EXPECT_TRUE(feed(CoreFrames::uploaders({7, 8})).isEmpty());
    // Client 8 was asked about before, so only 9 is left. With a single frame there is no order to
    // worry about and the bytes can be compared directly.
    EXPECT_EQ(feed(CoreFrames::uploaders({8, 9})), LKGuiMessages::oneInt32(LKGui::OutGetClientInfo, 9));
}

TEST_F(AgentParse, SearchResults)
{
    feed(CoreFrames::searchResult(QStringLiteral("Movie.avi"), QStringLiteral("urn:ed2k:ABCDEF"), 734003200, 17, false));
    ASSERT_EQ(notes.count(P2PEvent::kSearchResult), 1);
    const LKP2PSearchHit result = notes.all(P2PEvent::kSearchResult).first().hit;
    EXPECT_EQ(result.name, QStringLiteral("Movie.avi"));
    EXPECT_EQ(result.size, 734003200);
    EXPECT_EQ(result.availability, 17);
    EXPECT_EQ(result.link, QStringLiteral("ed2k://|file|Movie.avi|734003200|abcdef|/")) << "made from the core's hash";

    // The last argument marks a file that was downloaded before; the count of events has to stay
    // at 1.
    feed(CoreFrames::searchResult(QStringLiteral("Old.avi"), QStringLiteral("urn:ed2k:01"), 1, 1, true));
    EXPECT_EQ(notes.count(P2PEvent::kSearchResult), 1) << "already downloaded: dropped";
    EXPECT_TRUE(agent.taskList().isEmpty()) << "results stay out of the table";
}

TEST_F(AgentParse, UnknownAndBrokenFrames)
{
    // A good entry with id 3 comes first. The broken frames carry id 9, so anything taken from
    // them would show up as a changed id or a second entry.
    feed(CoreFrames::fileInfo(ed2kFile(1)));
    const QByteArray good = CoreFrames::fileInfo(ed2kFile(0, 9));
    QByteArray oversized = CoreFrames::console("text");
    // Byte 2 is the low byte of the string's length, right behind the two-byte opcode.
    oversized[2] = char(0x7f); // string length 127 in a frame of 4 bytes
    // A string or list that claims more than its frame holds asks for a drop. A frame that ends
    // within a fixed-size field, an unknown opcode or a number that cannot be read costs only the
    // frame itself.
    const struct {
        const char* what;
        QByteArray body;
        bool drop;
    } rows[] = {
        {"unknown opcode", CoreFrames::noPayload(99), false},
        {"opcode above 59 with a payload", LKGuiWriter(64).int32(5).frame().mid(4), false},
        {"ignored core message", LKGuiWriter(1).int16(0).frame().mid(4), false},
        {"opcode cut", QByteArray(1, '\x34'), false},
        {"file information cut in a fixed-size field", good.left(9), false},
        {"file information cut in a string", good.left(good.size() - 3), true},
        {"statistics cut", CoreFrames::clientStats(1, 1, 1, 1).left(20), false},
        {"string longer than its frame", oversized, true},
        {"list longer than its frame", LKGuiWriter(LKGui::InDownloadFiles).int16(30000).frame().mid(4), true},
        {"float that is no number", [] { CoreFile f = ed2kFile(0, 9); f.rate = "x1"; return CoreFrames::fileInfo(f); }(), false},
    };
    for (const auto& r : rows) {
        bool dropped = false;
        // dropped is passed for each row, since feed would otherwise fail on the rows that are
        // meant to ask for a drop.
        EXPECT_TRUE(feed(r.body, &dropped).isEmpty()) << r.what;
        EXPECT_EQ(dropped, r.drop) << r.what;
    }
    EXPECT_TRUE(delegate.reports().isEmpty());
    EXPECT_EQ(agent.taskList().size(), 1);
    EXPECT_EQ(entry(kEd2kUid)->fileID(), 3) << "nothing of the broken frames was taken";
}

TEST_F(AgentParse, LongFormStringsAreRead)
{
    CoreFile f = ed2kFile();
    // 70000 is more than the 65535 a 16-bit length can express, so the frame has to carry the name
    // in the long form.
    f.name = QString(70000, QLatin1Char('n'));
    feed(CoreFrames::fileInfo(f));
    ASSERT_TRUE(entry(kEd2kUid));
    EXPECT_EQ(entry(kEd2kUid)->fileName().size(), 70000);
}

TEST_F(AgentParse, BadPasswordStopsTheAgent)
{
    bool dropped = false;
    feed(CoreFrames::noPayload(LKGui::InBadPassword), &dropped);
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(agent.loginRefused());
    EXPECT_EQ(notes.count(P2PEvent::kRefusedLogin), 1);
}

TEST_F(AgentParse, AFileBeingRemovedIsRemovedAgainWhenReported)
{
    feed(CoreFrames::fileInfo(ed2kFile()));
    agent.removeTask(kEd2kHash);
    EXPECT_EQ(entry(kEd2kUid)->status(), LKMLDonkeyTask::kStatusRemoving);
    // The core still reports the file, so the removal has not taken effect there. The agent
    // answers with the same request for id 3 and does not bring the entry back to active.
    const QByteArray replies = feed(CoreFrames::fileInfo(ed2kFile(0)));
    EXPECT_EQ(replies, LKGuiMessages::oneInt32(LKGui::OutRemoveDownload, 3));
    EXPECT_EQ(entry(kEd2kUid)->status(), LKMLDonkeyTask::kStatusRemoving) << "the entry stays as it was";
}

// ---- the task table

TEST_F(AgentParse, LookupsAnswerOnlyFreshEntries)
{
    feed(CoreFrames::fileInfo(ed2kFile()));
    EXPECT_EQ(agent.getKeyFromHash(kEd2kHash, -1), std::make_pair(qint64(3), kEd2kUid.toLower())) << "upper-case core hash, lower-case lookup";
    EXPECT_EQ(agent.getKeyFromHash(QStringLiteral("ffff"), -1).first, -1);
    EXPECT_EQ(agent.getKeyFromHash(QString(), -1).first, -1);
    // At 27.9 s the entry is still fresh and can be paused. The pause does not renew its age: 0.1
    // s later, at 28 s exactly, the lookup fails, so only the core's reports keep an entry usable.
    clock.advance(27.9);
    EXPECT_TRUE(agent.pauseOrResumeTask(kEd2kHash, false));
    EXPECT_EQ(entry(kEd2kUid)->status(), TaskStatusPause);
    clock.advance(0.1);
    EXPECT_EQ(agent.getKeyFromHash(kEd2kHash, 1), std::make_pair(qint64(-1), QString())) << "28 s after the last report";
    EXPECT_FALSE(agent.pauseOrResumeTask(kEd2kHash, true));
    EXPECT_FALSE(agent.renameTask(kEd2kHash, QStringLiteral("x")));
    EXPECT_EQ(entry(kEd2kUid)->status(), TaskStatusPause) << "a stale lookup changes nothing";
}

TEST_F(AgentParse, AnEntryBeingRemovedAnswersOnlyRemovals)
{
    feed(CoreFrames::fileInfo(ed2kFile()));
    // The second argument is the status to set, and -1 only looks. Asking with kStatusRemoving
    // marks the entry as being removed, after which only that same request still gets the id.
    EXPECT_EQ(agent.getKeyFromHash(kEd2kHash, LKMLDonkeyTask::kStatusRemoving).first, 3);
    EXPECT_EQ(agent.getKeyFromHash(kEd2kHash, -1).first, -1);
    EXPECT_FALSE(agent.pauseOrResumeTask(kEd2kHash, true));
    EXPECT_EQ(agent.getKeyFromHash(kEd2kHash, LKMLDonkeyTask::kStatusRemoving).first, 3);
}

TEST_F(AgentParse, ResetRemovesTheEntrySoTheNextReportIsNew)
{
    feed(CoreFrames::fileInfo(ed2kFile()));
    feed(CoreFrames::fileInfo(btFile()));
    // The hashes are given in lower case while the keys hold them in upper case; both entries must
    // be found all the same.
    agent.resetMLDonkeyTaskStatus(kEd2kHash);
    agent.resetMLDonkeyTaskStatus(kBtHash);
    EXPECT_TRUE(agent.taskList().isEmpty());
    // The file is paused, but with its entry gone this counts as a first report: active again, and
    // a second event with the torrent's information.
    feed(CoreFrames::fileInfo(btFile(1)));
    EXPECT_EQ(notes.count(P2PEvent::kTorrentInfo), 2);
    EXPECT_EQ(entry(kBtUid)->status(), TaskStatusActive);
}

TEST_F(AgentParse, ChangeTrackingHalvesTheSpeedOfSilentEntries)
{
    feed(CoreFrames::fileInfo(ed2kFile()));   // new entry: the first tracking is a full report
    feed(CoreFrames::clientStats(0, 0, 0, 0));
    EXPECT_EQ(delegate.reports().last().tasks.size(), 1);
    feed(CoreFrames::fileList({ed2kFile()})); // the full report took no values: now they change
    feed(CoreFrames::clientStats(0, 0, 0, 0));
    EXPECT_EQ(delegate.reports().last().tasks.size(), 1);
    feed(CoreFrames::fileList({ed2kFile()})); // nothing new
    feed(CoreFrames::clientStats(0, 0, 0, 0));
    EXPECT_TRUE(delegate.reports().last().tasks.isEmpty());

    float speed = 12.05f;
    for (int i = 0; i < 3; ++i) {
        // Time passes before updateDeltas, so the entry has been silent for 2.5 s when it is
        // looked at. The speed goes 12.05, 6.025, 3.0125, 1.50625. Each report empties the change
        // list, so the entry's presence in a round is due to that round's halving.
        clock.advance(2.5);
        agent.updateDeltas();
        feed(CoreFrames::clientStats(0, 0, 0, 0));
        speed /= 2;
        ASSERT_TRUE(delegate.reports().last().tasks.contains(kEd2kUid)) << i;
        EXPECT_FLOAT_EQ(delegate.reports().last().tasks.value(kEd2kUid).currSpeed, speed) << i;
    }
    CoreFile more = ed2kFile();
    more.downloaded = 2000;
    feed(CoreFrames::fileList({more}));
    feed(CoreFrames::clientStats(0, 0, 0, 0));
    EXPECT_EQ(delegate.reports().last().tasks.value(kEd2kUid).downloaded, 2000);

    // 121 s lie past the limit for a full report. The ed2k file has no news, so it can only be
    // there because everything is reported; the second row is the torrent just fed.
    clock.advance(121.0);
    feed(CoreFrames::fileInfo(btFile()));
    feed(CoreFrames::clientStats(0, 0, 0, 0));
    EXPECT_EQ(delegate.reports().last().tasks.size(), 2) << "every 120 s a full report";
}

TEST(MLDonkeyTask, LinksForTheUser)
{
    LKMLDonkeyTask ed2k;
    ed2k.setLink(QStringLiteral("urn:ed2k:0123456789ABCDEF0123456789ABCDEF"));
    // A bar in the name would end the field of an ed2k link, so it has to be written as %7C. The
    // accented letter becomes its two UTF-8 bytes, %C3%A9.
    ed2k.setFileName(QStringLiteral("my file|\u00e9.avi"));
    // Larger than 32 bits can hold, so a size cut to an int on the way into the link would show.
    ed2k.setFileSize(123456789012);
    EXPECT_EQ(LKMLDonkeyTask::generateP2PLink(ed2k),
              QStringLiteral("ed2k://|file|my%20file%7C%C3%A9.avi|123456789012|0123456789abcdef0123456789abcdef|/"));
    LKMLDonkeyTask bt;
    bt.setLink(QStringLiteral("urn:btih:ABCDEFGHIJ"));
    EXPECT_EQ(LKMLDonkeyTask::generateP2PLink(bt), QStringLiteral("magnet:?xt=urn:btih:abcdefghij"));
    EXPECT_EQ(bt.p2pTaskHash(), QStringLiteral("abcdefghij"));
    LKMLDonkeyTask other;
    // An identifier of another kind gives an empty link and an empty hash, which callers can test
    // for.
    other.setLink(QStringLiteral("urn:sha1:XYZ"));
    EXPECT_TRUE(LKMLDonkeyTask::generateP2PLink(other).isEmpty());
    EXPECT_TRUE(other.p2pTaskHash().isEmpty());
}

// Handlers of the agent's notifications and its delegate take the list lock and then call back
// into the agent's table: the table lock must be free by then, or they would wait forever.
TEST_F(AgentParse, NotificationsAndReportsAreMadeWithoutTheTableLock)
{
    auto lookupFromAnotherThread = [this] {
        // A thread of its own that nobody joins here: while the lock is held it can only wait.
        auto done = std::make_shared<std::promise<void>>();
        // The promise is shared with the thread, so it still exists if the wait gives up after 5 s
        // and the thread comes through later.
        std::future<void> f = done->get_future();
        std::thread([this, done] { agent.getKeyFromHash(kBtHash, -1); done->set_value(); }).detach();
        return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    bool freeDuringNotification = false, freeDuringReport = false;
    // Other events are let through untouched; only the torrent's information, raised by the first
    // BitTorrent report, is probed for the lock.
    delegate.onEvent = [&](const QString& name) {
        if (name == QLatin1String(P2PEvent::kTorrentInfo))
            freeDuringNotification = lookupFromAnotherThread();
    };
    delegate.onReport = [&] { freeDuringReport = lookupFromAnotherThread(); };
    // The file frame raises the event and the statistics frame the report, one for each of the two
    // flags, which stay false if a callback is not made.
    feed(CoreFrames::fileInfo(btFile()));
    feed(CoreFrames::clientStats(0, 0, 0, 0));
    EXPECT_TRUE(freeDuringNotification);
    EXPECT_TRUE(freeDuringReport);
}

// A magnet link's trackers end up in a console command of the core, split there at blanks: only
// single words of the kinds the core can use pass.
TEST(MagnetTrackers, OnlyHttpAndUdpTrackersThatAreOneWordReachTheCore)
{
    // The scheme may be in either case and the tracker comes back exactly as given. The address of
    // 3000 letters is one word of the right kind and still fails, for its length alone.
    struct Case {
        QString tracker;
        bool passes;
    } cases[] = {
        {QStringLiteral("http://tracker.example/announce"), true},
        {QStringLiteral("HTTP://Tracker.example:8080/a?passkey=1"), true},
        {QStringLiteral("udp://tracker.example:6969"), true},
        {QStringLiteral("udp://tracker.example:6969/announce"), true},
        {QStringLiteral("https://tracker.example/announce"), false}, // the core disables it
        {QStringLiteral("udp://tracker.example"), false},            // the core needs the port
        {QStringLiteral("wss://tracker.example"), false},
        {QStringLiteral("http://a.example/ kill"), false},
        {QStringLiteral("http://a.example/\nkill"), false},
        {QStringLiteral("http://a.example/\"x"), false},
        {QStringLiteral("http://") + QString(3000, QLatin1Char('a')), false},
        {QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tracker.left(60).toStdString());
        EXPECT_EQ(LKMLDonkeyAgent::usableTrackers({c.tracker}), c.passes ? QStringList{c.tracker} : QStringList());
    }
    // Two equal trackers go in and one comes out, so the core's command does not name the same one
    // twice.
    const QString t = QStringLiteral("http://t.example/a");
    EXPECT_EQ(LKMLDonkeyAgent::usableTrackers({t, t}), QStringList{t}) << "each once";
}
