/*
 * Builds the paths of the program's data files and folders, and makes and checks file names for
 * downloads. The fixed paths all derive from appHomeFolder(), and an empty base is passed on as an
 * empty result, so callers must test for that. Most path functions only name a place; the remote
 * folder and the fallback download folder are also created. The name functions clean, shorten and
 * number a name, and isStrictlyInside() tells whether a path lies below a folder.
 */
#include "core/LKPathUtil.h"

#include "core/LKStringUtil.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString LKPathUtil::applicationSupportDirectory()
{
    // XDG_DATA_HOME wins when set. Otherwise a home of /home/u gives /home/u/.local/share, and
    // appHomeFolder() adds /Larkspan to that.
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty()) {
        const QString home = QDir::homePath();
        if (home.isEmpty())
            return QString();
        base = home + QStringLiteral("/.local/share");
    }
    return QDir::cleanPath(base);
}

QString LKPathUtil::appHomeFolder()
{
    const QString support = applicationSupportDirectory();
    return support.isEmpty() ? QString() : support + QStringLiteral("/Larkspan");
}

QString LKPathUtil::filePathInAppHomeFolder(const QString& name)
{
    // The empty case is kept apart, since appending to an empty base would give a path in the root
    // folder, such as /authz.
    const QString home = appHomeFolder();
    return home.isEmpty() ? QString() : home + QLatin1Char('/') + name;
}

QString LKPathUtil::folderInAppHomeFolder(const QStringList& names)
{
    QString path = appHomeFolder();
    if (path.isEmpty())
        return path;
    for (const QString& n : names)
        path += QLatin1Char('/') + n;
    return path;
}

QString LKPathUtil::tasksSqliteFile() { return filePathInAppHomeFolder(QStringLiteral("tasks.sqlite")); }
QString LKPathUtil::authzFile() { return filePathInAppHomeFolder(QStringLiteral("authz")); }
QString LKPathUtil::searchRecentFile() { return filePathInAppHomeFolder(QStringLiteral("searchRecent")); }
QString LKPathUtil::filterRecentFile() { return filePathInAppHomeFolder(QStringLiteral("filterRecent")); }
QString LKPathUtil::clearIconFile() { return filePathInAppHomeFolder(QStringLiteral("clearIcon")); }
QString LKPathUtil::iconFolder() { return folderInAppHomeFolder({QStringLiteral("icon")}); }
QString LKPathUtil::tmpFolder() { return folderInAppHomeFolder({QStringLiteral("tmp")}); }

QString LKPathUtil::appRemoteFolder()
{
    const QString path = folderInAppHomeFolder({QStringLiteral("remote")});
    // Created on first use, so remoteToLocalFile() can name a file in a folder that is there. The
    // path is returned even when creating it fails.
    if (!path.isEmpty() && !QFileInfo::exists(path))
        QDir().mkpath(path);
    return path;
}

QString LKPathUtil::remoteToLocalFile()
{
    const QString folder = appRemoteFolder();
    return folder.isEmpty() ? folder : folder + QStringLiteral("/tasks");
}

QString LKPathUtil::userDownloadFolder()
{
    QString path = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // A download location that is the home folder itself counts as none, so downloads do not land
    // loose among the user's files but in Downloads under the program's folder.
    if (!path.isEmpty() && path != QDir::homePath())
        return QDir::cleanPath(path);
    path = filePathInAppHomeFolder(QStringLiteral("Downloads"));
    if (!path.isEmpty())
        QDir().mkpath(path);
    return path;
}

QString LKPathUtil::appBinFolder() { return folderInAppHomeFolder({QStringLiteral("bin")}); }
QString LKPathUtil::mlnetBinFile() { return folderInAppHomeFolder({QStringLiteral("bin"), QStringLiteral("mlnet")}); }
QString LKPathUtil::mlnetConfigFolder() { return folderInAppHomeFolder({QStringLiteral("mlnet")}); }
QString LKPathUtil::mlnetTorrentsFolder() { return folderInAppHomeFolder({QStringLiteral("mlnet"), QStringLiteral("torrents")}); }
QString LKPathUtil::mlnetIncomingFilesFolder()
{
    return folderInAppHomeFolder({QStringLiteral("mlnet"), QStringLiteral("incoming"), QStringLiteral("files")});
}
QString LKPathUtil::mlnetIncomingDirectoriesFolder()
{
    return folderInAppHomeFolder({QStringLiteral("mlnet"), QStringLiteral("incoming"), QStringLiteral("directories")});
}

QString LKPathUtil::safeFileName(const QString& name)
{
    // NUL, line ends, other control characters and format characters (a right-to-left override
    // makes "invoice\u202Efdp.exe" read "invoiceexe.pdf") never belong in a file name
    QString out = LKStringUtil::cleanText(name);
    // Both separators are replaced, so "a/b\c" becomes "a_b_c" and the name stays a single path
    // component.
    out.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    // Trimming comes before the dot test, so " .. " is caught as well.
    out = out.trimmed();
    if (out == QLatin1String(".") || out == QLatin1String(".."))
        return QString();
    // A name that is only dots and blanks would be taken for "." or ".." by some tools.
    bool onlyDots = !out.isEmpty();
    // ".." has already been turned away above, so this is for longer runs: "..." becomes "___".
    for (QChar c : out)
        if (c != QLatin1Char('.'))
            onlyDots = false;
    if (onlyDots)
        out.replace(QLatin1Char('.'), QLatin1Char('_'));
    // Stay within what file systems accept for one component (255 bytes of UTF-8).
    while (out.toUtf8().size() > 255)
        out.chop(!out.isEmpty() && out.back().isLowSurrogate() ? 2 : 1);
    // May be empty, for instance for an empty name or "..", so callers need a name to fall back
    // on.
    return out;
}

QString LKPathUtil::safeFileNameWithRoomForTemp(const QString& name)
{
    QString n = name;
    // Leaves room for a dot and the temporary extension within 255 bytes. With an extension of ten
    // bytes, 244 would remain for the name.
    const qsizetype kMaxBytes = 255 - 1 - qsizetype(qstrlen(kTempExtension));
    if (n.toUtf8().size() > kMaxBytes) {
        const QString ext = QFileInfo(n).suffix();
        // The extension survives the shortening only if it is under 16 bytes and something stands
        // before its dot. At a limit of 244, 300 letters plus ".zip" become 240 letters plus
        // ".zip".
        const bool keep = !ext.isEmpty() && ext.toUtf8().size() < 16 && ext.size() + 1 < n.size();
        const QString tail = keep ? QLatin1Char('.') + ext : QString();
        QString base = keep ? n.left(n.size() - tail.size()) : n;
        // The limit is in UTF-8 bytes but the cut is in UTF-16 units, so the size is measured
        // again after each step.
        while (!base.isEmpty() && (base + tail).toUtf8().size() > kMaxBytes) {
            base.chop(1);
            // The unit just cut was the second half of a surrogate pair; the first half alone is
            // not a valid character and goes too.
            if (!base.isEmpty() && base.back().isHighSurrogate())
                base.chop(1);
        }
        n = base + tail;
    }
    return safeFileName(n);
}

bool LKPathUtil::isStrictlyInside(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    auto resolve = [](const QString& p) {
        QFileInfo fi(QDir::cleanPath(QDir(p).absolutePath()));
        // resolve symbolic links of the part that exists; keep the rest as written
        QString existing = fi.absoluteFilePath();
        QString rest;
        // Climbs to the nearest ancestor that exists, because canonicalFilePath() is empty for a
        // missing file. If /a/link points to /b and "new" does not exist, /a/link/new/x becomes
        // /b/new/x.
        while (!existing.isEmpty() && !QFileInfo::exists(existing)) {
            const int slash = existing.lastIndexOf(QLatin1Char('/'));
            if (slash <= 0) {
                existing.clear();
                break;
            }
            rest = existing.mid(slash) + rest;
            existing = existing.left(slash);
        }
        const QString canon = existing.isEmpty() ? QString() : QFileInfo(existing).canonicalFilePath();
        return QDir::cleanPath((canon.isEmpty() ? existing : canon) + rest);
    };
    const QString p = resolve(path);
    QString f = resolve(folder);
    // The closing slash keeps a sibling from matching: /dl2/x starts with /dl but not with /dl/.
    if (!f.endsWith(QLatin1Char('/')))
        f += QLatin1Char('/');
    // The path must be longer than the folder with its slash, so the folder itself does not count
    // as inside.
    return p.size() > f.size() && p.startsWith(f);
}

QString LKPathUtil::freeFileName(const QString& name, const QString& folder)
{
    if (name.isEmpty())
        return QString();
    const QDir dir(folder);
    const QString temp = QLatin1Char('.') + QLatin1String(kTempExtension);
    QString candidate = name;
    // A name is also taken when its temporary file exists, so an unfinished download keeps its
    // place. Numbers start at 2 and go on the original name: "a.zip", "a 2.zip", "a 3.zip".
    // Nothing is reserved; the name is taken only once the caller creates the file.
    for (qint64 n = 2; dir.exists(candidate) || dir.exists(candidate + temp); ++n)
        candidate = numberedFileName(name, n);
    return candidate;
}

QString LKPathUtil::numberedFileName(const QString& name, qint64 n)
{
    // Only the part after the last dot counts as the extension, so "a.tar.gz" with 2 gives "a.tar
    // 2.gz", and "README" gives "README 2".
    const QString ext = QFileInfo(name).suffix();
    if (ext.isEmpty())
        return QStringLiteral("%1 %2").arg(name).arg(n);
    return QStringLiteral("%1 %2.%3").arg(name.left(name.size() - ext.size() - 1)).arg(n).arg(ext);
}
