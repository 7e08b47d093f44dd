/*
 * Chooses the icon shown for a transfer and keeps each drawn icon as a PNG in the icon folder.
 * updateIconPath turns the transfer's values into a key and the key into a path, then has makeIcon
 * supply the file when it is missing. Drawing belongs to the main thread, so a caller on another
 * thread gets the path back before the file need exist. A failed drawing is logged and leaves no
 * file, so the next request tries again; the clean-up relies on the same redrawing.
 */
#include "core/LKImageUtil.h"

#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "platform/MainThread.h"
#include "platform/RefTime.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMimeDatabase>
#include <QPainter>
#include <QSaveFile>
#include <QSet>
#include <QUrl>
#include <mutex>

namespace {
constexpr int kIconSize = 32;
constexpr double kCleanInterval = 2592000.0; // 30 days

// Keys whose drawing is queued for the main thread, so a burst of requests draws each once.
std::mutex g_pendingMutex;
// Guarded by g_pendingMutex. A key leaves the set once writeIcon has returned, whether or not a
// file came of it, so a failure does not block later tries.
QSet<QString> g_pending;

void ensureIconTheme()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Headless sessions (the offscreen platform) know neither the icon folders nor a theme:
        // the XDG folders and the desktop's usual theme stand in.
        QStringList paths = QIcon::themeSearchPaths();
        QStringList dataDirs = qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
        // The XDG base directory specification gives these two folders as the default for an unset
        // or empty variable.
        if (dataDirs.isEmpty())
            dataDirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
        dataDirs.prepend(qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share")));
        for (const QString& dir : dataDirs)
            if (!paths.contains(dir + QStringLiteral("/icons")))
                paths << dir + QStringLiteral("/icons");
        QIcon::setThemeSearchPaths(paths);
        if (QIcon::fallbackThemeName().isEmpty())
            QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
        // A theme the desktop has already chosen stays; only the search paths and the fallback
        // theme were completed.
        if (!QIcon::themeName().isEmpty())
            return;
        for (const QString& dir : paths)
            if (QFileInfo::exists(dir + QStringLiteral("/Adwaita/index.theme"))) {
                QIcon::setThemeName(QStringLiteral("Adwaita"));
                return;
            }
        QIcon::setThemeName(QStringLiteral("hicolor"));
    });
}

QStringList iconNamesForKey(const QString& key)
{
    if (key == QLatin1String(LKImageUtil::kCautionKey))
        return {QStringLiteral("dialog-warning"), QStringLiteral("emblem-important")};
    if (key == QLatin1String(LKImageUtil::kFolderKey))
        return {QStringLiteral("folder")};
    QMimeDatabase db;
    QMimeType type;
    // MatchExtension goes by the name alone, so the file need not exist: the key "pdf" is looked
    // up as "file.pdf".
    if (key != QLatin1String(LKImageUtil::kEmptyKey))
        type = db.mimeTypeForFile(QStringLiteral("file.") + key, QMimeDatabase::MatchExtension);
    // An unknown extension gives the default type and ".empty" leaves the type invalid; both end
    // as octet-stream.
    if (!type.isValid() || type.isDefault())
        type = db.mimeTypeForName(QStringLiteral("application/octet-stream"));
    // Ordered from the exact type to the most general, because drawIcon takes the first name that
    // yields a picture.
    return {type.iconName(), type.genericIconName(), QStringLiteral("application-x-generic"),
            QStringLiteral("text-x-generic"), QStringLiteral("unknown")};
}

QImage drawIcon(const QString& key)
{
    ensureIconTheme();
    QImage image(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; without the fill they would show around an icon that does
    // not cover the square.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    for (const QString& name : iconNamesForKey(key)) {
        const QIcon icon = QIcon::fromTheme(name);
        if (icon.isNull())
            continue;
        const QImage src = icon.pixmap(QSize(kIconSize, kIconSize)).toImage();
        if (src.isNull())
            continue;
        // The pixmap may differ from the size asked for, so it is fitted and centred: a picture of
        // 32x16 is drawn 8 pixels from the top.
        const QImage scaled = src.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        p.drawImage((kIconSize - scaled.width()) / 2, (kIconSize - scaled.height()) / 2, scaled);
        return image;
    }
    // No theme has an icon: a plain sheet of paper.
    p.setPen(QPen(QColor(120, 120, 120), 1.5));
    p.setBrush(QColor(250, 250, 250));
    p.drawRoundedRect(QRectF(6.5, 2.5, 19, 27), 2, 2);
    return image;
}

// Main thread only (icons and pixmaps need the GUI thread).
void writeIcon(const QString& key, const QString& path)
{
    // Checked again here, since the file may have been written between the request and its turn on
    // the main thread.
    if (QFile::exists(path))
        return;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        consoleLog(QStringLiteral("no icon without a GUI application: %1").arg(key));
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile puts the file in place only at commit, so a thread testing for the path does not
    // find a half-written PNG. If an earlier step fails, commit is not reached and the partial
    // data is dropped.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !drawIcon(key).save(&file, "PNG") || !file.commit())
        consoleLog(QStringLiteral("icon not written: %1").arg(path));
}

void makeIcon(const QString& key, const QString& path)
{
    if (QFile::exists(path))
        return;
    // On the main thread the icon is drawn at once, so the attempt is over when the caller gets
    // its path.
    if (MainThread::isMainThread()) {
        writeIcon(key, path);
        return;
    }
    {
        std::lock_guard lock(g_pendingMutex);
        if (g_pending.contains(key))
            return;
        g_pending.insert(key);
    }
    // Queued before whatever the caller posts next, so the file exists when the list draws it.
    MainThread::run([key, path] {
        // Write first, then remove the key: a request in between finds the key still pending. One
        // that looked for the file just before it appeared may queue again, and writeIcon's own
        // test ends it.
        writeIcon(key, path);
        std::lock_guard lock(g_pendingMutex);
        g_pending.remove(key);
    });
}
} // namespace

QString LKImageUtil::iconKey(const QString& url, const QString& name, qint64 status, bool multiFiles)
{
    // The error status is tested before the kind, so a failed torrent of many files shows the
    // caution icon, not the folder.
    if (status >= 1000)
        return QLatin1String(kCautionKey);
    if (multiFiles)
        return QLatin1String(kFolderKey);
    // Gives what follows the last dot of the last path part: "/a/b.tar.gz" gives "gz", while "b"
    // and "b." give an empty text.
    auto ext = [](const QString& path) {
        const QString last = path.section(QLatin1Char('/'), -1);
        const int dot = last.lastIndexOf(QLatin1Char('.'));
        return dot >= 0 ? last.mid(dot + 1) : QString();
    };
    QString e;
    if (!name.isEmpty()) {
        // Reading the name as a URL first drops a query: "movie.mp4?x=1" gives "mp4". The address
        // is consulted only when the name is empty, not when the name lacks an extension.
        e = ext(QUrl(name).path());
        if (e.isEmpty())
            e = ext(name);
    } else {
        e = ext(QUrl(url).path());
    }
    // The extension comes from outside and names a file: only a short plain one is used.
    static const QString allowed = QStringLiteral("_+-");
    bool ok = !e.isEmpty() && e.size() <= kMaxExtensionLength;
    for (QChar c : e)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && !allowed.contains(c))
            ok = false;
    // Lower case lets "PDF" and "pdf" share one file. It also keeps extensions apart from the two
    // keys with capitals, and ".empty" cannot clash because a dot is not allowed.
    return ok ? e.toLower() : QLatin1String(kEmptyKey);
}

QString LKImageUtil::iconPathForKey(const QString& key)
{
    const QString folder = LKPathUtil::iconFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + key + QStringLiteral(".png");
}

QString LKImageUtil::updateIconPath(const QString& oldPath, const QString& url, const QString& name,
                                    qint64 status, bool multiFiles, bool* updated)
{
    if (updated)
        *updated = false;
    const QString key = iconKey(url, name, status, multiFiles);
    const QString path = iconPathForKey(key);
    if (path.isEmpty())
        return oldPath;
    // Asked for even when the path stays the same, so an icon removed by the clean-up is drawn
    // again.
    makeIcon(key, path);
    if (path == oldPath)
        return oldPath;
    if (updated && !oldPath.isEmpty())
        *updated = true;
    return path;
}

void LKImageUtil::cleanIconFolderEvery30Days()
{
    const RefTime now = Clock::now();
    QFile stamp(LKPathUtil::clearIconFile());
    if (stamp.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const double last = QString::fromUtf8(stamp.readAll()).trimmed().toDouble(&ok);
        stamp.close();
        // A stamp from the future (a clock set wrong once) must not stop the clean-up for years.
        if (ok && last <= now && now - last <= kCleanInterval)
            return;
    }
    // Reached also when the stamp is missing or is not a number. If the new stamp cannot be
    // written the folder is still emptied, and the next call does so again.
    QDir().mkpath(LKPathUtil::appHomeFolder());
    QSaveFile out(LKPathUtil::clearIconFile());
    if (!out.open(QIODevice::WriteOnly) || out.write(QString::asprintf("%f", now).toUtf8()) < 0 || !out.commit())
        consoleLog(QStringLiteral("%1 cannot be written: %2").arg(out.fileName(), out.errorString()));
    cleanIconFolder();
}

void LKImageUtil::cleanIconFolder()
{
    QDir dir(LKPathUtil::iconFolder());
    // Hidden is needed because ".empty.png" starts with a dot; System brings in broken links.
    for (const QString& entry : dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        const QString path = dir.filePath(entry);
        // A link to a folder is removed as a link, so what it points to stays untouched.
        if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}
