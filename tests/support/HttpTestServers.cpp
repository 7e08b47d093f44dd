/*
 * Provides real local servers for download tests, along with test files of known content and
 * helpers for waiting. The server classes run their program through ServerProcess, which owns the
 * child and ends it. Readiness is learned in two ways: the project's own scripts print a PORT
 * line, while nginx and Python's http.server are given a port found beforehand and are polled
 * until they accept a connection. What clients asked for is read back from the log files of nginx
 * and the scripted server.
 */
#include "support/HttpTestServers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QVariantMap>
#include <csignal>

namespace testhttp {

// Writes size bytes of pseudo-random data and returns their SHA-256 in hex, or an empty string
// when the file cannot be opened. The hash is taken along the way, so large files are never held
// in memory.
QString makeFile(const QString& path, qint64 size, quint32 seed)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1 << 20, '\0');
    // The same seed gives the same bytes on every run. Without the added constant, seed 0 would
    // start the generator at 0, and xorshift never leaves 0.
    quint32 x = seed * 2654435761u + 12345u;
    qint64 left = size;
    while (left > 0) {
        // The last block may be short: 1.5 MiB is written as 1048576 and then 524288 bytes.
        const qint64 n = std::min<qint64>(left, block.size());
        // The generator state carries on from block to block, so the blocks differ, and a shorter
        // file is the beginning of a longer one with the same seed.
        for (qint64 i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            block[i] = char(x & 0xff);
        }
        f.write(block.constData(), n);
        hash.addData(QByteArrayView(block.constData(), n));
        left -= n;
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString sha256OfFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

int freePort()
{
    QTcpServer s;
    // Port 0 lets the system choose. The socket closes on return, so another process may take the
    // port before the caller does.
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    return s.serverPort();
}

bool waitForPort(int port, int timeoutMs)
{
    // Each try uses a new socket and waits at most 200 ms for the connection, which is dropped
    // again at once.
    return waitUntil([port] {
        QTcpSocket sock;
        sock.connectToHost(QHostAddress::LocalHost, quint16(port));
        return sock.waitForConnected(200);
    }, timeoutMs);
}

// Polls every 20 ms by sleeping, without running the event loop. A condition that depends on
// signals or timers of this thread must therefore process them itself.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        // One last check after the deadline counts a condition that came true during the final
        // sleep.
        if (t.elapsed() > timeoutMs)
            return done();
        QThread::msleep(20);
    }
    return true;
}

QString supportScript(const char* name)
{
    return QStringLiteral(LARKSPAN_SOURCE_DIR "/tests/support/servers/") + QLatin1String(name);
}

ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::start(const QString& program, const QStringList& args, bool readPort)
{
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->start(program, args);
    if (!process_->waitForStarted(10000))
        return false;
    // Without a port line to wait for, success means only that the program was launched; the
    // caller must find out when it is ready.
    if (!readPort)
        return true;
    QByteArray line;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
        // Buffered lines are looked at first, because waitForReadyRead() waits for new data even
        // when some is already there.
        if (process_->canReadLine() || process_->waitForReadyRead(200)) {
            line = process_->readLine().trimmed();
            // "PORT 8080" gives 8080. Lines before it are read and thrown away, so output() will
            // not return them.
            if (line.startsWith("PORT ")) {
                port_ = line.mid(5).toInt();
                return port_ > 0;
            }
        }
        // A program that has ended will not report a port, so the rest of the 15 seconds is not
        // waited out.
        if (process_->state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

void ServerProcess::stop()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        // A polite request first, with 3 seconds to comply, then a forced end. Calling stop()
        // again is harmless, as the process object is gone by then.
        process_->terminate();
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(3000);
        }
    }
    process_.reset();
}

QByteArray ServerProcess::output()
{
    // Reading empties both channels, so a second call returns only what came in between. After
    // stop() there is nothing left to read.
    return process_ ? process_->readAllStandardOutput() + process_->readAllStandardError() : QByteArray();
}

static bool runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // The exit code has a meaning only after a normal exit, so the status is tested before it.
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Makes a CA of its own and a server certificate signed by it, both valid for two days. A client
// has to trust caFile for the connection to verify.
bool TestCertificates::make(const QString& folder)
{
    QDir().mkpath(folder);
    caFile = folder + QStringLiteral("/ca.pem");
    certFile = folder + QStringLiteral("/server.pem");
    keyFile = folder + QStringLiteral("/server.key");
    const QString caKey = folder + QStringLiteral("/ca.key"), csr = folder + QStringLiteral("/server.csr");
    const QString ext = folder + QStringLiteral("/ext.cnf");
    QFile e(ext);
    if (!e.open(QIODevice::WriteOnly))
        return false;
    // Clients compare the host with subjectAltName, so the certificate fits localhost but not the
    // numeric loopback address.
    e.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    // Closing flushes the text to disk before openssl reads it.
    e.close();
    const QString openssl = QStringLiteral("openssl");
    // The steps depend on each other: the last one signs the request from the second with the key
    // from the first. The chain stops at the first failure.
    return runTool(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", caFile, "-days", "2",
                             "-subj", "/CN=Larkspan Test CA"})
        && runTool(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", keyFile, "-out", csr, "-subj", "/CN=localhost"})
        && runTool(openssl, {"x509", "-req", "-in", csr, "-CA", caFile, "-CAkey", caKey, "-CAcreateserial", "-out", certFile,
                             "-days", "2", "-extfile", ext});
}

NginxServer::~NginxServer()
{
    stop();
}

bool NginxServer::start(const QString& folder, const Options& o)
{
    // The ports are found free and then taken by nginx: on a busy machine another process (an
    // outgoing connection's own port among them) may take one in between. Such a start is made
    // again on other ports.
    const QString errorLog = folder + QStringLiteral("/error.log");
    for (int attempt = 0; attempt < 5; ++attempt) {
        // An old log could still hold the message looked for below and cause a needless retry.
        QFile::remove(errorLog);
        if (startOnFreePorts(folder, o))
            return true;
        // nginx may still be running when only the wait for its ports failed, so it is ended
        // before its log is judged.
        process_.stop();
        QFile log(errorLog);
        // Only a port clash is worth another try; any other failure would come back the same.
        if (!log.open(QIODevice::ReadOnly) || !log.readAll().contains("Address already in use"))
            return false;
    }
    return false;
}

bool NginxServer::startOnFreePorts(const QString& folder, const Options& o)
{
    folder_ = folder;
    QDir().mkpath(folder + QStringLiteral("/tmp"));
    // This runs on each attempt, so a retry replaces the certificates too. They should be loaded
    // only after start() has succeeded.
    if (o.https && !certs_.make(folder + QStringLiteral("/certs")))
        return false;
    httpPort_ = freePort();
    httpsPort_ = o.https ? freePort() : 0;
    QString login;
    if (!o.basicUser.isEmpty()) {
        QProcess p;
        // openssl prints the password hash, which becomes the second half of the user:hash line
        // that nginx expects.
        p.start(QStringLiteral("openssl"), {"passwd", "-apr1", o.basicPassword});
        p.waitForFinished(10000);
        QFile pw(folder + QStringLiteral("/htpasswd"));
        if (!pw.open(QIODevice::WriteOnly))
            return false;
        pw.write(o.basicUser.toUtf8() + ':' + p.readAllStandardOutput().trimmed() + '\n');
        pw.close();
        login = QStringLiteral("location /login/ { auth_basic \"test\"; auth_basic_user_file %1/htpasswd; }\n").arg(folder);
    }
    const QString tmp = folder + QStringLiteral("/tmp");
    // With "daemon off" nginx stays the direct child, so that stop() can end it. The pid file,
    // logs and temporary folders all lie in the test's folder, which avoids the system paths and
    // keeps servers with different folders apart.
    QString conf = QStringLiteral(
        "daemon off;\nmaster_process %1;\nworker_processes %2;\npid %3/nginx.pid;\nerror_log %3/error.log;\n"
        "events { worker_connections 512; }\n"
        "http {\n"
        "  log_format ranges '$request $http_range $status $body_bytes_sent cookie=$http_cookie referer=$http_referer "
        "conn=$connection auth=$http_authorization';\n"
        "  access_log %3/access.log ranges;\n"
        "  client_body_temp_path %4; proxy_temp_path %4; fastcgi_temp_path %4; uwsgi_temp_path %4; scgi_temp_path %4;\n"
        "  types { text/html html; application/octet-stream bin; }\n"
        "  default_type application/octet-stream;\n"
        "  sendfile on; tcp_nopush on; keepalive_timeout 30;\n"
        "  server {\n    listen 127.0.0.1:%5%6;\n")
                       .arg(o.workers > 1 ? QStringLiteral("on") : QStringLiteral("off"))
                       .arg(o.workers)
                       .arg(folder, tmp)
                       .arg(httpPort_)
                       .arg(o.sendBuffer.isEmpty() ? QString() : QStringLiteral(" sndbuf=") + o.sendBuffer);
    if (o.https)
        conf += QStringLiteral("    listen 127.0.0.1:%1 ssl;\n    ssl_certificate %2;\n    ssl_certificate_key %3;\n")
                    .arg(httpsPort_)
                    .arg(certs_.certFile, certs_.keyFile);
    conf += QStringLiteral("    server_name localhost;\n    root %1;\n").arg(o.root);
    if (o.https)
        // /up/ moves from http to https on the same host, /down/ the other way
        conf += QStringLiteral("    location /up/ { if ($scheme = http) { return 301 https://localhost:%1$request_uri; } }\n"
                               "    location /down/ { if ($scheme = https) { return 301 http://localhost:%2$request_uri; } }\n")
                    .arg(httpsPort_)
                    .arg(httpPort_);
    if (!o.limitRate.isEmpty())
        conf += QStringLiteral("    limit_rate %1;\n").arg(o.limitRate);
    // The login location is empty without a user. It must come before the brace that closes the
    // server block.
    conf += login + QStringLiteral("  }\n}\n");
    QFile c(folder + QStringLiteral("/nginx.conf"));
    if (!c.open(QIODevice::WriteOnly))
        return false;
    c.write(conf.toUtf8());
    c.close();
    // The -e option sends messages from before the configuration is read to the same error log,
    // which start() searches.
    if (!process_.start(QStringLiteral("/usr/sbin/nginx"),
                        {"-c", folder + QStringLiteral("/nginx.conf"), "-p", folder, "-e", folder + QStringLiteral("/error.log")}, false))
        return false;
    return waitForPort(httpPort_) && (!o.https || waitForPort(httpsPort_));
}

void NginxServer::stop()
{
    process_.stop();
}

QStringList NginxServer::accessLog() const
{
    QFile f(folder_ + QStringLiteral("/access.log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // nginx logs a request when it ends, so one still being transferred is not listed yet.
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool ScriptedServer::start(const QString& root, const QString& logFile, const QString& listenWhen, const QString& bind, int port)
{
    log_ = logFile;
    QStringList args{supportScript("scripted_http.py"), "--root", root, "--log", logFile, "--bind", bind};
    // Without a port the option is left out and the script picks one. Either way the port is taken
    // from the line it prints.
    if (port > 0)
        args << QStringLiteral("--port") << QString::number(port);
    if (!listenWhen.isEmpty())
        args << QStringLiteral("--listen-when") << listenWhen;
    return process_.start(QStringLiteral("/usr/bin/python3"), args, true);
}

bool ScriptedServer::startTls(const QString& root, const QString& logFile, const QString& kind, const QString& tlsFolder)
{
    log_ = logFile;
    QDir().mkpath(tlsFolder);
    return process_.start(QStringLiteral("/usr/bin/python3"),
                          {supportScript("scripted_http.py"), "--root", root, "--log", logFile, "--tls", kind, "--tls-dir", tlsFolder}, true);
}

int ScriptedServer::requestsFor(const QString& prefix) const
{
    int n = 0;
    // The log is parsed anew on each call. Prefix "/a" also counts "/ab".
    for (const QVariantMap& r : requests())
        n += r.value(QStringLiteral("path")).toString().startsWith(prefix) ? 1 : 0;
    return n;
}

QString ScriptedServer::at(const char* host, const QString& path) const
{
    // No slash is added, so path must begin with one. It is inserted last because a later arg()
    // would take an escape such as %20 in it for a place marker.
    return QStringLiteral("http://%1:%2%3").arg(QLatin1String(host)).arg(port()).arg(path);
}

QList<QVariantMap> ScriptedServer::requests() const
{
    QList<QVariantMap> out;
    QFile f(log_);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // The log holds one JSON object per line. A line that does not parse still adds an entry, an
    // empty map.
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            out << QJsonDocument::fromJson(line).toVariant().toMap();
    }
    return out;
}

bool PythonHttpServer::start(const QString& root)
{
    // The module takes its port as an argument, so one is chosen first and then polled until it
    // answers.
    port_ = freePort();
    return process_.start(QStringLiteral("/usr/bin/python3"), {"-m", "http.server", "--bind", "127.0.0.1", "--directory", root, QString::number(port_)}, false)
        && waitForPort(port_);
}

bool FtpServer::start(const QString& root, const QString& user, const QString& password, bool anonymous, bool noSize)
{
    QStringList args{supportScript("ftp_server.py"), "--root", root};
    // Without a user name the password is not passed on either.
    if (!user.isEmpty())
        args << "--user" << user << "--password" << password;
    if (!anonymous)
        args << "--no-anonymous";
    if (noSize)
        args << "--no-size";
    return process_.start(QStringLiteral("/usr/bin/python3"), args, true);
}

} // namespace testhttp
