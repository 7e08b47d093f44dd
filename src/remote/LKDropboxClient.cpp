/*
 * Speaks the cloud service's HTTP API through libcurl and turns each answer into a Result. Calls
 * on the account go through authorizedCall, which gets an access token from refresh when needed;
 * the token requests go through perform. Both ask gateOpen first, then send makes one transfer,
 * and noteOutcome sets the time before which the gate refuses the next. listRoot keeps the folder
 * and a cursor between calls, so later listings carry only changes. lock_ guards the access token,
 * the back-off state and that cache, and is not held during a transfer.
 */
#include "remote/LKDropboxClient.h"

#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "platform/Defaults.h"
#include "platform/RefTime.h"
#include "platform/SecretStore.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrlQuery>
#include <curl/curl.h>
#include <algorithm>
#include <random>

namespace K = LKDefaultsKey;
using Status = LKDropboxClient::Status;

namespace {

// The API header must be ASCII: everything else goes as \uXXXX.
QByteArray apiArg(const QJsonObject& o)
{
    const QString json = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    QByteArray out;
    for (QChar c : json) {
        if (c.unicode() < 0x80)
            out.append(char(c.unicode()));
        else
            out.append(QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toLatin1());
    }
    return out;
}

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QJsonObject objectOf(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

// Falls back from error_summary to a plain error string and then to the first 200 bytes of the
// body. send searches this text to tell a conflict from a missing file.
QString errorSummary(const QByteArray& body)
{
    const QJsonObject o = objectOf(body);
    if (o.value(QLatin1String("error_summary")).isString())
        return o.value(QLatin1String("error_summary")).toString();
    if (o.value(QLatin1String("error")).isString()) // the token endpoint's form
        return o.value(QLatin1String("error")).toString();
    return QString::fromUtf8(body.left(200)).simplified();
}

// Missing fields give empty or zero values and no error: an object without .tag counts as a file,
// and an unreadable time becomes 0.
LKDropboxClient::Entry entryOf(const QJsonObject& o)
{
    LKDropboxClient::Entry e;
    e.name = o.value(QLatin1String("name")).toString();
    e.isFolder = o.value(QLatin1String(".tag")).toString() == QLatin1String("folder");
    e.rev = o.value(QLatin1String("rev")).toString();
    // JSON numbers are held as doubles here, which are exact for sizes up to 2^53.
    e.size = qint64(o.value(QLatin1String("size")).toDouble());
    const QDateTime t = QDateTime::fromString(o.value(QLatin1String("server_modified")).toString(), Qt::ISODate);
    e.modified = t.isValid() ? Clock::fromDateTime(t) : 0;
    return e;
}

// Names become a path behind a single slash, and they also arrive from the service, so "a.txt"
// passes while "../a" and ".." are refused.
bool plainName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
        && name != QLatin1String("..");
}

// State of one transfer, handed to writeBody. memory must be set, file only for a download;
// tooLarge lets send tell a transfer cut by a limit from a failed write.
struct Sink {
    CURL* curl = nullptr;
    QByteArray* memory = nullptr;
    QSaveFile* file = nullptr;
    qint64 written = 0, maxBytes = 0;
    bool tooLarge = false;
};

// curl takes a return other than the byte count it passed as a write error and ends the transfer,
// so returning 0 aborts it.
size_t writeBody(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const qint64 n = qint64(size * count);
    // Counted before anything is stored, so the chunk that crosses the limit is dropped: with 10
    // bytes allowed and 8 written, a chunk of 4 makes 12 and aborts.
    sink->written += n;
    if (sink->written > sink->maxBytes) {
        sink->tooLarge = true;
        return 0;
    }
    // The status line comes before the body, so the code is already known at the first chunk.
    long code = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &code);
    // only a success goes to the file; an error answer is the service's text
    if (sink->file && code == 200)
        return sink->file->write(data, n) == n ? size_t(n) : 0;
    // what is kept in memory has a bound of its own, whatever the answer announces
    if (sink->memory->size() + n > LKDropboxClient::kMaxAnswerBytes) {
        sink->tooLarge = true;
        return 0;
    }
    sink->memory->append(data, n);
    return size_t(n);
}

// curl calls this again and again during a transfer, and a nonzero return aborts it. That is how a
// cancel from another thread reaches a request that is waiting for the network.
int abortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// retryAfter is -1 without the header and 0 when its value is not a number; noteOutcome waits one
// second in both cases.
struct Headers {
    int retryAfter = -1;
    QByteArray apiResult;
};

// Gets one header line per call. Names are lowered because HTTP header names ignore case, and the
// full size is returned for ignored lines too, or curl would abort.
size_t readHeader(char* data, size_t size, size_t count, void* user)
{
    auto* h = static_cast<Headers*>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    const int colon = line.indexOf(':');
    if (colon > 0) {
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "retry-after")
            h->retryAfter = value.toInt();
        else if (name == "dropbox-api-result")
            h->apiResult = value;
    }
    return size * count;
}

} // namespace

// failures counts from 1: with first at 5 s and max at 600 s, 1, 2 and 3 give 5, 10 and 20 s, and
// 8 gives 640 s, cut to 600. The doubling stops at max, so a high count cannot overflow. The
// jitter is held between 0.5 and 1, so the result is at most max.
std::chrono::milliseconds LKDropboxClient::backoffFor(int failures, std::chrono::milliseconds first,
                                                      std::chrono::milliseconds max, double jitter)
{
    auto d = first;
    for (int i = 1; i < failures && d < max; ++i)
        d *= 2;
    d = std::min(d, max);
    return std::chrono::milliseconds(qint64(double(d.count()) * std::clamp(jitter, 0.5, 1.0)));
}

double LKDropboxClient::randomJitter()
{
    // One generator for each thread, because mt19937 must not be used by two threads at once
    // without a lock.
    static thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.5, 1.0)(rng);
}

LKDropboxClient::Settings LKDropboxClient::settingsFromDefaults()
{
    const Defaults& d = Defaults::standard();
    Settings s;
    s.apiBase = d.stringForKey(QLatin1String(K::CloudAPIURL));
    s.contentBase = d.stringForKey(QLatin1String(K::CloudContentURL));
    s.appKey = d.stringForKey(QLatin1String(K::CloudAppKey));
    return s;
}

// Only the key is captured. Each load asks the secret store again, so a token replaced or cleared
// there is noticed at the next refresh.
LKDropboxClient::TokenStore LKDropboxClient::keyringTokenStore()
{
    const QString key = QString::fromLatin1(kRefreshTokenKey);
    return TokenStore{
        [key] { return SecretStore::lookupSecret(key); },
        [key](const QString& t) { return SecretStore::storeSecret(key, t, QStringLiteral("Larkspan cloud account")); },
        [key] { SecretStore::clearSecret(key); },
    };
}

LKDropboxClient::TokenStore LKDropboxClient::heldTokenStore(const QString& token)
{
    // The three functions share this one string, so copies of the store see the same token. It
    // lives in memory only and has no lock of its own.
    auto held = std::make_shared<QString>(token);
    return TokenStore{[held] { return *held; },
                      [held](const QString& t) {
                          *held = t;
                          return true;
                      },
                      [held] { held->clear(); }};
}

LKDropboxClient::LKDropboxClient(Settings settings, TokenStore tokens) : s_(std::move(settings)), tokens_(std::move(tokens))
{
    // curl wants its global setup done once before other use, so the first client created does it,
    // whichever thread that is on.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void LKDropboxClient::setAccessToken(const QString& token)
{
    std::lock_guard<std::mutex> g(lock_);
    accessToken_ = token;
    // Cleared together with the new token, since gateOpen refuses requests for as long as it is
    // set.
    unlinked_ = false;
}

bool LKDropboxClient::isLinked() const
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (unlinked_)
            return false;
        if (!accessToken_.isEmpty())
            return true;
    }
    // Asked with lock_ free, so a slow lookup does not hold up other callers. True means that a
    // token is stored, not that the service still accepts it.
    return tokens_.load && !tokens_.load().isEmpty();
}

bool LKDropboxClient::isUnlinked() const
{
    std::lock_guard<std::mutex> g(lock_);
    return unlinked_;
}

LKDropboxClient::Result LKDropboxClient::lastResult() const
{
    std::lock_guard<std::mutex> g(lock_);
    return last_;
}

void LKDropboxClient::cancel(bool on)
{
    // Holds until called with false: a running transfer is aborted and the gate refuses new ones.
    cancelled_ = on;
}

void LKDropboxClient::limitTimeout(int ms)
{
    // Read when a request starts, so one already running keeps its time. It can only shorten the
    // configured timeout; zero or less lifts it.
    timeoutLimitMs_ = ms;
}

std::chrono::steady_clock::time_point LKDropboxClient::notBefore() const
{
    std::lock_guard<std::mutex> g(lock_);
    return notBefore_;
}

LKDropboxClient::Result LKDropboxClient::remember(const Result& r)
{
    std::lock_guard<std::mutex> g(lock_);
    last_ = r;
    return r;
}

// A cancelled or backing-off client answers with sent as false, which tells the caller that
// nothing went out and its item has not failed. The unlinked state is tested first, because
// waiting does not end it.
bool LKDropboxClient::gateOpen(Result* refused)
{
    std::lock_guard<std::mutex> g(lock_);
    if (unlinked_) {
        *refused = Result{Status::Unlinked, 0, {}, QStringLiteral("unlinked")};
        return false;
    }
    if (cancelled_) {
        *refused = Result{Status::Offline, 0, {}, QStringLiteral("cancelled"), false};
        return false;
    }
    // The refusal is itself stored as the last result, so RateLimited is passed on to keep the
    // reason through repeated refusals.
    if (Clock::steady() < notBefore_) {
        *refused = Result{last_.status == Status::RateLimited ? Status::RateLimited : Status::Offline, 0, {},
                          QStringLiteral("backing off"), false};
        return false;
    }
    return true;
}

void LKDropboxClient::noteOutcome(const Result& r, int retryAfterSeconds)
{
    // A cancelled transfer ends as Offline by our own doing. Counted as an outage, it would shut
    // the gate for the upload that follows cancel(false).
    if (cancelled_)
        return;
    std::lock_guard<std::mutex> g(lock_);
    const auto now = Clock::steady();
    // The service's own time is used and failures_ stays as it is: a Retry-After of 30 waits 30 s,
    // none waits 1 s.
    if (r.status == Status::RateLimited) {
        notBefore_ = now + std::chrono::seconds(retryAfterSeconds > 0 ? retryAfterSeconds : 1);
    } else if (r.status == Status::Offline || r.status == Status::ServerError) {
        ++failures_;
        notBefore_ = now + backoffFor(failures_, s_.backoffFirst, s_.backoffMax, randomJitter());
    } else {
        // Any other status, a rejection included, counts as the service being reachable and ends
        // the back-off.
        failures_ = 0;
        notBefore_ = {};
    }
}

// One request as it is; no retry, no gate.
LKDropboxClient::Result LKDropboxClient::send(const Call& call, const QString& token, int* retryAfterSeconds)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return Result{Status::Offline, 0, {}, QStringLiteral("no curl handle")};
    const QByteArray url = call.url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    // Keeps a configured base address from leading curl to another kind of source, such as a local
    // file.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Needed with threads: otherwise curl may use signals for its timeouts, and those concern the
    // whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect answer is not followed and ends as Rejected, so the request and its token are not
    // repeated elsewhere.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    const int limit = timeoutLimitMs_.load();
    // With timeoutMs at 60000, a limit of 5000 gives 5000, and a limit of 0 leaves 60000.
    const int timeoutMs = limit > 0 ? std::min(limit, s_.timeoutMs) : s_.timeoutMs;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeoutMs));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(std::min(timeoutMs, 15000)));
    // curl calls the progress function only with this switched off; without it cancel could not
    // stop a running transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled_);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl does not copy the body, so call must live until the transfer ends. The explicit size
    // lets the data hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.body.size()));

    struct curl_slist* headers = nullptr;
    QList<QByteArray> lines;
    if (!token.isEmpty())
        lines << "Authorization: Bearer " + token.toLatin1();
    if (!call.apiArg.isEmpty())
        lines << "Dropbox-API-Arg: " + call.apiArg;
    lines << "Content-Type: " + (call.contentType.isEmpty() ? QByteArray("application/json") : call.contentType);
    // An empty value takes out curl's own Expect header, so a larger upload does not wait for an
    // interim answer.
    lines << "Expect:";
    // The list copies each line, but curl only borrows the list, so it is freed after the
    // transfer.
    for (const QByteArray& l : lines)
        headers = curl_slist_append(headers, l.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    QByteArray body;
    std::optional<QSaveFile> file;
    Sink sink;
    sink.curl = curl;
    sink.memory = &body;
    // An answer kept in memory has the smaller fixed bound; a download has the caller's, or
    // kMaxDownloadBytes when that is zero or less.
    sink.maxBytes = call.downloadTo.isEmpty() ? kMaxAnswerBytes : call.maxBytes > 0 ? call.maxBytes : kMaxDownloadBytes;
    Headers h;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &h);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    Result r;
    // A target that cannot be opened gives CURLE_WRITE_ERROR without a request, so below it is
    // treated like a write that failed midway.
    const CURLcode rc = [&] {
        if (call.downloadTo.isEmpty())
            return curl_easy_perform(curl);
        file.emplace(call.downloadTo);
        // Where no temporary file can be made, the open then fails instead of writing straight
        // over the target.
        file->setDirectWriteFallback(false);
        // what another machine sent may carry a link's password: for this user only
        if (!file->open(QIODevice::WriteOnly) || !file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return CURLE_WRITE_ERROR;
        sink.file = &*file;
        return curl_easy_perform(curl);
    }();
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    r.httpCode = int(code);
    // Drops the temporary file and leaves an existing target as it was. This covers error answers
    // too, whose text went to body.
    if (file && (rc != CURLE_OK || code != 200))
        file->cancelWriting();
    if (rc != CURLE_OK) {
        // Tested first, because a transfer cut by a limit also ends as CURLE_WRITE_ERROR and would
        // pass for a disk failure.
        if (sink.tooLarge)
            return Result{Status::Rejected, int(code), {}, QStringLiteral("answer larger than allowed")};
        // a full disk is no reason to think the network is gone
        if (file && rc == CURLE_WRITE_ERROR)
            return Result{Status::Rejected, int(code), {}, QStringLiteral("cannot write %1").arg(call.downloadTo)};
        // This status makes noteOutcome start the back-off, which the two rejections above do not.
        return Result{Status::Offline, int(code), {}, QString::fromUtf8(curl_easy_strerror(rc))};
    }
    r.body = body;
    if (call.resultHeader)
        *call.resultHeader = h.apiResult;
    if (retryAfterSeconds)
        *retryAfterSeconds = h.retryAfter;
    if (code == 200) {
        // Only the commit puts the file under its real name, so a reader there does not meet a
        // half-written download.
        if (file && !file->commit())
            return Result{Status::Rejected, 200, {}, QStringLiteral("cannot write %1").arg(call.downloadTo)};
        r.status = Status::Ok;
        return r;
    }
    // The service uses 409 for many errors, so the text decides: path/conflict/file gives
    // Conflict, path_lookup/not_found gives NotFound, and other texts end as Rejected.
    r.error = errorSummary(body);
    if (code == 429)
        r.status = Status::RateLimited;
    else if (code >= 500)
        r.status = Status::ServerError;
    else if (code == 401)
        r.status = Status::Unlinked;
    else if (code == 409 && (r.error.startsWith(QLatin1String("path/conflict")) || r.error.contains(QLatin1String("/conflict"))))
        r.status = Status::Conflict;
    else if (code == 409 && r.error.contains(QLatin1String("not_found")))
        r.status = Status::NotFound;
    else
        r.status = Status::Rejected;
    return r;
}

// A request through the back-off gate, without the account's token.
LKDropboxClient::Result LKDropboxClient::perform(const Call& call)
{
    Result refused;
    if (!gateOpen(&refused))
        return remember(refused);
    int retryAfter = -1;
    // The empty token leaves out the Authorization header. A 401 here does not set unlinked_;
    // refresh judges that itself.
    const Result r = send(call, QString(), &retryAfter);
    noteOutcome(r, retryAfter);
    return remember(r);
}

// A request with the access token; an expired or missing one is refreshed once.
LKDropboxClient::Result LKDropboxClient::authorizedCall(const Call& call)
{
    // A stored token that has expired gives 401 and is cleared, and the second attempt refreshes
    // and sends again. A 401 on that attempt too, with a fresh token, unlinks the client.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Result refused;
        if (!gateOpen(&refused))
            return remember(refused);
        QString token;
        {
            std::lock_guard<std::mutex> g(lock_);
            token = accessToken_;
        }
        if (token.isEmpty() || attempt > 0) {
            // refresh has already recorded why it failed, so that result is the answer of this
            // call.
            if (!refresh())
                return lastResult();
            std::lock_guard<std::mutex> g(lock_);
            token = accessToken_;
        }
        int retryAfter = -1;
        const Result r = send(call, token, &retryAfter);
        // This first 401 reaches neither the back-off nor last_, as the next attempt may succeed.
        if (r.status == Status::Unlinked && attempt == 0) {
            std::lock_guard<std::mutex> g(lock_);
            accessToken_.clear(); // expired or revoked: the refresh tells which
            continue;
        }
        noteOutcome(r, retryAfter);
        if (r.status == Status::Unlinked) {
            std::lock_guard<std::mutex> g(lock_);
            unlinked_ = true;
        }
        return remember(r);
    }
    return lastResult();
}

bool LKDropboxClient::refresh()
{
    const QString refreshToken = tokens_.load ? tokens_.load() : QString();
    // Without a refresh token no access token can be had, so the client is unlinked without asking
    // the service.
    if (refreshToken.isEmpty()) {
        std::lock_guard<std::mutex> g(lock_);
        unlinked_ = true;
        last_ = Result{Status::Unlinked, 0, {}, QStringLiteral("no refresh token")};
        return false;
    }
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    form.addQueryItem(QStringLiteral("refresh_token"), refreshToken);
    form.addQueryItem(QStringLiteral("client_id"), s_.appKey);
    Call c;
    c.url = s_.apiBase + QStringLiteral("/oauth2/token");
    c.body = form.toString(QUrl::FullyEncoded).toUtf8();
    c.contentType = "application/x-www-form-urlencoded";
    // Not authorizedCall, which would come back to refresh for a token.
    Result r = perform(c);
    if (r.ok()) {
        const QString token = objectOf(r.body).value(QLatin1String("access_token")).toString();
        r.body.clear(); // holds the token
        if (!token.isEmpty()) {
            std::lock_guard<std::mutex> g(lock_);
            accessToken_ = token;
            last_ = r;
            return true;
        }
        // An answer of 200 without a token lands here; its code is neither 400 nor 401, so the
        // account stays linked.
        r.status = Status::Rejected;
    }
    // 400 invalid_grant (or 401): the refresh token is revoked; anything else may pass
    if (r.httpCode == 400 || r.httpCode == 401) {
        r.status = Status::Unlinked;
        consoleLog(QStringLiteral("cloud: the account's token was refused (%1); unlinking").arg(r.error));
        std::lock_guard<std::mutex> g(lock_);
        unlinked_ = true;
    }
    remember(r);
    return false;
}

// Trades the sign-in's code for tokens. The verifier and redirectUri must belong to the request
// that produced the code, because the service checks both.
LKDropboxClient::Result LKDropboxClient::exchangeCode(const QString& code, const QString& verifier,
                                                      const QString& redirectUri)
{
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("authorization_code"));
    form.addQueryItem(QStringLiteral("code"), code);
    form.addQueryItem(QStringLiteral("client_id"), s_.appKey);
    form.addQueryItem(QStringLiteral("code_verifier"), verifier);
    form.addQueryItem(QStringLiteral("redirect_uri"), redirectUri);
    Call c;
    c.url = s_.apiBase + QStringLiteral("/oauth2/token");
    c.body = form.toString(QUrl::FullyEncoded).toUtf8();
    c.contentType = "application/x-www-form-urlencoded";
    Result r = perform(c);
    if (!r.ok())
        return r;
    const QJsonObject o = objectOf(r.body);
    const QString access = o.value(QLatin1String("access_token")).toString();
    const QString refreshToken = o.value(QLatin1String("refresh_token")).toString();
    // Both are required: with the access token alone the link would end as soon as that expires.
    if (access.isEmpty() || refreshToken.isEmpty())
        return remember(Result{Status::Rejected, r.httpCode, {}, QStringLiteral("the answer holds no tokens")});
    // Saved before the access token is taken into use, so a keyring failure does not leave an
    // account that is linked for this run only.
    if (!tokens_.save || !tokens_.save(refreshToken))
        return remember(Result{Status::Rejected, r.httpCode, {}, QStringLiteral("the keyring did not keep the token")});
    setAccessToken(access);
    r.body.clear(); // holds the tokens
    return remember(r);
}

// Works on local copies and stores them only at the end, so a failure on a later page leaves the
// cached folder and cursor as they were. The first call lists everything, and later ones apply the
// changes since cursor_. On failure lastResult holds the reason.
std::optional<QList<LKDropboxClient::Entry>> LKDropboxClient::listRoot()
{
    QString cursor;
    {
        std::lock_guard<std::mutex> g(lock_);
        cursor = cursor_;
    }
    QHash<QString, Entry> folder;
    QList<QString> order;
    if (!cursor.isEmpty()) {
        std::lock_guard<std::mutex> g(lock_);
        folder = folder_;
        order = order_;
    }
    // bounded in pages and entries: an answer that never ends the listing, or lists without end,
    // fails it, and the folder as known stays
    const auto tooMuch = [this](const QString& what) {
        consoleLog(QStringLiteral("cloud: the listing of the folder is refused: %1").arg(what));
        remember(Result{Status::Rejected, 0, {}, what});
        return std::nullopt;
    };
    bool more = true;
    // The count runs on over a reset below, so a service that keeps refusing its cursors also ends
    // at kMaxListPages.
    for (int page = 0; more; ++page) {
        if (page >= kMaxListPages)
            return tooMuch(QStringLiteral("more than %1 pages").arg(kMaxListPages));
        Call c;
        if (cursor.isEmpty()) {
            c.url = s_.apiBase + QStringLiteral("/2/files/list_folder");
            c.body = json({{QStringLiteral("path"), QString()}, {QStringLiteral("recursive"), false}});
        } else {
            c.url = s_.apiBase + QStringLiteral("/2/files/list_folder/continue");
            c.body = json({{QStringLiteral("cursor"), cursor}});
        }
        const Result r = authorizedCall(c);
        if (!r.ok()) {
            if (!cursor.isEmpty() && r.status == Status::Rejected && r.httpCode == 409) {
                // the cursor is no longer valid ("reset"): list again from the start
                cursor.clear();
                // A listing from the start does not name what was deleted meanwhile, so old
                // entries kept here would stay listed.
                folder.clear();
                order.clear();
                continue;
            }
            return std::nullopt;
        }
        const QJsonObject o = objectOf(r.body);
        for (const QJsonValue& v : o.value(QLatin1String("entries")).toArray()) {
            const QJsonObject e = v.toObject();
            const QString name = e.value(QLatin1String("name")).toString();
            // A name that upload, download and remove would refuse is left out without failing the
            // listing.
            if (!plainName(name))
                continue;
            // The service ignores case in names, so A.txt and a.txt share one key, while the entry
            // keeps the name as written.
            const QString key = name.toLower();
            // A deletion arrives as an entry of its own; one for an unknown key changes nothing.
            if (e.value(QLatin1String(".tag")).toString() == QLatin1String("deleted")) {
                folder.remove(key);
                order.removeAll(key);
                continue;
            }
            // The hash has no order of its own, so order keeps the keys as first seen; a changed
            // file is replaced and keeps its place.
            if (!folder.contains(key))
                order.append(key);
            folder.insert(key, entryOf(e));
            if (folder.size() > kMaxListedEntries)
                return tooMuch(QStringLiteral("more than %1 entries").arg(kMaxListedEntries));
        }
        cursor = o.value(QLatin1String("cursor")).toString();
        // Without a cursor the next page cannot be asked for and the loop would list from the
        // start again, so it ends even with has_more set.
        more = o.value(QLatin1String("has_more")).toBool() && !cursor.isEmpty();
    }
    QList<Entry> out;
    for (const QString& key : order)
        out.append(folder.value(key));
    // Stored together under one lock, because the cursor fits only the folder state it was handed
    // out with.
    std::lock_guard<std::mutex> g(lock_);
    folder_ = folder;
    order_ = order;
    cursor_ = cursor;
    return out;
}

LKDropboxClient::Result LKDropboxClient::upload(const QString& localPath, const QString& name,
                                                const QString& parentRev, Entry* uploaded)
{
    if (!plainName(name))
        return remember(Result{Status::Rejected, 0, {}, QStringLiteral("bad name")});
    QFile in(localPath);
    if (!in.open(QIODevice::ReadOnly))
        return remember(Result{Status::Rejected, 0, {}, QStringLiteral("cannot read %1").arg(localPath)});
    QJsonObject mode;
    // Without a known revision the upload may only create the file, and with one it may only
    // replace that revision. Otherwise the service answers with a conflict and leaves the other
    // copy in place.
    if (parentRev.isEmpty())
        mode.insert(QStringLiteral(".tag"), QStringLiteral("add"));
    else
        mode = {{QStringLiteral(".tag"), QStringLiteral("update")}, {QStringLiteral("update"), parentRev}};
    Call c;
    c.url = s_.contentBase + QStringLiteral("/2/files/upload");
    // With autorename on, a conflicting file would be stored under another name and come back as a
    // success.
    c.apiArg = apiArg({{QStringLiteral("path"), QLatin1Char('/') + name},
                       {QStringLiteral("mode"), mode},
                       {QStringLiteral("autorename"), false},
                       {QStringLiteral("mute"), true},
                       {QStringLiteral("strict_conflict"), true}});
    // Read whole into memory, since send gives curl a single buffer.
    c.body = in.readAll();
    c.contentType = "application/octet-stream";
    const Result r = authorizedCall(c);
    // Filled only on success; its revision is the parent that the next upload of this name has to
    // give.
    if (r.ok() && uploaded)
        *uploaded = entryOf(objectOf(r.body));
    return r;
}

// No revision is checked, so whatever stands under the name goes. A missing file comes back as
// NotFound, which the agent takes as done.
LKDropboxClient::Result LKDropboxClient::remove(const QString& name)
{
    if (!plainName(name))
        return remember(Result{Status::Rejected, 0, {}, QStringLiteral("bad name")});
    Call c;
    c.url = s_.apiBase + QStringLiteral("/2/files/delete_v2");
    c.body = json({{QStringLiteral("path"), QLatin1Char('/') + name}});
    return authorizedCall(c);
}

LKDropboxClient::Result LKDropboxClient::download(const QString& name, const QString& localPath, qint64 maxBytes,
                                                  QString* rev)
{
    if (!plainName(name))
        return remember(Result{Status::Rejected, 0, {}, QStringLiteral("bad name")});
    // The body is the file itself, so its metadata comes in a response header, which send copies
    // here.
    QByteArray meta;
    Call c;
    c.url = s_.contentBase + QStringLiteral("/2/files/download");
    c.apiArg = apiArg({{QStringLiteral("path"), QLatin1Char('/') + name}});
    // Set because send would otherwise fall back to the JSON type, which the download endpoint
    // does not accept.
    c.contentType = "text/plain; charset=utf-8";
    c.downloadTo = localPath;
    c.maxBytes = maxBytes;
    c.resultHeader = &meta;
    const Result r = authorizedCall(c);
    // Left untouched on failure and empty when the header is missing; the agent then uses the
    // revision from its listing.
    if (r.ok() && rev)
        *rev = objectOf(meta).value(QLatin1String("rev")).toString();
    return r;
}

LKDropboxClient::Result LKDropboxClient::currentAccount(QString* accountId, QString* displayName)
{
    Call c;
    c.url = s_.apiBase + QStringLiteral("/2/users/get_current_account");
    // JSON null stands for a call without arguments.
    c.body = "null";
    const Result r = authorizedCall(c);
    if (r.ok()) {
        const QJsonObject o = objectOf(r.body);
        if (accountId)
            *accountId = o.value(QLatin1String("account_id")).toString();
        if (displayName)
            *displayName = o.value(QLatin1String("name")).toObject().value(QLatin1String("display_name")).toString();
    }
    return r;
}

LKDropboxClient::Result LKDropboxClient::revokeAndForget()
{
    // revoking the access token ends its refresh token too
    Result r{Status::Ok, 0, {}, {}};
    if (!isUnlinked() && isLinked()) {
        Call c;
        c.url = s_.apiBase + QStringLiteral("/2/auth/token/revoke");
        c.body = "null";
        r = authorizedCall(c);
    }
    // The stored token goes even when the service could not be reached; the returned result tells
    // whether the revocation succeeded.
    if (tokens_.clear)
        tokens_.clear();
    std::lock_guard<std::mutex> g(lock_);
    accessToken_.clear();
    // Shuts the gate until setAccessToken is called. The folder and cursor go as well, since a
    // listing for another account must not continue from them.
    unlinked_ = true;
    folder_.clear();
    order_.clear();
    cursor_.clear();
    last_ = r;
    return r;
}
