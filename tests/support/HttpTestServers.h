#pragma once
// Real servers for the HTTP engine tests, each started on a free 127.0.0.1 port and stopped with
// its object: nginx (HTTP and HTTPS with a throw-away CA), Python's http.server (ignores Range),
// our scripted HTTP server and an FTP server (tests/support/servers).
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace testhttp {

// Writes size bytes of a fixed pseudo-random pattern; answers the SHA-256 hex digest.
QString makeFile(const QString& path, qint64 size, quint32 seed = 1);
QString sha256OfFile(const QString& path);
int freePort();
bool waitForPort(int port, int timeoutMs = 10000);
// Polls until done() or the timeout; answers done().
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

// A child process stopped (and reaped) with the object.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    // Starts the program; when readPort, waits for its "PORT <n>" line.
    bool start(const QString& program, const QStringList& args, bool readPort);
    void stop();
    int port() const { return port_; }
    QByteArray output();

private:
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
};

// A CA and a server certificate for "localhost" only, made with openssl.
struct TestCertificates {
    QString caFile, certFile, keyFile;
    bool make(const QString& folder);
};

class NginxServer {
public:
    struct Options {
        QString root;
        QString limitRate;     // e.g. "40m"; empty for none
        // The socket's send buffer, e.g. "64k" (empty: the system's): a small one keeps what the
        // access log counts as sent close to what the client read before it closed.
        QString sendBuffer;
        bool https = true;
        int workers = 1;
        QString basicUser, basicPassword; // protects /login/ when set
    };
    ~NginxServer();
    bool start(const QString& folder, const Options& options);
    void stop();
    int httpPort() const { return httpPort_; }
    int httpsPort() const { return httpsPort_; }
    QString caFile() const { return certs_.caFile; }
    // Lines of the access log: "<request> <Range header> <status> <bytes sent> cookie=<Cookie>
    // referer=<Referer> conn=<connection number> auth=<Authorization>"; with https, /up/...
    // answers http with a move to https on the same host, /down/... the other way.
    QStringList accessLog() const;

private:
    bool startOnFreePorts(const QString& folder, const Options& options);

    ServerProcess process_;
    TestCertificates certs_;
    QString folder_;
    int httpPort_ = 0, httpsPort_ = 0;
};

// Our scripted server: see servers/scripted_http.py for its paths and switches.
class ScriptedServer {
public:
    // listenWhen: connections are refused until this file exists (empty: listens at once)
    // bind: the address it listens on ("0.0.0.0": every address of the machine); port: 0 for any
    // free one
    bool start(const QString& root, const QString& logFile, const QString& listenWhen = QString(),
               const QString& bind = QStringLiteral("127.0.0.1"), int port = 0);
    // HTTPS with a certificate of this kind (see servers/scripted_http.py), made in tlsFolder;
    // tlsFolder/ca.pem is its authority.
    bool startTls(const QString& root, const QString& logFile, const QString& kind, const QString& tlsFolder);
    int port() const { return process_.port(); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
    // The requests seen so far, as JSON objects (path, method, headers).
    QList<QVariantMap> requests() const;
    // How many of them asked for a path (with its query) that begins with prefix.
    int requestsFor(const QString& prefix) const;
    // A link to this server under another name or address of the machine.
    QString at(const char* host, const QString& path) const;

private:
    ServerProcess process_;
    QString log_;
};

class PythonHttpServer {
public:
    bool start(const QString& root);
    int port() const { return port_; }

private:
    ServerProcess process_;
    int port_ = 0;
};

class FtpServer {
public:
    bool start(const QString& root, const QString& user = QString(), const QString& password = QString(),
               bool anonymous = true, bool noSize = false);
    int port() const { return process_.port(); }

private:
    ServerProcess process_;
};

QString supportScript(const char* name);

} // namespace testhttp
