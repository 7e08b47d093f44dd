// The probe of a new transfer: redirections, retries, logins, the file's name and length, and the
// split into range workers. Also the video-page lookup that may come first.
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "core/LKSecurityUtil.h"
#include "core/LKURLUtil.h"
#include "platform/LKCurl.h"
#include "http/LKDiagnosticLog.h"
#include "http/LKHttpOperator.h"
#include "core/LKHttpSettings.h"
#include "http/LKHttpWorkerThread.h"
#include "platform/RefTime.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {
size_t curlOperatorHeader(char* ptr, size_t size, size_t nmemb, void* data)
{
    return static_cast<LKHttpOperator*>(data)->curlHeaderFunction(ptr, size, nmemb);
}

size_t curlIgnoreHeader(char*, size_t size, size_t nmemb, void*)
{
    return size * nmemb;
}

size_t curlStopAtBody(char*, size_t, size_t, void*)
{
    return 0;
}

size_t curlOperatorBody(char* ptr, size_t size, size_t nmemb, void* data)
{
    return static_cast<LKHttpOperator*>(data)->curlBodyFunction(ptr, size, nmemb);
}

bool probeAbort(void* data)
{
    return static_cast<LKHttpOperator*>(data)->isPausing() || static_cast<LKHttpOperator*>(data)->isCancelled();
}

bool startsWithCI(const QString& line, const char* prefix)
{
    return line.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
}

QString stripLineEnd(QString s)
{
    while (s.endsWith(QLatin1Char('\n')) || s.endsWith(QLatin1Char('\r')))
        s.chop(1);
    return s;
}

// Percent-decoding of UTF-8 (or, for a declared charset of ISO-8859-1, Latin-1) escapes; the text
// as it is when the escapes don't decode.
QString percentDecoded(const QString& text, bool latin1 = false)
{
    const QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    if (latin1)
        return QString::fromLatin1(bytes);
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString out = decoder(bytes);
    return decoder.hasError() ? text : out;
}

// The last part of a name with path parts (as browsers take it), cut to leave room for ".lkspdl"
// within one path component, never a hidden file.
QString cleanFileName(const QString& name)
{
    QString n = name;
    const qsizetype slash = std::max(n.lastIndexOf(QLatin1Char('/')), n.lastIndexOf(QLatin1Char('\\')));
    if (slash >= 0)
        n = n.mid(slash + 1);
    n = LKPathUtil::safeFileNameWithRoomForTemp(n);
    if (n.startsWith(QLatin1Char('.')))
        n = LKPathUtil::safeFileNameWithRoomForTemp(QLatin1Char('_') + n);
    return n;
}

// A name's RFC 2047 encoded words ("=?charset?Q?...?=" or "=?charset?B?...?="), decoded as
// browsers do; a word that does not decode stays as it is.
QString decodedEncodedWords(const QString& text)
{
    static const QRegularExpression word(QStringLiteral("=\\?([^?]+)\\?([QqBb])\\?([^?]*)\\?="));
    QString out;
    qsizetype at = 0;
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QByteArray bytes;
        if (m.captured(2).compare(QLatin1String("b"), Qt::CaseInsensitive) == 0) {
            const auto decoded = QByteArray::fromBase64Encoding(m.captured(3).toLatin1());
            if (!decoded)
                continue;
            bytes = *decoded;
        } else {
            bytes = QByteArray::fromPercentEncoding(m.captured(3).toLatin1().replace('_', ' '), '=');
        }
        QStringDecoder decoder(m.captured(1).toLatin1().constData());
        if (!decoder.isValid())
            continue;
        const QString decoded = decoder(bytes);
        if (decoder.hasError())
            continue;
        out += text.mid(at, m.capturedStart() - at) + decoded;
        at = m.capturedEnd();
    }
    return at == 0 ? text : out + text.mid(at);
}

// The usual extension of a content type in the shared MIME database; none for a type without
// one, and none for application/octet-stream, which says nothing of the file.
QString suffixForContentType(const QString& type)
{
    if (type.isEmpty() || type == QLatin1String("application/octet-stream"))
        return QString();
    const QMimeType mime = QMimeDatabase().mimeTypeForName(type);
    return mime.isValid() ? mime.preferredSuffix() : QString();
}
} // namespace

QString LKHttpOperator::fileNameFromContentDisposition(const QString& value, bool* decoded)
{
    if (decoded)
        *decoded = false;
    // Parameters after the disposition type; quoted values may hold ";" and backslash escapes.
    QString plain, extended;
    bool plainQuoted = false;
    int i = value.indexOf(QLatin1Char(';'));
    if (i < 0)
        return QString();
    ++i;
    const int n = value.size();
    while (i < n) {
        while (i < n && (value.at(i).isSpace() || value.at(i) == QLatin1Char(';')))
            ++i;
        const int eq = value.indexOf(QLatin1Char('='), i);
        if (eq < 0)
            break;
        const QString key = value.mid(i, eq - i).trimmed().toLower();
        i = eq + 1;
        while (i < n && value.at(i).isSpace())
            ++i;
        QString v;
        const bool quoted = i < n && value.at(i) == QLatin1Char('"');
        if (quoted) {
            ++i;
            while (i < n && value.at(i) != QLatin1Char('"')) {
                if (value.at(i) == QLatin1Char('\\') && i + 1 < n)
                    ++i;
                v += value.at(i++);
            }
            ++i;
            while (i < n && value.at(i) != QLatin1Char(';'))
                ++i;
        } else {
            const int end = value.indexOf(QLatin1Char(';'), i);
            v = value.mid(i, end < 0 ? -1 : end - i).trimmed();
            i = end < 0 ? n : end;
        }
        if (key == QLatin1String("filename") && plain.isEmpty()) {
            plain = v;
            plainQuoted = quoted;
        }
        else if (key == QLatin1String("filename*") && extended.isEmpty())
            extended = v;
    }
    if (!extended.isEmpty()) {
        // charset'language'escaped-value
        const QStringList parts = extended.split(QLatin1Char('\''));
        if (parts.size() == 3) {
            const QString charset = parts.at(0).toLower();
            if (charset == QLatin1String("utf-8") || charset == QLatin1String("iso-8859-1")) {
                const QString name = percentDecoded(parts.at(2), charset != QLatin1String("utf-8"));
                if (!name.isEmpty()) {
                    if (decoded)
                        *decoded = true;
                    return name;
                }
            }
        }
    }
    // A quoted value is taken as it stands, its escaped quotes too; stray quotes and blanks
    // around an unquoted one are dropped.
    if (!plainQuoted) {
        while (plain.endsWith(QLatin1Char('"')) || plain.endsWith(QLatin1Char(' ')))
            plain.chop(1);
        while (plain.startsWith(QLatin1Char('"')) || plain.startsWith(QLatin1Char(' ')))
            plain.remove(0, 1);
    }
    return decodedEncodedWords(plain);
}

bool LKHttpOperator::isModuleLink() const
{
    const QString module = LKAppUtil::p2pModuleURL();
    return !module.isEmpty() && task_->uri() == module;
}

bool LKHttpOperator::sameHostAsTask(const QString& link) const
{
    return task_ && LKCurl::sameSiteOrUpgrade(task_->uri(), link);
}

LKHttpOperator::Credentials LKHttpOperator::credentialsFor(const QString& link)
{
    const QUrl url(link);
    if (!url.userName().isEmpty()) {
        if (!url.password().isEmpty())
            return {}; // libcurl takes them from the link
        return {url.userName(), LKSecurityUtil::getPasswordFromKeychainForURL(url, url.userName()), true};
    }
    // A password goes only to the server it is for: the one typed in the login dialog to the
    // server that asked for it, a kept one to the server it was kept for (looked up for this link,
    // never for the one the transfer started from).
    QString user = task_->user();
    if (user.isEmpty())
        user = QUrl(task_->uri()).userName();
    if (!user.isEmpty()) {
        QString password;
        if (!task_->sessionPassword().isEmpty() && LKCurl::sameSiteOrUpgrade(loginLink_, link))
            password = task_->sessionPassword();
        else
            password = LKSecurityUtil::getPasswordFromKeychainForURL(url, user);
        if (!password.isEmpty())
            return {user, password, false};
    }
    if (LKCurl::isFtp(link)) {
        const QString remembered = LKSecurityUtil::getUsernameFromAuthzFileWithURL(url);
        if (!remembered.isEmpty())
            return {remembered, LKSecurityUtil::getPasswordFromKeychainForURL(url, remembered), true};
        return {QStringLiteral("anonymous"), LKAppUtil::anonymousPassword(), true};
    }
    return {};
}

void LKHttpOperator::prepareCURL(void* handle, const QString& link, QList<QByteArray>* store)
{
    CURL* curl = static_cast<CURL*>(handle);
    const auto keep = [store](const QString& s) -> const char* {
        store->append(s.toUtf8());
        return store->last().constData();
    };
    // A server that takes the connection and never answers costs one bounded wait.
    const long answerBound = std::max(1L, long(std::lround(LKHttpWorkerThread::retryTimings().answerBound)));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, answerBound);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::min(20L, answerBound));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curlStopAtBody);
    LKCurl::setAbortTest(curl, &probeAbort, this);
    const Credentials c = credentialsFor(link);
    if (LKCurl::isFtp(link)) {
        threadCount_ = 1;
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &curlIgnoreHeader);
        curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
        if (!c.user.isEmpty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, keep(c.user));
            curl_easy_setopt(curl, CURLOPT_PASSWORD, keep(c.password));
        }
        return;
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &curlOperatorHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // The file as stored: a compressed rendering has another length and no usable ranges.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // A small file's body may be kept as the file (curlBodyFunction); not under a limit, which
    // only the range workers keep to.
    if (!speedLimited()) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curlOperatorBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    }
    {
        std::lock_guard g(lock_);
        const QString host = LKAppUtil::productSiteHost();
        const QString site = host + QLatin1Char('/');
        if (link.contains(QStringLiteral("/%1/").arg(QLatin1String(LKHttpSettings::kTwitterShortenerHost)))
            || (!host.isEmpty() && (link.contains(QStringLiteral("//") + site) || link.contains(QStringLiteral("//www.") + site))))
            ua_ = productUserAgent();
        if (!link.contains(QLatin1String(LKHttpSettings::kSourceForgeHost) + QLatin1Char('/')))
            curl_easy_setopt(curl, CURLOPT_USERAGENT, keep(ua_));
    }
    if (sameHostAsTask(link)) {
        const QString referer = task_->referer(), cookies = task_->cookies();
        if (!referer.isEmpty()) {
            curl_easy_setopt(curl, CURLOPT_REFERER, keep(referer));
            diag("II referer: %s", qPrintable(LKDiagnosticLog::safeLink(referer)));
        }
        if (!cookies.isEmpty())
            curl_easy_setopt(curl, CURLOPT_COOKIE, keep(cookies));
    }
    if (!c.user.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, c.basicOnly ? CURLAUTH_BASIC : CURLAUTH_ANY);
        curl_easy_setopt(curl, CURLOPT_USERNAME, keep(c.user));
        curl_easy_setopt(curl, CURLOPT_PASSWORD, keep(c.password));
    }
}

bool LKHttpOperator::speedLimited()
{
    // The governor announces a limit only once a connection runs: the setting stands for it before.
    const Defaults& d = Defaults::standard();
    return LKHttpWorkerThread::announcedLimit() > 0
        || (d.boolForKey(LKDefaultsKey::OverallDownloadLimit) && d.integerForKey(LKDefaultsKey::OverallDownloadSpeed) > 0);
}

QString LKHttpOperator::productUserAgent()
{
    const QString version = QCoreApplication::applicationVersion().isEmpty() ? QStringLiteral("0.1") : QCoreApplication::applicationVersion();
    const QString major = version.section(QLatin1Char('.'), 0, 1);
    const QString build = version.section(QLatin1Char('.'), 2).isEmpty() ? QStringLiteral("0") : version.section(QLatin1Char('.'), 2);
    return QStringLiteral("Larkspan/%1.%2 libcurl/7.24.0 Mozilla/5.0 (X11; Linux x86_64)").arg(major, build);
}

size_t LKHttpOperator::curlHeaderFunction(const char* ptr, size_t size, size_t nmemb)
{
    const size_t n = size * nmemb;
    if (!taskUsable() || isCancelled() || pausing_.load())
        return 0;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString line = decoder(QByteArray(ptr, qsizetype(n)));
    // Header values are Latin-1 where they are not UTF-8, as browsers read a raw file name.
    if (decoder.hasError())
        line = QString::fromLatin1(ptr, qsizetype(n));
    const QString text = stripLineEnd(line);
    if (debug_ && !text.isEmpty())
        diag("H %s", qPrintable(LKDiagnosticLog::safeHeaderLine(text)));
    if (text.startsWith(QLatin1String("HTTP/"))) {
        // A new answer: what an earlier one of this request said no longer holds.
        probeStatus_ = text.section(QLatin1Char(' '), 1, 1).toLong();
        probeBodyBegun_ = probeKeepsBody_ = false;
        probeBody_.clear();
        redir_.clear();
        contentLength_ = -2;
        probeRetryAfter_ = -1;
        probeValidators_ = LKValidators();
        contentEncoding_.clear();
        contentType_.clear();
        return n;
    }
    if (startsWithCI(line, "ETag:")) {
        probeValidators_.etag = text.mid(5).trimmed();
        return n;
    }
    if (startsWithCI(line, "Last-Modified:")) {
        probeValidators_.lastModified = text.mid(14).trimmed();
        return n;
    }
    if (startsWithCI(line, "Content-Encoding:")) {
        contentEncoding_ = text.mid(17).trimmed().toLower();
        return n;
    }
    if (startsWithCI(line, "Retry-After:")) {
        probeRetryAfter_ = LKHttpWorkerThread::retryAfterSeconds(text.mid(12).toLatin1());
        return n;
    }
    if (startsWithCI(line, "Content-Length: ")) {
        contentLength_ = text.mid(16).trimmed().toLongLong();
    } else if (startsWithCI(line, "Length: ")) {
        contentLength_ = text.mid(8).trimmed().toLongLong();
    } else if (startsWithCI(line, "Location: ")) {
        redir_ = text.mid(10).trimmed();
    } else if (startsWithCI(line, "Content-Type: ")) {
        const QString value = text.mid(14);
        if (value.contains(QLatin1String("application/x-bittorrent")))
            task_->setIsHttpTorrentFile(true);
        if (value.contains(QLatin1String("html")))
            isHTML_ = true;
        // cut before the first blank or parameter (a plain scan: this runs for every answer); the
        // extension it gives is looked up only for a name that needs one
        qsizetype cut = 0;
        while (cut < value.size() && value.at(cut) != QLatin1Char(';'))
            ++cut;
        contentType_ = value.left(cut).trimmed().toLower();
    } else if (startsWithCI(line, "WWW-Authenticate: ")) {
        // nothing: the login is decided by the status
    } else if (startsWithCI(line, "Content-Disposition: ")) {
        const QString value = text.mid(21);
        bool decoded = false;
        const QString name = fileNameFromContentDisposition(value, &decoded);
        if (!name.isEmpty()) {
            rename_ = name;
            renameDecoded_ = decoded;
            diag("II rename_ << %s >> [%s]", qPrintable(value), qPrintable(rename_));
        }
    }
    return n;
}

size_t LKHttpOperator::curlBodyFunction(const char* ptr, size_t size, size_t nmemb)
{
    const size_t n = size * nmemb;
    if (isCancelled() || pausing_.load())
        return 0;
    if (!probeBodyBegun_) {
        probeBodyBegun_ = true;
        // Only the file itself, whole and as stored, of a length that one connection fetches: a
        // 200 answer that leads nowhere else. Anything else ends at its first byte, as it always did.
        probeKeepsBody_ = probeStatus_ == 200 && redir_.isEmpty() && contentLength_ >= 1 && contentLength_ <= kOneConnectionLength
            && (contentEncoding_.isEmpty() || contentEncoding_ == QLatin1String("identity"));
        if (!probeKeepsBody_)
            return 0;
        probeBody_.reserve(qsizetype(contentLength_));
        probeBodyUntil_ = LKHttpWorkerThread::steadyNow() + LKHttpWorkerThread::retryTimings().probeBodyBound;
    }
    if (!probeKeepsBody_)
        return 0;
    // More than announced: not the file the header lines describe, and the range worker asks for
    // it, as for a larger one. So slow that the probe would keep the transfer waiting (no progress
    // shown, no limit kept): what came is the start of the file, and the worker asks for the rest.
    if (probeBody_.size() + qint64(n) > contentLength_) {
        diag("II the answer's body is left to the range worker: longer than announced");
        probeKeepsBody_ = false;
        probeBody_ = QByteArray();
        return 0;
    }
    if (LKHttpWorkerThread::steadyNow() > probeBodyUntil_) {
        diag("II the rest of the answer's body is left to the range worker: too slow, %lld bytes came", qint64(probeBody_.size()));
        probeKeepsBody_ = false;
        return 0;
    }
    probeBody_.append(ptr, qsizetype(n));
    return n;
}

void LKHttpOperator::startNewTransfer(const QString& given)
{
    QString link = given.isEmpty() ? task_->uri() : given;
    if (debug_)
        diag("-- new task @@ %s @@--", qPrintable(LKDiagnosticLog::dateText()));
    task_->setStatus(TaskStatusPrepare);
    qint64 connectionFailures = 0, retries = 0, redirections = 0;
    bool triedRemembered = false, triedNewAgent = false;
    bool failed = false;
    // A server that cannot be reached, or does not answer, is tried again after growing pauses
    // for as long as a transfer may bring nothing new.
    const LKRetryTimings timings = LKHttpWorkerThread::retryTimings();
    const Clock::SteadyTime probeStart = Clock::steady();
    const Clock::SteadyTime giveUpAt = Clock::steadyAfter(timings.noProgressBound);
    const auto spentSeconds = [&] { return std::chrono::duration<double>(Clock::steady() - probeStart).count(); };
    const auto pauseFor = [this](double seconds, Clock::SteadyTime notAfter = Clock::SteadyTime::max()) {
        Clock::sleepFor(seconds, [this] { return shouldStop(); }, notAfter);
    };
    // How many tries a server that cannot be reached gets: one, and one after each pause that
    // begins before the bound.
    qint64 plannedTries = 1;
    for (double spent = 0; spent < timings.noProgressBound && plannedTries < 1000; ++plannedTries)
        spent += LKHttpWorkerThread::pauseFor(int(plannedTries), -1, timings);
    // The row says what the probe waits for while it retries; nothing once it is over.
    struct NoteClearer {
        TaskPtr task;
        ~NoteClearer()
        {
            if (task && !task->p2pNote().isEmpty())
                task->setP2PNote(QString());
        }
    } clearNote{task_};

    while (true) {
        redir_.clear();
        isHTML_ = false;
        if (shouldStop())
            break;
        CURL* curl = LKCurl::makeHandle(link, true);
        if (!curl) {
            closeFile(false);
            fail(TaskStatusError, LKError(QCoreApplication::translate("LKHttpOperator", "No connection can be set up for this link.")));
            return;
        }
        QList<QByteArray> store;
        prepareCURL(curl, link, &store);
        LKCurl::OutsideOnly outside;
        if (outsideOnly_)
            LKCurl::allowOutsideServersOnly(curl, &outside);
        probeStatus_ = 0;
        probeBodyBegun_ = probeKeepsBody_ = false;
        probeBody_.clear();
        CURLcode r = curl_easy_perform(curl);
        long c = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &c);
        curl_off_t length = -1;
        const bool lengthKnown = curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK;
        long verifyResult = 0;
        if (r == CURLE_PEER_FAILED_VERIFICATION)
            curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        LKCurl::release(curl);
        if (shouldStop())
            break;
        // A body that was not kept to its end (given up, cut short, timed out) leaves the probe
        // where stopping at its first byte leaves it, with what came of it: the start of the file,
        // the range worker asks for the rest.
        if (probeBodyBegun_ && (r != CURLE_OK || probeBody_.size() != contentLength_) && r != CURLE_WRITE_ERROR)
            r = CURLE_WRITE_ERROR;
        if (r != CURLE_OK && outside.refused) {
            closeFile(false);
            refuseAddress(outside.address);
            return;
        }

        if (r == CURLE_PEER_FAILED_VERIFICATION) {
            // What is wrong with a certificate stays wrong on the next try.
            diag("EE certificate not accepted (%ld): %s", verifyResult, qPrintable(LKDiagnosticLog::safeLink(link)));
            closeFile(false);
            task_->setDownloaded(0);
            fail(TaskStatusError, LKError(certificateProblemText(verifyResult)));
            return;
        }
        const bool ftp = LKCurl::isFtp(link);
        if (r == CURLE_LOGIN_DENIED || (r != CURLE_OK && c == 401)) {
            const QString remembered = LKSecurityUtil::getUsernameFromAuthzFileWithURL(QUrl(link));
            if (!triedRemembered && task_->user().isEmpty() && !remembered.isEmpty()) {
                // Try the remembered login before the user is asked for one.
                triedRemembered = true;
                task_->setUser(remembered);
                continue;
            }
            diag("II Authorization required");
            // The login is asked for, and then given to, the server that refused.
            task_->setRedirectedTrueUrl(link);
            task_->setLastError(LKError(QCoreApplication::translate("LKHttpOperator", "The server asks for a login.")));
            task_->setStatus(LKCurl::isFtp(task_->uri()) ? TaskStatusFTPLoginNeeded : TaskStatusHTTPLoginNeeded);
            tellDelegate([this](LKHTTPOperatorDelegate* d) { d->transferNeedsLogin(task_); });
            return;
        }
        if (r != CURLE_OK && c == 406 && !triedNewAgent) {
            triedNewAgent = true;
            {
                std::lock_guard g(lock_);
                ua_ = QString::fromLatin1(kChromeUserAgent);
            }
            if (redir_.isEmpty())
                continue; // the same link once more, with the other User-Agent
        } else if (r == CURLE_OK) {
            // success
        } else if (r == CURLE_COULDNT_RESOLVE_PROXY || r == CURLE_COULDNT_RESOLVE_HOST || r == CURLE_COULDNT_CONNECT
                   || r == CURLE_OPERATION_TIMEDOUT) {
            ++connectionFailures;
            const double pause = LKHttpWorkerThread::pauseFor(int(connectionFailures), -1, timings);
            // A page the video helper could not reach either is not waited for.
            if (Clock::steady() >= giveUpAt || !videoHelperError_.isEmpty()) {
                failed = true;
                handleCurlErrorWhileInit(int(r), c, connectionFailures, spentSeconds());
                break;
            }
            diag("II timeout, retry #%lld in %.1f s", connectionFailures, pause);
            const double wait = std::min(pause, std::chrono::duration<double>(giveUpAt - Clock::steady()).count());
            const QString seconds = wait < 10 ? QString::number(wait, 'g', 2) : QString::number(std::lround(wait));
            task_->setP2PNote(QCoreApplication::translate("LKHttpOperator", "Connecting\u2026, try %1 of %2 in %3 s")
                                  .arg(connectionFailures + 1).arg(std::max(plannedTries, connectionFailures + 1)).arg(seconds));
            pauseFor(pause, giveUpAt); // the last try comes at the bound
            task_->setP2PNote(QCoreApplication::translate("LKHttpOperator", "Connecting\u2026, try %1 of %2")
                                  .arg(connectionFailures + 1).arg(std::max(plannedTries, connectionFailures + 1)));
            continue;
        } else if (r == CURLE_WRITE_ERROR && c <= 399) {
            if (ftp && lengthKnown && length > 0) {
                contentLength_ = length;
                diag("II FTP content length: %lld", qint64(contentLength_));
            }
        } else {
            diag("II curl error with %d | http code %ld | url %s", int(r), c, qPrintable(LKDiagnosticLog::safeLink(link)));
            // A busy server (503, 429) is asked again after a growing pause; other refusals are final.
            const bool busy = c == 503 || c == 429;
            if (retries > 4 || (c >= 400 && r == CURLE_HTTP_RETURNED_ERROR && !busy)) {
                failed = true;
                handleCurlErrorWhileInit(int(r), c, retries + 1, spentSeconds());
                break;
            }
            ++retries;
            pauseFor(busy ? LKHttpWorkerThread::pauseFor(int(retries), probeRetryAfter_, timings) : 0.5);
            continue;
        }
        if (ftp && lengthKnown && length > 0 && contentLength_ < 1)
            contentLength_ = length;

        // Redirection step.
        if (redir_.isEmpty())
            break;
        // A relative reference resolves against the link it came from (scheme, host and port).
        QString next = QUrl(link).resolved(QUrl(redir_)).toString(QUrl::FullyEncoded);
        if (next.isEmpty())
            next = redir_;
        next = LKURLUtil::checkAndProcessRawUrl(next);
        if (next.isEmpty()) {
            diag("II REDIR to illegal URL");
            fail(TaskStatusIllegalRedirect, LKError(QCoreApplication::translate("LKHttpOperator", "The server sent it to a link that is not allowed.")));
            break;
        }
        if (++redirections > LKHttpSettings::kMaxRedirections) {
            fail(TaskStatusError, LKError(QCoreApplication::translate("LKHttpOperator", "More than %1 redirections.").arg(LKHttpSettings::kMaxRedirections)));
            break;
        }
        link = next;
        contentLength_ = -2;
        if (LKURLUtil::isVideoPage(link, true) && task_->fromDesktop()) {
            closeFile(false);
            stopForTheUsersStart(LKError(videoPageFromDesktopText()));
            return;
        }
        if (LKURLUtil::isVideoPage(link, true)) {
            const QString media = startGetYoutubeURL(link, false);
            if (shouldStop())
                break;
            if (!media.isEmpty())
                link = media;
        }
        diag("II REDIR(%lld): %s", retries, qPrintable(LKDiagnosticLog::safeLink(link)));
    }

    // What the probe kept of the answer's body: the file, or its start, for a one-connection transfer.
    QByteArray kept = std::exchange(probeBody_, QByteArray());
    if (shouldStop()) {
        diag("II task canceled(%d) or paused(%lld)", int(isCancelled()), taskUsable() ? task_->status() : -1);
        return;
    }
    if (failed) {
        if (taskUsable() && task_->status() < TaskStatusError)
            fail(TaskStatusError, LKError(QCoreApplication::translate("LKHttpOperator", "The server cannot be reached.")));
        return;
    }
    diag("II end of fetching Content-Length: %lld", contentLength_);
    if (shouldStop())
        return;

    // Split.
    task_->setRedirectedTrueUrl(link);
    // A password typed for one server is not kept for the next run, which starts from this link.
    if (!task_->sessionPassword().isEmpty() && !LKCurl::sameSiteOrUpgrade(loginLink_, link))
        task_->updateSessionPassword(QString());
    if (!contentEncoding_.isEmpty() && contentEncoding_ != QLatin1String("identity")) {
        // Sent encoded although the file itself was asked for: its length is not the file's and
        // its ranges are not the file's bytes. One stream from the start, decoded as it comes.
        diag("II the server sends the body as %s: one stream of unknown length", qPrintable(contentEncoding_));
        encodedBody_ = true;
        contentLength_ = -1;
    }
    if (contentLength_ < 1)
        contentLength_ = -1;
    validators_ = probeValidators_;
    validators_.length = contentLength_ > 0 ? contentLength_ : -1;
    if (!postProcessNewTransfer(link))
        return;
    qint64 count = contentLength_ <= kOneConnectionLength ? 1 : contentLength_ <= 999999 ? 2 : 5;
    if (LKCurl::isFtp(link) || task_->filesize() == -1 || isModuleLink() || isHTML_)
        count = 1;
    qint64 segment = 0;
    {
        std::lock_guard g(lock_);
        threadCount_ = count;
        segment = contentLength_ > 0 ? contentLength_ / count : 0;
    }
    if (shouldStop()) {
        if (taskUsable())
            diag("II task canceled(%d) or paused(%lld)", int(isCancelled()), task_->status());
        return;
    }
    std::vector<std::shared_ptr<LKHttpWorkerThread>> workers;
    const bool unknown = task_->filesize() == -1;
    for (qint64 i = 0; i < count; ++i) {
        if (shouldStop())
            break;
        LKByteRange range{quint64(i * segment), quint64(i == count - 1 ? contentLength_ - i * segment : segment)};
        if (unknown)
            range = LKByteRange{0, 0};
        {
            std::lock_guard g(lock_);
            threadStartPosition_[size_t(i)] = i * segment;
        }
        workers.push_back(makeWorker(range, int(i), count == 1));
    }
    if (count == 1 && !unknown && !encodedBody_ && !workers.empty() && !kept.isEmpty() && kept.size() <= contentLength_) {
        // One connection for a file whose body came with the probe's answer: its worker writes
        // that, and asks only for what did not come; a whole one leaves the connection open for
        // the next transfer.
        if (kept.size() == contentLength_)
            diag("II the probe's answer holds the whole file: %lld bytes, not asked for again", qint64(kept.size()));
        else
            diag("II the probe's answer holds the file's first %lld bytes", qint64(kept.size()));
        workers.front()->setPrefetched(std::move(kept));
    }
    {
        // Where every range starts: a run stopped before the first write resumes all the same.
        std::lock_guard g(lock_);
        storeProgressNowLocked();
    }
    if (!shouldStop())
        task_->setStatus(TaskStatusActive);
    queueWorkers(std::move(workers));
}

QString LKHttpOperator::certificateProblemText(long verifyResult)
{
    // OpenSSL's verification results; a certificate it accepted (or whose failure it leaves
    // unspecified, as libcurl marks its own refusal) was refused by libcurl's check of the name.
    enum : long {
        kOk = 0,
        kUnspecified = 1,
        kIssuerUnknown = 2,
        kNotYetValid = 9,
        kExpired = 10,
        kSelfSigned = 18,
        kSelfSignedInChain = 19,
        kIssuerNotLocal = 20,
        kLeafUnverifiable = 21,
        kHostnameMismatch = 62,
    };
    switch (verifyResult) {
    case kOk:
    case kUnspecified:
    case kHostnameMismatch:
        return QCoreApplication::translate("LKHttpOperator", "The server's certificate is for another name.");
    case kExpired:
        return QCoreApplication::translate("LKHttpOperator", "The server's certificate has expired.");
    case kNotYetValid:
        return QCoreApplication::translate("LKHttpOperator", "The server's certificate is not valid yet.");
    case kIssuerUnknown:
    case kSelfSigned:
    case kSelfSignedInChain:
    case kIssuerNotLocal:
    case kLeafUnverifiable:
        return QCoreApplication::translate("LKHttpOperator", "The server's certificate is not from a trusted authority.");
    default:
        return QCoreApplication::translate("LKHttpOperator", "The server's certificate is not accepted (verification result %1).").arg(verifyResult);
    }
}

void LKHttpOperator::handleCurlErrorWhileInit(int code, long httpCode, qint64 tries, double seconds)
{
    const QString over = QCoreApplication::translate("LKHttpOperator", "%1 attempts in %2 s").arg(tries).arg(qint64(std::lround(seconds)));
    QString cause;
    if (httpCode >= 400)
        cause = QCoreApplication::translate("LKHttpOperator", "The server answered %1.").arg(httpCode);
    else if (code == CURLE_OPERATION_TIMEDOUT)
        cause = QCoreApplication::translate("LKHttpOperator", "No answer from the server for %1 s (%2).")
                    .arg(qint64(std::lround(LKHttpWorkerThread::retryTimings().answerBound))).arg(over);
    else if (code == CURLE_COULDNT_CONNECT)
        cause = QCoreApplication::translate("LKHttpOperator", "The server refuses connections (%1).").arg(over);
    else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY)
        cause = QCoreApplication::translate("LKHttpOperator", "The server's name cannot be resolved (%1).").arg(over);
    else
        cause = QCoreApplication::translate("LKHttpOperator", "The server cannot be reached: %1 (%2).")
                    .arg(QString::fromUtf8(curl_easy_strerror(CURLcode(code))), over);
    if (!videoHelperError_.isEmpty())
        cause = QCoreApplication::translate("LKHttpOperator", "The video page cannot be resolved: %1").arg(videoHelperError_);
    closeFile(false);
    if (taskUsable()) {
        const qint64 s = task_->status();
        if (s == TaskStatusActive || s == TaskStatusPause || s == TaskStatusPrepare) {
            task_->setDownloaded(0);
            fail(TaskStatusError, LKError(cause));
        }
    }
}

void LKHttpOperator::nameFromLinkIfNone()
{
    if (!task_->t_name().isEmpty())
        return;
    // Until the server names it: the link's last path component, else its host.
    const QUrl url(task_->uri());
    QString name = cleanFileName(percentDecoded(url.path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1)));
    if (name.isEmpty())
        name = cleanFileName(url.host());
    if (name.isEmpty())
        name = QStringLiteral("download");
    task_->setT_name(name);
}

bool LKHttpOperator::postProcessNewTransfer(const QString& link)
{
    const QUrl url(link);
    // The first usable of: the server's or the video's name, the link's last path component, the
    // link's host and path. Each is decoded and cleaned before it is judged.
    const auto usable = [](const QString& raw, bool isDecoded) {
        if (raw.isEmpty() || raw == QLatin1String("/"))
            return QString();
        return cleanFileName(isDecoded ? raw : percentDecoded(raw));
    };
    // the browser's choice (which weighed the server's name already) first, as it stands
    const QString fromBrowser = usable(task_->browserName(), true);
    QString name = fromBrowser.isEmpty() ? usable(rename_, renameDecoded_) : fromBrowser;
    if (name.isEmpty())
        name = usable(url.path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty), false);
    if (name.isEmpty()) {
        name = usable(QStringLiteral("%1_%2").arg(url.host(), url.path()).replace(QLatin1Char('/'), QLatin1Char('_')), true);
        if (isHTML_ && !name.endsWith(QLatin1String(".html")))
            name += QLatin1String(".html");
    }
    if (isModuleLink()) {
        renameExt_.clear();
        name = QCoreApplication::translate("LKHttpOperator", LKHttpSettings::kP2PModuleName);
    }
    if (!isModuleLink() && QFileInfo(name).suffix().isEmpty())
        renameExt_ = suffixForContentType(contentType_);
    if (fromBrowser.isEmpty() && QFileInfo(name).suffix().isEmpty() && !renameExt_.isEmpty())
        name = cleanFileName(name + QLatin1Char('.') + renameExt_);
    if (name.isEmpty())
        name = QStringLiteral("download");
    // The name this run numbered away from, because another transfer's file holds it, stays so;
    // a name the user gave (now, or before the program stopped) stays too.
    if (!nameSettled_) {
        followTempPath(); // a rename during the probe moved the file
        nameSettled_ = metaForFile(tempPath_, QLatin1String(kInfoNamed)).toBool();
    }
    if (!nameSettled_ && name != task_->t_name() && name != numberedFrom_)
        claimName(name);
    nameSettled_ = true;
    // What a browser saves of a gzip body: the file decoded, unless the name says it is the
    // compressed file itself (a .gz sent with a gzip coding).
    if (encodedBody_) {
        const QString suffix = QFileInfo(task_->t_name()).suffix().toLower();
        keepEncoded_ = (contentEncoding_ == QLatin1String("gzip") || contentEncoding_ == QLatin1String("x-gzip"))
            && (suffix == QLatin1String("gz") || suffix == QLatin1String("tgz"));
    }
    qint64 filesize = -1;
    qint64 room = -1; // free bytes of the folder, when the file cannot fit there
    {
        std::lock_guard g(lock_);
        written_ = 0;
        writtenRanges_.clear();
        filesize = contentLength_ > 0 ? contentLength_ : -1;
        struct statvfs fs {};
        struct stat st {};
        // A file that cannot fit is said at once, not when the disk is full hours later.
        if (filesize > 0 && fileHandle_ >= 0 && ::fstatvfs(fileHandle_, &fs) == 0 && ::fstat(fileHandle_, &st) == 0) {
            const qint64 free = qint64(fs.f_bavail) * qint64(fs.f_frsize);
            if (filesize - qint64(st.st_blocks) * 512 > free)
                room = free;
        }
        if (filesize > 0 && fileHandle_ >= 0 && room < 0) {
            if (::ftruncate(fileHandle_, filesize) != 0)
                consoleLog(LKError::fromErrno(errno).withContext(
                    QStringLiteral("%1: sizing the temporary file to %2 failed").arg(tempPath_, QString::number(filesize))));
            ::fsync(fileHandle_);
        }
    }
    if (room >= 0) {
        closeFile(false);
        fail(TaskStatusError, LKError(QCoreApplication::translate("LKHttpOperator", "The file is %1 bytes, but the download folder has %2 bytes free.")
                                          .arg(filesize).arg(room)));
        return false;
    }
    diag("II FIN postProcessNewTransfer, filesize %lld", filesize);
    if (name.endsWith(QLatin1String("torrent"), Qt::CaseInsensitive))
        task_->setIsHttpTorrentFile(true);
    task_->setFilesize(filesize);
    std::lock_guard g(lock_);
    writeXattr();
    return true;
}

QString LKHttpOperator::startGetYoutubeURL(const QString& page, bool init)
{
    QString program;
    for (const char* name : LKHttpSettings::kVideoHelperPrograms) {
        program = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!program.isEmpty())
            break;
    }
    QString media;
    if (!program.isEmpty()) {
        QProcess p;
        QProcessEnvironment env;
        env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        // "-f b": one file that holds both video and audio, so one link comes back.
        p.start(program, {QStringLiteral("-f"), QStringLiteral("b"), QStringLiteral("-g"), QStringLiteral("-e"),
                          QStringLiteral("--get-filename"), page});
        QByteArray out;
        if (p.waitForStarted(10000)) {
            // Bounded, and ended by a pause: a helper that hangs on the network must not hold
            // the transfer.
            const QDeadlineTimer deadline(180000);
            while (p.state() != QProcess::NotRunning && !deadline.hasExpired() && !shouldStop()) {
                p.waitForReadyRead(500);
                out += p.readAll();
            }
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(2000);
            }
            out += p.readAll();
        }
        QString text = QString::fromUtf8(out);
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        youtubeMsg_ = text;
        diag("get youtube address done. %s", qPrintable(LKDiagnosticLog::safeText(text)));
        if (shouldStop())
            return QString();
        const QStringList lines = text.split(QLatin1Char('\n'));
        // The helper's own reason, for a page it cannot resolve and that cannot be fetched either.
        for (const QString& line : lines)
            if (line.startsWith(QLatin1String("ERROR:")))
                videoHelperError_ = LKDiagnosticLog::safeText(stripLineEnd(line));
        if (lines.size() >= 3) {
            media = LKURLUtil::checkAndProcessRawUrl(lines.at(lines.size() - 2));
            if (!media.isEmpty()) {
                videoHelperError_.clear();
                QString title = stripLineEnd(lines.at(lines.size() - 3)).replace(QLatin1Char('/'), QLatin1Char('_'));
                const QString ext = QFileInfo(stripLineEnd(lines.last())).suffix();
                rename_ = ext.isEmpty() ? title : title + QLatin1Char('.') + ext;
                renameDecoded_ = true;
            }
        }
    } else if (shouldStop()) {
        return QString();
    }
    if (init) {
        startNewTransfer(media);
        return QString();
    }
    return media;
}
