// The shared-folder files: names, contents, and the checks on everything another machine wrote.
#include "remote/LKRemoteFiles.h"
#include "remote/LKRemoteTask.h"
#include "support/KeyringGuard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QJsonDocument>
#include <gtest/gtest.h>

namespace F = LKRemoteFiles;

namespace {
// Checks the files that machines exchange through a shared folder: their names, their JSON
// contents and the signature on control messages. Most tests write with one function, read back
// with its counterpart, and then feed the reader damaged or foreign input that it must refuse or
// reduce. The others cover the words for a task's status, the filter on links a host will fetch,
// the atomic write, and the lookup of the shared secret, which needs a working keyring and the
// secret-tool program.
QJsonDocument json(const char* text)
{
    // Text that is not valid JSON gives a null document, so the tests below also show what the
    // parsers make of one.
    return QJsonDocument::fromJson(QByteArray(text));
}
} // namespace

TEST(RemoteFiles, SerialsAreLettersAndDigitsOfBoundedLength)
{
    // The longest serial has 64 characters. Dashes are refused because they separate the fields of
    // the file names, and dots because temporary names add a suffix with one; letters outside
    // ASCII are refused as well.
    const struct {
        QString serial;
        bool valid;
    } cases[] = {
        {QStringLiteral("A1B2C3D4E5F6"), true}, {QStringLiteral("x"), true},
        {QString(64, QLatin1Char('Z')), true},  {QString(65, QLatin1Char('Z')), false},
        {QString(), false},                     {QStringLiteral("AB-CD"), false},
        {QStringLiteral("../etc"), false},      {QStringLiteral("AB CD"), false},
        {QStringLiteral("ABC.tmp123"), false},  {QStringLiteral("ÄBC"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(F::isValidSerial(c.serial), c.valid) << c.serial.toStdString();
}

TEST(RemoteFiles, ControlAndHandoffNamesSplitExactly)
{
    // The dashes in the link must not upset the splitting of the name, which itself uses dashes
    // between its fields.
    const QString url = QStringLiteral("http://example.org/a-b-c.iso");
    const QString ctrl = F::controlFileName(QStringLiteral("HOST1"), url, QStringLiteral("pause"));
    const std::optional<F::ControlName> c = F::parseControlName(ctrl);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->hostSerial, QStringLiteral("HOST1"));
    EXPECT_EQ(c->action, QStringLiteral("pause"));
    // In turn: a temporary suffix after the action, an action that is not known, a middle field
    // that is not hexadecimal, and a name without that field.
    for (const QString& bad : {ctrl + QStringLiteral(".Ab12Cd"), QString(ctrl).replace(QStringLiteral("pause"), QStringLiteral("rm")),
                              QStringLiteral(".larkspan-ctrl-HOST1-nothex-add"), QStringLiteral(".larkspan-ctrl-HOST1-add")})
        EXPECT_FALSE(F::parseControlName(bad)) << bad.toStdString();

    const std::optional<F::HandoffName> h = F::parseHandoffName(F::handoffFileName(QStringLiteral("H"), QStringLiteral("R"), 723456789));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->hostSerial, QStringLiteral("H"));
    EXPECT_EQ(h->requesterSerial, QStringLiteral("R"));
    EXPECT_EQ(h->seconds, 723456789);
    // In turn: no requester, one field too many, a letter in the number, a suffix after the
    // extension, and a doubled dash that must be read neither as an empty field nor as a minus
    // sign.
    for (const char* bad : {".larkspan-bt-H-123.torrent", ".larkspan-bt-H-R-X-123.torrent", ".larkspan-bt-H-R-12a.torrent",
                            ".larkspan-bt-H-R-123.torrent.tmp", ".larkspan-bt-H-R--123.torrent"})
        EXPECT_FALSE(F::parseHandoffName(QString::fromLatin1(bad))) << bad;

    // temporary names of a half-written file are no host's list
    QString serial;
    EXPECT_TRUE(F::isListFileOf(QStringLiteral(".larkspan-list-ABC"), &serial));
    // The rest of the name after the prefix has to be a valid serial, and a dot is not allowed in
    // one.
    EXPECT_FALSE(F::isListFileOf(QStringLiteral(".larkspan-list-ABC.rev"), &serial));
    EXPECT_FALSE(F::isListFileOf(QStringLiteral(".larkspan-list-ABC.qfX1"), &serial));
}

TEST(RemoteFiles, StatusMappingOfTheDownloadHost)
{
    // The manual flag turns status 0 from "active" into "pause" but leaves the error 1011 as it
    // is. Errors begin at 1000: 999 is still "unknown", as are negative numbers and the unused 5
    // and 8.
    const struct {
        qint64 taskStatus;
        bool manual;
        const char* word;
    } cases[] = {{0, false, "active"}, {0, true, "pause"},    {1, false, "active"},   {2, false, "pause"},
                 {3, false, "finished"}, {4, false, "active"}, {5, false, "unknown"}, {6, false, "queue"},
                 {7, false, "pause"},  {8, false, "unknown"},  {999, false, "unknown"}, {-1, false, "unknown"},
                 {1000, false, "error"}, {1011, true, "error"}};
    for (const auto& c : cases)
        EXPECT_EQ(LKRemoteTask::statusForTaskStatus(c.taskStatus, c.manual), QLatin1String(c.word)) << c.taskStatus;
    // The match is exact and case-sensitive. "unknown" is refused although statusForTaskStatus()
    // can return it, and so is "x-init", which a tasks list may hold.
    for (const char* w : {"activ", "", "unknown", "x-init", "Active"})
        EXPECT_FALSE(LKRemoteTask::isPublishedStatus(QString::fromLatin1(w))) << w;
    const QString uiid = LKRemoteTask::remoteUiid(QStringLiteral("H1"), QStringLiteral("http://a/b-c"));
    EXPECT_EQ(uiid, QStringLiteral("rt:H1-")
                        + QString::fromLatin1(QCryptographicHash::hash("http://a/b-c", QCryptographicHash::Md5).toHex()));
    // After "rt:" exactly two parts remain, serial and digest. The link's own dash is hidden
    // inside the MD5, so the id can be split at its dash.
    EXPECT_EQ(uiid.mid(3).split(QLatin1Char('-')).size(), 2);
}

TEST(RemoteFiles, HostFilesAreReadOnlyWhenEveryFieldIsRight)
{
    const auto host = F::parseHostFile(QJsonDocument::fromJson(
        F::hostFileBytes(QStringLiteral("Office PC"), QStringLiteral("ABC123"), true, true, 12.5, 10203)));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->hostname, QStringLiteral("Office PC"));
    EXPECT_EQ(host->mode, QStringLiteral("on"));
    // One fault in each: a mode that is not known, an empty host name, a dash in the serial, a
    // number where a string belongs, and an array in place of the object.
    for (const char* bad : {R"({"hostname":"a","serial":"ABC","mode":"maybe"})", R"({"hostname":"","serial":"ABC","mode":"on"})",
                            R"({"hostname":"a","serial":"A-B","mode":"on"})", R"({"hostname":1,"serial":"ABC","mode":"on"})",
                            R"(["hostname"])"})
        EXPECT_FALSE(F::parseHostFile(json(bad))) << bad;
    // a name from another machine carries no control characters
    const auto odd = F::parseHostFile(json("{\"hostname\":\"a\\u0007b\\u202ec\",\"serial\":\"ABC\",\"mode\":\"off\"}"));
    ASSERT_TRUE(odd);
    // The bell U+0007 and the right-to-left override U+202E are dropped, but the file is still
    // accepted with the rest of the name.
    EXPECT_EQ(odd->hostname, QStringLiteral("abc"));
}

TEST(RemoteFiles, ListFilesAreWrittenByteForByteAndReadTolerantly)
{
    LKRemoteTask r;
    r.URL = QStringLiteral("http://h/f.bin");
    r.filesize = 42;
    r.creationTS = 1.5;
    r.status = QStringLiteral("active");
    // The whole text is compared, so the order of the keys, the missing spaces and the number
    // format count too. The task was given no name, and its link is written in that place.
    EXPECT_EQ(F::listFileBytes({&r}),
              QByteArray(R"([{"creation-ts":1.5,"filesize":42,"finish-ts":0,"name":"http://h/f.bin","origin":"","status":"active","url":"http://h/f.bin"}])"));
    EXPECT_EQ(F::listFileBytes({}), QByteArray("[]"));

    // One bad element does not spoil the list. Dropped are b, whose size is a string, c, whose
    // link is empty, and the bare 7; a and d stay, although d has no origin and its status is not
    // a published one.
    const auto entries = F::parseListFile(json(
        R"([{"url":"http://h/a","filesize":1,"creation-ts":1,"finish-ts":0,"status":"pause","name":"a","origin":""},
            {"url":"http://h/b","filesize":"1","creation-ts":1,"finish-ts":0,"status":"pause","name":"b","origin":""},
            {"url":"","filesize":1,"creation-ts":1,"finish-ts":0,"status":"pause","name":"c","origin":""},
            7, {"url":"http://h/d","filesize":1,"creation-ts":1,"finish-ts":0,"status":"activ","name":"d"}])"));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2);
    EXPECT_EQ(entries->at(0).name, QStringLiteral("a"));
    EXPECT_EQ(entries->at(1).status, QStringLiteral("activ"));
    // a name another machine wrote is shown without the controls that would disguise it
    const auto disguised = F::parseListFile(json(
        "[{\"url\":\"http://h/e\",\"filesize\":1,\"creation-ts\":1,\"finish-ts\":0,\"status\":\"pause\","
        "\"name\":\"invoice\\u202efdp.exe\\u0007\",\"origin\":\"\"}]"));
    ASSERT_TRUE(disguised && disguised->size() == 1);
    // With the override left in, a screen would show this name as "invoiceexe.pdf", a program that
    // looks like a document.
    EXPECT_EQ(disguised->at(0).name, QStringLiteral("invoicefdp.exe"));
    EXPECT_FALSE(F::parseListFile(json(R"({"url":"x"})")));
    // A list cut off in the middle gives no value at all, which a caller can tell from a valid
    // empty list.
    EXPECT_FALSE(F::parseListFile(json(R"([{"url":"http://h/a","filesi)")));
}

TEST(RemoteFiles, TheTasksListKeepsLinksWithDashesAndTheRequesterWords)
{
    LKRemoteTask a, b;
    a.dhsn = QStringLiteral("HOST1");
    a.URL = QStringLiteral("http://h/a-b-c");
    a.status = QStringLiteral("x-missing");
    a.name = QStringLiteral("a-b-c");
    b.dhsn = QStringLiteral("HOST2");
    b.URL = QStringLiteral("magnet:?xt=urn:btih:abc&dn=x-y");
    b.status = QStringLiteral("x-init");
    const QList<LKRemoteTask> back = F::parseTasksFile(QJsonDocument::fromJson(F::tasksFileBytes({&a, &b})));
    ASSERT_EQ(back.size(), 2);
    for (const LKRemoteTask& r : back) {
        // Matched by host serial, so the test does not depend on the order in which the tasks come
        // back.
        const LKRemoteTask& want = r.dhsn == a.dhsn ? a : b;
        EXPECT_EQ(r.URL, want.URL);
        EXPECT_EQ(r.status, want.status);
    }
    // Unlike parseListFile(), this reader returns a plain list, so unreadable text looks the same
    // as no tasks.
    EXPECT_TRUE(F::parseTasksFile(json("not json")).isEmpty());
}

TEST(RemoteFiles, ControlMessagesAreAuthenticFieldForField)
{
    // The signature field is empty here and filled on the next line from the other fields, the
    // secret and the serial of the host addressed.
    F::ControlMessage m{QStringLiteral("add"), QStringLiteral("http://h/f"), QStringLiteral("REQ1"), QString(), 123.456};
    m.auth = F::authFor(QStringLiteral("secret"), QStringLiteral("HOST1"), m);
    const auto read = F::parseControlFile(QJsonDocument::fromJson(F::controlFileBytes(m)));
    ASSERT_TRUE(read);
    // The signature is checked on the message as read back, so the fractional timestamp 123.456
    // must survive the JSON unchanged; any rounding would make a genuine message fail.
    EXPECT_TRUE(F::isAuthentic(QStringLiteral("secret"), QStringLiteral("HOST1"), *read));
    EXPECT_FALSE(F::isAuthentic(QStringLiteral("other"), QStringLiteral("HOST1"), *read));
    EXPECT_FALSE(F::isAuthentic(QString(), QStringLiteral("HOST1"), *read));
    // The host's serial is part of what is signed, so a message meant for HOST1 is not accepted by
    // HOST2.
    EXPECT_FALSE(F::isAuthentic(QStringLiteral("secret"), QStringLiteral("HOST2"), *read));
    // Each round takes a new copy and appends a letter to one field: action, link, creator, then
    // the signature itself. The timestamp is a number and gets its own check below.
    for (int field = 0; field < 4; ++field) {
        F::ControlMessage t = *read;
        (field == 0 ? t.action : field == 1 ? t.url : field == 2 ? t.creatorSn : t.auth) += QLatin1Char('x');
        EXPECT_FALSE(F::isAuthentic(QStringLiteral("secret"), QStringLiteral("HOST1"), t)) << field;
    }
    F::ControlMessage later = *read;
    later.timestamp += 1;
    EXPECT_FALSE(F::isAuthentic(QStringLiteral("secret"), QStringLiteral("HOST1"), later));
    // every digit of the signature counts, the first and the last among them
    for (int at = 0; at < read->auth.size(); ++at) {
        F::ControlMessage t = *read;
        // A zero becomes one and anything else becomes zero, so the digit is sure to differ from
        // the original.
        t.auth[at] = t.auth[at] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        EXPECT_FALSE(F::isAuthentic(QStringLiteral("secret"), QStringLiteral("HOST1"), t)) << at;
    }
}

TEST(RemoteFiles, AHostFetchesOnlyLinksToTheOpenNetwork)
{
    const struct {
        const char* link;
        bool plain, allowLocal;
    } cases[] = {
        {"http://example.org/f.iso", true, true},
        {"https://example.org:8443/f.iso", true, true},
        {"ftp://ftp.example.org/f.iso", true, true},
        {"magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true, true},
        {"ed2k://|file|a.iso|1|0123456789ABCDEF0123456789ABCDEF|/", true, true},
        {"/etc/passwd", false, false},
        {"file:///etc/passwd", false, false},
        {"sftp://example.org/f", false, false},
        {"javascript:alert(1)", false, false},
        {"http://127.0.0.1:8080/f", false, true},
        {"http://127.1/f", false, true},
        {"http://[::1]/f", false, true},
        {"http://[::ffff:127.0.0.1]/f", false, true},
        {"http://localhost/f", false, true},
        {"http://printer.local/f", false, true},
        {"http://nas/f", false, true},
        {"http://10.0.0.5/f", false, true},
        {"http://172.20.1.1/f", false, true},
        {"http://192.168.1.1/f", false, true},
        {"http://169.254.169.254/latest/meta-data", false, true},
        {"http://0.0.0.0/f", false, true},
        {"http://172.32.0.1/f", true, true},
    };
    for (const auto& c : cases) {
        const QString link = QString::fromLatin1(c.link);
        EXPECT_EQ(F::isAcceptableRemoteLink(link, false).has_value(), c.plain) << c.link;
        EXPECT_EQ(F::isAcceptableRemoteLink(link, true).has_value(), c.allowLocal) << c.link;
    }
}

TEST(RemoteFiles, AnAtomicWriteLeavesTheOldFileWhenItCannotFinish)
{
    const QString path = QDir::homePath() + QStringLiteral("/list");
    ASSERT_TRUE(F::writeAtomically(path, QByteArrayLiteral("[1]")));
    // The parent folder does not exist, so the write cannot even begin there.
    const QString missing = QDir::homePath() + QStringLiteral("/no/such/folder/list");
    const LKResult<void> refused = F::writeAtomically(missing, QByteArrayLiteral("[2]"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().contains(missing)) << refused.error().text().toStdString(); // the log names the file
    const auto doc = F::readJson(path);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->isArray());
    // Hidden files are listed as well, so a temporary file left by either write would make this
    // fail.
    EXPECT_EQ(QDir(QDir::homePath()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("list")});
}

// The README tells users to store the shared secret with secret-tool; the program must find it.
TEST(RemoteFiles, TheSharedSecretStoredWithSecretToolIsFound)
{
    LARKSPAN_REQUIRE_KEYRING();
    QProcess tool;
    // The keyring finds an entry by its attributes, so the schema name and the key given here must
    // equal those lookupSecret() searches with. The label is only for display.
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("store"), QStringLiteral("--label=Larkspan remote download"), QStringLiteral("xdg:schema"),
                QLatin1String(SecretStore::kAppSchemaName), QLatin1String(SecretStore::kKeyAttribute),
                QLatin1String(F::kSharedSecretKey)});
    ASSERT_TRUE(tool.waitForStarted(10000));
    tool.write("a phrase on every machine");
    // secret-tool reads the secret from its input until the end; with the channel left open it
    // would wait on and waitForFinished() would time out.
    tool.closeWriteChannel();
    ASSERT_TRUE(tool.waitForFinished(10000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_EQ(SecretStore::lookupSecret(QLatin1String(F::kSharedSecretKey)), QStringLiteral("a phrase on every machine"));
}
