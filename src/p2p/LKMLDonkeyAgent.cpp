/*
 * Runs the connection to a P2P core and, for a local core, the core's process as well. Queue holds
 * a thread on which socket, timers and process live; commands from other threads build a frame and
 * post it there. Incoming bytes are cut into frames for handleFrame(), which updates the task
 * table, tells the delegate and returns the replies to write. startMLNET() resets the state, then
 * launches or connects; the core's welcome text sets mlnetConnected_, which several commands wait
 * for. A lost connection leads to timed retries and, for a local core, to asking the delegate for
 * a restart. The tables are shared between threads under tableMutex_.
 */
#include "p2p/LKMLDonkeyAgent.h"

#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "core/LKPingUser.h"
#include "core/LKURLUtil.h"
#include "core/TaskStatus.h"
#include "p2p/LKMLDonkeyCore.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "platform/RefTime.h"
#include "platform/SecretStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace K = LKDefaultsKey;

// ---- the serial queue: one thread whose event loop owns the socket

class LKMLDonkeyAgent::Queue {
public:
    // context_ is the receiver of all posted work, and an object with a parent could not be moved
    // to the thread. setUp() runs there so that socket and timer belong to that thread, and the
    // constructor returns once they exist.
    explicit Queue(LKMLDonkeyAgent* agent) : agent_(agent), thread_(new QThread)
    {
        thread_->setObjectName(QLatin1String(kSocketQueueLabel));
        context_ = new QObject;
        context_->moveToThread(thread_);
        thread_->start();
        runAndWait([this] { setUp(); });
    }

    ~Queue()
    {
        if (onQueue()) {
            // Dropped from one of its own callbacks: the thread cannot wait for itself, so it ends
            // once this callback has returned and is deleted by the thread that made it.
            tearDown();
            QObject::connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
            thread_->quit();
            return;
        }
        // The teardown has to run before quit(): once the event loop has ended, nothing would
        // carry out a blocking call, and this thread would wait without end.
        runAndWait([this] { tearDown(); });
        thread_->quit();
        thread_->wait();
        delete thread_;
    }

    bool onQueue() const { return QThread::currentThread() == thread_; }
    QObject* context() const { return context_; }

    // Work queued before the teardown is dropped, even when the teardown ran on the queue itself.
    void run(std::function<void()> work)
    {
        // Posted even when the caller is already on the queue, so the work does not run inside the
        // call to run() itself.
        QMetaObject::invokeMethod(context_, guarded(std::move(work)), Qt::QueuedConnection);
    }

    // On the queue the work runs at once, because a blocking call to one's own thread would
    // deadlock. For the same reason the caller must not hold a lock that the work takes.
    void runAndWait(std::function<void()> work)
    {
        if (onQueue())
            work();
        else
            QMetaObject::invokeMethod(context_, std::move(work), Qt::BlockingQueuedConnection);
    }

    // There is no handle to cancel with: apart from the teardown check, the work itself has to
    // find out when it runs whether it is still wanted. 0.5 seconds become 500 ms.
    void after(double seconds, std::function<void()> work)
    {
        QTimer::singleShot(std::chrono::milliseconds(qint64(seconds * 1000.0)), context_, guarded(std::move(work)));
    }

    // ---- on the queue

    bool isConnected() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }
    // Not the opposite of isConnected(): a socket that is connecting or closing is neither.
    bool isIdle() const { return !socket_ || socket_->state() == QAbstractSocket::UnconnectedState; }

    // Does nothing while a connection is up, being made or closing, so callers may ask again
    // freely. A timeout of 0 sets no bound here until the connection is up.
    void connectTo(const QString& host, quint16 port, double connectTimeout)
    {
        if (!isIdle())
            return;
        // Set before the attempt, because lost() ignores a failure while live_ is false. Clearing
        // the frames keeps half a frame of an old connection from being joined to the new stream.
        live_ = true;
        frames_.clear();
        socket_->connectToHost(host, port);
        if (connectTimeout > 0)
            watchdog_->start(std::chrono::milliseconds(qint64(connectTimeout * 1000.0)));
        else
            watchdog_->stop();
    }

    // Writes made before the connection is up wait for it, behind the protocol version.
    void write(const QByteArray& bytes)
    {
        if (isConnected())
            socket_->write(bytes);
        else
            pending_.append(bytes);
    }

    // abort() on a connected socket emits disconnected and so reaches lost() by itself; the call
    // below covers an attempt that was not yet connected. live_ makes the second of the two do
    // nothing.
    void drop()
    {
        if (socket_)
            socket_->abort();
        lost();
    }

private:
    // The flag is captured as a shared pointer and tested first, because the Queue may be gone
    // when the work comes up. The flag outlives it, while anything reached through this would not.
    std::function<void()> guarded(std::function<void()> work)
    {
        return [alive = alive_, work = std::move(work)] {
            if (*alive)
                work();
        };
    }

    // Runs on the queue's thread. Socket and timer are children of context_ and go with it.
    void setUp()
    {
        socket_ = new QTcpSocket(context_);
        watchdog_ = new QTimer(context_);
        watchdog_->setSingleShot(true);
        QObject::connect(watchdog_, &QTimer::timeout, context_, [this] { drop(); });
        QObject::connect(socket_, &QTcpSocket::connected, context_, [this] { connected(); });
        QObject::connect(socket_, &QTcpSocket::readyRead, context_, [this] { readyRead(); });
        QObject::connect(socket_, &QTcpSocket::bytesWritten, context_, [this] { armWatchdog(); });
        QObject::connect(socket_, &QTcpSocket::disconnected, context_, [this] { lost(); });
        // A connection attempt that fails emits no disconnected signal, so it is noticed here.
        // Errors that leave the socket in another state do not count as a loss.
        QObject::connect(socket_, &QTcpSocket::errorOccurred, context_, [this] {
            if (socket_->state() == QAbstractSocket::UnconnectedState)
                lost();
        });
    }

    // socket_ doubles as the mark that this has run, so a second call returns at once.
    void tearDown()
    {
        if (!socket_)
            return;
        *alive_ = false;
        live_ = false;
        watchdog_->stop();
        // The signals are cut before the socket closes, so the agent does not take its own
        // teardown for a lost connection.
        socket_->disconnect(context_);
        watchdog_->disconnect(context_);
        if (socket_->state() == QAbstractSocket::ConnectedState) {
            // What is still buffered is sent before the socket closes, for instance a last
            // command; the wait below gives that at most two seconds.
            socket_->disconnectFromHost();
            if (socket_->state() != QAbstractSocket::UnconnectedState)
                socket_->waitForDisconnected(2000);
        } else {
            socket_->abort();
        }
        // This may run inside one of the socket's own signals: the socket goes once that is over
        // (at the latest when the thread ends).
        context_->deleteLater();
        context_ = nullptr;
        socket_ = nullptr;
        watchdog_ = nullptr;
    }

    // Starting the timer again moves its deadline. Connecting, receiving and sending all do so,
    // and drop() runs once timeout() seconds pass with none of them.
    void armWatchdog()
    {
        if (live_)
            watchdog_->start(std::chrono::milliseconds(qint64(agent_->timeout() * 1000.0)));
    }

    // The protocol version goes out first, then the waiting writes in the order they were made.
    void connected()
    {
        armWatchdog();
        socket_->write(LKGuiMessages::protocolVersion());
        for (const QByteArray& b : std::exchange(pending_, {}))
            socket_->write(b);
    }

    // One signal may bring part of a frame or several. The loop takes out the whole ones and
    // leaves the rest in frames_ for the next signal.
    void readyRead()
    {
        armWatchdog();
        frames_.append(socket_->readAll());
        QByteArray body;
        while (live_) {
            const auto result = frames_.next(body);
            if (result == LKGuiFrameReader::Result::NeedMore)
                return;
            if (result == LKGuiFrameReader::Result::BadLength) {
                consoleLog(QStringLiteral("refused a frame length from the P2P core"));
                drop();
                return;
            }
            bool dropConnection = false;
            // The answers are written straight to the socket, before the next frame in the buffer
            // is looked at.
            const QByteArray replies = agent_->handleFrame(body, &dropConnection);
            if (dropConnection) {
                drop();
                return;
            }
            if (!replies.isEmpty() && isConnected())
                socket_->write(replies);
        }
    }

    // The common end for every way a connection is lost. live_ lets the agent hear of each loss
    // once, although several signals may report it. Writes still waiting are dropped with the
    // connection and are not sent on the next one.
    void lost()
    {
        if (!live_)
            return;
        live_ = false;
        watchdog_->stop();
        frames_.clear();
        pending_.clear();
        agent_->socketDidDisconnect();
    }

    LKMLDonkeyAgent* agent_;
    QThread* thread_;
    QObject* context_ = nullptr;
    QTcpSocket* socket_ = nullptr;
    QTimer* watchdog_ = nullptr;
    LKGuiFrameReader frames_;
    QList<QByteArray> pending_;
    bool live_ = false;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// ---- life cycle

LKMLDonkeyAgent::LKMLDonkeyAgent(LKMLDonkeyDelegate* delegate) : delegate_(delegate)
{
    queue_ = std::make_unique<Queue>(this);
}

// Besides making the queue, this prepares the folders and files of a core on this machine. None of
// that applies to a remote core, so it returns early.
LKMLDonkeyAgent::LKMLDonkeyAgent(LKMLDonkeyDelegate* delegate, bool startWithSearch) : delegate_(delegate)
{
    queue_ = std::make_unique<Queue>(this);
    if (isRemoteCore())
        return;
    LKMLDonkeyCore::initIncomingDirectory(startWithSearch);
    LKMLDonkeyCore::checkIncoming(LKPathUtil::mlnetIncomingFilesFolder());
    LKMLDonkeyCore::checkIncoming(LKPathUtil::mlnetIncomingDirectoriesFolder());
    // The core rewrites its files as it runs: they are edited only while none does. An edited
    // file is left as it is, so the edit may run at every start.
    if (!LKMLDonkeyCore::checkMlnetRunning(LKMLDonkeyCore::programPath()))
        LKMLDonkeyCore::fixDownloadsIni();
}

// The queue is taken down here, while the other members still exist, because work on its thread
// uses them.
LKMLDonkeyAgent::~LKMLDonkeyAgent()
{
    shutDown();
    queue_.reset();
}

// Puts the connection state and the tables back to their beginning, so nothing learned from an
// earlier core is applied to the next one. -1 stands for no eD2k network known and for no
// serverless time noted.
void LKMLDonkeyAgent::startMLNET()
{
    // The counter decides what handleFrame() asks for with each statistics message. Starting at 2,
    // it reaches the uploaders at 5 and the file list at 6.
    clientStatCounter_ = 2;
    mlnetConnected_ = false;
    mlnetServerConnected_ = false;
    donkeyNetwork_ = -1;
    noEd2kServerSince_ = -1;
    {
        std::lock_guard lock(tableMutex_);
        lastWholeUpdate_ = 0.0;
        taskList_.clear();
        clientList_.clear();
        deltaList_.clear();
    }
    if (isRemoteCore()) {
        connectCore();
        return;
    }
    queue_->run([this] { startLocal(); });
}

// The flag is set before the queue is asked, so retries and restarts that are already due see it
// and give up. Only the first caller does the work; a later one returns at once, possibly before
// the stop has finished.
void LKMLDonkeyAgent::shutDown()
{
    if (goingToDie_.exchange(true))
        return;
    queue_->runAndWait([this] { stopSequence(); });
}

// ---- the local core's process (on the queue)

void LKMLDonkeyAgent::startLocal()
{
    if (goingToDie_)
        return;
    program_ = LKMLDonkeyCore::programPath();
    // A process number, or 0 when no core runs. Leftover files are removed only in the second
    // case, since a running core may be using them.
    const qint64 running = LKMLDonkeyCore::checkMlnetRunning(program_);
    if (!running)
        LKMLDonkeyCore::removeTrashFiles();
    QDir().mkpath(LKPathUtil::mlnetConfigFolder());
    const QString marker = LKMLDonkeyCore::markerPath();
    // No marker means a first start. virgin_ stays set until the core has described a network, so
    // a restart before that uses the first-start arguments again although the marker now exists.
    if (!QFileInfo::exists(marker))
        virgin_ = true;
    const QStringList arguments = LKMLDonkeyCore::arguments(virgin_);
    if (virgin_) {
        QFile f(marker);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(LKMLDonkeyCore::kMarkerText) < 0)
            consoleLog(QStringLiteral("%1 cannot be written: %2").arg(marker, f.errorString()));
    }
    // From here on a new failure may ask for a restart again.
    restartRequested_ = false;
    // A core that already runs is attached to, not started a second time. It was handed no new
    // password, so the stored one is used for the login.
    if (running) {
        corePid_ = running;
        passwordToGive_.clear();
        connectCore();
        return;
    }
    if (program_.isEmpty()) {
        consoleLog(QStringLiteral("no P2P core program is installed"));
        return;
    }
    // Comes before the launch because it may write the users file that the core is to start with.
    prepareCoreLogin();
    launch(program_, arguments);
}

// Starts the process and returns once it runs. The connection follows later, when outputReady()
// sees the start line or the time for it is up. A second attempt is made only after the program's
// permissions were repaired.
bool LKMLDonkeyAgent::launch(const QString& program, const QStringList& arguments)
{
    const QString bin = LKPathUtil::appBinFolder();
    QDir().mkpath(bin);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A child of the queue's context, so it belongs to the queue's thread and its signals
        // arrive there.
        auto* p = new QProcess(queue_->context());
        p->setProgram(program);
        p->setArguments(arguments);
        p->setWorkingDirectory(bin);
        p->setProcessEnvironment(LKMLDonkeyCore::environment());
        // Both output streams arrive as one, so outputReady() finds its lines whichever stream the
        // core writes them to.
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->setStandardInputFile(QProcess::nullDevice());
        // The core gets none of the program's descriptors (files, the web engine's sockets): each
        // one above the standard three closes at its exec.
        p->setChildProcessModifier([] {
            // This runs in the child between fork and exec, where only plain system calls are
            // allowed: no allocation and no locks. The descriptors are marked rather than closed,
            // so they stay usable until the exec.
            if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0)
                return;
            // Used where the kernel refuses the call above. With a limit of 1,024 it marks 3 to
            // 1,023; an unknown limit or one of 65,536 and more stops at 65,535.
            const long top = ::sysconf(_SC_OPEN_MAX);
            for (int fd = 3; fd < (top > 0 && top < 65536 ? int(top) : 65536); ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        });
        // The comparison drops signals from a process that has since been replaced or given up.
        QObject::connect(p, &QProcess::readyRead, p, [this, p] { if (p == mlnet_) outputReady(); });
        QObject::connect(p, &QProcess::finished, p, [this, p] { if (p == mlnet_) processEnded(); });
        // Set before start(), because the handlers above ignore a process that is not the current
        // one.
        mlnet_ = p;
        output_.clear();
        startSeen_ = false;
        p->start();
        if (p->waitForStarted(5000)) {
            launched_ = true;
            corePid_ = p->processId();
            // Ties the timer below to this launch. If the core is started again in the meantime
            // the numbers differ, and the old timer does nothing.
            const int number = ++launchNumber_;
            // A core that never prints its start line is connected to all the same.
            queue_->after(startLineBound_, [this, number] {
                if (number == launchNumber_ && !startSeen_ && mlnet_ && mlnet_->state() == QProcess::Running) {
                    startSeen_ = true;
                    connectCore();
                }
            });
            return true;
        }
        mlnet_ = nullptr;
        p->deleteLater();
        // Worth a second try only when an installed module is a regular file that lacks the
        // permission to run. Any other cause ends the launch at once.
        const bool repairable = attempt == 0 && LKMLDonkeyCore::isInstalledModule(program) && QFileInfo(program).isFile()
            && !QFileInfo(program).isExecutable();
        consoleLog(QStringLiteral("the P2P core could not be started: %1").arg(p->errorString()));
        if (!repairable)
            return false;
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                           | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    }
    return false;
}

// Looks for the start line in the core's output and then connects. Only whole lines are examined;
// an unfinished one stays in output_ until its end arrives.
void LKMLDonkeyAgent::outputReady()
{
    output_.append(mlnet_->readAll());
    if (startSeen_) {
        // read on so that the pipe never fills
        output_.clear();
        return;
    }
    qsizetype eol;
    while ((eol = output_.indexOf('\n')) >= 0) {
        const QByteArray line = output_.left(eol);
        output_.remove(0, eol + 1);
        if (line.contains(LKMLDonkeyCore::kStartLine)) {
            startSeen_ = true;
            output_.clear();
            connectCore();
            return;
        }
        // A failure to bind also matches the library error and is excluded here, so it does not
        // count as a broken module.
        if (line.contains(LKMLDonkeyCore::kLibraryError) && !line.contains(LKMLDonkeyCore::kBindFailed)) {
            // Set before the stop below, so that the end of the process is not answered with a
            // request to restart a module that cannot run.
            libraryBroken_ = true;
            const QString help = Defaults::standard().stringForKey(QLatin1String(K::HelpPageURL));
            LKPingUser::notify(help.isEmpty() ? QStringLiteral("P2P module broken (no help address is set).")
                                              : QStringLiteral("P2P module broken, please visit %1 for help.").arg(help));
            stopSequence();
            return;
        }
    }
    // Bounds what is kept when the core writes a great deal without a line end.
    if (output_.size() > 64 * 1024)
        output_.clear();
}

// Acts only on an end that was not asked for. The three flags cover shutting down, a stop already
// under way and a module that cannot be loaded.
void LKMLDonkeyAgent::processEnded()
{
    if (goingToDie_ || stopped_ || libraryBroken_)
        return;
    consoleLog(QStringLiteral("the P2P core ended (exit status %1)").arg(mlnet_->exitCode()));
    requestRestart();
}

// One request per failure: the end of the process and a failing retry may both notice the same
// dead core. startLocal() clears the flag again.
void LKMLDonkeyAgent::requestRestart()
{
    if (goingToDie_ || restartRequested_)
        return;
    restartRequested_ = true;
    tell([](LKMLDonkeyDelegate* d) { d->coreNeedsRestart(); });
}

// Ends a local core, whether this agent launched it or only attached to it. A remote core keeps
// running, and only the flag is set.
void LKMLDonkeyAgent::stopSequence()
{
    stopped_ = true;
    if (isRemoteCore())
        return;
    if (mlnet_) {
        // Cleared first, so the handlers connected in launch() no longer match and the end of the
        // process is not taken for a crash.
        QProcess* p = std::exchange(mlnet_, nullptr);
        if (p->state() != QProcess::NotRunning)
            LKMLDonkeyCore::stopCore(p->processId(), program_, false);
        p->waitForFinished(1000);
        // this may run inside one of the process's own signals
        p->disconnect();
        p->deleteLater();
    } else if (const qint64 pid = corePid_ ? corePid_.load() : LKMLDonkeyCore::checkMlnetRunning(LKMLDonkeyCore::programPath())) {
        // No process object exists here: the core was attached to, or was found running. program_
        // is empty when startLocal() has not run, and the path is then looked up.
        LKMLDonkeyCore::stopCore(pid, program_.isEmpty() ? LKMLDonkeyCore::programPath() : program_, true);
    }
    corePid_ = 0;
}

// Read from the settings at each call, so the answer changes with them. An empty host counts as
// local.
bool LKMLDonkeyAgent::isRemoteCore()
{
    const QString host = Defaults::standard().stringForKey(QLatin1String(K::MlnetHost));
    return !host.isEmpty() && host != QLatin1String(kLocalCoreHost);
}

// May be called from any thread. The checks and the settings are read on the queue when the work
// runs, so a shutdown or refused login in between still stops the attempt.
void LKMLDonkeyAgent::connectCore()
{
    Queue* q = queue_.get();
    q->run([this, q] {
        if (goingToDie_ || loginRefused_)
            return;
        Defaults& d = Defaults::standard();
        QString host = QLatin1String(kLoopbackHost);
        quint16 port = LKMLDonkeyCore::guiPort();
        if (isRemoteCore()) {
            host = d.stringForKey(QLatin1String(K::MlnetHost));
            // Keeps the low 16 bits of the setting: 70,000 would become 4,464.
            port = quint16(d.integerForKey(QLatin1String(K::MlnetPort)) & 0xFFFF);
        }
        // A trial of a remote core's settings. It gets a bound on the connection attempt and a
        // shorter timeout, so a wrong address is reported soon; other connections pass 0 and rely
        // on the socket's own errors.
        const bool trial = d.hasKey(QLatin1String(K::DryRunRemoteMlnet)) && d.boolForKey(QLatin1String(K::DryRunRemoteMlnet));
        if (trial && timeout_ > kTrialTimeout)
            timeout_ = kTrialTimeout;
        q->connectTo(host, port, trial ? timeout_.load() : 0.0);
    });
}

QString LKMLDonkeyAgent::loginUser()
{
    return Defaults::standard().stringForKey(QLatin1String(K::MlnetUser));
}

namespace {
// Guards secretKey, which is shared by all agents of the process. Readers get a copy, so the lock
// is not held while the secret itself is looked up.
std::mutex secretKeyLock;
QString secretKey = QLatin1String(LKMLDonkeyAgent::kLoginPasswordSecret);

QString loginPasswordSecretKey()
{
    std::lock_guard g(secretKeyLock);
    return secretKey;
}
} // namespace

void LKMLDonkeyAgent::setLoginPasswordSecretKey(const QString& key)
{
    std::lock_guard g(secretKeyLock);
    secretKey = key;
}

namespace {
// For the whole process: when false, the local core's password is read from and written to the
// file alone.
std::atomic<bool> keyringUsed{true};

QString passwordFilePath()
{
    return LKPathUtil::mlnetConfigFolder() + QLatin1Char('/') + QLatin1String(LKMLDonkeyAgent::kPasswordFileName);
}

// Reads at most 256 bytes and cuts white space at both ends, so a line end in the file does not
// become part of the password. A file that cannot be opened gives an empty result.
QString readPasswordFile()
{
    QFile f(passwordFilePath());
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.read(256)).trimmed();
}

// Readable by this user alone from its first byte: made with mode 0600, never through a link.
bool writePasswordFile(const QString& password)
{
    QDir().mkpath(LKPathUtil::mlnetConfigFolder());
    const QByteArray path = QFile::encodeName(passwordFilePath());
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray bytes = password.toUtf8();
    // The mode given to open() applies only to a file it creates, so an existing one is narrowed
    // here before the password goes in. A short write counts as a failure.
    const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // close() stands first so that it runs even when writing failed; its own error counts as well.
    return ::close(fd) == 0 && ok;
}

// Letters and digits only, so the password fits into the useradd command without quoting. I, O, l,
// 0 and 1 are not in the alphabet, which leaves 57 characters.
QString randomPassword()
{
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    QString password;
    // sizeof also counts the closing zero byte, hence the - 1; bounded() leaves out its upper
    // limit, so the index runs from 0 to 56.
    for (int i = 0; i < 24; ++i)
        password += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]);
    return password;
}
} // namespace

void LKMLDonkeyAgent::setKeyringUsed(bool used)
{
    keyringUsed = used;
}

// The remote password has an entry of its own and no file to fall back on. For the local core the
// keyring comes first, then the file. An empty result means that no password is kept, and
// prepareCoreLogin() relies on that.
QString LKMLDonkeyAgent::loginPassword()
{
    if (isRemoteCore()) {
        const QString secret = SecretStore::lookupSecret(QLatin1String(K::MlnetRemotePassword));
        return secret.isNull() ? QString(QLatin1String("")) : secret;
    }
    const QString secret = keyringUsed ? SecretStore::lookupSecret(loginPasswordSecretKey()) : QString();
    if (!secret.isEmpty())
        return secret;
    // no keyring: the file in the core's folder, which only this user reads
    const QString kept = readPasswordFile();
    return kept.isEmpty() ? QString(QLatin1String("")) : kept;
}

// Tries the keyring, then the file. An empty result means that neither took the password, and
// callers must then not hand one to the core.
QString LKMLDonkeyAgent::keepNewPassword()
{
    const QString password = randomPassword();
    // kept before the core hears of it: a core given a password that we then forget locks us out
    if (keyringUsed && SecretStore::storeSecret(loginPasswordSecretKey(), password, QStringLiteral("Larkspan P2P core")))
        return password;
    if (writePasswordFile(password))
        return password;
    consoleLog(QStringLiteral("the P2P core's password can be kept neither in the keyring nor in %1").arg(passwordFilePath()));
    return QString();
}

// Leaves passwordToGive_ filled in one case only: a new password was kept, but the core could not
// be given it through its users file. The login then goes in with an empty password, and
// giveCoreAPassword() sends the new one after the welcome.
void LKMLDonkeyAgent::prepareCoreLogin()
{
    passwordToGive_.clear();
    if (!loginPassword().isEmpty())
        return;
    const QString password = keepNewPassword();
    if (password.isEmpty())
        return;
    // A core that never ran has no users yet: it starts with this password for its admin, so no
    // login ever goes in without one. A core that ran before keeps its users until it is told.
    if (!QFileInfo::exists(LKMLDonkeyCore::usersIniPath()) && LKMLDonkeyCore::writeUsersIni(loginUser(), password))
        return;
    passwordToGive_ = password;
}

// While passwordToGive_ is set the core does not know that password yet, although loginPassword()
// would already return it.
QString LKMLDonkeyAgent::passwordForLogin() const
{
    return passwordToGive_.isEmpty() ? loginPassword() : QString(QLatin1String(""));
}

// Called once the core has welcomed us, when it accepts console commands. Taking the password out
// of passwordToGive_ makes later logins use the kept one.
void LKMLDonkeyAgent::giveCoreAPassword()
{
    if (isRemoteCore())
        return;
    QString password = std::exchange(passwordToGive_, QString());
    if (password.isEmpty()) {
        // attached to a core that still has none
        if (!loginPassword().isEmpty())
            return;
        password = keepNewPassword();
        if (password.isEmpty())
            return;
    }
    singleStringCommand(QStringLiteral("useradd %1 %2").arg(loginUser(), password), LKGui::OutCommand);
}

// ---- supervision of a broken connection (on the queue)

void LKMLDonkeyAgent::socketDidDisconnect()
{
    // The order of the tests decides what follows a loss: nothing while shutting down or after a
    // refused login, the way back to the local core after a failed trial, a restart when the
    // process is dead, and retries otherwise.
    if (goingToDie_)
        return;
    mlnetConnected_ = false;
    if (loginRefused_)
        return;
    Defaults& d = Defaults::standard();
    if (d.hasKey(QLatin1String(K::DryRunRemoteMlnet)) && d.boolForKey(QLatin1String(K::DryRunRemoteMlnet))) {
        // the settings name the local core before anyone hears of the failure
        d.setBool(false, QLatin1String(K::DryRunRemoteMlnet));
        d.setString(QLatin1String(kLocalCoreHost), QLatin1String(K::MlnetHost));
        d.setInteger(kLocalCorePort, QLatin1String(K::MlnetPort));
        d.setInteger(P2PModeLocal, QLatin1String(K::P2PSwitch));
        tell([](LKMLDonkeyDelegate* d) { d->remoteCoreFailed(); });
        return;
    }
    // No retry can reach a core whose process has ended, so the owner is asked at once.
    if (!isRemoteCore() && mlnet_ && mlnet_->state() == QProcess::NotRunning) {
        requestRestart();
        return;
    }
    // One chain of retries at a time: each failed try ends up here again and must not start
    // another.
    if (reconnecting_)
        return;
    reconnecting_ = true;
    reconnectAttempts_ = 0;
    queue_->after(reconnectDelay_, [this] { reconnectTick(); });
}

// Local core: kReconnectAttempts tries, then the owner restarts it. Remote core: the same tries,
// then on with a doubling pause, since a remote core that restarts takes its time.
void LKMLDonkeyAgent::reconnectTick()
{
    // The chain ends itself here, and clearing the flag lets the next loss start a new one.
    if (goingToDie_ || loginRefused_ || queue_->isConnected()) {
        reconnecting_ = false;
        return;
    }
    const bool remote = isRemoteCore();
    if (!remote && ((mlnet_ && mlnet_->state() == QProcess::NotRunning) || reconnectAttempts_ >= kReconnectAttempts)) {
        reconnecting_ = false;
        requestRestart();
        return;
    }
    ++reconnectAttempts_;
    // Only posts the attempt. Whether it worked shows when the next tick finds the queue connected
    // or not.
    connectCore();
    double pause = reconnectDelay_;
    // The count was raised above, so the last of the fixed tries already waits twice the delay,
    // the next one four times, and so on up to kMaxReconnectPause.
    if (remote && reconnectAttempts_ >= kReconnectAttempts)
        pause = std::min(reconnectDelay_ * std::pow(2.0, reconnectAttempts_ - kReconnectAttempts + 1), kMaxReconnectPause);
    queue_->after(pause, [this] { reconnectTick(); });
}

// ---- commands

void LKMLDonkeyAgent::write(const QByteArray& bytes)
{
    // The bytes are captured by value, since the caller's array may be gone when the queue gets to
    // them.
    Queue* q = queue_.get();
    q->run([q, bytes] { q->write(bytes); });
}

// A link given before the core's welcome is neither sent nor kept.
void LKMLDonkeyAgent::addTask(const QString& link, bool startNow)
{
    Q_UNUSED(startNow);
    if (mlnetConnected_)
        sendDownload(link);
}

void LKMLDonkeyAgent::sendDownload(const QString& text)
{
    singleStringCommand(text, LKGui::OutUrl);
}

// A remote core cannot open a path on this machine, so it gets a magnet link made from the file.
// The local core is told to look through its shared folders again and then gets the path. The
// calling thread is held for at least half a second in that case.
void LKMLDonkeyAgent::startBTTaskWithLocalTorrentFile(const QString& path)
{
    if (!mlnetConnected_)
        return;
    if (isRemoteCore()) {
        const QString magnet = LKURLUtil::makeMagnetURLFromTorrentFile(path);
        if (!magnet.isEmpty())
            sendDownload(magnet);
        return;
    }
    LKMLDonkeyCore::webCommand({QStringLiteral("reshare")});
    // The core needs a moment to take in its torrent folder before it is told about the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Asked again because the connection may have been lost during the pause.
    if (mlnetConnected_)
        sendDownload(path);
}

QStringList LKMLDonkeyAgent::usableTrackers(const QStringList& trackers)
{
    static const QRegularExpression usable(QStringLiteral("^(?:http://[^\"\\s\\x00-\\x1f\\x7f]+|udp://[^\"\\s:/\\x00-\\x1f\\x7f]+:\\d{1,5}(?:/[^\"\\s\\x00-\\x1f\\x7f]*)?)$"),
                                           QRegularExpression::CaseInsensitiveOption);
    QStringList out;
    for (const QString& t : trackers)
        if (t.size() <= 2048 && usable.match(t).hasMatch() && !out.contains(t))
            out << t;
    return out;
}

// The hash is put in lower case because applyFileInfo() keeps the links that way. Passing -1 looks
// the file up without changing its status.
void LKMLDonkeyAgent::giveTrackers(const QString& hash, const QStringList& trackers)
{
    const QStringList usable = usableTrackers(trackers);
    if (!mlnetConnected_ || usable.isEmpty())
        return;
    const qint64 id = getKeyFromHash(hash.toLower(), -1).first;
    if (id < 0)
        return;
    // the core's console command adds trackers to a file it has; those it holds already stay
    singleStringCommand(QStringLiteral("tracker %1 %2").arg(id).arg(usable.join(QLatin1Char(' '))), LKGui::OutCommand);
}

// Either sends the save command now or notes in saveHeld_ that one is owed. applyFileInfo()
// notices when the wait is over, and handleFrame() then sends the command.
void LKMLDonkeyAgent::saveCoreState()
{
    if (!mlnetConnected_)
        return;
    {
        // A list saved while a done file waits to be moved holds it done and not moved; a core
        // killed after the move and restarted from that list moves it again, as an empty file
        // beside the user's. The save waits until the core has said the move is over.
        std::lock_guard lock(tableMutex_);
        QString waiting;
        if (awaitsMoveLocked(Clock::now(), &waiting)) {
            // The exchange both sets the mark and tells whether it was set before, so repeated
            // calls during one wait log a single line.
            if (!std::exchange(saveHeld_, true))
                consoleLog(QStringLiteral("the P2P core's list is saved once \"%1\" is moved into place").arg(waiting));
            return;
        }
    }
    // the console's command, on the connection that handed the files: the core has taken them
    singleStringCommand(QLatin1String(kSaveCommand), LKGui::OutCommand);
}

void LKMLDonkeyAgent::checkCoreData(const QString& hash)
{
    if (!mlnetConnected_)
        return;
    const qint64 id = getKeyFromHash(hash.toLower(), -1).first;
    if (id >= 0)
        singleStringCommand(QStringLiteral("verify_chunks %1").arg(id), LKGui::OutCommand);
}

// Goes through the core's web command, not the socket's queue, so the answer is known here and a
// refusal can be logged. A negative rate is sent as 0.
void LKMLDonkeyAgent::setRateLimitKbps(qint64 kbps, bool up)
{
    if (isRemoteCore() || !mlnetConnected_)
        return;
    const char* option = up ? "max_hard_upload_rate" : "max_hard_download_rate";
    const LKMLDonkeyCore::WebReply reply =
        LKMLDonkeyCore::webCommandReply({QStringLiteral("set"), QLatin1String(option), QString::number(qMax<qint64>(0, kbps))});
    if (reply != LKMLDonkeyCore::WebReply::Taken)
        consoleLog(QStringLiteral("The P2P core did not take %1 %2: %3")
                       .arg(QLatin1String(option)).arg(kbps).arg(LKMLDonkeyCore::webReplyText(reply)));
}

// Shows the new status at once and sends the command. True means that it was sent, not that the
// core has obeyed.
bool LKMLDonkeyAgent::pauseOrResumeTask(const QString& hash, bool resume)
{
    const qint64 status = resume ? TaskStatusActive : TaskStatusPause;
    const qint64 id = getKeyFromHash(hash, status).first;
    if (id < 0)
        return false;
    {
        std::lock_guard lock(tableMutex_);
        // Remembers the order for a limited time. A report the core sent before it saw the command
        // would otherwise switch the entry back; applyFileInfo() makes the comparison.
        for (const LKMLDonkeyTaskPtr& e : std::as_const(taskList_))
            if (e->fileID() == id)
                e->setCommandedStatus(status, Clock::now() + kCommandAnswerBound);
    }
    write(LKGuiMessages::switchDownload(qint32(id), resume));
    return true;
}

// The entry stays in the table, marked as being removed. If the core still reports the file later,
// applyFileInfo() sees the mark and the removal is sent again.
void LKMLDonkeyAgent::removeTask(const QString& hash)
{
    const qint64 id = getKeyFromHash(hash, LKMLDonkeyTask::kStatusRemoving).first;
    if (id >= 0)
        doRemoveTask(qint32(id));
}

void LKMLDonkeyAgent::removeCoreFile(qint64 id)
{
    // Ids arrive here as 64-bit numbers but travel as 32-bit ones. One outside that range would
    // wrap round and name another file.
    if (id >= 0 && id <= std::numeric_limits<qint32>::max())
        doRemoveTask(qint32(id));
}

void LKMLDonkeyAgent::doRemoveTask(qint32 fileID)
{
    write(LKGuiMessages::oneInt32(LKGui::OutRemoveDownload, fileID));
}

bool LKMLDonkeyAgent::renameTask(const QString& hash, const QString& newName)
{
    // The core names its file after this text: one plain component, never a path.
    const QString name = LKPathUtil::safeFileName(newName);
    if (name.isEmpty())
        return false;
    const qint64 id = getKeyFromHash(hash, -1).first;
    if (id < 0)
        return false;
    write(LKGuiMessages::renameFile(qint32(id), name));
    return true;
}

void LKMLDonkeyAgent::singleStringCommand(const QString& text, quint16 opcode)
{
    write(LKGuiMessages::oneString(opcode, text));
}

void LKMLDonkeyAgent::closeSearch()
{
    write(LKGuiMessages::closeSearch(kSearchNumber));
}

// Runs under the same number that closeSearch() names, so closing ends this search.
void LKMLDonkeyAgent::startSearch(const QString& keywords, qint64 min, qint64 max, const QString& type)
{
    write(LKGuiMessages::search(kSearchNumber, LKGuiMessages::query(keywords, min, max, type), kSearchMaxResults));
}

QByteArray LKMLDonkeyAgent::generateQuery(const QString& text, quint8 kind)
{
    return LKGuiMessages::queryElement(text, kind);
}

// ---- task table

std::pair<qint64, QString> LKMLDonkeyAgent::getKeyFromHash(const QString& hash, qint64 newStatus)
{
    if (hash.isEmpty())
        return {-1, QString()};
    // The colon in front makes the whole last part of the link match: the tail of a longer hash
    // does not.
    const QString suffix = QLatin1Char(':') + hash;
    const RefTime now = Clock::now();
    std::lock_guard lock(tableMutex_);
    for (const LKMLDonkeyTaskPtr& entry : std::as_const(taskList_)) {
        if (!entry->link().endsWith(suffix))
            continue;
        const bool removing = entry->status() == LKMLDonkeyTask::kStatusRemoving;
        // The first entry that matches decides. It gives no id while it is being removed, unless a
        // removal is what is asked for, nor when the core has not reported it within kFreshness or
        // has not yet confirmed its number.
        if ((removing && newStatus != LKMLDonkeyTask::kStatusRemoving) || !(now - entry->lastUpdateTime() < kFreshness)
            || entry->fileID() == kUnconfirmedID)
            return {-1, QString()};
        // -1 means look up only; a status from 0 up is stored under the same lock as the lookup.
        if (newStatus >= 0)
            entry->setStatus(newStatus);
        return {entry->fileID(), entry->link()};
    }
    return {-1, QString()};
}

void LKMLDonkeyAgent::resetMLDonkeyTaskStatus(const QString& hash)
{
    // Fresh or not: an entry left behind (a removal marked long ago) would otherwise cancel the
    // file that the core makes for the same link when it is added again.
    if (hash.isEmpty())
        return;
    const QString suffix = QLatin1Char(':') + hash;
    std::lock_guard lock(tableMutex_);
    for (auto it = taskList_.begin(); it != taskList_.end();) {
        if (it.value()->link().endsWith(suffix))
            it = taskList_.erase(it);
        else
            ++it;
    }
}

// Collects in deltaList_ what the next report() hands to the delegate. Once per
// kWholeUpdateInterval that is the whole table; in between only entries whose bytes, speed or
// status differ from what was last reported.
void LKMLDonkeyAgent::updateDeltas()
{
    const RefTime now = Clock::now();
    std::lock_guard lock(tableMutex_);
    if (now - lastWholeUpdate_ > kWholeUpdateInterval) {
        lastWholeUpdate_ = now;
        for (auto it = taskList_.cbegin(); it != taskList_.cend(); ++it)
            deltaList_.insert(it.key(), it.value());
        return;
    }
    for (auto it = taskList_.cbegin(); it != taskList_.cend(); ++it) {
        LKMLDonkeyTask& e = *it.value();
        bool changed = false;
        if (e.lastUpdatedDlSize() != e.downloaded()) {
            e.setLastUpdatedDlSize(e.downloaded());
            changed = true;
        }
        // An entry the core no longer reports loses half its speed at each call: 80, 40, 20. Its
        // update time is left alone, so this goes on until news arrives.
        if (now - e.lastUpdateTime() > kSpeedDecayAfter) {
            e.setCurrSpeed(e.currSpeed() / 2.0f);
            changed = true;
        }
        if (std::fabs(e.lastUpdatedSpd() - e.currSpeed()) > 0.001f) {
            e.setLastUpdatedSpd(e.currSpeed());
            changed = true;
        }
        // a pause or a resume is news even when bytes and speed stay
        if (e.lastReportedStatus() != e.status()) {
            e.setLastReportedStatus(e.status());
            changed = true;
        }
        if (changed)
            deltaList_.insert(it.key(), it.value());
    }
}

// The table is copied, but its entries are shared pointers, so the caller sees the same objects
// the queue goes on changing.
LKMLDonkeyTaskTable LKMLDonkeyAgent::taskList() const
{
    std::lock_guard lock(tableMutex_);
    return taskList_;
}

// The changes are swapped out under the lock and handed over without it, so the delegate may call
// back into the agent without a deadlock.
void LKMLDonkeyAgent::report(qint64 up, qint64 down)
{
    LKMLDonkeyTaskTable changed;
    {
        std::lock_guard lock(tableMutex_);
        changed.swap(deltaList_);
    }
    if (delegate_)
        delegate_->ratesChange(up, down, changed);
}

// In clientList_ -1 marks a client not yet asked about and -2 one that was, so each is asked about
// once until startMLNET() clears the list. The requests come back as one run of frames.
QByteArray LKMLDonkeyAgent::checkUnknownClientFile()
{
    QByteArray requests;
    std::lock_guard lock(tableMutex_);
    for (auto it = clientList_.begin(); it != clientList_.end(); ++it) {
        if (it.value() == -1) {
            it.value() = -2;
            requests += LKGuiMessages::oneInt32(LKGui::OutGetClientInfo, it.key().toInt());
        }
    }
    return requests;
}

// ---- the core's messages (on the queue)

static qint64 statusForCoreState(int state, qint64 current)
{
    // A state that is not listed, FileCancelled among them, leaves the status as it was.
    switch (state) {
    case LKGui::FileDownloading:
        return TaskStatusActive;
    case LKGui::FilePaused:
        return TaskStatusPause;
    case LKGui::FileDownloaded:
    case LKGui::FileShared:
        return TaskStatusFinished;
    case LKGui::FileNew:
    case LKGui::FileQueued:
        return TaskStatusPrepare;
    case LKGui::FileAborted:
        return TaskStatusP2PAborted;
    default:
        return current;
    }
}

// What the table's entry says of a file in the core's state. A file the core has every byte of
// (FileDownloaded) still lies in the core's temp folder: the core moves it to its incoming folder,
// the P2P download folder, a few seconds later and only then says it is shared (FileShared). Until
// that word the transfer runs on, at its full size; it is finished once its file is in place.
static qint64 entryStatusForCoreState(int state, qint64 current)
{
    return state == LKGui::FileDownloaded ? qint64(TaskStatusActive) : statusForCoreState(state, current);
}

// The caller holds tableMutex_. A file counts only for kMoveBound after it was done, so one that
// the core never reports as shared does not hold a save back without end.
bool LKMLDonkeyAgent::awaitsMoveLocked(double now, QString* name) const
{
    for (const LKMLDonkeyTaskPtr& e : taskList_) {
        if (e->coreState() == LKGui::FileDownloaded && now - e->coreStateSince() < kMoveBound) {
            if (name)
                *name = e->fileName();
            return true;
        }
    }
    return false;
}

LKMLDonkeyAgent::FileOutcome LKMLDonkeyAgent::applyFileInfo(const LKGuiFileInfo& f)
{
    // Brings the table up to date with one report. Nothing is sent from in here, where the lock is
    // held: out tells the caller whether to repeat a removal, announce torrent information or send
    // a save.
    FileOutcome out;
    if (f.key.isEmpty())
        return out;
    std::lock_guard lock(tableMutex_);
    LKMLDonkeyTaskPtr entry = taskList_.value(f.key);
    if (f.state == LKGui::FileCancelled) {
        // a file cancelled while it waited to be moved holds no save back any more
        if (entry)
            entry->setCoreState(f.state, Clock::now());
        out.saveNow = releaseHeldSaveLocked();
        return out;
    }
    // The core still has a file whose removal was ordered, so the order goes out again and the
    // entry is not refreshed.
    if (entry && entry->status() == LKMLDonkeyTask::kStatusRemoving) {
        out.resendRemove = f.fileID;
        return out;
    }
    if (!entry) {
        entry = std::make_shared<LKMLDonkeyTask>();
        out.isNew = true;
    }
    const qint64 previousID = entry->fileID();
    // -1: the core has welcomed us anew and numbers its files afresh (see handleConsole); a new
    // id otherwise is a new file for the same link (a magnet link's metadata has arrived)
    const bool renumbered = !out.isNew && previousID == kUnconfirmedID;
    // Id 7 followed by 9 is a replaced file. kUnconfirmedID followed by 9 is the same file under
    // its new number and brings no fresh torrent information by itself.
    const bool replaced = !out.isNew && !renumbered && previousID != f.fileID;
    const bool described = !out.isNew && (entry->fileName() != f.fileName || entry->fileSize() != f.fileSize);
    entry->setFileID(f.fileID);
    entry->setCurrSpeed(float(f.rate));
    entry->setLink(f.key.toLower());
    entry->setFileName(f.fileName);
    entry->setDownloaded(f.downloaded);
    entry->setFileSize(f.fileSize);
    entry->setSources(f.allSources);
    entry->setMultiFiles(f.subFileCount > 0);
    entry->setLastUpdateTime(Clock::now());
    // Torrent information is announced when the file is new, replaced or described differently,
    // not with each progress report.
    if ((out.isNew || replaced || described) && f.key.startsWith(QLatin1String(LKGuiProtocol::kBtihUrn))) {
        out.torrentInfo = {
            {QLatin1String(kTorrentInfoName), f.fileName},
            {QLatin1String(kTorrentInfoSize), f.fileSize},
            {QLatin1String(kTorrentInfoHash), f.key.mid(int(qstrlen(LKGuiProtocol::kBtihUrn)))},
            {QLatin1String(kTorrentInfoFileCount), f.subFileCount},
        };
        entry->setLastUpdatedUpRate(-1.0f);
    }
    // A new torrent starts as active whatever state the core gives; other files, and later
    // reports, follow the core's state.
    qint64 status = out.isNew && f.key.startsWith(QLatin1String(LKGuiProtocol::kBtihUrn))
        ? qint64(TaskStatusActive) : entryStatusForCoreState(f.state, entry->status());
    // After a pause was ordered, a report that still says active is shown as paused. The first
    // report that says paused clears the order. Finished or aborted is shown at once, order or
    // not.
    const qint64 commanded = entry->commandedStatus(Clock::now());
    if (commanded >= 0 && status != commanded && (status == TaskStatusActive || status == TaskStatusPause))
        status = commanded; // the core has not seen the command yet
    else if (commanded >= 0 && status == commanded)
        entry->setCommandedStatus(-1, 0.0);
    entry->setStatus(status);
    entry->setCoreState(f.state, Clock::now());
    taskList_.insert(f.key, entry);
    // Comes after the new core state is stored and the entry is in the table, because the test
    // looks there for files still waiting to be moved.
    out.saveNow = releaseHeldSaveLocked();
    return out;
}

// The caller holds tableMutex_. Clearing the mark before answering true makes each held save go
// out once.
bool LKMLDonkeyAgent::releaseHeldSaveLocked()
{
    if (!saveHeld_ || awaitsMoveLocked(Clock::now()))
        return false;
    saveHeld_ = false;
    return true;
}

void LKMLDonkeyAgent::handleConsole(const QString& text)
{
    // The welcome text is what shows that the login worked. The old numbers go first, so no
    // command can reach a wrong file; the password and the delegate's turn follow.
    if (text.contains(QLatin1String(kWelcomeText))) {
        {
            // a core that restarted numbers its files anew: no old id may name a file until the
            // core reports it again
            std::lock_guard lock(tableMutex_);
            for (const LKMLDonkeyTaskPtr& e : std::as_const(taskList_)) {
                e->setFileID(kUnconfirmedID);
                e->setCoreState(-1, Clock::now());
            }
            // A save owed to the earlier connection is not carried over to this one.
            saveHeld_ = false;
        }
        giveCoreAPassword();
        tell([](LKMLDonkeyDelegate* d) { d->coreConnected(); });
        mlnetConnected_ = true;
        // The settings have proved to work, so a later loss gets ordinary retries instead of the
        // return to the local core.
        Defaults::standard().setBool(false, QLatin1String(K::DryRunRemoteMlnet));
    } else if (text.contains(QLatin1String(kServerVersionText)) && !mlnetServerConnected_) {
        // Shared with countEd2kServers(): whichever sees a server first announces the search, and
        // the other then stays silent.
        mlnetServerConnected_ = true;
        tell([](LKMLDonkeyDelegate* d) { d->coreSearchReady(); });
    }
}

void LKMLDonkeyAgent::countEd2kServers(const LKGuiClientStats& stats)
{
    const qint32 donkey = donkeyNetwork_;
    if (donkey < 0)
        return; // no eD2k network in this core
    qint32 servers = 0;
    for (const auto& [network, count] : stats.connectedServers)
        if (network == donkey)
            servers = count;
    if (servers > 0) {
        // noEd2kServerSince_ keeps the time of the first report without a server; later ones leave
        // it alone, and a report with a server resets it.
        noEd2kServerSince_ = -1;
        if (!mlnetServerConnected_.exchange(true))
            tell([](LKMLDonkeyDelegate* d) { d->coreSearchReady(); });
    } else if (noEd2kServerSince_ < 0) {
        noEd2kServerSince_ = Clock::now();
    }
}

// Finds the user who holds a listening port, from the text of the kernel's TCP table; -1 when no
// line fits. Port 4001 is FA1 in hex and is looked for as 0FA1.
qint64 LKMLDonkeyAgent::loopbackListenerUid(quint16 port, const QByteArray& table)
{
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...", the
    // addresses in hex, 0A: listening
    const QByteArray wantedPort = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.split('\n')) {
        // The columns are padded with spaces, so runs of them are joined before the split. The
        // heading line falls out because its fourth word is not 0A.
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 8 || f[3] != "0A")
            continue;
        const QList<QByteArray> local = f[1].split(':');
        if (local.size() != 2 || local[1].toUpper() != wantedPort || (local[0] != "0100007F" && local[0] != "00000000"))
            continue;
        bool ok = false;
        const qint64 uid = f[7].toLongLong(&ok);
        if (ok && uid >= 0)
            return uid;
    }
    return -1;
}

QString LKMLDonkeyAgent::refusedLoginText()
{
    if (!isRemoteCore()) {
        const quint16 port = LKMLDonkeyCore::guiPort();
        QFile table(QStringLiteral("/proc/net/tcp"));
        const qint64 holder = table.open(QIODevice::ReadOnly) ? loopbackListenerUid(port, table.readAll()) : -1;
        // A port held by another user's process explains the refusal better than a wrong password.
        // When the holder is unknown the general text is used.
        if (holder >= 0 && holder != qint64(::getuid()))
            return QString::fromLatin1(kGuiPortTakenText).arg(port);
    }
    return QString::fromLatin1(kLoginRefusedText);
}

// loginRefused_ is set before the caller drops the connection, so socketDidDisconnect() finds it
// and starts no retries.
void LKMLDonkeyAgent::handleBadPassword()
{
    // Trying again with the same login would only be refused again: stay down until the user
    // changes it and the core is started anew.
    loginRefused_ = true;
    consoleLog(refusedLoginText());
    tell([](LKMLDonkeyDelegate* d) { d->coreRefusedLogin(); });
}

// Handles one message on the queue and returns the frames to write back, which may be none.
// Messages with a single set of values are used only when complete, while file and client lists
// are used as far as they could be read. Only an oversized length or a refused login asks for the
// connection to be dropped.
QByteArray LKMLDonkeyAgent::handleFrame(const QByteArray& body, bool* dropConnection)
{
    using Kind = LKGuiCoreMessage::Kind;
    const LKGuiCoreMessage m = LKGuiProtocol::decode(body);
    const bool complete = m.error == LKGuiReader::Error::None;
    QByteArray replies;

    // Applies one file and carries out what applyFileInfo() asks for. That method has released the
    // lock by then, so the delegate may call the agent from its callback.
    auto takeFile = [&](const LKGuiFileInfo& f) {
        const FileOutcome o = applyFileInfo(f);
        if (o.resendRemove >= 0)
            replies += LKGuiMessages::oneInt32(LKGui::OutRemoveDownload, o.resendRemove);
        if (o.saveNow && mlnetConnected_)
            replies += LKGuiMessages::oneString(LKGui::OutCommand, QLatin1String(kSaveCommand));
        if (!o.torrentInfo.isEmpty()) {
            LKTorrentInfo info;
            info.hash = o.torrentInfo.value(QLatin1String(kTorrentInfoHash)).toString();
            info.name = o.torrentInfo.value(QLatin1String(kTorrentInfoName)).toString();
            info.size = o.torrentInfo.value(QLatin1String(kTorrentInfoSize)).toLongLong();
            info.fileCount = o.torrentInfo.value(QLatin1String(kTorrentInfoFileCount)).toLongLong();
            tell([&info](LKMLDonkeyDelegate* d) { d->torrentInfoObtained(info); });
        }
        return o.isNew;
    };

    switch (m.kind) {
    case Kind::CoreProtocol:
        if (complete)
            replies += LKGuiMessages::login(passwordForLogin(), loginUser());
        break;
    case Kind::Console:
        if (complete) {
            const bool welcome = m.text.contains(QLatin1String(kWelcomeText));
            handleConsole(m.text);
            if (welcome) {
                // what the core holds now, at once: the owner compares it with its transfers
                listWanted_ = true;
                replies += LKGuiMessages::noPayload(LKGui::OutGetDownloadingFiles);
            }
        }
        break;
    case Kind::NetworkInfo:
        // A core that describes its networks has got through its first start, so the next launch
        // uses the ordinary arguments.
        virgin_ = false;
        if (complete && m.text == QLatin1String(kDonkeyNetworkName))
            donkeyNetwork_ = m.networkNumber;
        break;
    case Kind::BadPassword:
        handleBadPassword();
        if (dropConnection)
            *dropConnection = true;
        return QByteArray();
    case Kind::ClientStats:
        if (complete) {
            countEd2kServers(m.stats);
            report(m.stats.tcpUpload + m.stats.udpUpload, m.stats.tcpDownload + m.stats.udpDownload);
            const qint64 c = clientStatCounter_++;
            // Spreads the requests over the statistics messages: the uploaders at counts 5, 10,
            // 15, the file list at 6, 11, 16, and nothing in between.
            if (c % 5 == 1)
                replies += LKGuiMessages::noPayload(LKGui::OutGetDownloadingFiles);
            else if (c % 5 == 0)
                replies += LKGuiMessages::noPayload(LKGui::OutGetUploaders);
        }
        break;
    case Kind::FileInfo:
        if (!m.files.isEmpty()) {
            const bool isNew = takeFile(m.files.first());
            replies += checkUnknownClientFile();
            // A file just added goes into the next rate report instead of waiting for the next
            // full list.
            if (isNew)
                updateDeltas();
        }
        break;
    case Kind::DownloadFiles: {
        QList<LKP2PCoreFile> listed;
        for (const LKGuiFileInfo& f : m.files) {
            // Cancelled files are applied to the table too, since they may release a held save;
            // only the list for the owner leaves them out.
            takeFile(f);
            const QString key = f.key.toLower();
            if (f.state == LKGui::FileCancelled || key.isEmpty())
                continue;
            LKP2PCoreFile c;
            // Cuts the hash out of the identifier. In "urn:btih:abc" the search from position 4
            // finds the colon at 8, and the rest from 9 is "abc".
            c.hash = key.mid(key.indexOf(QLatin1Char(':'), 4) + 1);
            // The plain mapping is used here, so a file with all its bytes counts as finished
            // although its table entry is still active until it has been moved.
            c.status = statusForCoreState(f.state, TaskStatusActive);
            c.downloaded = f.downloaded;
            c.size = f.fileSize;
            c.name = f.fileName;
            c.id = f.fileID;
            listed.append(c);
        }
        updateDeltas();
        // The mark is cleared only by a complete list. One cut short leaves it set, and the next
        // list answers the owner instead.
        if (complete && std::exchange(listWanted_, false))
            tell([&listed](LKMLDonkeyDelegate* d) { d->coreFilesListed(listed); });
        break;
    }
    case Kind::FileDownloaded:
        if (!m.files.isEmpty()) {
            const LKGuiFileInfo& f = m.files.first();
            std::lock_guard lock(tableMutex_);
            for (const LKMLDonkeyTaskPtr& e : std::as_const(taskList_)) {
                // This message names the file by its number alone, so entries are compared by id.
                // One being removed is passed over and gets no new progress.
                if (e->fileID() == f.fileID && e->status() != LKMLDonkeyTask::kStatusRemoving) {
                    e->setDownloaded(f.downloaded);
                    e->setCurrSpeed(float(f.rate));
                    e->setLastUpdateTime(Clock::now());
                    // every progress report reaches the next rate report, not only the full lists
                    e->setLastUpdatedDlSize(f.downloaded);
                    e->setLastUpdatedSpd(e->currSpeed());
                    deltaList_.insert(taskList_.key(e), e);
                    break;
                }
            }
        }
        break;
    case Kind::Uploaders: {
        {
            std::lock_guard lock(tableMutex_);
            for (qint32 id : m.clients) {
                const QString key = QString::number(id);
                // A client already in the list keeps its mark, so it is not asked about again.
                if (!clientList_.contains(key))
                    clientList_.insert(key, -1);
            }
        }
        replies += checkUnknownClientFile();
        break;
    }
    case Kind::Version:
        tell([](LKMLDonkeyDelegate* d) { d->coreReadyForTransfers(); });
        break;
    case Kind::SearchResult:
        if (complete && !m.result.alreadyDownloaded) {
            // This entry does not go into the task table; it only gives generateP2PLink() the
            // fields it works from.
            auto result = std::make_shared<LKMLDonkeyTask>();
            result->setFileName(m.result.name);
            result->setFileSize(m.result.size);
            result->setLink(m.result.link);
            result->setAvailability(m.result.availability);
            result->setLastUpdateTime(Clock::now());
            LKP2PSearchHit hit;
            hit.link = LKMLDonkeyTask::generateP2PLink(*result);
            hit.name = result->fileName();
            hit.size = result->fileSize();
            hit.availability = result->availability();
            tell([&hit](LKMLDonkeyDelegate* d) { d->searchResultFound(hit); });
        }
        break;
    case Kind::Ignored:
        break;
    }
    // A length that does not fit its frame means the stream is no longer what the core meant to
    // send: nothing after it can be trusted.
    if (m.error == LKGuiReader::Error::Oversized && dropConnection)
        *dropConnection = true;
    return replies;
}
