/*
 * Decides what becomes of links, commands and torrent files handed to the program: run, started,
 * offered in the new-transfer window, or refused with a notice. handleOpenLocation sorts them by
 * prefix. Those of Origin::Desktop pass through dispatchFromDesktop, which checks the hosts before
 * anything starts, while others go to the list or to addURLToMainWindow, which also gathers
 * batches. What comes before mayStart allows it waits in urlBeforeFirstRun_ until replayQueued
 * sends it down the same roads. Host look-ups answer later, and alive_ lets an answer be dropped
 * once this object is gone.
 */
#include "core/LKLinkIntake.h"

#include "core/LKAppUtil.h"
#include "platform/LKLog.h"
#include "core/LKPingUser.h"
#include "core/LKURLUtil.h"
#include "platform/Bencode.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <arpa/inet.h>
#include <mutex>
#include <utility>

namespace {
std::mutex signInLock;
// Guarded by signInLock. Empty means that no sign-in is awaited, and then no answer is accepted.
QString expectedSignInState;

// Covers the ASCII controls and DEL. Carriage return and line feed matter most: one ends a header
// line, the other separates links in a list.
bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

bool isDownloadLink(const QString& text)
{
    for (const char* scheme : {"http://", "https://", "ftp://"})
        if (text.startsWith(QLatin1String(scheme), Qt::CaseInsensitive) && text.size() > int(qstrlen(scheme)))
            return true;
    return false;
}

// What the program will not take is said, on the console and as a notice. The link is shown
// without its login, query and fragment, which may carry secrets.
void refuse(const QString& u, const QString& why)
{
    // Without "?" or "#" indexOf gives -1, and left(-1) keeps the whole text.
    QString shown = u.left(u.indexOf(QRegularExpression(QStringLiteral("[?#]"))));
    const QUrl url(shown);
    if (url.isValid() && !url.userInfo().isEmpty())
        shown = url.adjusted(QUrl::RemoveUserInfo).toString();
    shown = LKLinkIntake::withoutControlCharacters(shown.left(200));
    consoleLog(QStringLiteral("link refused (%1): %2").arg(why, shown));
    LKPingUser::notify(QStringLiteral("Larkspan can't open this link (%1): %2").arg(why, shown), QString(), true);
}

bool isP2PLink(const QString& text)
{
    return text.startsWith(QLatin1String(LKURLUtil::kEd2kPrefix), Qt::CaseInsensitive)
        || text.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix), Qt::CaseInsensitive);
}

// A path or file: link, however it is written.
bool isLocalFile(const QString& text)
{
    // Trimmed first, or a blank in front would hide a path from the prefix tests.
    const QString t = text.trimmed();
    return t.startsWith(QLatin1Char('/')) || t.startsWith(QLatin1Char('~'))
        || t.startsWith(QLatin1String("file:"), Qt::CaseInsensitive);
}

// Names that no public resolver answers for: they name this machine or its network.
const char* const kLocalSuffixes[] = {".localhost", ".local", ".lan", ".home", ".internal", ".intranet",
                                      ".corp", ".private", ".home.arpa", ".localdomain"};
} // namespace

void LKLinkIntake::Target::lookUpHost(const QString& host, std::function<void(const QList<QHostAddress>&)> done)
{
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [done](const QHostInfo& info) {
        // A failed look-up is passed on as an empty list, which whetherAllOutside counts as not
        // outside.
        done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
    });
}

bool LKLinkIntake::isLocalNetworkAddress(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 a = address.toIPv4Address(&v4); // IPv4-mapped IPv6 too
    if (v4) {
        auto in = [a](quint32 net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        // In order: 0/8, 10/8, the carriers' shared 100.64/10, loopback 127/8, link-local
        // 169.254/16, 172.16/12, 192.168/16, multicast 224/4, and the reserved 240/4 that includes
        // broadcast.
        return in(0x00000000, 8) || in(0x0a000000, 8) || in(0x64400000, 10) || in(0x7f000000, 8) || in(0xa9fe0000, 16)
            || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xe0000000, 4) || in(0xf0000000, 4);
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return true; // nothing we can place: not outside
    const Q_IPV6ADDR b = address.toIPv6Address();
    bool zeroHead = true;
    // Only the first 15 bytes must be zero here; the last one then tells :: and ::1 from other
    // addresses.
    for (int i = 0; i < 15; ++i)
        zeroHead = zeroHead && b[i] == 0;
    if (zeroHead && (b[15] == 0 || b[15] == 1))
        return true; // :: and ::1
    // The masks drop the bits outside each prefix: 0xfd & 0xfe is 0xfc, so both fc and fd
    // addresses count as unique local.
    return (b[0] & 0xfe) == 0xfc          // unique local
        || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local
        || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)  // site-local
        || b[0] == 0xff;                  // multicast
}

// True means local, false means an address literal that lies outside, and nothing means a name
// only a look-up can settle. Callers must keep the last two apart.
std::optional<bool> LKLinkIntake::isLocalNetworkHost(const QString& hostText)
{
    QString host = hostText.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    // A final dot only marks a name as fully qualified: "localhost." must be recognised like
    // "localhost".
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty())
        return true;
    // the resolver's own reading of numbers: 127.1, 0x7f.0.0.1, 2130706433
    in_addr v4{};
    const QByteArray ascii = host.toLatin1();
    // Tried before QHostAddress so the short, hexadecimal and single-number forms count as
    // addresses, not names. inet_aton answers in network byte order and QHostAddress expects host
    // order, hence ntohl.
    if (::inet_aton(ascii.constData(), &v4) == 1)
        return isLocalNetworkAddress(QHostAddress(ntohl(v4.s_addr)));
    QHostAddress literal;
    if (literal.setAddress(host))
        return isLocalNetworkAddress(literal);
    // A name without a dot may be completed with the local search domain, so it counts as local.
    // The literals had to be handled before this, since an IPv6 address has no dot either.
    if (host == QLatin1String("localhost") || !host.contains(QLatin1Char('.')))
        return true;
    for (const char* suffix : kLocalSuffixes)
        if (host.endsWith(QLatin1String(suffix)))
            return true;
    return std::nullopt;
}

// The title and the remote wish are not part of the request; processURLAndParameters reads the
// latter from the parsed command itself.
LKAddRequest LKLinkIntake::OpenRequest::request() const
{
    return {.links = url, .referer = refer, .cookie = cookie, .browserName = name, .userAgent = agent, .later = later};
}

bool LKLinkIntake::hasControlCharacters(const QString& text)
{
    for (QChar c : text)
        if (isControl(c))
            return true;
    return false;
}

QString LKLinkIntake::withoutControlCharacters(const QString& text)
{
    // A null text stays null, so an absent parameter can still be told from an empty one.
    if (text.isNull())
        return text;
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if (!isControl(c))
            out += c;
    return out;
}

// Reads the parameters of an open command. Keys are compared as written, unknown ones are skipped,
// and of a repeated key with a value the last one wins. The later and remote keys are flags: their
// presence is enough, so a value of "0" still sets them.
LKLinkIntake::OpenRequest LKLinkIntake::parseOpenQuery(const QString& u)
{
    OpenRequest r;
    const qsizetype q = u.indexOf(QLatin1Char('?'));
    if (q < 0)
        return r;
    // Split before decoding, so an "&" written as %26 stays inside its value.
    const QStringList parts = u.mid(q + 1).split(QLatin1Char('&'));
    for (const QString& part : parts) {
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? part : part.left(eq);
        // The value is everything after the first "=": a link may hold "=" itself.
        const QString value = eq < 0 ? QString() : LKURLUtil::percentDecode(part.mid(eq + 1));
        if (key == QLatin1String(kUrl))
            r.url = value;
        else if (key == QLatin1String(kTitle))
            r.title = value;
        else if (key == QLatin1String(kRefer))
            r.refer = value;
        else if (key == QLatin1String(kCookie))
            r.cookie = value;
        else if (key == QLatin1String(kName))
            r.name = value;
        else if (key == QLatin1String(kAgent))
            r.agent = value;
        else if (key == QLatin1String(kLater))
            r.later = true;
        else if (key == QLatin1String(kRemote))
            r.remote = true;
    }
    // Turns an empty url into a null one, so the caller's single isNull test covers both a missing
    // and an empty parameter.
    if (r.url.isEmpty())
        r.url = QString();
    // The page chose these values; they end up in request headers.
    r.title = withoutControlCharacters(r.title);
    // A referrer, cookie or User-Agent with a control character is dropped whole, because a line
    // break in it could start another header line. The title and the name are only stripped.
    if (hasControlCharacters(r.refer)) {
        consoleLog(QStringLiteral("open command: referrer with control characters refused"));
        r.refer = QString();
    }
    if (hasControlCharacters(r.cookie)) {
        consoleLog(QStringLiteral("open command: cookie with control characters refused"));
        r.cookie = QString();
    }
    if (hasControlCharacters(r.agent)) {
        consoleLog(QStringLiteral("open command: User-Agent with control characters refused"));
        r.agent = QString();
    }
    r.name = withoutControlCharacters(r.name);
    return r;
}

QString LKLinkIntake::p2pLinkFromURL(const QString& u)
{
    // Decoding a link that is already in its form would break its encoded trackers and names.
    if (isP2PLink(u))
        return u;
    // A link that was encoded as a whole is decoded once and tested again; a null answer tells the
    // caller that it is no P2P link.
    const QString decoded = LKURLUtil::percentDecode(u);
    if (!decoded.isNull() && isP2PLink(decoded))
        return decoded;
    return QString();
}

// Must be called before the answer can arrive. A new state replaces the one before it, so only the
// latest sign-in can be answered.
void LKLinkIntake::setExpectedSignInState(const QString& state)
{
    std::lock_guard<std::mutex> hold(signInLock);
    expectedSignInState = state;
}

// Gives nothing for a link that is no sign-in answer or lacks the expected state, otherwise
// whether the sign-in succeeded. A matching call uses up the state, so asking twice about the same
// link gives nothing the second time.
std::optional<bool> LKLinkIntake::cloudSignInResult(const QString& u)
{
    if (!u.startsWith(QLatin1String(kCloudRedirectPrefix), Qt::CaseInsensitive))
        return std::nullopt;
    const qsizetype q = u.indexOf(QLatin1Char('?'));
    QString state;
    if (q >= 0) {
        for (const QString& part : u.mid(q + 1).split(QLatin1Char('&'))) {
            const qsizetype eq = part.indexOf(QLatin1Char('='));
            if (eq > 0 && part.left(eq) == QLatin1String(kStateKey))
                state = LKURLUtil::percentDecode(part.mid(eq + 1));
        }
    }
    {
        // Any page can open this scheme: only the answer to our own sign-in counts, and only once.
        std::lock_guard<std::mutex> hold(signInLock);
        // The empty test comes first, or an answer without a state would equal the empty
        // expectation. A wrong state leaves the expected one in place, so the true answer can
        // still follow.
        if (expectedSignInState.isEmpty() || state != expectedSignInState)
            return std::nullopt;
        expectedSignInState.clear();
    }
    // The query is cut off before the suffix is compared, so a parameter's value cannot turn a
    // failure into a success.
    const QString head = (q >= 0 ? u.left(q) : u).toLower();
    return head.endsWith(QLatin1String(kCloudSuccessSuffix));
}

bool LKLinkIntake::cloudProviderLinked()
{
    return !LKAppUtil::remoteProvider().isEmpty();
}

bool LKLinkIntake::remoteAsDefault()
{
    return LKAppUtil::isRemoteAsDefault();
}

void LKLinkIntake::handleOpenLocation(const QString& u, Origin origin)
{
    if (u.isEmpty())
        return;
    if (u.startsWith(QLatin1String(kSchemePrefix), Qt::CaseInsensitive)) {
        // The open command is matched in either case, the other two commands only exactly as
        // written. Whatever follows the program's own scheme ends in this block and is not tried
        // as a download link.
        if (u.startsWith(QLatin1String(kOpenPrefix), Qt::CaseInsensitive)) {
            processURLAndParameters(u, origin);
        } else if (u.startsWith(QLatin1String(kClearAllPrefix))) {
            if (target_.controllerExists())
                target_.clearAllTransfers();
            else
                refuse(u, QStringLiteral("the list is not open yet"));
        } else if (u.startsWith(QLatin1String(kRunMlnetPrefix))) {
            if (target_.controllerExists() && LKAppUtil::p2pIsOn())
                target_.startP2PCore();
            else
                refuse(u, QStringLiteral("P2P is off"));
        } else {
            refuse(u, QStringLiteral("unknown command"));
        }
        return;
    }
    if (u.startsWith(QLatin1String(kCloudRedirectPrefix), Qt::CaseInsensitive)) {
        // Asked once and kept, since this call uses up the expected state.
        const std::optional<bool> result = cloudSignInResult(u);
        if (!result) {
            consoleLog(QStringLiteral("cloud sign-in answer without our sign-in's state ignored"));
            return;
        }
        NotificationCenter::defaultCenter().post(QLatin1String(kDropboxAuthorized), QVariant(*result),
                                                 {{QLatin1String(kUrl), u}});
        target_.cloudSignInHandled(*result);
        return;
    }
    // An http, https or ftp link is passed on as it is; only other text is tried as a P2P link,
    // where it may be decoded.
    const QString link = isDownloadLink(u) ? u : p2pLinkFromURL(u);
    if (link.isNull())
        refuse(u, QStringLiteral("not a link Larkspan downloads"));
    else if (origin == Origin::Desktop)
        dispatchFromDesktop({link, origin, {}, false});
    else
        addURLToMainWindow(link, false);
}

// A path travels the same roads as a link; dispatchFromDesktop recognises it by its leading slash.
void LKLinkIntake::openTorrentFile(const QString& path, Origin origin)
{
    if (origin == Origin::Desktop)
        dispatchFromDesktop({path, origin, {}, false});
    else
        addURLToMainWindow(path, false);
}

void LKLinkIntake::processURLAndParameters(const QString& u, Origin origin)
{
    OpenRequest r = parseOpenQuery(u);
    if (r.url.isNull()) {
        refuse(u, QStringLiteral("no url in the open command"));
        return;
    }
    // The open command adds one link; lines joined into its value are not links of their own.
    if (hasControlCharacters(r.url)) {
        refuse(u, QStringLiteral("one link per open command"));
        return;
    }
    if (origin == Origin::Desktop) {
        if (isLocalFile(r.url)) {
            refuse(u, QStringLiteral("a local file named by a web page"));
            return;
        }
        // Only the program's own channel vouches for a cookie or a referrer.
        if (!r.cookie.isEmpty() || !r.refer.isEmpty())
            consoleLog(QStringLiteral("open command from the desktop: its cookie and referrer are not used"));
        // Cleared before request() copies the fields below; of the page's wishes only the link,
        // the later flag and the remote flag go on.
        r.cookie = QString();
        r.refer = QString();
        r.name = QString();
        r.agent = QString();
        dispatchFromDesktop({r.url, origin, r.request(), r.remote});
        return;
    }
    // On this road only the link itself is handed on. A remote wish is forced, while the default
    // setting alone is not, so it can still be batched or queued.
    if (r.remote || remoteAsDefault()) {
        addURLToMainWindow(r.url, r.remote);
        return;
    }
    // The full request, with referrer and cookie, needs the controller; until it exists the link
    // alone goes to the main window or the queue.
    if (target_.controllerExists())
        target_.addNewTasks(r.request());
    else
        addURLToMainWindow(r.url, false);
}

void LKLinkIntake::dispatchFromDesktop(const Waiting& w)
{
    if (!mayStart(Origin::Desktop)) {
        // Kept whole with its origin, so the replay comes back through this method and makes the
        // same checks.
        urlBeforeFirstRun_ << w;
        return;
    }
    // Nothing goes to a download host without the user's say.
    if (w.remote || remoteAsDefault()) {
        target_.offerInNewTransferWindow(w.text, true);
        return;
    }
    // A .torrent file the desktop opened: the core goes to its trackers.
    if (w.text.startsWith(QLatin1Char('/'))) {
        const QString path = w.text;
        whetherAllOutside(torrentTrackerHosts(path), [this, path](bool outside) {
            if (outside)
                addURLToMainWindow(path, false);
            else
                target_.offerInNewTransferWindow(path, false);
        });
        return;
    }
    // The engine fetches the link as its cleaner leaves it (blanks around it, "www." without a
    // scheme): that is the link checked here and handed over.
    const QString link = LKURLUtil::checkAndProcessRawUrl(w.text);
    // The local-file test is made on the cleaned text, because that is what would be handed over.
    if (link.isNull() || isLocalFile(link)) {
        refuse(w.text, QStringLiteral("not a link Larkspan downloads"));
        return;
    }
    // The video-page helper makes connections of its own that no check can limit: such a link
    // waits for the user's start, as a local one does.
    if (LKURLUtil::isVideoPage(link, false)) {
        target_.offerInNewTransferWindow(link, false);
        return;
    }
    LKAddRequest request = w.request;
    // The request carries the very link whose hosts are checked below, so what starts cannot
    // differ from what was examined.
    request.links = link;
    request.fromDesktop = true;
    QStringList hosts;
    // A magnet link is judged by its trackers and an ordinary link by its host. An ed2k link names
    // no host to check, so its list stays empty and counts as outside.
    if (link.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix), Qt::CaseInsensitive))
        hosts = magnetTrackerHosts(link);
    else if (!LKURLUtil::hasEd2kPrefix(link))
        hosts << QUrl(link).host(); // none (a single slash after the scheme) counts as this machine
    whetherAllOutside(hosts, [this, link, request](bool outside) {
        // Each connection of the transfer is checked again, after every look-up and redirection.
        if (outside && target_.controllerExists())
            target_.addNewTasks(request);
        else
            target_.offerInNewTransferWindow(link, false);
    });
}

// Calls done at most once: before returning when the hosts' texts settle it or the list is empty,
// otherwise after the last look-up. An empty list gives true, and one local host is enough for
// false.
void LKLinkIntake::whetherAllOutside(const QStringList& hosts, std::function<void(bool)> done)
{
    QStringList names;
    for (const QString& host : hosts) {
        const std::optional<bool> local = isLocalNetworkHost(host);
        if (local && *local) {
            // Ends before any look-up is started, so done cannot be called a second time by a late
            // answer.
            done(false);
            return;
        }
        if (!local)
            names << host;
    }
    if (names.isEmpty()) {
        done(true);
        return;
    }
    // A public-looking name may still stand for this machine or its network: the look-ups say.
    struct Pending {
        int left;
        bool outside = true;
        std::function<void(bool)> done;
    };
    // Shared by the callbacks of all look-ups. The count is complete before the first one starts,
    // so an answer that comes at once cannot bring it to zero too early.
    auto pending = std::make_shared<Pending>(Pending{int(names.size()), true, std::move(done)});
    std::weak_ptr<bool> alive = alive_;
    for (const QString& name : names) {
        target_.lookUpHost(name, [alive, pending](const QList<QHostAddress>& addresses) {
            // The callers' done functions use this object; once it is gone the answer is dropped
            // and done is not called.
            if (alive.expired())
                return;
            // A failed look-up gives no addresses and counts as not outside. Otherwise every
            // address must be outside: a name with one public address and one in 10/8 fails.
            bool outside = !addresses.isEmpty();
            for (const QHostAddress& a : addresses)
                outside = outside && !isLocalNetworkAddress(a);
            pending->outside = pending->outside && outside;
            // A plain counter without a lock: the answers must arrive one after another on one
            // thread.
            if (--pending->left == 0)
                pending->done(pending->outside);
        });
    }
}

// Gives its answer before returning, unlike whetherAllOutside: fromName blocks the calling thread
// during each look-up, so it does not belong on a thread that must stay responsive.
bool LKLinkIntake::allOutsideNow(const QStringList& hosts)
{
    for (const QString& host : hosts) {
        const std::optional<bool> local = isLocalNetworkHost(host);
        if (local) {
            if (*local)
                return false;
            // A literal address already known to lie outside needs no look-up.
            continue;
        }
        const QHostInfo info = QHostInfo::fromName(host);
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
            return false;
        for (const QHostAddress& a : info.addresses())
            if (isLocalNetworkAddress(a))
                return false;
    }
    return true;
}

QStringList LKLinkIntake::magnetTrackerHosts(const QString& magnet)
{
    QStringList hosts;
    const qsizetype q = magnet.indexOf(QLatin1Char('?'));
    // Without a "?" the index is -1 and mid(0) reads the whole text.
    for (const QString& part : magnet.mid(q + 1).split(QLatin1Char('&'))) {
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        const QString key = part.left(eq).toLower();
        // "tr" and its numbered forms ("tr.1")
        if (eq < 0 || (key != QLatin1String("tr") && !key.startsWith(QLatin1String("tr."))))
            continue;
        const QString tracker = LKURLUtil::percentDecode(part.mid(eq + 1));
        // A tracker that cannot be decoded or names no host adds an empty host, which
        // isLocalNetworkHost counts as local. The link is then offered to the user, not started.
        hosts << (tracker.isNull() ? QString() : QUrl(tracker.trimmed()).host());
    }
    return hosts;
}

QStringList LKLinkIntake::torrentTrackerHosts(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const LKResult<BValue> torrent = Bencode::decode(file.readAll());
    if (!torrent || !torrent->isDict())
        return {};
    QStringList hosts;
    const auto add = [&hosts](const BValue& v) {
        // As with magnet links, a tracker text without a host adds an empty entry, and that makes
        // the whole list count as local.
        if (v.isBytes())
            hosts << QUrl(QString::fromUtf8(v.toBytes()).trimmed()).host();
    };
    // A torrent may name its trackers in either key or in both, so both are read; a host listed
    // twice does no harm.
    if (const BValue* announce = torrent->find("announce"))
        add(*announce);
    if (const BValue* tiers = torrent->find("announce-list"); tiers && tiers->isList())
        for (const BValue& tier : tiers->toList()) {
            // The usual form is a list of tiers, each a list of trackers; a flat list of trackers
            // is read as well.
            if (tier.isList())
                for (const BValue& a : tier.toList())
                    add(a);
            else
                add(tier);
        }
    return hosts;
}

void LKLinkIntake::addURLToMainWindow(const QString& text, bool forceRemote)
{
    if (text.isEmpty())
        return;
    // Without a connected provider the user is asked to connect one, and the link is not kept for
    // later.
    if (forceRemote && !cloudProviderLinked()) {
        target_.askToConnectRemote();
        return;
    }
    // Batching is tested before mayStart, so links gathered before the start is allowed reach the
    // queue as one entry of several lines. A forced remote link does not wait for the batch.
    if (batching_ > 0 && !forceRemote) {
        if (!batch_.isEmpty())
            batch_ += QLatin1Char('\n');
        batch_ += text;
        return;
    }
    if (!mayStart(Origin::Own)) {
        urlBeforeFirstRun_ << Waiting{text, Origin::Own, {}, false};
        return;
    }
    target_.mainWindowAddNewURL(text, forceRemote);
}

void LKLinkIntake::endBatch()
{
    // Batches may nest: with batching_ at 2 the first call only brings it to 1, and the links wait
    // for the second.
    if (batching_ > 0 && --batching_ > 0)
        return;
    // Emptied before the links are passed on; batching_ is zero by now, so addURLToMainWindow does
    // not collect them again. An empty batch ends there without effect.
    const QString links = std::exchange(batch_, QString());
    // one link alone keeps the single-link road; several end with a line feed, so the controller
    // walks them as one batch
    addURLToMainWindow(links.contains(QLatin1Char('\n')) ? links + QLatin1Char('\n') : links, false);
}

QString LKLinkIntake::queued() const
{
    QStringList texts;
    for (const Waiting& w : urlBeforeFirstRun_)
        texts << w.text;
    return texts.join(QLatin1Char('\n'));
}

void LKLinkIntake::replayQueued()
{
    if (!mayStart(Origin::Own))
        return;
    // The list is taken out first, because dispatchFromDesktop may queue an entry again while
    // mayStart still refuses the desktop; the loop then runs over a list that does not change.
    const QList<Waiting> waiting = std::exchange(urlBeforeFirstRun_, {});
    // the user's own links go together, as one batch in the order they came
    QStringList own;
    for (const Waiting& w : waiting) {
        // Desktop entries go one by one, each through its own host check, and do not join the
        // user's batch.
        if (w.origin == Origin::Desktop)
            dispatchFromDesktop(w);
        else
            own += w.text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Several links get the closing line feed, as endBatch gives them; a single one goes without
    // it and so stays on the single-link road.
    if (own.size() > 1)
        addURLToMainWindow(own.join(QLatin1Char('\n')) + QLatin1Char('\n'), false);
    else if (!own.isEmpty())
        addURLToMainWindow(own.first(), false);
}
