// The link intake's grammar and funnel, against a target that records where each link went.
#include "ShellFakes.h"
#include "core/LKAppUtil.h"
#include "core/LKClipboardFilter.h"
#include "core/LKDefaultsKeys.h"
#include "LKNewURLRouting.h"
#include "core/LKLinkIntake.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

namespace K = LKDefaultsKey;

namespace {
// Stands in for the program behind the intake. Each callback that does something appends one word
// or phrase to a single list, so a test compares the order, the arguments and the absence of
// further calls in one go. The public flags are the answers the intake gets when it asks whether
// the controller, the window or the welcome is up; a test flips them before it sends a link.
class RecordingTarget : public LKLinkIntake::Target {
public:
    bool controller = true;
    bool window = true;
    QStringList calls;
    QList<LKAddRequest> records;

    bool controllerExists() const override { return controller; }
    void addNewTasks(const LKAddRequest& a) override
    {
        // The list gets the bare word, and the request itself goes to records. Both grow together,
        // so the n-th "add" belongs to the n-th record; the table of desktop links relies on this
        // to join them again.
        calls << QStringLiteral("add");
        records << a;
    }
    void clearAllTransfers() override { calls << QStringLiteral("clearAll"); }
    void startP2PCore() override { calls << QStringLiteral("startP2P"); }
    bool mainWindowExists() const override { return window; }
    void mainWindowAddNewURL(const QString& t, bool r) override
    {
        calls << (r ? QStringLiteral("remote ") : QStringLiteral("local ")) + t;
    }
    void askToConnectRemote() override { calls << QStringLiteral("askToConnect"); }
    // The bool is formatted as a number, so the entry reads "signIn 1" or "signIn 0".
    void cloudSignInHandled(bool ok) override { calls << QStringLiteral("signIn %1").arg(ok); }
    bool firstRunPending() const override { return welcomeUp; }
    void offerInNewTransferWindow(const QString& link, bool remote) override
    {
        // The suffix is added just for a remote offer, so a local one reads "offer " and the link
        // with nothing behind it.
        calls << QStringLiteral("offer ") + link + (remote ? QStringLiteral(" remote") : QString());
    }
    // a resolver of our own: outside.example and the video sites are on the Internet,
    // rebind.example on loopback
    void lookUpHost(const QString& host, std::function<void(const QList<QHostAddress>&)> done) override
    {
        // The answer comes through the callback before this function returns. That is why tests
        // can look at the recorded calls right after handleOpenLocation, without running an event
        // loop.
        looked << host;
        static const QStringList outside{QStringLiteral("outside.example"), QStringLiteral("www.outside.example"),
                                         QStringLiteral("www.youtube.com"), QStringLiteral("youtu.be"),
                                         QStringLiteral("www.dailymotion.com")};
        // The rebind names answer with an outside address first and loopback second, so a check
        // that looked at the first address alone would start the link. Any name not listed gets an
        // empty answer, as for a failed lookup, and its link must be offered and not started.
        if (outside.contains(host))
            done({QHostAddress(QStringLiteral("93.184.216.34")), QHostAddress(QStringLiteral("2606:2800:220:1::1"))});
        else if (host == QLatin1String("rebind.example") || host == QLatin1String("www.rebind.example"))
            done({QHostAddress(QStringLiteral("93.184.216.34")), QHostAddress(QStringLiteral("127.0.0.1"))});
        else
            done({});
    }
    bool welcomeUp = false;
    QStringList looked;
};

class LinkIntakeTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so the target's lists and the intake's queue start
    // empty. The defaults are process-wide, which is why they are loaded here before each test.
    void SetUp() override { LKAppUtil::loadDefaults(false); }
    RecordingTarget target;
    // Declared after the target because it is built from it: members are constructed in order of
    // declaration and destroyed in reverse, so the target is there for the whole life of the
    // intake.
    LKLinkIntake intake{target};
};

// 32 characters from a-z and 2-7, which is the base32 form of a 160-bit info hash (32 x 5 bits). A
// magnet needs a well-formed hash to count as one.
const QString kHash = QStringLiteral("abcdefghijklmnopqrstuvwxyz234567");
} // namespace

TEST_F(LinkIntakeTest, SchemeCommandsAndPlainLinksReachTheirPlace)
{
    // The name and the tracker are percent-encoded inside the link. Decoding the whole link would
    // turn the tracker's %3A%2F%2F into bare "://", so the table expects this text back character
    // for character.
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:") + kHash + QStringLiteral("&dn=a%20b&tr=http%3A%2F%2Ft.example%2Fann");
    const QString ed2k = QStringLiteral("ed2k://|file|a%20b.iso|100|0123456789ABCDEF0123456789ABCDEF|/");
    struct Case {
        QString url;
        QStringList calls;
    } cases[] = {
        // the open command in any letter case; the rest exactly as written
        {QStringLiteral("LARKSPAN://OPEN/?url=http%3A%2F%2Fa.example%2Ff.zip"), {QStringLiteral("add")}},
        {QStringLiteral("larkspan://clearAll/"), {QStringLiteral("clearAll")}},
        {QStringLiteral("larkspan://clearall/"), {}},
        {QStringLiteral("larkspan://run-mlnet/"), {QStringLiteral("startP2P")}},
        {QStringLiteral("larkspan://unknown/"), {}},
        // links already in their form keep their encoded trackers and names
        {magnet, {QStringLiteral("local ") + magnet}},
        {ed2k, {QStringLiteral("local ") + ed2k}},
        // a wholly encoded link is decoded once
        {QStringLiteral("magnet%3A%3Fxt%3Durn%3Abtih%3A") + kHash, {QStringLiteral("local magnet:?xt=urn:btih:") + kHash}},
        // download links go to the window as they are
        {QStringLiteral("http://a.example/f.zip"), {QStringLiteral("local http://a.example/f.zip")}},
        {QStringLiteral("HTTPS://a.example/f.zip?k=1"), {QStringLiteral("local HTTPS://a.example/f.zip?k=1")}},
        {QStringLiteral("ftp://a.example/pub/f.iso"), {QStringLiteral("local ftp://a.example/pub/f.iso")}},
        {QStringLiteral("http://"), {}},
        {QStringLiteral("gopher://a.example/f"), {}},
        {QStringLiteral("magnet%3A%3Fxt%3Durn%3Abtih%3A%zz"), {}},
        {QString(), {}},
    };
    for (const Case& c : cases) {
        target.calls.clear();
        intake.handleOpenLocation(c.url);
        EXPECT_EQ(target.calls, c.calls) << c.url.toStdString();
    }
}

TEST_F(LinkIntakeTest, OpenQueryPairsSplitAtTheirFirstEquals)
{
    struct Case {
        QString query;
        // Null means that no request may come out at all. That covers a missing url, an empty one,
        // and one that is not valid UTF-8: in "%E2%28" the first byte opens a three-byte sequence
        // and the second cannot continue it.
        QString url;
        bool later;
    } cases[] = {
        {QStringLiteral("url=http%3A%2F%2Fa.example%2Ff.zip&title=T&ver=2"), QStringLiteral("http://a.example/f.zip"), false},
        // a link with "=" in it arrives whole
        {QStringLiteral("url=http://a.example/get?id=7&title=x"), QStringLiteral("http://a.example/get?id=7"), false},
        {QStringLiteral("ver=1&url=http%3A%2F%2Fa.example%2Fx%3Fa%3D1%3Db&later"), QStringLiteral("http://a.example/x?a=1=b"), true},
        {QStringLiteral("url=first&url=second"), QStringLiteral("second"), false},
        {QStringLiteral("url"), QString(), false},
        {QStringLiteral("url="), QString(), false},
        {QStringLiteral("url=%E2%28"), QString(), false}, // not UTF-8
        {QStringLiteral("title=only"), QString(), false},
    };
    for (const Case& c : cases) {
        target.calls.clear();
        target.records.clear();
        intake.handleOpenLocation(QStringLiteral("larkspan://open/?") + c.query);
        if (c.url.isNull()) {
            EXPECT_TRUE(target.calls.isEmpty()) << c.query.toStdString();
            continue;
        }
        // ASSERT and not EXPECT, because the next lines index the first record and would read past
        // the end of an empty list.
        ASSERT_EQ(target.records.size(), 1) << c.query.toStdString();
        EXPECT_EQ(target.records[0].links, c.url) << c.query.toStdString();
        EXPECT_EQ(target.records[0].later, c.later) << c.query.toStdString();
    }
}

TEST_F(LinkIntakeTest, PageValuesNeverCarryControlCharacters)
{
    // %0D%0A is a line break, which in a referrer, cookie or agent would begin a header line of
    // its own once the value is sent over HTTP. The title also ends in %00, so the zero byte is
    // covered besides the line breaks.
    const QString hostile = QStringLiteral(
        "larkspan://open/?url=http%3A%2F%2Fa.example%2Ff&title=Hi%0D%0AX-Evil%3A%201%00"
        "&refer=http%3A%2F%2Fa.example%2F%0D%0AHost%3A%20evil&cookie=a%3D1%0AX%3A%20y"
        "&agent=Mozilla%0D%0AX%3A%20y&name=a%0Ab.zip");
    // Text that is merely shown loses its control characters and keeps the rest: "Hi", CR, LF,
    // "X-Evil: 1", NUL becomes "HiX-Evil: 1". The file name further down is treated the same way,
    // "a", LF, "b.zip" becoming "ab.zip".
    EXPECT_EQ(LKLinkIntake::parseOpenQuery(hostile).title, QStringLiteral("HiX-Evil: 1"));
    intake.handleOpenLocation(hostile);
    ASSERT_EQ(target.records.size(), 1);
    const LKAddRequest r = target.records[0];
    // The three values meant for headers are dropped whole and not mended, since what is left
    // after removing the break would still be a value the page made up. QString compares null and
    // empty as equal, so these lines check for no text and not for null.
    EXPECT_EQ(r.referer, QString());
    EXPECT_EQ(r.cookie, QString());
    EXPECT_EQ(r.userAgent, QString());
    EXPECT_EQ(r.browserName, QStringLiteral("ab.zip"));

    // clean values pass untouched
    target.records.clear();
    intake.handleOpenLocation(QStringLiteral("larkspan://open/?url=u&refer=http%3A%2F%2Fr.example%2F&cookie=a%3D1%3B%20b%3D2"));
    ASSERT_EQ(target.records.size(), 1);
    EXPECT_EQ(target.records[0].referer, QStringLiteral("http://r.example/"));
    EXPECT_EQ(target.records[0].cookie, QStringLiteral("a=1; b=2"));
    EXPECT_TRUE(target.records[0].userAgent.isEmpty());
}

TEST_F(LinkIntakeTest, RemoteRequestsGoThroughTheFunnel)
{
    const QString open = QStringLiteral("larkspan://open/?ver=1&url=http%3A%2F%2Fa.example%2Ff.zip&remote");
    intake.handleOpenLocation(open);
    // The bare key "remote" is enough to ask for a remote download. Without a provider the user is
    // asked to connect and the link is not kept, so the same link has to be sent again below.
    EXPECT_EQ(target.calls, QStringList{QStringLiteral("askToConnect")}); // no provider: dropped

    Defaults::standard().setString(QStringLiteral("dropbox"), QLatin1String(K::RemoteDownloadSP));
    target.calls.clear();
    intake.handleOpenLocation(open);
    // With a provider set, the link goes to the window with the remote flag on, and not to
    // addNewTasks as a plain open command does.
    EXPECT_EQ(target.calls, QStringList{QStringLiteral("remote http://a.example/f.zip")});

    // remote by default: the window decides, with forceRemote off
    LKAppUtil::setRemoteAsDefault(true);
    target.calls.clear();
    intake.handleOpenLocation(QStringLiteral("larkspan://open/?url=x&title=t"));
    // The setting alone changes the road but not the flag: the link reaches the window and not the
    // controller, and "local" shows that the intake passed false. The window's own routing then
    // applies the default.
    EXPECT_EQ(target.calls, QStringList{QStringLiteral("local x")});
}

TEST_F(LinkIntakeTest, LinksWaitForTheMainWindow)
{
    // Both flags are down, as during start-up before the controller and the window are made.
    target.controller = false;
    target.window = false;
    intake.handleOpenLocation(QStringLiteral("larkspan://open/?url=http%3A%2F%2Fa.example%2F1&later"));
    intake.handleOpenLocation(QStringLiteral("magnet:?xt=urn:btih:") + kHash);
    intake.handleOpenLocation(QStringLiteral("larkspan://clearAll/")); // nothing to clear yet
    EXPECT_TRUE(target.calls.isEmpty());
    EXPECT_EQ(intake.queued(), QStringLiteral("http://a.example/1\nmagnet:?xt=urn:btih:") + kHash);

    target.controller = true;
    target.window = true;
    // The controller and the window must be up before the replay. Several queued links go out in
    // one call with a line feed after each, so the expected text ends in "\n" although queued()
    // did not.
    intake.replayQueued();
    // together, as they came: the controller adds them in that order
    EXPECT_EQ(target.calls, (QStringList{QStringLiteral("local http://a.example/1\nmagnet:?xt=urn:btih:") + kHash + "\n"}));
    EXPECT_TRUE(intake.queued().isEmpty());
}

// Links handed over one after another were added by as many threads at once, in any order.
TEST_F(LinkIntakeTest, LinksOfOneCommandLineGoTogetherInTheirOrder)
{
    // Several links come out as one text with a line feed after each. A single link comes out
    // bare, just as if no batch had been open, and an empty batch makes no call at all.
    const struct {
        const char* what;
        QStringList given;
        QStringList calls;
    } cases[] = {
        {"several", {"http://a.example/3", "magnet:?xt=urn:btih:" + kHash, "http://a.example/1"},
         {"local http://a.example/3\nmagnet:?xt=urn:btih:" + kHash + "\nhttp://a.example/1\n"}},
        {"one: the single-link road", {"http://a.example/only"}, {"local http://a.example/only"}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        target.calls.clear();
        intake.beginBatch();
        for (const QString& link : c.given)
            intake.handleOpenLocation(link);
        // Nothing may leave between beginBatch and endBatch; a link sent early would break the
        // order the command line gave.
        EXPECT_TRUE(target.calls.isEmpty());
        intake.endBatch();
        EXPECT_EQ(target.calls, c.calls);
    }
}

TEST_F(LinkIntakeTest, CoreStartsOnlyWhileP2PIsOn)
{
    // The command is dropped while the switch is off, not kept for later: turning the switch on
    // below produces no call until the command is sent again. The local mode already counts as on.
    Defaults::standard().setInteger(P2PModeOff, QLatin1String(K::P2PSwitch));
    intake.handleOpenLocation(QStringLiteral("larkspan://run-mlnet/"));
    EXPECT_TRUE(target.calls.isEmpty());
    Defaults::standard().setInteger(P2PModeLocal, QLatin1String(K::P2PSwitch));
    intake.handleOpenLocation(QStringLiteral("larkspan://run-mlnet/"));
    EXPECT_EQ(target.calls, QStringList{QStringLiteral("startP2P")});
}

TEST_F(LinkIntakeTest, SignInRedirectNeedsTheStateOfOurOwnSignIn)
{
    QList<bool> posted;
    // The handler writes to posted by reference, so posted is declared first and outlives the
    // registration, which is destroyed before it at the end of the test.
    NotificationRegistration reg(QLatin1String(LKLinkIntake::kDropboxAuthorized),
                                 [&](const Notification& n) { posted << n.object.toBool(); });
    const QString success = QStringLiteral("db-appkey://success?state=s3cret");

    // The expected state belongs to the class and not to one intake, so it can outlive a test; it
    // is cleared here before the first redirect. With no state expected, even a well-formed
    // success is ignored.
    LKLinkIntake::setExpectedSignInState(QString());
    intake.handleOpenLocation(success); // no sign-in under way
    LKLinkIntake::setExpectedSignInState(QStringLiteral("s3cret"));
    // A wrong state and a missing one are both ignored, and neither uses up the expected state:
    // the correct redirect below still succeeds.
    intake.handleOpenLocation(QStringLiteral("db-appkey://success?state=other"));
    intake.handleOpenLocation(QStringLiteral("db-appkey://success"));
    EXPECT_TRUE(posted.isEmpty());

    // Scheme and host are matched in any letter case, as URL rules have it. This redirect uses up
    // the state, so the identical one on the next line is ignored and posted holds a single entry.
    intake.handleOpenLocation(QStringLiteral("DB-APPKEY://SUCCESS?state=s3cret"));
    intake.handleOpenLocation(success); // the state is good once
    EXPECT_EQ(posted, QList<bool>{true});

    LKLinkIntake::setExpectedSignInState(QStringLiteral("t2"));
    // A cancel needs the matching state too, and is reported as false, not passed over in silence,
    // so whoever waits for the sign-in learns that it ended.
    intake.handleOpenLocation(QStringLiteral("db-appkey://cancel?state=t2"));
    EXPECT_EQ(posted, (QList<bool>{true, false}));
    // The calls were not cleared during the test, so this also proves that the ignored redirects
    // did not reach the target.
    EXPECT_EQ(target.calls, (QStringList{QStringLiteral("signIn 1"), QStringLiteral("signIn 0")}));
}

// What a web page can make of the scheme: the desktop entry marks what it hands on, and such a link
// adds one link for the outside world at most; anything else waits in the new-transfer window.
TEST_F(LinkIntakeTest, LinksFromTheDesktopStartOnlyForTheOutsideWorld)
{
    using O = LKLinkIntake::Origin;
    // Ends in "url=", so each case appends its link in encoded form, with further keys after it
    // where needed.
    const QString open = QStringLiteral("larkspan://open/?ver=1&url=");
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:") + kHash;
    // Three outcomes are possible: "add" starts the link, "offer" puts it in the new-transfer
    // window, and an empty list means it is refused, as for files, paths and two links in one url.
    // Loopback counts in any spelling: 2130706433 is 127 x 16777216 + 1, which is 127.0.0.1. A
    // lookup that fails or returns one local address among outside ones leads to an offer.
    struct Case {
        const char* name;
        O origin;
        QString url;
        // With no cookie the text still ends in the blank that stood before it. That blank is what
        // shows that the page's "sid=1" was dropped for a desktop link, while the same kind of
        // cookie survives on the own channel.
        QStringList calls;   // "add <url> <cookie>" for a started record
        bool welcomeUp = false;
        bool remoteAsDefault = false;
    } cases[] = {
        {"outside host", O::Desktop, open + QStringLiteral("http%3A%2F%2Foutside.example%2Ff.zip"),
         {QStringLiteral("add http://outside.example/f.zip ")}},
        {"page's cookie and referrer", O::Desktop,
         open + QStringLiteral("https%3A%2F%2Foutside.example%2Ff.zip&cookie=sid%3D1&refer=https%3A%2F%2Fevil.example%2F"),
         {QStringLiteral("add https://outside.example/f.zip ")}},
        {"loopback", O::Desktop, open + QStringLiteral("http%3A%2F%2F127.0.0.1%3A8080%2Fadmin%2Freboot"),
         {QStringLiteral("offer http://127.0.0.1:8080/admin/reboot")}},
        {"loopback as one number", O::Desktop, open + QStringLiteral("http%3A%2F%2F2130706433%2Fx"),
         {QStringLiteral("offer http://2130706433/x")}},
        {"IPv6 loopback", O::Desktop, open + QStringLiteral("http%3A%2F%2F%5B%3A%3A1%5D%2Fx"), {QStringLiteral("offer http://[::1]/x")}},
        {"local network", O::Desktop, open + QStringLiteral("http%3A%2F%2F192.168.1.1%2Fcgi-bin%2Fx"),
         {QStringLiteral("offer http://192.168.1.1/cgi-bin/x")}},
        {"router by name", O::Desktop, open + QStringLiteral("ftp%3A%2F%2Frouter%2Fx"), {QStringLiteral("offer ftp://router/x")}},
        {"mDNS name", O::Desktop, open + QStringLiteral("http%3A%2F%2Fnas.local%2Fx"), {QStringLiteral("offer http://nas.local/x")}},
        {"name resolving to loopback", O::Desktop, open + QStringLiteral("http%3A%2F%2Frebind.example%2Fx"),
         {QStringLiteral("offer http://rebind.example/x")}},
        {"name that does not resolve", O::Desktop, open + QStringLiteral("http%3A%2F%2Fgone.example%2Fx"),
         {QStringLiteral("offer http://gone.example/x")}},
        {"plain link to loopback", O::Desktop, QStringLiteral("http://localhost:631/admin"),
         {QStringLiteral("offer http://localhost:631/admin")}},
        {"local file", O::Desktop, open + QStringLiteral("file%3A%2F%2F%2Fhome%2Fu%2FDocuments%2Fx.torrent"), {}},
        {"local path", O::Desktop, open + QStringLiteral("%2Fhome%2Fu%2FDocuments%2Fx.torrent"), {}},
        {"remote=1", O::Desktop, open + QStringLiteral("http%3A%2F%2Foutside.example%2Ff.zip&remote=1"),
         {QStringLiteral("offer http://outside.example/f.zip remote")}},
        {"remote by default", O::Desktop, open + QStringLiteral("http%3A%2F%2Foutside.example%2Ff.zip"),
         {QStringLiteral("offer http://outside.example/f.zip remote")}, false, true},
        {"several links in one url", O::Desktop,
         open + QStringLiteral("http%3A%2F%2Foutside.example%2F1%0Ahttp%3A%2F%2Foutside.example%2F2"), {}},
        {"magnet", O::Desktop, magnet, {QStringLiteral("add ") + magnet + QLatin1Char(' ')}},
        // checked as the engine will fetch it, after the link cleaner's mending
        {"a blank before the link", O::Desktop, open + QStringLiteral("%20http%3A%2F%2F127.0.0.1%2Fx"), {QStringLiteral("offer http://127.0.0.1/x")}},
        {"one slash after the scheme", O::Desktop, open + QStringLiteral("http%3A%2F127.0.0.1%2Fx"), {QStringLiteral("offer http:/127.0.0.1/x")}},
        {"www. without a scheme", O::Desktop, open + QStringLiteral("www.rebind.example%2Fx"), {QStringLiteral("offer http://www.rebind.example/x")}},
        {"www. outside without a scheme", O::Desktop, open + QStringLiteral("www.outside.example%2Fx"),
         {QStringLiteral("add http://www.outside.example/x ")}},
        // the trackers a magnet brings are reached by the core
        {"magnet with a loopback tracker", O::Desktop, magnet + QStringLiteral("&tr=udp%3A%2F%2F127.0.0.1%3A6969"),
         {QStringLiteral("offer ") + magnet + QStringLiteral("&tr=udp%3A%2F%2F127.0.0.1%3A6969")}},
        {"magnet with a tracker named for loopback", O::Desktop,
         magnet + QStringLiteral("&tr=http%3A%2F%2Foutside.example%2Fa&tr=http%3A%2F%2Frebind.example%2Fa"),
         {QStringLiteral("offer ") + magnet + QStringLiteral("&tr=http%3A%2F%2Foutside.example%2Fa&tr=http%3A%2F%2Frebind.example%2Fa")}},
        {"magnet with an outside tracker", O::Desktop, magnet + QStringLiteral("&tr=http%3A%2F%2Foutside.example%2Fa"),
         {QStringLiteral("add ") + magnet + QStringLiteral("&tr=http%3A%2F%2Foutside.example%2Fa ")}},
        // the video-page helper's own connections are not checked: such a link waits for the user
        {"a video page", O::Desktop, open + QStringLiteral("https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dabc"),
         {QStringLiteral("offer https://www.youtube.com/watch?v=abc")}},
        {"a short video link, as the page gives it", O::Desktop, QStringLiteral("https://youtu.be/abc"),
         {QStringLiteral("offer https://youtu.be/abc")}},
        {"a video page of another site", O::Desktop, open + QStringLiteral("https%3A%2F%2Fwww.dailymotion.com%2Fvideo%2Fx1"),
         {QStringLiteral("offer https://www.dailymotion.com/video/x1")}},
        {"before the first run", O::Desktop, open + QStringLiteral("http%3A%2F%2Foutside.example%2Ff.zip"), {}, true},
        // the user's own command line and the program's own socket: as they always were
        {"own channel: cookie and loopback", O::Own,
         open + QStringLiteral("http%3A%2F%2F127.0.0.1%2Ff.zip&cookie=sid%3D1"), {QStringLiteral("add http://127.0.0.1/f.zip sid=1")}},
        {"own channel: a video page", O::Own, open + QStringLiteral("https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dabc"),
         {QStringLiteral("add https://www.youtube.com/watch?v=abc ")}},
        {"own channel: several links", O::Own, open + QStringLiteral("http%3A%2F%2Fa.example%2F1%0Ahttp%3A%2F%2Fa.example%2F2"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        target.calls.clear();
        target.records.clear();
        target.welcomeUp = c.welcomeUp;
        // Set for each case, on or off, so that the one case that turns it on does not decide the
        // road of those after it.
        LKAppUtil::setRemoteAsDefault(c.remoteAsDefault);
        intake.handleOpenLocation(c.url, c.origin);
        QStringList calls = target.calls;
        // Works on a copy of the calls and rewrites each bare "add" into the form the table uses.
        // Taking the first record each time keeps the pairing with the calls in step.
        for (QString& call : calls)
            if (call == QLatin1String("add")) {
                const LKAddRequest r = target.records.takeFirst();
                call = QStringLiteral("add %1 %2").arg(r.links, r.cookie);
                if (c.origin == O::Desktop) {
                    // The referrer is checked apart because the text form has no place for it.
                    // fromDesktop must be set so that the controller can tell such a request from
                    // the user's own.
                    EXPECT_EQ(r.referer, QString());
                    EXPECT_TRUE(r.fromDesktop);
                }
            }
        EXPECT_EQ(calls, c.calls);
        if (c.welcomeUp) {
            // confirmed: the link goes on by the rules of where it came from
            EXPECT_FALSE(intake.queued().isEmpty());
            // While the welcome is up the link waits in the queue. The replay is expected to lead
            // to exactly one call and an empty queue, so nothing is lost or sent twice.
            target.welcomeUp = false;
            intake.replayQueued();
            EXPECT_EQ(target.calls.size(), 1);
            EXPECT_TRUE(intake.queued().isEmpty());
        }
    }
    LKAppUtil::setRemoteAsDefault(false);
}

// A .torrent the desktop opens hands its trackers to the P2P core: one with a tracker on this
// machine or its network waits in the new-transfer window; the user's own is added as it is.
TEST_F(LinkIntakeTest, ATorrentFromTheDesktopWithALocalTrackerWaitsForTheUser)
{
    using O = LKLinkIntake::Origin;
    // The bencoded info part: one file of 1 byte in pieces of 16384, which makes a single piece
    // and so a single 20-byte hash. It is the same in all cases; just the trackers differ.
    const QByteArray info = "4:infod4:name5:a.bin6:lengthi1e12:piece lengthi16384e6:pieces20:ABCDEFGHIJKLMNOPQRSTe";
    const auto text = [](const char* t) { return QByteArray::number(qstrlen(t)) + ':' + t; };
    const auto torrent = [&](const char* announce, std::initializer_list<const char*> tier = {}) {
        QByteArray b = "d8:announce" + text(announce);
        if (tier.size()) {
            // "ll" opens the list of tiers and the one tier in it, and "ee" closes both. The key
            // stands between announce and info because bencoded dictionaries keep their keys in
            // sorted order; the last "e" of the file closes the outer dictionary.
            b += "13:announce-listll";
            for (const char* t : tier)
                b += text(t);
            b += "ee";
        }
        return b + info + 'e';
    };
    const struct {
        const char* name;
        QByteArray torrent;
        O origin;
        QString call; // "offer" or "local", with the path after it
    } cases[] = {
        {"outside trackers", torrent("http://outside.example/ann", {"http://outside.example/b"}), O::Desktop, QStringLiteral("local")},
        {"loopback announce", torrent("http://127.0.0.1:6969/ann"), O::Desktop, QStringLiteral("offer")},
        {"a tracker of the list on the LAN", torrent("http://outside.example/ann", {"udp://192.168.1.2:80/ann"}), O::Desktop,
         QStringLiteral("offer")},
        {"a tracker named for loopback", torrent("http://rebind.example/ann"), O::Desktop, QStringLiteral("offer")},
        {"the user's own", torrent("http://127.0.0.1:6969/ann"), O::Own, QStringLiteral("local")},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is named after its case with the blanks replaced, so each case has a file of
        // its own and the path holds no blank from the name.
        const QString path = dir.filePath(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')) + QStringLiteral(".torrent"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.torrent);
        // QFile buffers what is written, so the file is closed before the intake reads it;
        // otherwise it could find an empty or partial torrent.
        f.close();
        target.calls.clear();
        intake.openTorrentFile(path, c.origin);
        // A torrent that may start goes to the window under its path as a local link, the others
        // are offered under the same path. One local tracker anywhere, in announce or in the list,
        // is enough to hold it back.
        EXPECT_EQ(target.calls, QStringList{c.call + QLatin1Char(' ') + path});
    }
}

TEST_F(LinkIntakeTest, LocalNetworkHostsByTheirForm)
{
    struct Case {
        const char* host;
        // Three answers: true for local, false for an outside address, and no value for a name
        // whose form alone does not tell, which needs a lookup. An empty optional is not equal to
        // false, so "example.com" answered as outside would fail here.
        std::optional<bool> local;
    } cases[] = {
        {"127.0.0.1", true}, {"127.1", true}, {"0x7f.0.0.1", true}, {"0", true}, {"0.0.0.0", true},
        {"10.1.2.3", true}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
        {"192.168.0.1", true}, {"169.254.169.254", true}, {"100.64.0.1", true}, {"8.8.8.8", false},
        {"[::1]", true}, {"::", true}, {"fe80::1", true}, {"fd00::1", true}, {"::ffff:127.0.0.1", true},
        {"2001:4860:4860::8888", false}, {"localhost", true}, {"LOCALHOST.", true}, {"a.localhost", true},
        {"intranet", true}, {"printer.lan", true}, {"box.home.arpa", true}, {"", true},
        {"example.com", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LKLinkIntake::isLocalNetworkHost(QString::fromLatin1(c.host)), c.local) << c.host;
}

TEST(ClipboardFilterTest, OffersEachCopiedLinkOnceAndNeverTheStartUpClipboard)
{
    LKClipboardFilter filter;
    QStringList transfers{QStringLiteral("http://a.example/have.zip")};
    auto isTransfer = [&](const QString& l) { return transfers.contains(l); };

    // The first text the filter sees is taken as what lay on the clipboard at start-up and is not
    // offered. The second call shows that it stays refused when the clipboard is read again
    // unchanged.
    EXPECT_TRUE(filter.filteredContent(QStringLiteral("http://a.example/start.zip"), isTransfer).isNull());
    EXPECT_TRUE(filter.filteredContent(QStringLiteral("http://a.example/start.zip"), isTransfer).isNull());

    // One filter runs through the whole table and remembers what it offered, so the order of the
    // cases matters: f.zip is offered by the first and refused by the second. Pages and text files
    // are refused over http but taken over ftp, and a link that is already a transfer is refused.
    struct Case {
        QString text;
        bool offered;
    } cases[] = {
        {QStringLiteral("http://a.example/f.zip"), true},
        {QStringLiteral("http://a.example/f.zip"), false}, // once a run
        {QStringLiteral("https://a.example/page.html"), false},
        {QStringLiteral("http://a.example/notes.txt"), false},
        {QStringLiteral("ftp://a.example/notes.txt"), true},
        {QStringLiteral("http://a.example/have.zip"), false},
        {QString(), false},
        {QStringLiteral("http://a.example/1.zip\nhttp://a.example/2.zip"), true},
        {QStringLiteral("http://a.example/have.zip\nhttp://a.example/3.zip"), false},
        // several lines: only the first decides, web pages included
        {QStringLiteral("http://a.example/4.zip\nhttps://a.example/p.html"), true},
    };
    // A null result means there is nothing to offer, so the test is for null and does not look at
    // the offered text.
    for (const Case& c : cases)
        EXPECT_EQ(!filter.filteredContent(c.text, isTransfer).isNull(), c.offered) << c.text.toStdString();
}

TEST_F(LinkIntakeTest, WindowRoutesLocalAndRemoteRequests)
{
    ShellLog log;
    RecordingController cc(log);
    QTemporaryDir dir;
    const QString torrent = writeTorrent(dir, QStringLiteral("r.torrent"));
    QStringList chooserOpened;
    NotificationRegistration reg(QLatin1String(LKLinkIntake::kChooseDHForNewURL),
                                 [&](const Notification& n) { chooserOpened << n.name; });
    Defaults& d = Defaults::standard();
    struct Case {
        QString text;
        bool forceRemote;
        QString defaultHost; // "" none
        // Besides the fixed words, "remote " is followed by the host expected in the request, and
        // any other text is the controller's events joined with "|". A mixed drop therefore reads
        // as the torrent's event, a bar, and then bgAddNewTasks for the remaining links.
        QString expected;    // what the controller got, "cached", or "nothing"
        QString urls = {};   // the links sent with the host, for several events
        QString site = {};   // the product's own site ("" none)
    } cases[] = {
        {QStringLiteral("http://a.example/1.zip"), false, QString(), QStringLiteral("local")},
        {QStringLiteral("http://a.example/2.zip"), true, QStringLiteral("HOST1"), QStringLiteral("remote HOST1")},
        {torrent, true, QStringLiteral("HOST1"), QStringLiteral("bgAddRemoteTorrent ") + torrent + QStringLiteral(" HOST1")},
        // dropped files, each followed by a line feed: the .torrent still goes as a file
        {torrent + QLatin1Char('\n'), true, QStringLiteral("HOST1"), QStringLiteral("bgAddRemoteTorrent ") + torrent + QStringLiteral(" HOST1")},
        {torrent + QStringLiteral("\nhttp://a.example/6.zip\nhttp://a.example/7.zip\n"), true, QStringLiteral("HOST1"),
         QStringLiteral("bgAddRemoteTorrent ") + torrent + QStringLiteral(" HOST1|bgAddNewTasks"),
         QStringLiteral("http://a.example/6.zip\nhttp://a.example/7.zip")},
        {QStringLiteral("http://a.example/3.zip"), true, QString(), QStringLiteral("cached")},
        // the program's own installers never go remote
        {QStringLiteral("https://modules.example/mlnet.lksp.7zx"), true, QStringLiteral("HOST1"), QStringLiteral("local")},
        {QStringLiteral("https://site.example/download/Larkspan_One-Click_Download_Plugin.pkg"), true, QStringLiteral("HOST1"),
         QStringLiteral("local"), {}, QStringLiteral("site.example")},
        {QStringLiteral("https://site.example/safari/Larkspan.safariext.dmg"), true, QStringLiteral("HOST1"),
         QStringLiteral("local"), {}, QStringLiteral("site.example")},
        // without a product site there are no installer links: an empty text is none of them
        {QString(), true, QStringLiteral("HOST1"), QStringLiteral("nothing")},
        {QStringLiteral("https://site.example/download/Larkspan_One-Click_Download_Plugin.pkg"), true, QStringLiteral("HOST1"),
         QStringLiteral("remote HOST1")},
    };
    // Set once for the whole table: a link equal to this address stays local even when remote is
    // forced and a default host is set. The site's installers depend on the product site, which is
    // set for each case.
    d.setString(QStringLiteral("https://modules.example/mlnet.lksp.7zx"), QLatin1String(K::P2PModuleURL));
    for (const Case& c : cases) {
        log.events.clear();
        log.added.clear();
        chooserOpened.clear();
        d.setString(c.defaultHost, QLatin1String(K::RemoteDefaultDH));
        d.setString(c.site, QLatin1String(K::ProductSiteHost));
        // A new routing for each case, because a link held back by one would otherwise still be
        // cached in the next.
        LKNewURLRouting routing(cc);
        routing.routeNewURL(c.text, c.forceRemote);
        const QString cached = routing.cachedNewUrl();
        // Two cases have the same text and differ just in the site, so both go into the failure
        // message.
        const std::string name = (c.text + QLatin1Char(' ') + c.site).toStdString();
        if (c.expected == QLatin1String("nothing")) {
            EXPECT_TRUE(log.events.isEmpty()) << name;
            EXPECT_TRUE(cached.isEmpty()) << name;
            EXPECT_TRUE(chooserOpened.isEmpty()) << name;
        } else if (c.expected == QLatin1String("cached")) {
            // Forced remote without a default host: the link is kept, the chooser is asked for by
            // one notification, and the controller hears nothing until a host is chosen.
            EXPECT_EQ(cached, c.text) << name;
            EXPECT_EQ(chooserOpened.size(), 1) << name;
            EXPECT_TRUE(log.events.isEmpty()) << name;
        } else if (c.expected == QLatin1String("local")) {
            ASSERT_EQ(log.added.size(), 1) << name;
            // The whole request is compared, so a target host or any other field set by mistake on
            // a local download fails here too.
            EXPECT_EQ(log.added[0], LKAddRequest{.links = c.text}) << name;
        } else if (c.expected.startsWith(QLatin1String("remote "))) {
            ASSERT_EQ(log.added.size(), 1) << name;
            // "remote " is 7 characters long, so mid(7) leaves the host: "remote HOST1" gives
            // "HOST1".
            EXPECT_EQ(log.added[0], (LKAddRequest{.links = c.text, .targetHost = c.expected.mid(7)})) << name;
        } else {
            EXPECT_EQ(log.events.join(QLatin1Char('|')), c.expected) << name;
            if (!c.urls.isEmpty()) {
                // The torrent goes out as a file and not as a link, so there is one request,
                // holding the other links without the final line feed of the drop.
                ASSERT_EQ(log.added.size(), 1) << name;
                EXPECT_EQ(log.added[0], (LKAddRequest{.links = c.urls, .targetHost = QStringLiteral("HOST1")})) << name;
            }
        }
    }
}

// A link held back for the chooser goes to the chosen host once, as text or as a .torrent.
TEST_F(LinkIntakeTest, ChosenHostGetsTheHeldBackLinkOnce)
{
    ShellLog log;
    RecordingController cc(log);
    QTemporaryDir dir;
    const QString torrent = writeTorrent(dir, QStringLiteral("held.torrent"));
    // A host text that is empty or holds characters no serial has, such as a quote and a
    // semicolon, sends nothing and leaves the link held. With an accepted host the cache is
    // emptied, and a .torrent path goes out without its line feed.
    struct Case {
        QString held;
        QString host;
        QString expected; // the controller's events after the choice
        QString left;     // what stays held
    } cases[] = {
        {QString(), QStringLiteral("H1"), QString(), QString()},
        {QStringLiteral("http://a.example/1.zip"), QStringLiteral("H1"), QStringLiteral("bgAddNewTasks"), QString()},
        {torrent, QStringLiteral("H1"), QStringLiteral("bgAddRemoteTorrent ") + torrent + QStringLiteral(" H1"), QString()},
        {torrent + QLatin1Char('\n'), QStringLiteral("H1"), QStringLiteral("bgAddRemoteTorrent ") + torrent + QStringLiteral(" H1"), QString()},
        // a serial from another machine that could be anything is not used
        {QStringLiteral("http://a.example/2.zip"), QStringLiteral("H-1';x"), QString(), QStringLiteral("http://a.example/2.zip")},
        {QStringLiteral("http://a.example/3.zip"), QString(), QString(), QStringLiteral("http://a.example/3.zip")},
    };
    Defaults::standard().setString(QString(), QLatin1String(K::RemoteDefaultDH));
    for (const Case& c : cases) {
        LKNewURLRouting routing(cc);
        routing.routeNewURL(c.held, true); // no default host: held back for the chooser
        ASSERT_EQ(routing.cachedNewUrl(), c.held);
        // Cleared after the link was held back, so that the checks below see just what the choice
        // of a host caused.
        log.events.clear();
        log.added.clear();
        routing.startRemoteDownload(c.host);
        const std::string name = (c.held + QLatin1Char(' ') + c.host).toStdString();
        EXPECT_EQ(log.events.join(QLatin1Char('|')), c.expected) << name;
        EXPECT_EQ(routing.cachedNewUrl(), c.left) << name;
        if (c.expected == QLatin1String("bgAddNewTasks")) {
            // value(0) returns a default request when the list is empty, so a missing request
            // shows up as a failed comparison and not as a read past the end.
            EXPECT_EQ(log.added.value(0), (LKAddRequest{.links = c.held, .targetHost = c.host})) << name;
            // The first choice emptied the cache, so choosing again finds nothing to send and the
            // count of events stays at 1.
            routing.startRemoteDownload(c.host); // a later choice sends nothing
            EXPECT_EQ(log.events.size(), 1) << name;
        }
    }
}
