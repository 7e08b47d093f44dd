/*
 * Keeps named values with a file as extended attributes, or in small side files next to it when
 * the attribute cannot be written. Writing tries the attribute first and turns to a side file only
 * for certain errors; reading tries the attribute first and then the side file. Two process-wide
 * atomic flags steer this: one switches the attribute route off, the other records that a side
 * file was attempted. Cleaning up and moving work on the two attribute names that LKHttpOperator
 * defines.
 */
#include "http/LKResumeAttributes.h"

#include "http/LKHttpOperator.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {
std::atomic<bool> gRefused{false};
// Set once this process writes a side file anywhere: from then on every finish looks for them.
std::atomic<bool> gSideWritten{false};

// Errors that mean the attribute is unsupported, too large or not permitted here. With another
// one, such as EIO, set() gives up without trying a side file.
bool fallsBack(int err)
{
    return err == ENOTSUP || err == E2BIG || err == ERANGE || err == ENOSPC || err == EPERM || err == EACCES;
}

// An empty side file gives an empty array; nullopt means it could not be opened. A value longer
// than maxLength is cut, while the attribute call fails with ERANGE.
std::optional<QByteArray> readSide(const QString& path, const char* name, int maxLength)
{
    QFile f(LKResumeAttributes::sideFilePath(path, name));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.read(maxLength);
}
} // namespace

QString LKResumeAttributes::sideFilePath(const QString& path, const char* name)
{
    QString suffix = QString::fromLatin1(name);
    // Keeps the name from its last dot on: "a.b.info" for "/d/film.mkv" gives "/d/film.mkv.info".
    // Names with the same last part would share one side file.
    suffix = suffix.mid(suffix.lastIndexOf(QLatin1Char('.')));
    return path + suffix;
}

void LKResumeAttributes::setAttributesRefused(bool refused)
{
    gRefused.store(refused);
}

LKResult<void> LKResumeAttributes::set(int fd, const QString& path, const char* name, const QByteArray& value)
{
    int err = ENOTSUP;
    if (!gRefused.load()) {
        if (fsetxattr(fd, name, value.constData(), size_t(value.size()), 0) == 0)
            return {};
        err = errno;
        if (!fallsBack(err))
            return LKError::fromErrno(err);
    }
    // Write beside and rename over, so a crash never leaves half a value.
    gSideWritten.store(true);
    const QString side = sideFilePath(path, name);
    const QString part = side + QStringLiteral(".part");
    QFile f(part);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(value) != value.size() || !f.flush()) {
        f.remove();
        // Reports why the attribute was refused, not why the side file failed; ENOTSUP when the
        // attribute was never tried.
        return LKError::fromErrno(err);
    }
    ::fsync(f.handle());
    f.close();
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(side).constData()) != 0) {
        // Saved first, since removing the part file may overwrite errno.
        const int e = errno;
        QFile::remove(part);
        return LKError::fromErrno(e);
    }
    return {};
}

LKResult<QByteArray> LKResumeAttributes::get(int fd, const QString& path, const char* name, int maxLength)
{
    int err = ENOTSUP;
    if (!gRefused.load()) {
        QByteArray buf(maxLength, '\0');
        const ssize_t n = fgetxattr(fd, name, buf.data(), size_t(maxLength));
        if (n >= 0) {
            buf.truncate(int(n));
            return buf;
        }
        // Unlike in set(), every error leads on to the side file, a missing attribute included.
        err = errno;
    }
    if (auto side = readSide(path, name, maxLength))
        return *side;
    return LKError::fromErrno(err);
}

std::optional<QByteArray> LKResumeAttributes::getByPath(const QString& path, const char* name, int maxLength)
{
    if (!gRefused.load()) {
        QByteArray buf(maxLength, '\0');
        const ssize_t n = getxattr(QFile::encodeName(path).constData(), name, buf.data(), size_t(maxLength));
        if (n >= 0) {
            buf.truncate(int(n));
            return buf;
        }
    }
    return readSide(path, name, maxLength);
}

void LKResumeAttributes::removeSideFiles(const QString& path)
{
    // Mostly there are none: one failing call each, without a file object around it.
    for (const char* name : {LKHttpOperator::kTaskInfoAttribute, LKHttpOperator::kTaskProgressAttribute})
        ::unlink(QFile::encodeName(sideFilePath(path, name)).constData());
}

bool LKResumeAttributes::sideFilesWritten()
{
    // Set before the write is tried and never cleared, so true can also follow a failed write.
    return gSideWritten.load();
}

bool LKResumeAttributes::mayHaveSideFiles(const QString& path)
{
    // The flag knows only this process; side files left by an earlier run are found by the look up
    // below.
    if (gSideWritten.load())
        return true;
    // A look up of a name takes no lock on the folder, unlike a failing unlink or rename.
    for (const char* name : {LKHttpOperator::kTaskInfoAttribute, LKHttpOperator::kTaskProgressAttribute})
        if (::access(QFile::encodeName(sideFilePath(path, name)).constData(), F_OK) == 0 || errno != ENOENT)
            return true;
    return false;
}

void LKResumeAttributes::removeAll(const QString& path, bool sideFiles)
{
    const QByteArray p = QFile::encodeName(path);
    for (const char* name : {LKHttpOperator::kTaskInfoAttribute, LKHttpOperator::kTaskProgressAttribute})
        ::removexattr(p.constData(), name);
    if (sideFiles)
        removeSideFiles(path);
}

// Attributes travel with a renamed file, side files do not. Each rename replaces a side file
// already at the target.
void LKResumeAttributes::moveSideFiles(const QString& from, const QString& to)
{
    // A side file that is not there fails the move, and nothing else happens.
    for (const char* name : {LKHttpOperator::kTaskInfoAttribute, LKHttpOperator::kTaskProgressAttribute})
        ::rename(QFile::encodeName(sideFilePath(from, name)).constData(), QFile::encodeName(sideFilePath(to, name)).constData());
}
