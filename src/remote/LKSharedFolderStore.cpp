/*
 * Implements the remote store on a plain folder, such as a mounted shared disk. A file's revision
 * is derived from its metadata, and upload() compares it with the revision the caller last saw to
 * detect that someone else replaced the file. Names must be plain and symbolic links are neither
 * listed, fetched nor overwritten.
 */
#include "remote/LKRemoteStore.h"

#include "platform/RefTime.h"
#include "remote/LKRemoteFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

// Every write goes through a rename, which gives the file a new inode: inode, time to the
// nanosecond and size change whenever the file is replaced.
QString revisionOf(const QFileInfo& fi)
{
    // lstat describes the entry itself, where stat would follow a link to its target.
    struct stat st {};
    if (::lstat(QFile::encodeName(fi.filePath()).constData(), &st) != 0)
        return QString();
    return QStringLiteral("%1.%2.%3.%4")
        .arg(quint64(st.st_ino))
        .arg(qint64(st.st_mtim.tv_sec))
        .arg(qint64(st.st_mtim.tv_nsec))
        .arg(qint64(st.st_size));
}

double modifiedOf(const QFileInfo& fi)
{
    return Clock::fromDateTime(fi.lastModified());
}

bool plainName(const QString& name)
{
    // Names are appended to folder_, so a slash or a dot entry would lead out of it.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
        && name != QLatin1String("..");
}

} // namespace

std::optional<QList<LKRemoteStore::Entry>> LKSharedFolderStore::list()
{
    QDir dir(folder_);
    // A missing folder isn't an empty one: with an empty list the agent would start counting its
    // hosts as missing.
    if (!dir.exists())
        return std::nullopt;
    QList<Entry> out;
    for (const QFileInfo& fi : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                                                 QDir::Name)) {
        if (fi.isSymLink())
            continue; // a link could point anywhere
        out.append(Entry{fi.fileName(), revisionOf(fi), modifiedOf(fi), fi.isDir()});
    }
    return out;
}

LKRemoteStore::Upload LKSharedFolderStore::upload(const QString& localPath, const QString& name,
                                                  const QString& parentRev, QString* newRev, double* modified)
{
    if (!plainName(name))
        return Upload::Failed;
    const QString target = folder_ + QLatin1Char('/') + name;
    const QFileInfo now(target);
    if (now.exists() && (now.isDir() || now.isSymLink()))
        return Upload::Failed;
    if (now.exists() ? revisionOf(now) != parentRev : !parentRev.isEmpty())
        return Upload::Conflict;
    QFile in(localPath);
    if (!in.open(QIODevice::ReadOnly))
        return Upload::Failed;
    if (!LKRemoteFiles::writeAtomically(target, in.readAll(), false))
        return Upload::Failed;
    const QFileInfo done(target);
    if (newRev)
        *newRev = revisionOf(done);
    if (modified)
        *modified = modifiedOf(done);
    return Upload::Ok;
}

bool LKSharedFolderStore::remove(const QString& name)
{
    if (!plainName(name))
        return false;
    const QFileInfo fi(folder_ + QLatin1Char('/') + name);
    // A file already gone counts as removed, so a repeated delete succeeds. exists() follows
    // links, hence the extra check for one that dangles.
    if (!fi.exists() && !fi.isSymLink())
        return true;
    if (fi.isDir())
        return false;
    return QFile::remove(fi.filePath());
}

bool LKSharedFolderStore::download(const QString& name, const QString& localPath, qint64 maxBytes)
{
    if (!plainName(name))
        return false;
    const QFileInfo fi(folder_ + QLatin1Char('/') + name);
    if (fi.isSymLink() || !fi.isFile() || fi.size() > maxBytes)
        return false;
    QFile in(fi.filePath());
    if (!in.open(QIODevice::ReadOnly))
        return false;
    // One byte more than allowed is requested, which reveals a file that grew after the size check
    // above.
    const QByteArray bytes = in.read(maxBytes + 1);
    if (bytes.size() > maxBytes)
        return false;
    return LKRemoteFiles::writeAtomically(localPath, bytes).has_value();
}
