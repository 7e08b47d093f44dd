#include "controller/LKNewURLRouting.h"

#include "controller/LKControllerPort.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKLinkIntake.h"
#include "core/LKURLUtil.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "platform/NotificationCenter.h"

#include <QRegularExpression>
#include <QVariantMap>
#include <utility>

void LKNewURLRouting::routeNewURL(const QString& text, bool forceRemote, LKControllerPort& controller, QString& cachedNewUrl)
{
    const bool installer = text == LKAppUtil::p2pModuleURL() || text == LKAppUtil::safariExtensionInstallerURL()
        || text == LKAppUtil::pluginInstallerURL();
    if (!installer && (forceRemote || LKLinkIntake::remoteAsDefault())) {
        const QString host = Defaults::standard().stringForKey(QLatin1String(LKDefaultsKey::RemoteDefaultDH));
        if (host.isEmpty()) {
            cachedNewUrl = text;
            NotificationCenter::defaultCenter().post(QLatin1String(LKLinkIntake::kChooseDHForNewURL));
        } else if (LKURLUtil::isLocalTorrentFile(LKURLUtil::removeFileProtocol(text))) {
            controller.bgAddRemoteTorrent(text, host);
        } else {
            controller.bgAddNewTasks(QVariantMap{{QLatin1String(kURLs), text}, {QLatin1String(kTarget), host}});
        }
        return;
    }
    controller.bgAddNewTasks(text);
}

void LKNewURLRouting::startRemoteDownload(const QString& hostSerial, LKControllerPort& controller, QString& cachedNewUrl)
{
    static const QRegularExpression plainSerial(QStringLiteral("^[A-Za-z0-9]{1,64}$"));
    if (cachedNewUrl.isEmpty())
        return;
    if (!plainSerial.match(hostSerial).hasMatch()) {
        consoleLog(QStringLiteral("download host with a malformed serial ignored"));
        return;
    }
    const QString text = std::exchange(cachedNewUrl, QString());
    if (LKURLUtil::isLocalTorrentFile(LKURLUtil::removeFileProtocol(text)))
        controller.bgAddRemoteTorrent(text, hostSerial);
    else
        controller.bgAddNewTasks(QVariantMap{{QLatin1String(kURLs), text}, {QLatin1String(kTarget), hostSerial}});
}
