#include "core/LKAppUtil.h"

#include <QMimeData>
#include <QSet>
#include <QUrl>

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
