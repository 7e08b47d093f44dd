/*
 * Runs an OAuth sign-in with PKCE in the user's browser and hands the result to a callback.
 * start() opens a loopback port and sends the browser to a one-time page there, which redirects it
 * to the authorize address. The answer returns on that port or as a notification, and both ways
 * meet in takeRedirect(), which accepts one answer with the right state. A worker thread then
 * trades the code for tokens and asks for the account, and finish() reports on the main thread.
 * Storing the account in the defaults is a separate step, linkAccount().
 */
#include "remote/LKDropboxSignIn.h"

#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "remote/LKCloudSignInRedirect.h"
#include "platform/LKLog.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "remote/LKDropboxAgent.h"
#include "remote/LKDropboxClient.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <fcntl.h>
#include <unistd.h>

namespace K = LKDefaultsKey;

namespace {

// The count must be a multiple of 4: the generator fills whole 32-bit words, so a remainder would
// stay uninitialised. The URL-safe alphabet without padding lets the text stand in a path or query
// unescaped; 24 bytes give 32 characters.
QString randomText(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// True means only that the helper process started, not that a page was shown. The address is
// passed as one argument, with no shell to interpret it.
bool openWithXdg(const QString& url)
{
    return QProcess::startDetached(QStringLiteral("xdg-open"), {url});
}

QByteArray page(int code, const char* reason, const QString& text)
{
    // Escaped and encoded before the header is built, because Content-Length has to count UTF-8
    // bytes, not characters.
    const QByteArray body = "<!doctype html><meta charset=utf-8><title>Larkspan</title><p>" + text.toHtmlEscaped().toUtf8()
        + "</p>";
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason
        + "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

LKDropboxSignIn::Options LKDropboxSignIn::optionsFromDefaults()
{
    Options o;
    o.authorizeURL = Defaults::standard().stringForKey(QLatin1String(K::CloudAuthorizeURL));
    o.appKey = Defaults::standard().stringForKey(QLatin1String(K::CloudAppKey));
    return o;
}

QString LKDropboxSignIn::makeVerifier()
{
    return randomText(48); // 64 characters of the unreserved set
}

// The S256 challenge is the hash of the verifier's ASCII text, not of the random bytes behind it.
// The service repeats this computation at the code exchange, so the encoding must match exactly.
QString LKDropboxSignIn::challengeFor(const QString& verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

LKDropboxSignIn::LKDropboxSignIn(std::shared_ptr<LKDropboxClient> client, Options options, Done done)
    : client_(std::move(client)), o_(std::move(options)), done_(std::move(done)),
      alive_(std::make_shared<std::atomic<bool>>(true))
{
}

LKDropboxSignIn::~LKDropboxSignIn()
{
    // Cleared before the join, so that a result already queued for the main thread finds the flag
    // down and leaves this object alone. The queued call holds its own share of the flag, which
    // therefore outlives the object.
    alive_->store(false);
    if (observer_)
        NotificationCenter::defaultCenter().removeObserver(observer_);
    // An answer that never came leaves its state registered with the intake; it is withdrawn here.
    if (o_.redirect == Redirect::Scheme && !taken_)
        LKCloudSignInRedirect::setExpectedSignInState(QString());
    // Destroying a joinable std::thread ends the program. The join waits for the worker's network
    // calls, which LKDropboxClient::cancel can cut short.
    if (exchange_.joinable())
        exchange_.join();
}

// Failures found here go to the log and the return value, not to the callback. The port must be
// open before any address is built, since the addresses contain its number.
LKResult<void> LKDropboxSignIn::start()
{
    auto fail = [](const QString& why) {
        const LKError error(QStringLiteral("cloud sign-in: %1").arg(why));
        consoleLog(error);
        return LKResult<void>(error);
    };
    if (o_.appKey.isEmpty())
        return fail(QStringLiteral("no application key is set"));
    const QUrl authorize(o_.authorizeURL);
    if (!authorize.isValid() || (authorize.scheme() != QLatin1String("https") && authorize.scheme() != QLatin1String("http")))
        return fail(QStringLiteral("the sign-in address is not a web address"));
    verifier_ = makeVerifier();
    state_ = randomText(24);
    startToken_ = randomText(24);
    server_ = std::make_unique<QTcpServer>();
    // Port 0 lets the system pick a free one, and LocalHost keeps the listener off the network
    // interfaces.
    if (!server_->listen(QHostAddress::LocalHost, 0))
        return fail(QStringLiteral("no loopback port for the sign-in"));
    QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] { answerLoopback(); });
    startPageUrl_ = QStringLiteral("http://127.0.0.1:%1/%2").arg(server_->serverPort()).arg(startToken_);
    if (o_.redirect == Redirect::Loopback) {
        redirectUri_ = QStringLiteral("http://127.0.0.1:%1/").arg(server_->serverPort());
    } else {
        // The same string goes into the authorize request and later into the code exchange, where
        // OAuth requires the two to be equal; that is why it is kept in a member.
        redirectUri_ = QLatin1String(LKCloudSignInRedirect::kCloudRedirectPrefix) + o_.appKey.toLower()
            + QLatin1String(LKCloudSignInRedirect::kCloudSuccessSuffix);
        // Registered before the browser opens, so the intake already knows the state when an
        // answer arrives.
        LKCloudSignInRedirect::setExpectedSignInState(state_);
        // the intake has checked the state; the code travels in the URL it posts
        observer_ = NotificationCenter::defaultCenter().addObserver(
            QLatin1String(LKCloudSignInRedirect::kDropboxAuthorized), [this](const Notification& n) {
                takeRedirect(QUrl(n.userInfo.value(QLatin1String(LKCloudSignInRedirect::kUrl)).toString()));
            });
    }
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("client_id"), o_.appKey);
    q.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    q.addQueryItem(QStringLiteral("code_challenge"), challengeFor(verifier_));
    q.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    q.addQueryItem(QStringLiteral("token_access_type"), QStringLiteral("offline"));
    q.addQueryItem(QStringLiteral("redirect_uri"), redirectUri_);
    q.addQueryItem(QStringLiteral("state"), state_);
    QUrl url = authorize;
    // This replaces any query the configured address already had.
    url.setQuery(q);
    authorizeUrl_ = url.toString(QUrl::FullyEncoded);
    // the state and the challenge stay off the browser's command line
    const bool opened = o_.openBrowser ? o_.openBrowser(startPageUrl_) : openWithXdg(startPageUrl_);
    if (!opened)
        return fail(QStringLiteral("the browser could not be opened"));
    return {};
}

// One request on the loopback port: the browser coming back with the answer.
void LKDropboxSignIn::answerLoopback()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            if (socket->bytesAvailable() > 16384) {
                socket->abort();
                return;
            }
            // The request line can arrive in pieces; nothing is consumed until it is whole, and
            // the next readyRead tries again.
            if (!socket->canReadLine())
                return;
            // "GET /?code=abc&state=xyz HTTP/1.1" gives the method at 0 and the target at 1.
            // Reading the parts with value() yields an empty array for a malformed line instead of
            // going out of range.
            const QList<QByteArray> parts = socket->readLine().trimmed().split(' ');
            socket->readAll();
            // another local user can reach this port too: only this user's browser is answered
            if (loopbackPeerUid(socket->peerPort(), server_->serverPort()) != uint(::getuid())) {
                // A peer whose owner could not be found ends here as well, because an empty
                // optional is unequal to every uid.
                socket->write(page(403, "Forbidden", QStringLiteral("This page is not yours.")));
                socket->disconnectFromHost();
                return;
            }
            // The emptiness test matters once the token is used up: without it the comparison
            // would be with "/" alone and match a plain request for the root.
            if (!startToken_.isEmpty() && parts.value(0) == "GET" && parts.value(1) == "/" + startToken_.toLatin1()) {
                startToken_.clear(); // once
                socket->write("HTTP/1.1 302 Found\r\nLocation: " + authorizeUrl_.toLatin1()
                              + "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            // With the scheme redirect the port serves the start page and nothing else; the answer
            // comes through the notification.
            if (o_.redirect != Redirect::Loopback) {
                socket->write(page(404, "Not Found", QStringLiteral("There is nothing here.")));
                socket->disconnectFromHost();
                return;
            }
            // The target is only a path and query, so it is resolved against the redirect address
            // to get a full URL for takeRedirect().
            const QUrl url = QUrl(redirectUri_).resolved(QUrl(QString::fromLatin1(parts.value(1))));
            const QString state = QUrlQuery(url).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
            // Requests a browser makes by itself, such as for an icon, carry no state and stop
            // here without ending the sign-in.
            if (parts.value(0) != "GET" || taken_ || state != state_) {
                // another page's request, or one that came too late: not ours
                socket->write(page(400, "Bad Request", QStringLiteral("This answer does not belong to a sign-in of Larkspan.")));
                socket->disconnectFromHost();
                return;
            }
            const bool refused = QUrlQuery(url).hasQueryItem(QStringLiteral("error"));
            // The page says "being linked" because the code has not been exchanged yet. It is
            // queued before takeRedirect() closes the listener; that close does not affect sockets
            // already connected.
            socket->write(page(200, "OK",
                               refused ? QStringLiteral("Larkspan was not linked. You can close this page.")
                                       : QStringLiteral("Larkspan is being linked. You can close this page.")));
            socket->disconnectFromHost();
            takeRedirect(url);
        });
    }
}

namespace {
// A kernel socket table read in as few calls as it takes: the kernel walks it anew at each call,
// and sockets that come and go meanwhile can make a later call skip a line.
QByteArray readSocketTable(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray all;
    for (;;) {
        const qsizetype at = all.size();
        // The buffer grows by 1 MiB for each read and is cut back to what arrived. After a first
        // read of 3000 bytes the next one appends at 3000, gets 0 at the end and leaves 3000. A
        // read error also ends the loop, keeping what was read so far.
        all.resize(at + (1 << 20));
        const ssize_t n = ::read(fd, all.data() + at, size_t(1 << 20));
        all.resize(at + qMax<ssize_t>(n, 0));
        if (n <= 0)
            break;
    }
    ::close(fd);
    return all;
}
} // namespace

// Finds the user who owns the client end of a loopback connection, by looking it up in the
// kernel's socket tables. An IPv4 connection may be listed under tcp6 when the client used an IPv6
// socket, so both tables are searched.
std::optional<uint> LKDropboxSignIn::loopbackPeerUid(quint16 clientPort, quint16 serverPort, const QString& procNet)
{
    // a line missed while other sockets come and go is there at the next reading
    for (int attempt = 0; attempt < 3; ++attempt) {
        for (const char* table : {"/tcp", "/tcp6"}) {
            const QList<QByteArray> lines = readSocketTable(procNet + QLatin1String(table)).split('\n');
            for (qsizetype i = 1; i < lines.size(); ++i) { // after the heading
                // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...; ports in hexadecimal
                const QList<QByteArray> fields = lines[i].simplified().split(' ');
                // Also skips the empty piece after the last newline.
                if (fields.size() < 8)
                    continue;
                // "0100007F:1F90" gives 8080. The -1 for unreadable text can equal no port.
                auto port = [](const QByteArray& address) {
                    bool ok = false;
                    const uint p = address.mid(address.lastIndexOf(':') + 1).toUInt(&ok, 16);
                    return ok ? int(p) : -1;
                };
                // Both ends of the connection have a row in the table. The client's row has its
                // own port as local and ours as remote; with the two swapped, this would find our
                // own socket and return our own uid.
                if (port(fields[1]) != clientPort || port(fields[2]) != serverPort)
                    continue;
                bool ok = false;
                const uint uid = fields[7].toUInt(&ok);
                if (ok)
                    return uid;
            }
        }
    }
    return std::nullopt;
}

void LKDropboxSignIn::takeRedirect(const QUrl& url)
{
    if (taken_)
        return;
    const QUrlQuery q(url);
    // Checked again here because the notification path does not pass through answerLoopback(). A
    // wrong state leaves taken_ unset, so the sign-in goes on waiting.
    if (q.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != state_)
        return;
    // Set before anything is reported or started: a second answer would report twice, or assign
    // over a running thread, which ends the program.
    taken_ = true;
    if (server_)
        server_->close();
    const QString code = q.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    // An answer without a code is a refusal, and its error text, for example "access_denied",
    // becomes the outcome's error.
    if (code.isEmpty()) {
        const QString why = q.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
        finish(Outcome{false, {}, {}, why.isEmpty() ? QStringLiteral("no code in the answer") : why});
        return;
    }
    // the exchange and the account are network calls: off the main thread
    exchange_ = std::thread([this, code, client = client_, verifier = verifier_, redirect = redirectUri_,
                             alive = alive_] {
        // The worker uses its captured copies and not the members; the object itself is touched
        // only in the main-thread call below.
        Outcome out;
        const LKDropboxClient::Result r = client->exchangeCode(code, verifier, redirect);
        if (r.ok()) {
            const LKDropboxClient::Result a = client->currentAccount(&out.accountId, &out.displayName);
            // The outcome is good only if both calls succeed, since linkAccount() needs the id and
            // name from the second.
            out.ok = a.ok();
            out.error = a.error;
        } else {
            out.error = r.error;
        }
        MainThread::run([this, out, alive] {
            if (alive->load())
                finish(out);
        });
    });
}

void LKDropboxSignIn::finish(const Outcome& outcome)
{
    if (!outcome.ok)
        consoleLog(QStringLiteral("cloud sign-in failed: %1").arg(outcome.error));
    if (done_)
        done_(outcome);
}

// Expects a successful outcome and does not check it: whatever id and name it holds are written.
void LKDropboxSignIn::linkAccount(const Outcome& outcome)
{
    Defaults& d = Defaults::standard();
    d.setString(outcome.accountId, QLatin1String(K::DropboxID));
    d.setString(outcome.displayName, QLatin1String(K::DropboxName));
    d.setString(QLatin1String(LKDropboxAgent::kProvider), QLatin1String(K::RemoteDownloadSP));
    LKAppUtil::setRemoteModeOff(false);
    LKAppUtil::setRemoteAsDefault(false);
    LKAppUtil::setRemoteSleepEnabled(true);
    // Posted last, so that observers read the new account and modes.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kLinkedNotification));
}
