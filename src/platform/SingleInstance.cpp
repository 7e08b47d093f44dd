/*
 * Lets one launch listen on a per-user local socket and later ones send it their arguments.
 * start() takes a file lock, looks for a listener, and hands over to it or begins listening
 * itself. A message is a greeting line and one line of JSON; accept() checks the sender's user id,
 * collects both lines, and either answers "ok" and emits the arguments or leaves the answer to
 * whoever handles the link. The receiving side works through Qt signals, so it needs a running
 * event loop.
 */
#include "platform/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kReadTimeoutMs = 5000;

// A folder only this user can use, or "" when the one found belongs to someone else.
QString privateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString dir = runtime;
    if (dir.isEmpty()) {
        // With /tmp and user id 1000 this is /tmp/larkspan-1000. The result of mkdir is not looked
        // at, because the folder may exist from an earlier launch; the checks below decide.
        dir = QDir::tempPath() + QStringLiteral("/larkspan-") + QString::number(getuid());
        ::mkdir(QFile::encodeName(dir).constData(), 0700);
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link placed under this name fails the folder
    // test.
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return QString();
    // Any right for group or others refuses the fallback folder: 0755 & 077 leaves 055, while 0700
    // leaves 0.
    if (runtime.isEmpty() && (st.st_mode & 077))
        return QString();
    return dir;
}

// The kernel supplies these credentials, so they don't depend on anything the caller sends. If
// they can't be read, the caller is refused.
bool peerIsSameUser(QLocalSocket* socket)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == getuid();
}

// Compact JSON has no raw line break, since one inside a string is escaped, so the receiver can
// split the message at its two newlines.
QByteArray encode(const QStringList& arguments, const QString& workingFolder)
{
    QJsonObject o;
    o.insert(QStringLiteral("cwd"), workingFolder);
    o.insert(QStringLiteral("args"), QJsonArray::fromStringList(arguments));
    return QByteArray(SingleInstance::kGreeting) + '\n' + QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}
} // namespace

QString SingleInstance::socketPath()
{
    const QString dir = privateFolder();
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + QLatin1String(kSocketName);
}

// The timeout applies to each wait by itself, so the whole exchange can take longer than
// timeoutMs.
bool SingleInstance::handOver(const QStringList& arguments, const QString& workingFolder, int timeoutMs)
{
    const QString path = socketPath();
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(encode(arguments, workingFolder));
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The answer says the running program has the arguments; without it this launch goes on.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent)
{
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance()
{
    server_.close();
}

// A socket file can outlast its program, so its existence proves nothing; only a connection that
// succeeds does.
bool SingleInstance::anotherListens()
{
    const QString path = socketPath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    QLocalSocket probe;
    probe.connectToServer(path);
    return probe.waitForConnected(500);
}

SingleInstance::StartLock::StartLock(int timeoutMs)
{
    const QString path = socketPath();
    if (path.isEmpty())
        return;
    // The lock has a file of its own because listen() may remove and remake the socket file.
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor and with it the
    // lock.
    fd_ = ::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return;
    QElapsedTimer waited;
    waited.start();
    // The lock is tried before the clock is read, so a timeout of 0 still gets one try. Only a
    // lock held elsewhere is retried; another error ends the loop at once.
    while (!(held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0) && errno == EWOULDBLOCK && waited.elapsed() < timeoutMs)
        QThread::msleep(20);
}

SingleInstance::StartLock::~StartLock()
{
    if (fd_ >= 0)
        ::close(fd_); // lets go of the lock
}

SingleInstance::Start SingleInstance::start(const QStringList& arguments, const QString& workingFolder, int answerMs)
{
    // Lives until start() returns, so it covers the look, the hand-over and the start of
    // listening. When the wait for it runs out, the launch goes on and the looks below decide.
    const StartLock starting;
    if (anotherListens())
        return handOver(arguments, workingFolder, answerMs) ? Start::HandedOver : Start::NoAnswer;
    if (listen())
        return Start::Primary;
    // it began listening between the two looks (a launch that took no lock)
    if (anotherListens())
        return handOver(arguments, workingFolder, answerMs) ? Start::HandedOver : Start::NoAnswer;
    return Start::Unshared;
}

bool SingleInstance::listen()
{
    const QString path = socketPath();
    if (path.isEmpty())
        return false;
    // Listening would put a new socket in place of a running program's one: ask first.
    if (anotherListens())
        return false;
    // A leftover socket file would make listen() fail with the address in use. It may be removed
    // only after anotherListens() found nobody behind it.
    if (QFileInfo::exists(path))
        QLocalServer::removeServer(path); // left by a program that is gone
    return server_.listen(path);
}

void SingleInstance::accept()
{
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (!peerIsSameUser(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        QPointer<QLocalSocket> guard(socket);
        // Aborts a caller that connects but does not complete its message in time. As a child of
        // the socket, the timer is deleted with it.
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, timer] {
            if (socket->bytesAvailable() > kMaxMessageBytes) {
                socket->abort();
                return;
            }
            // greeting line, then one line of JSON
            if (!socket->canReadLine())
                return;
            // Peeking leaves the bytes in the socket until both lines are there, so a message that
            // arrives in parts is looked at from its start again.
            const QByteArray all = socket->peek(kMaxMessageBytes);
            const qsizetype first = all.indexOf('\n');
            const qsizetype second = all.indexOf('\n', first + 1);
            if (second < 0)
                return;
            socket->read(second + 1);
            // For a 15-byte greeting and 28 bytes of JSON, first is 15 and second is 44: the JSON
            // starts at 16 and is 44 - 15 - 1 = 28 bytes long.
            const QJsonDocument doc = QJsonDocument::fromJson(all.mid(first + 1, second - first - 1));
            if (all.left(first) != kGreeting || !doc.isObject()) {
                socket->abort();
                return;
            }
            QStringList arguments;
            for (const QJsonValue& v : doc.object().value(QStringLiteral("args")).toArray())
                arguments << v.toString();
            const QString cwd = doc.object().value(QStringLiteral("cwd")).toString();
            // With "outcome" set but not exactly one argument, the message is handled as a plain
            // hand-over.
            if (doc.object().value(QStringLiteral("outcome")).toBool() && arguments.size() == 1) {
                // the caller waits for as long as the outcome takes; the program bounds that
                timer->stop();
                // The answer may come after the caller has left and the socket is deleted; the
                // QPointer is null by then.
                QPointer<QLocalSocket> to(socket);
                Q_EMIT linkWithOutcomeReceived(arguments.front(), [to](const QString& why) {
                    if (!to)
                        return;
                    QString line = why.isEmpty() ? QStringLiteral("ok") : QStringLiteral("no ") + why;
                    // The sender reads a single line, so line breaks in the reason become spaces.
                    // The text is cut to 1000 bytes before the newline is added, so the cut can't
                    // lose it.
                    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
                    to->write(line.toUtf8().left(1000) + '\n');
                    to->flush();
                    to->disconnectFromServer();
                });
                return;
            }
            // Answered before the signal, so the sender does not wait while the receivers work.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            Q_EMIT argumentsReceived(arguments, cwd);
        });
        timer->start(kReadTimeoutMs);
    }
}
