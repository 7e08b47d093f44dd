/*
 * Makes larkspan.desktop the user's default handler for magnet links, ed2k links and torrent
 * files, by running xdg-mime once for each MIME type.
 */
#include "core/LKAppUtil.h"

#include <QProcess>

namespace {
constexpr const char* kDesktopEntry = "larkspan.desktop";

void setDefaultHandler(const QString& mimeType)
{
    // quick, and waited for (bounded) so that no helper outlives its caller
    QProcess p;
    p.start(QStringLiteral("xdg-mime"), {QStringLiteral("default"), QString::fromLatin1(kDesktopEntry), mimeType});
    if (p.waitForStarted(2000) && !p.waitForFinished(5000))
        p.kill();
    // Collects the child after a kill; if it never started or has already ended, this returns at
    // once.
    p.waitForFinished(1000);
}
} // namespace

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
