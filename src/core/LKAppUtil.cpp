#include "core/LKAppUtil.h"

#include "core/LKBrowserExtension.h"
#include "core/LKCommonUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"
#include "core/LKHttpSettings.h"
#include "platform/NotificationCenter.h"
#include "platform/RefTime.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QMimeData>
#include <QSet>
#include <QProcess>
#include <QUrl>

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

void LKAppUtil::setDefaultBool(bool value, const QString& key, bool reset)
{
    Defaults& d = Defaults::standard();
    if (reset || !d.hasKey(key))
        d.setBool(value, key);
}

void LKAppUtil::setDefaultInteger(qint64 value, const QString& key, bool reset)
{
    Defaults& d = Defaults::standard();
    if (reset || !d.hasKey(key))
        d.setInteger(value, key);
}

void LKAppUtil::setDefaultString(const QString& value, const QString& key, bool reset)
{
    Defaults& d = Defaults::standard();
    if (reset || !d.hasKey(key))
        d.setString(value, key);
}

void LKAppUtil::loadDefaults(bool reset)
{
    namespace K = LKDefaultsKey;
    Defaults& d = Defaults::standard();
    // Only an asked-for reset rewrites what is there: keys the user wrote into a settings file
    // before the first start stay (missing keys get their factory values all the same).
    if (d.boolForKey(K::FactoryReset))
        reset = true;
    setDefaultBool(false, K::FactoryReset, reset);

    const QString downloads = LKPathUtil::userDownloadFolder();
    const QString p2pFolder = QStringLiteral("%1/Larkspan Shared Files").arg(downloads);

    d.setString(QStringLiteral("WEB"), K::DistChannel);
    setDefaultBool(false, K::ManualStartDownload, reset);
    // The outside notification system this key switched exists only on old desktops: removed.
    d.removeObjectForKey(K::Growl);
    setDefaultBool(false, K::OverallDownloadLimit, reset);
    setDefaultInteger(0, K::OverallDownloadSpeed, reset);
    setDefaultBool(false, K::OpenOnComplete, reset);
    setDefaultInteger(P2PModeLocal, K::P2PSwitch, reset);
    setDefaultBool(false, K::P2PUploadLimit, reset);
    setDefaultInteger(0, K::P2PUploadSpeed, reset);
    setDefaultBool(false, K::TrashFileOnRemove, reset);
    setDefaultBool(false, K::StartAtLogin, reset);
    setDefaultBool(true, K::ShowIconOnMenuBar, reset);
    setDefaultBool(true, K::ShowIconOnDock, reset);
    setDefaultBool(true, K::MonitorClipboard, reset);
    setDefaultBool(false, K::MuteAudibleNotification, reset);
    setDefaultBool(true, K::ShowDockMetre, reset);
    setDefaultBool(true, K::RememberDHChoice, reset);
    setDefaultBool(false, K::OpenInFinder, reset);
    setDefaultInteger(0, K::RemoteModeOff, reset);
    setDefaultInteger(0, K::RemoteSleep, reset);
    setDefaultInteger(0, K::RemoteAsDefault, reset);
    setDefaultInteger(5, K::MaxConcurrentTasks, reset);
    d.setBool(false, K::WebKitDeveloperExtras);
    setDefaultInteger(0, K::ExitFromTab, reset);
    setDefaultString(QStringLiteral(""), K::HttpDownloadPath, reset);
    setDefaultString(downloads, K::HttpDownloadPath2, reset);
    setDefaultString(p2pFolder, K::P2PDownloadPath, reset);
    setDefaultString(QStringLiteral(""), K::RemoteDownloadSP, reset);
    setDefaultString(QStringLiteral(""), K::RemoteSharedFolder, reset);
    setDefaultBool(false, K::RemoteAllowLocalNetwork, reset);
    setDefaultString(QStringLiteral(""), K::DropboxName, reset);
    setDefaultString(QStringLiteral(""), K::DropboxID, reset);
    setDefaultString(QStringLiteral(""), K::CloudAppKey, reset);
    setDefaultString(QStringLiteral("https://api.dropboxapi.com"), K::CloudAPIURL, reset);
    setDefaultString(QStringLiteral("https://content.dropboxapi.com"), K::CloudContentURL, reset);
    setDefaultString(QStringLiteral("https://www.dropbox.com/oauth2/authorize"), K::CloudAuthorizeURL, reset);
    setDefaultString(QStringLiteral("0.0.0.0"), K::MlnetHost, reset);
    setDefaultInteger(42424, K::MlnetPort, reset);
    setDefaultString(QStringLiteral("admin"), K::MlnetUser, reset);
    setDefaultString(QStringLiteral(""), K::MlnetPass, reset);
    d.setInteger(0, K::NSInitialToolTipDelay);
    // The maker's pages, address, site and P2P module: no address of ours exists yet, so none is
    // set and nothing is ever contacted until one is given.
    setDefaultString(QString(), K::HelpPageURL, reset);
    setDefaultString(QString(), K::RemoteHelpPageURL, reset);
    setDefaultString(QString(), K::RemoteEngineHelpPageURL, reset);
    setDefaultString(QString(), K::SupportMailAddress, reset);
    setDefaultString(QString(), K::ProductSiteHost, reset);
    setDefaultString(QString(), K::P2PModuleURL, reset);
    setDefaultString(QString::fromLatin1(LKHttpSettings::kAnonymousFtpPassword), K::AnonymousFTPPassword, reset);
    setDefaultString(QStringLiteral(""), K::FirefoxAddonURL, reset);
    setDefaultString(QStringLiteral(""), K::ChromeExtensionURL, reset);
    setDefaultString(QStringLiteral("https://twitter.com/intent/tweet"), K::SharePostPageURL, reset);
    d.synchronize();
}

int LKAppUtil::maxConcurrentTransfers()
{
    const qint64 n = Defaults::standard().integerForKey(LKDefaultsKey::MaxConcurrentTasks);
    return int(std::clamp<qint64>(n, 0, 10));
}

bool LKAppUtil::p2pIsOn()
{
    const qint64 mode = Defaults::standard().integerForKey(LKDefaultsKey::P2PSwitch);
    return mode == P2PModeLocal || mode == P2PModeRemote;
}

QString LKAppUtil::remoteProvider()
{
    return Defaults::standard().stringForKey(LKDefaultsKey::RemoteDownloadSP);
}

qint64 LKAppUtil::overallDownloadLimitKbps()
{
    const Defaults& d = Defaults::standard();
    if (!d.boolForKey(LKDefaultsKey::OverallDownloadLimit))
        return 0;
    return std::max<qint64>(10, d.integerForKey(LKDefaultsKey::OverallDownloadSpeed));
}

// The host id names this machine to the other hosts of remote download. It is derived from the
// machine id with a fixed application key, so the raw machine id never leaves the machine.
namespace {
constexpr const char* kSerialKey = "org.larkspan.host-serial.v1";
}

QString LKAppUtil::serialForMachineId(const QByteArray& machineId)
{
    const QByteArray id = machineId.trimmed();
    if (id.isEmpty())
        return QString();
    const QByteArray mac = QMessageAuthenticationCode::hash(id, QByteArray(kSerialKey), QCryptographicHash::Sha256);
    return QString::fromLatin1(mac.toHex().left(12)).toUpper();
}

void LKAppUtil::setSerial()
{
    QByteArray id;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile f(QString::fromLatin1(path));
        if (f.open(QIODevice::ReadOnly) && !(id = f.readAll().trimmed()).isEmpty())
            break;
    }
    const QString serial = serialForMachineId(id);
    Defaults& d = Defaults::standard();
    if (serial.isEmpty())
        d.removeObjectForKey(QString::fromLatin1(LKDefaultsKey::Serial));
    else
        d.setString(serial, QString::fromLatin1(LKDefaultsKey::Serial));
}

QString LKAppUtil::serialNumber()
{
    return Defaults::standard().stringForKey(QString::fromLatin1(LKDefaultsKey::Serial));
}

// ---------------------------------------------------------------- application as a whole

namespace {
namespace K = LKDefaultsKey;

constexpr const char* kDesktopEntry = "larkspan.desktop";
constexpr const char* kPluginBundle = "LarkspanPlugin.plugin";
constexpr const char* kPluginLibrary = "/Contents/libLarkspanPlugin.so";
constexpr const char* kDisabledPluginInfo = "npapi-disabled-Info.plist";
// what the P2P module may take on disk once unpacked
constexpr qint64 kModuleUnpackedLimit = qint64(2) * 1024 * 1024 * 1024;

QString pluginResourceOverride;

QString setting(const char* key)
{
    return Defaults::standard().stringForKey(QString::fromLatin1(key));
}

void setDefaultHandler(const QString& mimeType)
{
    // quick, and waited for (bounded) so that no helper outlives its caller
    QProcess p;
    p.start(QStringLiteral("xdg-mime"), {QStringLiteral("default"), QString::fromLatin1(kDesktopEntry), mimeType});
    if (p.waitForStarted(2000) && !p.waitForFinished(5000))
        p.kill();
    p.waitForFinished(1000);
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString sha256OfFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!h.addData(&f))
        return QString();
    return QString::fromLatin1(h.result().toHex());
}

bool copyRecursively(const QString& from, const QString& to)
{
    const QFileInfo fi(from);
    if (fi.isDir()) {
        if (!QDir().mkpath(to))
            return false;
        bool ok = true;
        for (const QString& name : QDir(from).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            ok = copyRecursively(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name) && ok;
        return ok;
    }
    return QFile::copy(from, to);
}
} // namespace

bool LKAppUtil::firstRun()
{
    Defaults& d = Defaults::standard();
    if (d.boolForKey(K::FirstRunDone))
        return false;
    // A first run that never reached its main window left the key false beside the store it made.
    if (!d.hasKey(K::FirstRunDone) && QFileInfo::exists(LKPathUtil::tasksSqliteFile())) {
        // a program that ran before the marker existed: not a first run
        d.setBool(true, K::FirstRunDone);
        d.synchronize();
        return false;
    }
    loadDefaults(false);
    QDir().mkpath(LKPathUtil::appHomeFolder());
    QDir(LKPathUtil::iconFolder()).removeRecursively();
    QDir().mkpath(LKPathUtil::iconFolder());
    QDir().mkpath(LKPathUtil::tmpFolder());
    setAsDefaultMagnetApp();
    setAsDefaultTorrentApp();
    setAsDefaultEd2kApp();
    d.setBool(false, K::FirstRunDone);
    d.synchronize();
    return true;
}

void LKAppUtil::markFirstRunDone()
{
    Defaults& d = Defaults::standard();
    d.setBool(true, K::FirstRunDone);
    d.synchronize();
}

void LKAppUtil::setAsDefaultMagnetApp()
{
    setDefaultHandler(QStringLiteral("x-scheme-handler/magnet"));
}

void LKAppUtil::setAsDefaultEd2kApp()
{
    setDefaultHandler(QStringLiteral("x-scheme-handler/ed2k"));
}

void LKAppUtil::setAsDefaultTorrentApp()
{
    setDefaultHandler(QStringLiteral("application/x-bittorrent"));
}

bool LKAppUtil::endUserDiagnosticEnabled()
{
    Defaults& d = Defaults::standard();
    if (!d.hasKey(K::UserDiag))
        return false;
    const double v = d.doubleForKey(K::UserDiag);
    if (qint64(v) == kUserDiagActivation) {
        d.setDouble(Clock::now(), K::UserDiag);
        return true;
    }
    if (Clock::now() - v <= kUserDiagDuration)
        return true;
    d.removeObjectForKey(K::UserDiag);
    return false;
}

void LKAppUtil::reportBrokenTransfer(const QString& path)
{
    const QString crlf = QStringLiteral("\r\n");
    const QString body = QStringLiteral("Hi Larkspan,") + crlf + crlf
        + QStringLiteral("This is my diagnostic report on a broken transfer.") + crlf + crlf
        + QStringLiteral("----- you can add other helpful info below this line -----") + crlf + crlf + QStringLiteral("\r");
    QStringList arguments{QStringLiteral("--subject"), QStringLiteral("Broken Transfer Report"), QStringLiteral("--body"), body,
                          QStringLiteral("--attach"), path};
    // without an address set, the mail program asks for one
    if (const QString to = setting(K::SupportMailAddress); !to.isEmpty())
        arguments << to;
    QProcess::startDetached(QStringLiteral("xdg-email"), arguments);
}

namespace {
// An entry path that stays inside the folder it is unpacked into: relative, no "..".
bool isContainedEntryPath(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return false;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (part == QLatin1String(".."))
            return false;
    return true;
}

// A file descriptor closed with its holder.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The folder of these path parts below root, made where missing, each step opened without following
// a link: a link on the way (one the archive made a moment ago included) fails it.
Fd openFolderBeneath(int root, const QStringList& parts)
{
    Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (const QString& part : parts) {
        const QByteArray name = QFile::encodeName(part);
        int next = ::openat(at.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && ::mkdirat(at.fd, name.constData(), 0755) == 0)
            next = ::openat(at.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return Fd();
        at = Fd(next);
    }
    return at;
}

// Every link in the unpacked folder, resolved against what is on disk, must end inside it.
QString linkLeavingFolder(const QString& staging)
{
    const QString root = QFileInfo(staging).canonicalFilePath();
    QDirIterator it(staging, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo fi(it.next());
        if (!fi.isSymLink())
            continue;
        const QString resolved = fi.canonicalFilePath(); // empty: it points at nothing
        if (resolved.isEmpty() || !(resolved == root || resolved.startsWith(root + QLatin1Char('/'))))
            return fi.filePath().mid(staging.size() + 1);
    }
    return QString();
}

// Unpacks every entry of the archive into staging; a failure (and nothing trusted) at the first
// entry that would leave it, a link included, or at any read or write error. Every entry is made
// below the staging folder without following any link on its way, and every link must still point
// inside once all are made. No code of the archive runs.
LKResult<void> unpackArchive(const QString& path, const QString& staging)
{
    struct archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    bool ok = archive_read_open_filename(a, QFile::encodeName(path).constData(), 64 * 1024) == ARCHIVE_OK;
    QString why;
    const auto unreadable = [&] { return QStringLiteral("it cannot be read (%1)").arg(QString::fromUtf8(archive_error_string(a))); };
    if (!ok)
        why = unreadable();
    const Fd root(::open(QFile::encodeName(staging).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (ok && root.fd < 0) {
        why = QStringLiteral("%1 cannot be opened").arg(staging);
        ok = false;
    }
    qint64 total = 0;
    struct archive_entry* e = nullptr;
    while (ok) {
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK) {
            why = unreadable();
            ok = false;
            break;
        }
        const QString name = QString::fromUtf8(archive_entry_pathname_utf8(e) ? archive_entry_pathname_utf8(e) : archive_entry_pathname(e));
        if (!isContainedEntryPath(name) || archive_entry_hardlink(e)) {
            why = QStringLiteral("the entry %1 leaves its folder").arg(name);
            ok = false;
            break;
        }
        QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        parts.removeAll(QStringLiteral("."));
        if (parts.isEmpty())
            continue; // the archive's own top folder
        const QByteArray last = QFile::encodeName(parts.takeLast());
        const auto refuse = [&](const QString& text) {
            why = text.arg(name);
            ok = false;
        };
        const int type = archive_entry_filetype(e);
        if (type != AE_IFDIR && type != AE_IFLNK && type != AE_IFREG)
            continue; // devices, fifos and the like are not part of a module
        const Fd parent = openFolderBeneath(root.fd, parts);
        if (parent.fd < 0) {
            refuse(QStringLiteral("the entry %1 goes through a link or cannot be made"));
            break;
        }
        switch (type) {
        case AE_IFDIR: {
            const Fd made = openFolderBeneath(parent.fd, {QFile::decodeName(last)});
            if (made.fd < 0)
                refuse(QStringLiteral("the folder %1 is a link or cannot be made"));
            break;
        }
        case AE_IFLNK: {
            const QString link = QString::fromUtf8(archive_entry_symlink(e));
            const QString lexical = QDir::cleanPath(QStringLiteral("/r/") + QStringList(parts).join(QLatin1Char('/')) + QLatin1Char('/') + link);
            if (link.isEmpty() || link.startsWith(QLatin1Char('/')) || !(lexical == QLatin1String("/r") || lexical.startsWith(QLatin1String("/r/")))) {
                refuse(QStringLiteral("the link %1 leaves its folder"));
                break;
            }
            if (::symlinkat(QFile::encodeName(link).constData(), parent.fd, last.constData()) != 0)
                refuse(QStringLiteral("the link %1 cannot be made"));
            break;
        }
        case AE_IFREG: {
            // never through a link at the last step either
            const Fd out(::openat(parent.fd, last.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.fd < 0) {
                refuse(QStringLiteral("%1 cannot be written"));
                break;
            }
            char buffer[64 * 1024];
            la_ssize_t n = 0;
            while (ok && (n = archive_read_data(a, buffer, sizeof buffer)) > 0) {
                total += n;
                if (total > kModuleUnpackedLimit) {
                    why = QStringLiteral("it unpacks to more than %1 bytes").arg(kModuleUnpackedLimit);
                    ok = false;
                    break;
                }
                for (la_ssize_t done = 0; ok && done < n;) {
                    const ssize_t w = ::write(out.fd, buffer + done, size_t(n - done));
                    ok = w > 0;
                    done += w > 0 ? w : 0;
                }
            }
            if (ok && n < 0)
                ok = false;
            if (!ok && why.isEmpty())
                why = n < 0 ? unreadable() : QStringLiteral("%1 cannot be written").arg(name);
            // executable bits as stored, never more than the owner's own 0755
            if (ok)
                ::fchmod(out.fd, (archive_entry_perm(e) & 0100) ? 0755 : 0644);
            break;
        }
        default:
            break;
        }
    }
    archive_read_free(a);
    if (ok)
        if (const QString out = linkLeavingFolder(staging); !out.isEmpty()) {
            why = QStringLiteral("the link %1 points outside its folder").arg(out);
            ok = false;
        }
    if (!ok)
        return LKError(why);
    return {};
}
} // namespace

int LKAppUtil::extractMLNETArchive(const QString& path)
{
    const QString expected = Defaults::standard().stringForKey(K::P2PModuleSHA256).trimmed().toLower();
    if (expected.isEmpty()) {
        consoleLog(QStringLiteral("P2P module archive refused: no SHA-256 is set in P2PModuleSHA256"));
        return kArchiveRefused;
    }
    // checked where the download left it, before anything reads it as an archive
    if (sha256OfFile(path) != expected) {
        consoleLog(QStringLiteral("P2P module archive refused: its SHA-256 does not match"));
        QFile::remove(path);
        return kArchiveRefused;
    }
    const QString bin = LKPathUtil::appBinFolder();
    const QString staging = bin + QStringLiteral("/.unpacking");
    QDir(staging).removeRecursively();
    if (!QDir().mkpath(staging)) {
        consoleLog(QStringLiteral("P2P module: the folder %1 cannot be made").arg(staging));
        return -1;
    }
    const LKResult<void> unpacked = unpackArchive(path, staging);
    QFile::remove(path);
    if (!unpacked) {
        consoleLog(unpacked.error().withContext(QStringLiteral("P2P module archive refused")));
        QDir(staging).removeRecursively();
        return kArchiveRefused;
    }
    // into place: each top-level item replaces the one of the same name
    bool moved = true;
    for (const QString& name : QDir(staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        const QString target = bin + QLatin1Char('/') + name;
        const QFileInfo old(target);
        if (old.isDir() && !old.isSymLink())
            QDir(target).removeRecursively();
        else if (old.exists() || old.isSymLink())
            QFile::remove(target);
        if (!QFile::rename(staging + QLatin1Char('/') + name, target)) {
            consoleLog(QStringLiteral("P2P module: %1 cannot be moved into place").arg(target));
            moved = false;
        }
    }
    QDir(staging).removeRecursively();
    return moved ? 0 : -1;
}

QString LKAppUtil::pluginResourceFolder()
{
    if (!pluginResourceOverride.isEmpty())
        return pluginResourceOverride;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../share/larkspan");
}

void LKAppUtil::setPluginResourceFolder(const QString& folder)
{
    pluginResourceOverride = folder;
}

QString LKAppUtil::installedPluginPath()
{
    return LKPathUtil::filePathInAppHomeFolder(QString::fromLatin1(kPluginBundle));
}

QString LKAppUtil::pluginLinkPath()
{
    // a browser loads only the libraries ("*.so") it finds there, not bundle folders
    return QDir::homePath() + QStringLiteral("/.mozilla/plugins/_LarkspanPlugin.so");
}

bool LKAppUtil::isNPAPIPluginOn()
{
    const QString info = QStringLiteral("/Contents/Info.plist");
    const QByteArray bundled = fileBytes(pluginResourceFolder() + QLatin1Char('/') + QString::fromLatin1(kPluginBundle) + info);
    const QByteArray installed = fileBytes(installedPluginPath() + info);
    return !bundled.isEmpty() && bundled == installed;
}

void LKAppUtil::switchNPAPIPlugin(bool on)
{
    if (QDir::homePath().isEmpty())
        return;
    const QString bundle = pluginResourceFolder() + QLatin1Char('/') + QString::fromLatin1(kPluginBundle);
    const QString copy = installedPluginPath();
    if (!on) {
        // Off means no link where browsers look for plug-ins; an installed copy is only disabled.
        if (QFileInfo(pluginLinkPath()).isSymLink())
            QFile::remove(pluginLinkPath());
        if (!QFileInfo::exists(copy))
            return;
    }
    if (on && !QFileInfo::exists(copy) && !copyRecursively(bundle, copy))
        consoleLog(QStringLiteral("plug-in copy failed: %1 -> %2").arg(bundle, copy));
    const QString link = pluginLinkPath();
    if (on && !QFileInfo(link).isSymLink() && !QFileInfo::exists(link)) {
        QDir().mkpath(QFileInfo(link).absolutePath());
        if (!QFile::link(copy + QLatin1String(kPluginLibrary), link))
            consoleLog(QStringLiteral("plug-in link failed: %1").arg(link));
    }
    const QString info = copy + QStringLiteral("/Contents/Info.plist");
    QFile::remove(info);
    QDir().mkpath(QFileInfo(info).absolutePath());
    const QString source = on ? bundle + QStringLiteral("/Contents/Info.plist")
                              : pluginResourceFolder() + QLatin1Char('/') + QString::fromLatin1(kDisabledPluginInfo);
    if (!QFile::copy(source, info))
        consoleLog(QStringLiteral("plug-in switch failed: %1 -> %2").arg(source, info));
}

void LKAppUtil::turnOnBrowserExtension(int tag)
{
    // kBrowserSafari: that browser does not exist on Linux
    const LKBrowserExtension::Outcome done = LKBrowserExtension::install(tag);
    if (!done.title.isEmpty())
        LKCommonUtil::showAlert(done.text, done.title, QString(), QString(), QStringLiteral("OK"));
}

QString LKAppUtil::filterPBoardContent(const QMimeData* data)
{
    if (!data)
        return QString();
    if (data->hasUrls()) {
        // local files, each once: a drag may name the same file twice
        QString files;
        QSet<QString> seen;
        for (const QUrl& u : data->urls()) {
            if (!u.isLocalFile() || u.toLocalFile().isEmpty())
                continue;
            const QString path = u.toLocalFile();
            if (!seen.contains(path)) {
                seen.insert(path);
                files += path + QLatin1Char('\n');
            }
        }
        if (!files.isEmpty())
            return files;
    }
    // plain text of its own; Qt would also make text out of a list of links
    if (data->formats().contains(QStringLiteral("text/plain")))
        return data->text();
    if (data->hasUrls() && !data->urls().isEmpty())
        return data->urls().first().toString();
    return QString();
}

bool LKAppUtil::isRemoteModeOff()
{
    return Defaults::standard().integerForKey(K::RemoteModeOff) == 1;
}

void LKAppUtil::setRemoteModeOff(bool v)
{
    Defaults::standard().setInteger(v ? 1 : 0, K::RemoteModeOff);
}

bool LKAppUtil::isRemoteSleepEnabled()
{
    return Defaults::standard().integerForKey(K::RemoteSleep) == 0;
}

void LKAppUtil::setRemoteSleepEnabled(bool v)
{
    Defaults::standard().setInteger(v ? 0 : 1, K::RemoteSleep);
}

bool LKAppUtil::isRemoteAsDefault()
{
    return Defaults::standard().integerForKey(K::RemoteAsDefault) == 1;
}

void LKAppUtil::setRemoteAsDefault(bool v)
{
    Defaults::standard().setInteger(v ? 1 : 0, K::RemoteAsDefault);
}

void LKAppUtil::clearRemoteDefaultsAndFiles()
{
    setRemoteModeOff(true);
    setRemoteAsDefault(false);
    setRemoteSleepEnabled(false);
    Defaults& d = Defaults::standard();
    for (const char* key : {K::DropboxName, K::DropboxID, K::ICloudToken, K::RemoteDownloadSP})
        d.setString(QString(), key);
    d.setObject(QVariantMap(), K::RemoteHosts);
    QDir remote(LKPathUtil::appRemoteFolder());
    for (const QFileInfo& fi : remote.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const bool ok = fi.isDir() && !fi.isSymLink() ? QDir(fi.filePath()).removeRecursively() : QFile::remove(fi.filePath());
        if (!ok)
            consoleLog(QStringLiteral("remote clean-up failed: %1").arg(fi.filePath()));
    }
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kRefreshListNotification));
}

QString LKAppUtil::p2pModuleURL()
{
    return setting(K::P2PModuleURL).trimmed();
}

bool LKAppUtil::p2pModuleCanBeFetched()
{
    return !p2pModuleURL().isEmpty() && !setting(K::P2PModuleSHA256).trimmed().isEmpty();
}

QString LKAppUtil::productSiteHost()
{
    return setting(K::ProductSiteHost).trimmed();
}

QString LKAppUtil::safariExtensionInstallerURL()
{
    const QString host = productSiteHost();
    return host.isEmpty() ? QString() : QStringLiteral("https://%1/safari/Larkspan.safariext.dmg").arg(host);
}

QString LKAppUtil::pluginInstallerURL()
{
    const QString host = productSiteHost();
    return host.isEmpty() ? QString() : QStringLiteral("https://%1/download/Larkspan_One-Click_Download_Plugin.pkg").arg(host);
}

QString LKAppUtil::anonymousPassword()
{
    const Defaults& d = Defaults::standard();
    return d.hasKey(LKDefaultsKey::AnonymousFTPPassword) ? d.stringForKey(LKDefaultsKey::AnonymousFTPPassword)
                                                          : QString::fromLatin1(LKHttpSettings::kAnonymousFtpPassword);
}
