#include "core/LKImageUtil.h"

#include "core/LKPathUtil.h"

#include <QDir>
#include <QUrl>

QString LKImageUtil::iconKey(const QString& url, const QString& name, qint64 status, bool multiFiles)
{
    if (status >= 1000)
        return QStringLiteral("LKCaution");
    if (multiFiles)
        return QStringLiteral("LKFolder");
    auto ext = [](const QString& path) {
        const QString last = path.section(QLatin1Char('/'), -1);
        const int dot = last.lastIndexOf(QLatin1Char('.'));
        return dot >= 0 ? last.mid(dot + 1) : QString();
    };
    QString e;
    if (!name.isEmpty()) {
        e = ext(QUrl(name).path());
        if (e.isEmpty())
            e = ext(name);
    } else {
        e = ext(QUrl(url).path());
    }
    // The extension comes from outside and names a file: only a short plain one is used.
    static const QString allowed = QStringLiteral("_+-");
    bool ok = !e.isEmpty() && e.size() <= 16;
    for (QChar c : e)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && !allowed.contains(c))
            ok = false;
    return ok ? e.toLower() : QStringLiteral(".empty");
}

QString LKImageUtil::updateIconPath(const QString& oldPath, const QString& url, const QString& name,
                                    qint64 status, bool multiFiles, bool* updated)
{
    if (updated)
        *updated = false;
    const QString folder = LKPathUtil::iconFolder();
    if (folder.isEmpty())
        return oldPath;
    const QString path = folder + QLatin1Char('/') + iconKey(url, name, status, multiFiles);
    if (path == oldPath)
        return oldPath;
    if (updated && !oldPath.isEmpty())
        *updated = true;
    return path;
}

void LKImageUtil::cleanIconFolderEvery30Days()
{
}

void LKImageUtil::cleanIconFolder()
{
    QDir dir(LKPathUtil::iconFolder());
    for (const QString& entry : dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
        QFileInfo(dir.filePath(entry)).isDir() ? (void)QDir(dir.filePath(entry)).removeRecursively()
                                               : (void)QFile::remove(dir.filePath(entry));
}
