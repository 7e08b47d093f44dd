/*
 * Runs a scripted HTTP server as a child process and talks to it with blocking libcurl requests.
 * All calls but the token store depend on start(), because base() is built from the port of that
 * process. control() and put() change what the fake holds, state() fetches its view as JSON, and
 * the request counters are computed from a fresh state on each call. signIn() plays the browser's
 * part of an OAuth sign-in and leaves the token exchange to the client under test.
 */
#include "FakeCloud.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>
#include <curl/curl.h>

namespace testhttp {

namespace {

size_t keep(char* data, size_t size, size_t count, void* user)
{
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * count));
    // libcurl takes any other count as a write error and aborts the transfer.
    return size * count;
}

size_t locationHeader(char* data, size_t size, size_t count, void* user)
{
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    // Header names are case-insensitive, hence the lowering; the value is cut from the untouched
    // line, 9 being the length of "location:". "Location: /a" gives "/a".
    if (line.toLower().startsWith("location:"))
        *static_cast<QByteArray*>(user) = line.mid(9).trimmed();
    return size * count;
}

// One plain request; answers the body, and the Location of a redirect.
QByteArray request(const QString& url, const QByteArray* post, QByteArray* location = nullptr, long* status = nullptr)
{
    // A null post makes a GET, a non-null one a POST even when it is empty. Redirects are not
    // followed, which is libcurl's default, so the caller sees the 3xx status and its Location.
    // The result of the transfer is not reported: after a failure the body holds whatever arrived,
    // and the status is 0 if no response came.
    CURL* curl = curl_easy_init();
    QByteArray body;
    const QByteArray u = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, u.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (post) {
        // libcurl does not copy these bytes, so they have to live until the transfer is over; the
        // explicit size keeps it from looking for a terminating zero.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(post->size()));
    }
    // the Location as the server sent it (libcurl's own view of it is normalised)
    QByteArray loc;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, locationHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &loc);
    curl_easy_perform(curl);
    // Has to be read before the handle is cleaned up.
    if (status)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    if (location)
        *location = loc;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return body;
}

} // namespace

bool FakeCloud::start(int pageLimit)
{
    return process_.start(QStringLiteral("/usr/bin/python3"),
                          {supportScript("fake_cloud.py"), QStringLiteral("--page-limit"), QString::number(pageLimit)},
                          true);
}

bool FakeCloud::control(const QJsonObject& c)
{
    const QByteArray body = QJsonDocument(c).toJson(QJsonDocument::Compact);
    // Only a body of exactly "{}" counts as accepted; a failed request leaves it empty and gives
    // false.
    return request(base() + QStringLiteral("/_control"), &body) == "{}";
}

QJsonObject FakeCloud::state()
{
    // A reply that is not JSON becomes an empty object, so the counters below then answer 0.
    return QJsonDocument::fromJson(request(base() + QStringLiteral("/_state"), nullptr)).object();
}

int FakeCloud::requestsTo(const QString& path)
{
    int n = 0;
    for (const QJsonValue& r : state().value(QLatin1String("requests")).toArray())
        if (r.toObject().value(QLatin1String("path")).toString() == path)
            ++n;
    return n;
}

int FakeCloud::requestCount()
{
    return int(state().value(QLatin1String("requests")).toArray().size());
}

LKDropboxClient::Settings FakeCloud::settings() const
{
    LKDropboxClient::Settings s;
    s.apiBase = base();
    s.contentBase = base();
    // The same key as the client_id that signIn() sends.
    s.appKey = QStringLiteral("fakeappkey");
    s.timeoutMs = 10000;
    s.backoffFirst = std::chrono::milliseconds(200);
    s.backoffMax = std::chrono::milliseconds(2000);
    return s;
}

LKDropboxClient::Result FakeCloud::signIn(LKDropboxClient& client)
{
    // 43 characters is the shortest verifier PKCE allows. The challenge is its SHA-256 in URL-safe
    // base64 without padding.
    const QString verifier = QStringLiteral("v").repeated(43);
    const QByteArray challenge = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // Nothing has to listen at this address: the redirect is not followed, and the code is read
    // from its Location.
    const QString redirect = QStringLiteral("http://127.0.0.1:1/cb");
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("client_id"), QStringLiteral("fakeappkey"));
    q.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    q.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
    q.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    q.addQueryItem(QStringLiteral("redirect_uri"), redirect);
    QUrl authorize(base() + QStringLiteral("/oauth2/authorize"));
    authorize.setQuery(q);
    QByteArray location;
    request(authorize.toString(QUrl::FullyEncoded), nullptr, &location);
    const QString code = QUrlQuery(QUrl(QString::fromUtf8(location))).queryItemValue(QStringLiteral("code"));
    // The verifier and redirect are the ones the authorize request was built from, as the code is
    // bound to both.
    return client.exchangeCode(code, verifier, redirect);
}

QByteArray FakeCloud::get(const QString& url, long* status, QByteArray* location)
{
    return request(url, nullptr, location, status);
}

bool FakeCloud::put(const QString& name, const QByteArray& data, double unixModified)
{
    // The data travels as a JSON string, so it has to be valid UTF-8 to arrive unchanged.
    QJsonObject p{{QStringLiteral("name"), name}, {QStringLiteral("data"), QString::fromUtf8(data)}};
    // With the default of 0 the key is left out altogether instead of being sent as a time.
    if (unixModified > 0)
        p.insert(QStringLiteral("modified"), unixModified);
    return control({{QStringLiteral("put"), p}});
}

LKDropboxClient::TokenStore MemoryTokens::store()
{
    // The three functions hold a pointer to this object, so it must outlive every client that uses
    // them and stay where it is.
    return LKDropboxClient::TokenStore{
        [this] { return token; },
        [this](const QString& t) {
            token = t;
            return true;
        },
        [this] { token.clear(); },
    };
}

} // namespace testhttp
