/*
 * Switches the browser plug-in on and off, hands extension installs to LKBrowserExtension, and
 * builds the installer addresses from the configured site host. The plug-in's state is not stored
 * in a setting: it is read from the files, by comparing the installed copy's Info.plist with the
 * bundled one. switchNPAPIPlugin therefore works by exchanging that file, besides handling the
 * copy and the link in the browser's plug-in folder. Everything bundled is looked up under
 * pluginResourceFolder, so an override set there redirects both the switch and the state query.
 */
#include "core/LKAppUtil.h"

#include "core/LKBrowserExtension.h"
#include "core/LKCommonUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace K = LKDefaultsKey;

namespace {
constexpr const char* kPluginBundle = "LarkspanPlugin.plugin";
constexpr const char* kPluginLibrary = "/Contents/libLarkspanPlugin.so";
constexpr const char* kDisabledPluginInfo = "npapi-disabled-Info.plist";

// Shared by the whole process; while it is empty, the folder beside the program is used.
QString pluginResourceOverride;

// A file that cannot be opened and an empty one both give empty bytes, so callers must treat empty
// as unknown.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool copyRecursively(const QString& from, const QString& to)
{
    const QFileInfo fi(from);
    if (fi.isDir()) {
        if (!QDir().mkpath(to))
            return false;
        bool ok = true;
        // The recursive call stands before "&& ok" so that it runs even after a failure: the
        // remaining entries are still copied, and the result is false if one of them failed.
        // Hidden entries have to be asked for, or they would be left out.
        for (const QString& name : QDir(from).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            ok = copyRecursively(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name) && ok;
        return ok;
    }
    return QFile::copy(from, to);
}
} // namespace

QString LKAppUtil::pluginResourceFolder()
{
    if (!pluginResourceOverride.isEmpty())
        return pluginResourceOverride;
    // Relative to the executable: a program in /usr/bin looks in /usr/share/larkspan.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../share/larkspan");
}

void LKAppUtil::setPluginResourceFolder(const QString& folder)
{
    pluginResourceOverride = folder;
}

QString LKAppUtil::installedPluginPath()
{
    return LKPathUtil::filePathInAppHomeFolder(QString::fromLatin1(kPluginBundle));
}

QString LKAppUtil::pluginLinkPath()
{
    // a browser loads only the libraries ("*.so") it finds there, not bundle folders
    return QDir::homePath() + QStringLiteral("/.mozilla/plugins/_LarkspanPlugin.so");
}

bool LKAppUtil::isNPAPIPluginOn()
{
    const QString info = QStringLiteral("/Contents/Info.plist");
    const QByteArray bundled = fileBytes(pluginResourceFolder() + QLatin1Char('/') + QString::fromLatin1(kPluginBundle) + info);
    const QByteArray installed = fileBytes(installedPluginPath() + info);
    // Two missing files would compare equal, so without the first test a machine with no plug-in
    // at all would report it as on.
    return !bundled.isEmpty() && bundled == installed;
}

void LKAppUtil::switchNPAPIPlugin(bool on)
{
    if (QDir::homePath().isEmpty())
        return;
    const QString bundle = pluginResourceFolder() + QLatin1Char('/') + QString::fromLatin1(kPluginBundle);
    const QString copy = installedPluginPath();
    if (!on) {
        // Off means no link where browsers look for plug-ins; an installed copy is only disabled.
        if (QFileInfo(pluginLinkPath()).isSymLink())
            QFile::remove(pluginLinkPath());
        // With no installed copy there is nothing to disable, and going on would create a folder
        // holding just an Info.plist.
        if (!QFileInfo::exists(copy))
            return;
    }
    if (on && !QFileInfo::exists(copy) && !copyRecursively(bundle, copy))
        consoleLog(QStringLiteral("plug-in copy failed: %1 -> %2").arg(bundle, copy));
    const QString link = pluginLinkPath();
    // Both tests are needed: exists() follows a link and is false for one whose target is gone,
    // while isSymLink() still sees it. Whatever already has this name is left as it is.
    if (on && !QFileInfo(link).isSymLink() && !QFileInfo::exists(link)) {
        QDir().mkpath(QFileInfo(link).absolutePath());
        if (!QFile::link(copy + QLatin1String(kPluginLibrary), link))
            consoleLog(QStringLiteral("plug-in link failed: %1").arg(link));
    }
    const QString info = copy + QStringLiteral("/Contents/Info.plist");
    // QFile::copy refuses to overwrite, so the old file has to go before the new one can take its
    // place.
    QFile::remove(info);
    QDir().mkpath(QFileInfo(info).absolutePath());
    // Switching on puts the bundled file back, byte for byte, which is what isNPAPIPluginOn looks
    // for.
    const QString source = on ? bundle + QStringLiteral("/Contents/Info.plist")
                              : pluginResourceFolder() + QLatin1Char('/') + QString::fromLatin1(kDisabledPluginInfo);
    if (!QFile::copy(source, info))
        consoleLog(QStringLiteral("plug-in switch failed: %1 -> %2").arg(source, info));
}

void LKAppUtil::turnOnBrowserExtension(int tag)
{
    // kBrowserSafari: that browser does not exist on Linux
    const LKBrowserExtension::Outcome done = LKBrowserExtension::install(tag);
    // An outcome with an empty title shows no alert, even if it carries a text.
    if (!done.title.isEmpty())
        LKCommonUtil::showAlert(done.text, done.title, QString(), QString(), QStringLiteral("OK"));
}

QString LKAppUtil::productSiteHost()
{
    // Trimmed so that a setting of blanks counts as no host, and the two installer addresses below
    // come out empty instead of malformed.
    return Defaults::standard().stringForKey(K::ProductSiteHost).trimmed();
}

QString LKAppUtil::safariExtensionInstallerURL()
{
    const QString host = productSiteHost();
    return host.isEmpty() ? QString() : QStringLiteral("https://%1/safari/Larkspan.safariext.dmg").arg(host);
}

QString LKAppUtil::pluginInstallerURL()
{
    const QString host = productSiteHost();
    return host.isEmpty() ? QString() : QStringLiteral("https://%1/download/Larkspan_One-Click_Download_Plugin.pkg").arg(host);
}
