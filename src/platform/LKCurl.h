#pragma once
// What every libcurl handle of the engine shares: global set-up once, the allowed protocols (also
// for redirections libcurl might be asked to follow), the certificate authorities, no signals.
#include <QByteArray>
#include <QString>
#include <curl/curl.h>

class LKCurl {
public:
    // A new easy handle for url with the common options, or null. url must stay alive while the
    // handle is in use (libcurl copies it, but keep the call sites honest). A pooled handle is the
    // thread's own, kept between its requests: it takes a connection that an earlier request of
    // the same thread (of any transfer) left open to the same server, and leaves its own open for
    // the next; host names and TLS sessions are shared by all threads. A reused connection carries
    // nothing of the request before it: cookies, referrers and logins are options of each request,
    // and libcurl reuses a connection bound to a login (NTLM, FTP) only for the same login.
    // Every handle goes back through release().
    static CURL* makeHandle(const QString& url, bool pooled = false);
    static void release(CURL* curl);
    // Connections a thread's pooled handle keeps, open or in use, across all servers.
    static constexpr long kPooledConnections = 8;
    // What a handle restricted to outside servers found: the first address it refused.
    struct OutsideOnly {
        bool refused = false;
        QString address;
    };
    // From now on the handle reaches only servers outside this machine and its local network: the
    // address of every socket libcurl opens is checked before it connects, and the address of the
    // connection every request goes out on (a kept one of the pool included) before the request
    // is sent. The handle goes direct, as a proxy would look the name up itself. A refused address
    // ends the request with an error and is noted in guard, which must outlive the request.
    static void allowOutsideServersOnly(CURL* curl, OutsideOnly* guard);
    // libcurl progress callback data: an abort test that ends a stalled transfer at once.
    using AbortTest = bool (*)(void* data);
    // The certificate authorities every new handle trusts; empty: the system's.
    static void setCertificateAuthorityFile(const QString& path);
    static QString certificateAuthorityFile();
    static void setAbortTest(CURL* curl, AbortTest test, void* data);

    static QString schemeOf(const QString& link);
    static bool isFtp(const QString& link) { return schemeOf(link) == QLatin1String("ftp"); }
    // "//host/" and friends: plain substring tests of the link.
    static bool containsHost(const QString& link, const char* host);
    // Whether two links name the same server (scheme, host and port), so that what was given for
    // one may be sent to the other.
    static bool sameServer(const QString& a, const QString& b);
    // The same server, or the same host reached over https from http (an upgrade, which keeps
    // what a browser would keep: cookies and the referrer).
    static bool sameSiteOrUpgrade(const QString& from, const QString& to);
};
