/*
 * Decides for each text from outside whether the controller adds it here or a download host gets
 * it. A remote request without a default host is parked in cachedNewUrl_ and a notification asks
 * for one; startRemoteDownload later takes the text out and sends it by the same sendToHost as a
 * direct request.
 */
#include "LKNewURLRouting.h"

#include "controller/LKControllerPort.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKLinkIntake.h"
#include "core/LKURLUtil.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "platform/NotificationCenter.h"

#include <QRegularExpression>
#include <utility>

namespace {
// Dropped files come one a line, each followed by a line feed: every local .torrent among the
// lines goes to the host as a file, the other lines go together as one request.
void sendToHost(const QString& text, const QString& host, LKControllerPort& controller)
{
    QStringList links;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (LKURLUtil::isLocalTorrentFile(LKURLUtil::removeFileProtocol(line)))
            controller.bgAddRemoteTorrent(line, host);
        else
            links << line;
    }
    if (!links.isEmpty())
        controller.bgAddNewTasks({.links = links.join(QLatin1Char('\n')), .targetHost = host});
}
} // namespace

void LKNewURLRouting::routeNewURL(const QString& text, bool forceRemote)
{
    // The emptiness test keeps an empty text from matching an installer address that is itself
    // empty.
    const bool installer = !text.isEmpty()
        && (text == LKAppUtil::p2pModuleURL() || text == LKAppUtil::safariExtensionInstallerURL()
            || text == LKAppUtil::pluginInstallerURL());
    if (!installer && (forceRemote || LKLinkIntake::remoteAsDefault())) {
        const QString host = Defaults::standard().stringForKey(QLatin1String(LKDefaultsKey::RemoteDefaultDH));
        if (host.isEmpty()) {
            // Stored before the post, so an observer that answers at once finds it. A later link
            // replaces one still waiting.
            cachedNewUrl_ = text;
            NotificationCenter::defaultCenter().post(QLatin1String(LKLinkIntake::kChooseDHForNewURL));
        } else {
            sendToHost(text, host, controller_);
        }
        return;
    }
    controller_.bgAddNewTasks({.links = text});
}

void LKNewURLRouting::startRemoteDownload(const QString& hostSerial)
{
    static const QRegularExpression plainSerial(QStringLiteral("^[A-Za-z0-9]{1,64}$"));
    if (cachedNewUrl_.isEmpty())
        return;
    // Checked before the link is taken out, so after a refused serial it still waits for another
    // choice.
    if (!plainSerial.match(hostSerial).hasMatch()) {
        consoleLog(QStringLiteral("download host with a malformed serial ignored"));
        return;
    }
    // The member is emptied before the controller is called, so a repeated choice sends nothing.
    sendToHost(std::exchange(cachedNewUrl_, QString()), hostSerial, controller_);
}
