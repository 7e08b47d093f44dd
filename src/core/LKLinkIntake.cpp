#include "core/LKLinkIntake.h"

#include "core/LKAppUtil.h"
#include "platform/LKLog.h"
#include "core/LKPingUser.h"
#include "core/LKURLUtil.h"
#include "platform/NotificationCenter.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <mutex>
#include <utility>

namespace {
std::mutex signInLock;
QString expectedSignInState;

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
} // namespace

QVariantMap LKLinkIntake::OpenRequest::record() const
{
    auto text = [](const QString& s) { return s.isNull() ? QString(QLatin1String("")) : s; };
    return {
        {QLatin1String(kUrl), text(url)},
        {QLatin1String(kTitle), text(title)},
        {QLatin1String(kRefer), text(refer)},
        {QLatin1String(kCookie), text(cookie)},
        {QLatin1String(kLater), QVariant(later)},
    };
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
    if (text.isNull())
        return text;
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if (!isControl(c))
            out += c;
    return out;
}

LKLinkIntake::OpenRequest LKLinkIntake::parseOpenQuery(const QString& u)
{
    OpenRequest r;
    const qsizetype q = u.indexOf(QLatin1Char('?'));
    if (q < 0)
        return r;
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
        else if (key == QLatin1String(kLater))
            r.later = true;
        else if (key == QLatin1String(kRemote))
            r.remote = true;
    }
    if (r.url.isEmpty())
        r.url = QString();
    // The page chose these values; they end up in request headers.
    r.title = withoutControlCharacters(r.title);
    if (hasControlCharacters(r.refer)) {
        consoleLog(QStringLiteral("open command: referrer with control characters refused"));
        r.refer = QString();
    }
    if (hasControlCharacters(r.cookie)) {
        consoleLog(QStringLiteral("open command: cookie with control characters refused"));
        r.cookie = QString();
    }
    return r;
}

QString LKLinkIntake::p2pLinkFromURL(const QString& u)
{
    // Decoding a link that is already in its form would break its encoded trackers and names.
    if (isP2PLink(u))
        return u;
    const QString decoded = LKURLUtil::percentDecode(u);
    if (!decoded.isNull() && isP2PLink(decoded))
        return decoded;
    return QString();
}

void LKLinkIntake::setExpectedSignInState(const QString& state)
{
    std::lock_guard<std::mutex> hold(signInLock);
    expectedSignInState = state;
}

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
        if (expectedSignInState.isEmpty() || state != expectedSignInState)
            return std::nullopt;
        expectedSignInState.clear();
    }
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

void LKLinkIntake::handleOpenLocation(const QString& u)
{
    if (u.isEmpty())
        return;
    if (u.startsWith(QLatin1String(kSchemePrefix), Qt::CaseInsensitive)) {
        if (u.startsWith(QLatin1String(kOpenPrefix), Qt::CaseInsensitive)) {
            processURLAndParameters(u);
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
    if (isDownloadLink(u)) {
        addURLToMainWindow(u, false);
        return;
    }
    const QString link = p2pLinkFromURL(u);
    if (!link.isNull())
        addURLToMainWindow(link, false);
    else
        refuse(u, QStringLiteral("not a link Larkspan downloads"));
}

void LKLinkIntake::processURLAndParameters(const QString& u)
{
    const OpenRequest r = parseOpenQuery(u);
    if (r.url.isNull()) {
        refuse(u, QStringLiteral("no url in the open command"));
        return;
    }
    if (r.remote || remoteAsDefault()) {
        addURLToMainWindow(r.url, r.remote);
        return;
    }
    if (target_.controllerExists())
        target_.addNewTasks(r.record());
    else
        addURLToMainWindow(r.url, false);
}

void LKLinkIntake::addURLToMainWindow(const QString& text, bool forceRemote)
{
    if (text.isEmpty())
        return;
    if (forceRemote && !cloudProviderLinked()) {
        target_.askToConnectRemote();
        return;
    }
    if (batching_ > 0 && !forceRemote) {
        if (!batch_.isEmpty())
            batch_ += QLatin1Char('\n');
        batch_ += text;
        return;
    }
    if (!target_.mainWindowExists()) {
        if (!urlBeforeFirstRun_.isEmpty())
            urlBeforeFirstRun_ += QLatin1Char('\n');
        urlBeforeFirstRun_ += text;
        return;
    }
    target_.mainWindowAddNewURL(text, forceRemote);
}

void LKLinkIntake::endBatch()
{
    if (batching_ > 0 && --batching_ > 0)
        return;
    const QString links = std::exchange(batch_, QString());
    // one link alone keeps the single-link road; several end with a line feed, so the controller
    // walks them as one batch
    addURLToMainWindow(links.contains(QLatin1Char('\n')) ? links + QLatin1Char('\n') : links, false);
}

void LKLinkIntake::replayQueued()
{
    const QString waiting = std::exchange(urlBeforeFirstRun_, QString());
    const QStringList lines = waiting.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() > 1)
        addURLToMainWindow(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'), false);
    else if (!lines.isEmpty())
        addURLToMainWindow(lines.first(), false);
}
