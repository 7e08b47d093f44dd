#include "core/LKAppUtil.h"

#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace K = LKDefaultsKey;

QString LKAppUtil::p2pModuleURL()
{
    return Defaults::standard().stringForKey(K::P2PModuleURL).trimmed();
}

bool LKAppUtil::p2pModuleCanBeFetched()
{
    return !p2pModuleURL().isEmpty() && !Defaults::standard().stringForKey(K::P2PModuleSHA256).trimmed().isEmpty();
}

namespace {
// what the P2P module may take on disk once unpacked
constexpr qint64 kModuleUnpackedLimit = qint64(2) * 1024 * 1024 * 1024;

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
