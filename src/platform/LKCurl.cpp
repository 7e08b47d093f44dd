#include "platform/LKCurl.h"

#include "platform/NetAddress.h"

#include <QHostAddress>
#include <QUrl>
#include <mutex>
#include <sys/socket.h>

namespace {
struct AbortHook {
    LKCurl::AbortTest test;
    void* data;
};

int xferInfo(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* hook = static_cast<AbortHook*>(p);
    return hook && hook->test && hook->test(hook->data) ? 1 : 0;
}

bool refuse(LKCurl::OutsideOnly* guard, const QHostAddress& address)
{
    if (!NetAddress::isLocalNetwork(address))
        return false;
    if (!guard->refused) {
        guard->refused = true;
        guard->address = address.isNull() ? QStringLiteral("(unknown)") : address.toString();
    }
    return true;
}

curl_socket_t openOutsideSocket(void* data, curlsocktype, curl_sockaddr* a)
{
    if (refuse(static_cast<LKCurl::OutsideOnly*>(data), QHostAddress(&a->addr)))
        return CURL_SOCKET_BAD;
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

int checkOutsideConnection(void* data, char* primaryIp, char*, int, int)
{
    const QHostAddress address(QString::fromLatin1(primaryIp));
    return refuse(static_cast<LKCurl::OutsideOnly*>(data), address) ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::mutex gCaLock;
QString gCaFile;

// What pooled handles of all threads share: looked-up names and TLS sessions, each under a lock
// of its own. Connections are not shared between threads: libcurl does not support a connection
// cache used by concurrent threads (a connection one thread is using can be taken or freed by
// another). Made once and never cleaned up: handles of other threads may use it until the end.
class Pool {
public:
    static CURLSH* share()
    {
        static Pool* pool = new Pool;
        return pool->share_;
    }

private:
    Pool()
    {
        share_ = curl_share_init();
        if (!share_)
            return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        for (curl_lock_data d : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
            curl_share_setopt(share_, CURLSHOPT_SHARE, d);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<Pool*>(self)->locks_[std::size_t(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<Pool*>(self)->locks_[std::size_t(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    CURLSH* share_ = nullptr;
    std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// The pooled handle of a thread, kept between its requests: reset for each, it keeps the
// connections its requests left open, for the thread's next request to the same server.
struct KeptHandle {
    CURL* curl = nullptr;
    bool inUse = false;
    ~KeptHandle()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }
};
thread_local KeptHandle tKept;
} // namespace

void LKCurl::setCertificateAuthorityFile(const QString& path)
{
    std::lock_guard g(gCaLock);
    gCaFile = path;
}

QString LKCurl::certificateAuthorityFile()
{
    std::lock_guard g(gCaLock);
    return gCaFile;
}

CURL* LKCurl::makeHandle(const QString& url, bool pooled)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const bool kept = pooled && !tKept.inUse;
    CURL* curl = nullptr;
    if (kept && tKept.curl) {
        curl = tKept.curl;
        curl_easy_reset(curl); // every option of the last request goes; its connections stay
    } else {
        curl = curl_easy_init();
    }
    if (!curl)
        return nullptr;
    if (kept) {
        tKept.curl = curl;
        tKept.inUse = true;
    }
    const QByteArray u = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, u.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const QByteArray ca = certificateAuthorityFile().toLocal8Bit();
    if (!ca.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
    if (pooled) {
        if (CURLSH* share = Pool::share()) {
            curl_easy_setopt(curl, CURLOPT_SHARE, share);
            curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kPooledConnections);
        }
    }
    return curl;
}

void LKCurl::release(CURL* curl)
{
    if (curl && curl == tKept.curl) {
        tKept.inUse = false;
        return;
    }
    curl_easy_cleanup(curl);
}

void LKCurl::allowOutsideServersOnly(CURL* curl, OutsideOnly* guard)
{
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &openOutsideSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, guard);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &checkOutsideConnection);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, guard);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
}

void LKCurl::setAbortTest(CURL* curl, AbortTest test, void* data)
{
    // One hook per thread is enough: a handle is used by the thread that made it.
    thread_local AbortHook hook;
    hook = AbortHook{test, data};
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &xferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hook);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

QString LKCurl::schemeOf(const QString& link)
{
    return QUrl(link).scheme().toLower();
}

bool LKCurl::containsHost(const QString& link, const char* host)
{
    return link.contains(QLatin1String(host), Qt::CaseInsensitive);
}

bool LKCurl::sameServer(const QString& a, const QString& b)
{
    const QUrl ua(a), ub(b);
    const auto port = [](const QUrl& u) {
        const QString s = u.scheme().toLower();
        return u.port(s == QLatin1String("https") ? 443 : s == QLatin1String("ftp") ? 21 : 80);
    };
    return ua.scheme().compare(ub.scheme(), Qt::CaseInsensitive) == 0
        && ua.host().compare(ub.host(), Qt::CaseInsensitive) == 0 && port(ua) == port(ub);
}

bool LKCurl::sameSiteOrUpgrade(const QString& from, const QString& to)
{
    if (sameServer(from, to))
        return true;
    const QUrl a(from), b(to);
    return a.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0
        && b.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && !a.host().isEmpty()
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0;
}
