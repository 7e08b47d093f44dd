/*
 * Finds the core's program, builds its command line and environment, recognises and stops a
 * running core, sends it console commands over its web port and looks after the files in its
 * folder. These are free functions: what they share is the settings, the core's folder and one
 * locked cache of torrent hashes. The path from programPath() is what isOurCore() compares a
 * process with, so checkMlnetRunning() and a verified stopCore() need the path the core was
 * started from. stopCore() asks through webCommand() first and turns to signals only when the
 * process stays.
 */
#include "p2p/LKMLDonkeyCore.h"

#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "core/LKCommonUtil.h"
#include "platform/LKCurl.h"
#include "p2p/LKMLDonkeyAgent.h"
#include "platform/Base32.h"
#include "platform/Defaults.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <mutex>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace K = LKDefaultsKey;

namespace LKMLDonkeyCore {

namespace {
QString setting(const char* key)
{
    return Defaults::standard().stringForKey(QLatin1String(key));
}

// A value outside 1 to 65535 counts as unset. Without the range test the cast would wrap: 70000
// would become port 4464.
quint16 portSetting(const char* key, quint16 fallback)
{
    Defaults& d = Defaults::standard();
    if (!d.hasKey(QLatin1String(key)))
        return fallback;
    const qint64 v = d.integerForKey(QLatin1String(key));
    return v > 0 && v < 65536 ? quint16(v) : fallback;
}

bool isExecutableFile(const QString& path)
{
    const QFileInfo fi(path);
    return fi.isFile() && fi.isExecutable();
}

// A pidfd stays tied to one process even when its pid is given to another one later. -1 (an old
// kernel, or no such process) sends the callers back to the plain pid.
int pidfdOpen(qint64 pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// With a pidfd the signal reaches the process that was opened or nobody; kill() on the bare pid is
// the fallback when there is no descriptor.
bool sendSignal(int pidfd, qint64 pid, int sig)
{
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0)
        return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#endif
    return ::kill(pid_t(pid), sig) == 0;
}

// Signal 0 only tests for existence. Just ESRCH means gone: EPERM comes from a process that exists
// but belongs to someone else.
bool alive(qint64 pid)
{
    if (pid <= 0)
        return false;
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    // an exited child of ours that nobody reaped yet is no longer a core
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray s = stat.readAll();
        // The state letter follows the program name, which stands in parentheses and may itself
        // hold spaces or parentheses, so the last one is searched for: in "12 (a) b) Z 1" the
        // state is the Z two places after it. If the file cannot be read, the process counts as
        // alive.
        const qsizetype close = s.lastIndexOf(')');
        if (close > 0 && close + 2 < s.size() && (s.at(close + 2) == 'Z' || s.at(close + 2) == 'X'))
            return false;
    }
    return true;
}

// Waits for the process to end, at most ms.
bool waitForExit(int pidfd, qint64 pid, int ms)
{
    // The process is tested before the clock, so one that has already ended answers true even with
    // ms at 0.
    QElapsedTimer t;
    t.start();
    while (alive(pid)) {
        const qint64 left = ms - t.elapsed();
        if (left <= 0)
            return false;
        // A pidfd becomes readable when its process ends, which cuts the pause short. Both pauses
        // are capped at 50 ms because alive() at the head of the loop is what decides.
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, int(qMin<qint64>(left, 50)));
        } else {
            QThread::msleep(quint64(qMin<qint64>(left, 50)));
        }
    }
    return true;
}

// The head of the core's answer page, enough for its one line of outcome.
size_t keepPageHead(char* data, size_t size, size_t n, void* page)
{
    auto* kept = static_cast<QByteArray*>(page);
    if (kept->size() < 64 * 1024)
        kept->append(data, qsizetype(qMin<size_t>(size * n, size_t(64 * 1024 - kept->size()))));
    // The full size is reported even when bytes were dropped, since curl aborts the transfer on
    // any other count. With 65000 bytes kept and 1000 arriving, 536 are appended and 1000 are
    // reported.
    return size * n;
}

// Brings the two spellings of a torrent hash to one form: 40 hex digits are 20 bytes, which make
// 32 base32 characters. fromHex() skips characters that are not hex digits, so a 40-character text
// with one in it yields fewer than 20 bytes and is merely lower-cased.
QString normalisedHash(const QString& hash)
{
    const QString h = hash.trimmed();
    if (h.size() == 40) {
        const QByteArray raw = QByteArray::fromHex(h.toLatin1());
        if (raw.size() == 20)
            return Base32::encode(raw, true, false);
    }
    return h.toLower();
}
} // namespace

// A name with a slash is taken as a path, a bare one is searched for in PATH. When the wanted
// program is not found, the installed module is the fallback even if the setting named another
// one; an empty answer means that there is no core to run.
QString programPath()
{
    const QString named = setting(kProgramKey).trimmed();
    const QString wanted = named.isEmpty() ? QLatin1String(kDefaultProgram) : named;
    if (wanted.contains(QLatin1Char('/'))) {
        if (isExecutableFile(wanted) || QFileInfo(wanted).isFile())
            return QFileInfo(wanted).absoluteFilePath();
    } else if (const QString found = QStandardPaths::findExecutable(wanted); !found.isEmpty()) {
        return found;
    }
    const QString module = LKPathUtil::mlnetBinFile();
    return QFileInfo(module).isFile() ? module : QString();
}

// Compares the absolute paths as text, without resolving links: a link elsewhere that leads to the
// module is not the module here.
bool isInstalledModule(const QString& program)
{
    return QFileInfo(program).absoluteFilePath() == QFileInfo(LKPathUtil::mlnetBinFile()).absoluteFilePath();
}

// Covers just the first kModuleDigestBytes of the file. A shorter or unreadable file has no
// digest, so an incomplete one yields an empty string and not the digest of a fragment.
QString moduleDigest(const QString& program)
{
    QFile f(program);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray head = f.read(kModuleDigestBytes);
    if (head.size() < kModuleDigestBytes)
        return QString();
    return QString::fromLatin1(QCryptographicHash::hash(head, QCryptographicHash::Md5).toHex());
}

quint16 guiPort()
{
    return portSetting(kGuiPortKey, kDefaultGuiPort);
}

quint16 webPort()
{
    // Read anew at each call. arguments() hands it to the core at launch and webCommandReply()
    // uses it for each command, so the two agree only while the setting stays as it was at launch.
    return portSetting(kWebPortKey, kDefaultWebPort);
}

QString pidPath()
{
    return LKPathUtil::mlnetConfigFolder() + QStringLiteral("/mlnet.pid");
}

QString markerPath()
{
    return LKPathUtil::mlnetConfigFolder() + QStringLiteral("/lkspmark");
}

QString downloadsIniPath()
{
    return LKPathUtil::mlnetConfigFolder() + QStringLiteral("/downloads.ini");
}

QString usersIniPath()
{
    return LKPathUtil::mlnetConfigFolder() + QStringLiteral("/users.ini");
}

// Answers false, with nothing written, for a user other than admin or an empty password.
bool writeUsersIni(const QString& user, const QString& password)
{
    // the core adds an "admin" without a password to any file that lacks one
    if (user != QLatin1String("admin") || password.isEmpty())
        return false;
    const QByteArray md4 = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md4).toHex().toUpper();
    // quoted, as the core writes it: a bare value that begins with a digit is read as a number,
    // and the core stops on the file it cannot read
    const QByteArray text = "users2 = [\n  {\n     user_name = " + user.toUtf8() + "\n     user_pass = \"" + md4
        + "\"\n     user_groups = [\n      mldonkey;]\n     user_default_group = mldonkey\n  };]\n";
    QDir().mkpath(LKPathUtil::mlnetConfigFolder());
    // The text goes to a temporary file that replaces the old one at commit(), so a failed write
    // leaves the previous users file in place.
    QSaveFile f(usersIniPath());
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit()) {
        consoleLog(QStringLiteral("%1 cannot be written: %2").arg(f.fileName(), f.errorString()));
        return false;
    }
    QFile::setPermissions(usersIniPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

QStringList arguments(bool virgin)
{
    const Defaults& d = Defaults::standard();
    const qint64 up = d.boolForKey(K::P2PUploadLimit) ? d.integerForKey(K::P2PUploadSpeed) : 0;
    // 0 means no limit to the core. The floor of 10 therefore also keeps a limit that is switched
    // on but set to 0 from turning into unlimited; a setting of 3 becomes 10 as well.
    const qint64 down = d.boolForKey(K::OverallDownloadLimit) ? qMax<qint64>(10, d.integerForKey(K::OverallDownloadSpeed)) : 0;
    const QString loopback = QLatin1String(LKMLDonkeyAgent::kLoopbackHost);
    QStringList a{
        QStringLiteral("</dev/null"),
        QStringLiteral("-gui_port"), QString::number(guiPort()),
        // the console would take commands without a password: off
        QStringLiteral("-telnet_port"), QStringLiteral("0"),
        QStringLiteral("-http_port"), QString::number(webPort()),
        QStringLiteral("-max_hard_upload_rate"), QString::number(up),
        QStringLiteral("-max_hard_download_rate"), QString::number(down),
        QStringLiteral("-share_scan_interval"), QStringLiteral("-5"),
        // nobody but this machine reaches the core's controls
        QStringLiteral("-gui_bind_addr"), loopback,
        QStringLiteral("-http_bind_addr"), loopback,
        QStringLiteral("-telnet_bind_addr"), loopback,
    };
    // These go only to a core started as virgin; later launches leave them out and so do not
    // impose the values again.
    if (virgin) {
        a << QStringLiteral("-client_name") << QStringLiteral("larkspan") << QStringLiteral("-upnp_port_forwarding")
          << QStringLiteral("true") << QStringLiteral("-enable_kademlia") << QStringLiteral("true")
          << QStringLiteral("-buffer_writes") << QStringLiteral("true") << QStringLiteral("-buffer_writes_threshold")
          << QStringLiteral("10240") << QStringLiteral("-max_opened_connections_2") << QStringLiteral("300")
          << QStringLiteral("-max_indirect_connections") << QStringLiteral("70");
    }
    return a;
}

// The result holds these two variables and nothing else of our own environment.
QProcessEnvironment environment()
{
    const QString bin = LKPathUtil::appBinFolder();
    const QString inherited = qEnvironmentVariable("LD_LIBRARY_PATH");
    QProcessEnvironment env;
    // Inherited folders come first and so win the library search. The empty case is kept apart
    // because a leading colon would make the loader search the current folder too.
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), inherited.isEmpty() ? bin : inherited + QLatin1Char(':') + bin);
    env.insert(QStringLiteral("MLDONKEY_DIR"), LKPathUtil::mlnetConfigFolder());
    return env;
}

// A pid alone proves little, since the system reuses numbers: the process must also run under our
// user id and execute the very file that program leads to. Both paths are made canonical, so a
// program named through a link still matches.
bool isOurCore(qint64 pid, const QString& program)
{
    if (pid <= 0 || program.isEmpty() || !alive(pid))
        return false;
    struct stat st {};
    if (::stat(QStringLiteral("/proc/%1").arg(pid).toLocal8Bit().constData(), &st) != 0 || st.st_uid != ::getuid())
        return false;
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    const QString wanted = QFileInfo(program).canonicalFilePath();
    return !exe.isEmpty() && !wanted.isEmpty() && QFileInfo(exe).canonicalFilePath() == wanted;
}

// The pid file may outlive its core. An unreadable file, a text that is not a number and a pid
// that now belongs to something else all answer 0.
qint64 checkMlnetRunning(const QString& program)
{
    QFile f(pidPath());
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qint64 pid = QString::fromUtf8(f.read(64)).trimmed().toLongLong(&ok);
    return ok && isOurCore(pid, program) ? pid : 0;
}

// Answers whether the process is gone. Each of the three stages waits up to graceMs, and the web
// command may take 1.5 s: with graceMs at 2000 the call can block for about 7.5 s.
bool stopCore(qint64 pid, const QString& program, bool verify, int graceMs)
{
    if (pid <= 0)
        return true;
    // Opened before the identity check, so that a pid reused in between cannot direct the signals
    // at the newcomer.
    const int fd = pidfdOpen(pid);
    auto done = [&](bool ended) {
        if (fd >= 0)
            ::close(fd);
        return ended;
    };
    // A process that is not our core gets neither the command nor a signal; the answer is then
    // true only if nothing runs under the pid any more.
    if (verify && !isOurCore(pid, program))
        return done(!alive(pid));
    // The reply is not looked at: whether the process ends is what counts, and the core may well
    // be gone before it answers.
    webCommand({QStringLiteral("kill")}, 1500);
    if (waitForExit(fd, pid, graceMs))
        return done(true);
    // SIGTERM still lets the core end in its own way; SIGKILL cannot be caught and comes last.
    for (const int sig : {SIGTERM, SIGKILL}) {
        consoleLog(QStringLiteral("the P2P core %1 is still running: signal %2").arg(pid).arg(sig));
        sendSignal(fd, pid, sig);
        if (waitForExit(fd, pid, graceMs))
            return done(true);
    }
    consoleLog(QStringLiteral("the P2P core %1 survived its stop").arg(pid));
    return done(false);
}

WebReply webCommandReply(const QStringList& words, int timeoutMs)
{
    QStringList encoded;
    // Each word is encoded by itself and the plus signs between them stand for spaces, so a plus
    // inside a word arrives as %2B. The words "a b" and "c" give q=a%20b+c.
    for (const QString& w : words)
        encoded << QString::fromLatin1(QUrl::toPercentEncoding(w));
    const QString url = QStringLiteral("http://%1:%2/submit?q=%3")
                            .arg(QLatin1String(LKMLDonkeyAgent::kLoopbackHost)).arg(webPort()).arg(encoded.join(QLatin1Char('+')));
    CURL* curl = LKCurl::makeHandle(url);
    if (!curl)
        return WebReply::Failed;
    const QByteArray user = LKMLDonkeyAgent::loginUser().toUtf8();
    const QByteArray password = LKMLDonkeyAgent::loginPassword().toUtf8();
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // Switches off proxies for every host, including those named in the environment: a proxy would
    // look for the loopback address on its own machine and would be shown the login.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(qMin(timeoutMs, 1000)));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeoutMs));
    QByteArray page;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keepPageHead);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Without a status no HTTP answer arrived, be it a refused connection or a time-out. Once
    // there is a status it decides, even if the transfer broke off afterwards.
    if (rc != CURLE_OK && status == 0)
        return WebReply::NoCore;
    // A command the core leaves undone is answered with success all the same; its page says so
    // (the server list: "... is disabled, ignoring...", "... does not exist, ignoring...").
    if (status >= 200 && status < 300)
        return page.contains(kWebIgnoredText) ? WebReply::Failed : WebReply::Taken;
    return status == 401 || status == 403 ? WebReply::LoginRefused : WebReply::Failed;
}

QString webReplyText(WebReply reply)
{
    switch (reply) {
    case WebReply::Taken:
        return QStringLiteral("taken");
    case WebReply::LoginRefused:
        return QStringLiteral("the core refused the login");
    case WebReply::Failed:
        return QStringLiteral("the core answered with an error");
    case WebReply::NoCore:
        return QStringLiteral("no core answers on its web port");
    }
    return {};
}

bool webCommand(const QStringList& words, int timeoutMs)
{
    return webCommandReply(words, timeoutMs) == WebReply::Taken;
}

// ---- folders

void initIncomingDirectory(bool dontCreateDownloadFolder)
{
    const QString p2p = Defaults::standard().stringForKey(K::P2PDownloadPath);
    // Must come before the links below, because checkAndMakeIncoming() links only to a folder that
    // exists. If it is missing and may not be created, no link is made.
    if (!dontCreateDownloadFolder && !p2p.isEmpty())
        QDir().mkpath(p2p);
    QDir().mkpath(LKPathUtil::mlnetConfigFolder() + QStringLiteral("/incoming"));
    checkAndMakeIncoming(LKPathUtil::mlnetIncomingDirectoriesFolder(), p2p);
    checkAndMakeIncoming(LKPathUtil::mlnetIncomingFilesFolder(), p2p);
}

void checkAndMakeIncoming(const QString& path, const QString& p2pPath)
{
    if (p2pPath.isEmpty())
        return;
    const QFileInfo fi(path);
    // exists() follows the link, so a dangling one is a link that does not exist. This is why
    // links are told apart before anything else.
    if (fi.isSymLink()) {
        if (fi.exists() && fi.canonicalFilePath() == QFileInfo(p2pPath).canonicalFilePath())
            return;
        // another folder, or a dangling link: made anew
        QFile::remove(path);
    } else if (fi.exists()) {
        // A real folder or file in the way is moved aside and not deleted, since it may hold
        // downloads; process 4242 turns "files" into "files_4242".
        QFile::rename(path, QStringLiteral("%1_%2").arg(path).arg(QCoreApplication::applicationPid()));
    }
    if (!QFileInfo(p2pPath).isDir())
        return; // the core makes its own folder there
    QFile::link(p2pPath, path);
}

void checkIncoming(const QString& path)
{
    const QFileInfo fi(path);
    // Removes a dangling link only; a link that works and a real folder stay.
    if (fi.isSymLink() && !fi.exists())
        QFile::remove(path);
}

void removeTrashFiles()
{
    const QString root = LKPathUtil::mlnetConfigFolder();
    // the incoming links lead into the user's folder: links are deleted at most, never followed
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    // The paths are gathered first and deleted afterwards, so that the iterator does not walk a
    // tree that is changing under it.
    QStringList doomed;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size() + 1);
        // The path is relative to the root: "urn_" matches entries at the top and all that lies
        // below them, ".tmp" matches at any depth. An entry whose folder went earlier in the list
        // is simply no longer there to remove.
        if (relative.startsWith(QLatin1String("urn_")) || relative.endsWith(QLatin1String(".tmp")))
            doomed << path;
    }
    for (const QString& path : std::as_const(doomed)) {
        // A link to a folder also counts as a folder, and removing it recursively would empty the
        // folder it leads to.
        const QFileInfo fi(path);
        if (fi.isDir() && !fi.isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

namespace {
// path -> (modification time, hash): the rate report asks for the same few files every second
std::mutex cacheLock;
// Used only under cacheLock. An empty but non-null hash records a torrent file that yielded none.
QHash<QString, QPair<qint64, QString>> hashCache;
} // namespace

QString torrentPathByHash(const QString& hash)
{
    const QString wanted = normalisedHash(hash);
    // Needed because files without a hash are cached as an empty string: an empty wanted hash
    // would match the first of them.
    if (wanted.isEmpty())
        return QString();
    const QString torrents = LKPathUtil::mlnetTorrentsFolder();
    // The order matters when a torrent lies in several folders: the first match is returned.
    for (const char* sub : {"downloads", "incoming", "old", "seeded", "tracked"}) {
        const QString folder = torrents + QLatin1Char('/') + QLatin1String(sub);
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (QFileInfo(path).suffix() != QLatin1String("torrent"))
                continue;
            const qint64 mtime = QFileInfo(path).lastModified().toMSecsSinceEpoch();
            QString h;
            {
                std::lock_guard g(cacheLock);
                const auto c = hashCache.value(path);
                // A path not in the cache gives a time of 0 and a null hash. The null test keeps
                // it a miss even for a file whose own time is 0.
                if (c.first == mtime && !c.second.isNull())
                    h = c.second;
            }
            if (h.isNull()) {
                // Read outside the lock, so a slow file does not hold up other threads; two of
                // them may then read the same file at once.
                h = LKCommonUtil::getHashOfTorrentWithPath(path);
                if (h.isNull())
                    h = QStringLiteral("");
                std::lock_guard g(cacheLock);
                hashCache.insert(path, {mtime, h});
            }
            if (h == wanted)
                return path;
        }
    }
    return QString();
}

// Only files count, not empty folders or dangling links. Hidden entries at the top are skipped
// with all they contain, but a hidden file deeper down counts: ".cache/a" does not, "films/.a"
// does.
bool p2pDownloadFolderNotEmpty()
{
    const QString p2p = Defaults::standard().stringForKey(K::P2PDownloadPath);
    if (p2p.isEmpty() || !QFileInfo(p2p).isDir())
        return false;
    QDirIterator it(p2p, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.mid(p2p.size() + 1).startsWith(QLatin1Char('.')))
            continue;
        const QFileInfo fi(path);
        if (fi.exists() && !fi.isDir())
            return true;
    }
    return false;
}

// Adds the Kademlia source to the core's list of download sources. Answers true only when the file
// was rewritten; a file that already has the line is left alone, so repeated calls change nothing.
bool fixDownloadsIni()
{
    QFile f(downloadsIniPath());
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromUtf8(f.readAll());
    f.close();
    auto source = [](const QString& kind, const char* url) {
        return QStringLiteral("(%1, 0, \"%2\");").arg(kind, QLatin1String(url));
    };
    const QString kad = source(QStringLiteral("kad"), kKadNodesURL);
    const QString first = source(QStringLiteral("\"server.met\""), kServerMetURL);
    const QString second = source(QStringLiteral("\"server.met\""), kServersPhpURL);
    QStringList lines = text.split(QLatin1Char('\n'));
    auto holds = [&](const QString& wanted) {
        for (const QString& l : std::as_const(lines))
            if (l.trimmed() == wanted)
                return true;
        return false;
    };
    if (holds(kad))
        return false;
    // whole lines only: a line that merely mentions a URL is not a source line
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const QString& l) { return l.trimmed() == second; }), lines.end());
    QStringList out;
    for (const QString& l : std::as_const(lines)) {
        out << l;
        if (l.trimmed() == first) {
            // The new lines take over whatever stands before the parenthesis, so they line up with
            // the entry they follow.
            const QString indent = l.left(l.indexOf(QLatin1Char('(')));
            out << indent + kad << indent + second;
        }
    }
    const QByteArray bytes = out.join(QLatin1Char('\n')).toUtf8();
    if (bytes == text.toUtf8())
        return false;
    QSaveFile save(downloadsIniPath());
    if (!save.open(QIODevice::WriteOnly) || save.write(bytes) != bytes.size() || !save.commit()) {
        consoleLog(QStringLiteral("%1 cannot be written: %2").arg(save.fileName(), save.errorString()));
        return false;
    }
    return true;
}
} // namespace LKMLDonkeyCore
