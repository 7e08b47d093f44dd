/*
 * Writes the native messaging manifests through which a browser finds the helper program, then
 * starts a browser so that the user can finish adding the extension. install() is the whole path:
 * installHost writes a manifest at each place hostManifestPaths names, launchAny tries the
 * browser's programs in turn, and the returned text tells the user what remains to be done.
 * hostInstalled reads the same files back and compares them with what hostManifest would write
 * now. The helper's path and the launcher are process-wide settings, used by the calls made after
 * they are set.
 */
#include "core/LKBrowserExtension.h"

#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

const char* const LKBrowserExtension::kHostName = LARKSPAN_BROWSER_HOST_NAME;
const char* const LKBrowserExtension::kFirefoxExtensionId = LARKSPAN_FIREFOX_EXTENSION_ID;
const char* const LKBrowserExtension::kChromeExtensionId = LARKSPAN_CHROME_EXTENSION_ID;

namespace {

// Empty means no override, so setHostProgram with an empty path goes back to the helper beside the
// program.
QString hostProgramOverride;

bool startProgram(const QString& program, const QStringList& arguments)
{
    return QProcess::startDetached(program, arguments);
}

LKBrowserExtension::Launcher& launcher()
{
    static LKBrowserExtension::Launcher l = startProgram;
    return l;
}

bool launchAny(const QStringList& programs, const QStringList& arguments)
{
    // The order of the list is the order of preference: chromium is tried only when google-chrome
    // does not start. True says that a process was launched, not that it showed the page.
    for (const QString& p : programs)
        if (launcher()(p, arguments))
            return true;
    return false;
}

QString manifestName()
{
    return QLatin1String(LKBrowserExtension::kHostName) + QStringLiteral(".json");
}

QString chromeOrigin()
{
    // Chrome's allowed_origins takes whole origins, closing slash included, where Firefox's
    // allowed_extensions takes the bare id.
    return QStringLiteral("chrome-extension://%1/").arg(QLatin1String(LKBrowserExtension::kChromeExtensionId));
}

QString browserName(int tag)
{
    return tag == LKAppUtil::kBrowserFirefox ? QStringLiteral("Firefox") : QStringLiteral("Chrome and Chromium");
}

} // namespace

QString LKBrowserExtension::hostProgram()
{
    if (!hostProgramOverride.isEmpty())
        return hostProgramOverride;
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QLatin1String(kHostProgram));
}

void LKBrowserExtension::setHostProgram(const QString& path)
{
    hostProgramOverride = path;
}

QString LKBrowserExtension::extensionFolder()
{
    return QDir(LKAppUtil::pluginResourceFolder()).absoluteFilePath(QLatin1String(kExtensionFolder));
}

QString LKBrowserExtension::firefoxPackage()
{
    return QDir(LKAppUtil::pluginResourceFolder()).absoluteFilePath(QLatin1String(kFirefoxPackage));
}

QStringList LKBrowserExtension::hostManifestPaths(int tag)
{
    if (tag == LKAppUtil::kBrowserFirefox)
        return {QDir::homePath() + QStringLiteral("/.mozilla/native-messaging-hosts/") + manifestName()};
    if (tag == LKAppUtil::kBrowserChrome) {
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        // One tag stands for two browsers, so there are two places, and installHost writes both
        // whether or not each browser is present.
        return {config + QStringLiteral("/chromium/NativeMessagingHosts/") + manifestName(),
                config + QStringLiteral("/google-chrome/NativeMessagingHosts/") + manifestName()};
    }
    // An unknown tag is reported through the empty list, which installHost and hostInstalled both
    // turn into false.
    return {};
}

QByteArray LKBrowserExtension::hostManifest(int tag)
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), QLatin1String(kHostName));
    o.insert(QStringLiteral("description"), QStringLiteral("Larkspan: downloads handed over by its browser extension"));
    o.insert(QStringLiteral("path"), hostProgram());
    o.insert(QStringLiteral("type"), QStringLiteral("stdio"));
    // Any tag but Firefox gets the Chrome form here; unknown tags are stopped earlier, by their
    // empty list of paths.
    if (tag == LKAppUtil::kBrowserFirefox)
        o.insert(QStringLiteral("allowed_extensions"), QJsonArray{QLatin1String(kFirefoxExtensionId)});
    else
        o.insert(QStringLiteral("allowed_origins"), QJsonArray{chromeOrigin()});
    return QJsonDocument(o).toJson();
}

bool LKBrowserExtension::installHost(int tag, QString* error)
{
    const QStringList paths = hostManifestPaths(tag);
    // The error text stays unset in this case; install() has turned such tags away before it
    // calls.
    if (paths.isEmpty())
        return false;
    const QFileInfo host(hostProgram());
    // Tested before anything is written, since a manifest naming a program that cannot run would
    // leave the browser with a helper it cannot start.
    if (!host.isFile() || !host.isExecutable()) {
        if (error)
            *error = QStringLiteral("the helper program %1 is missing").arg(host.absoluteFilePath());
        return false;
    }
    const QByteArray manifest = hostManifest(tag);
    for (const QString& path : paths) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        // QSaveFile writes beside the target and renames on commit, so a failed write leaves an
        // earlier manifest as it was. Manifests written earlier in this loop stay in place.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(manifest) != manifest.size() || !file.commit()) {
            if (error)
                *error = QStringLiteral("%1 could not be written (%2)").arg(path, file.errorString());
            consoleLog(QStringLiteral("browser helper manifest not written: %1: %2").arg(path, file.errorString()));
            return false;
        }
    }
    return true;
}

bool LKBrowserExtension::hostInstalled(int tag)
{
    const QStringList paths = hostManifestPaths(tag);
    const QFileInfo host(hostProgram());
    if (paths.isEmpty() || !host.isFile() || !host.isExecutable())
        return false;
    // The expected list has exactly one entry and is compared whole, so a manifest that also
    // admits a second extension does not count as installed.
    const QJsonArray allowed = tag == LKAppUtil::kBrowserFirefox ? QJsonArray{QLatin1String(kFirefoxExtensionId)}
                                                                 : QJsonArray{chromeOrigin()};
    const QString allowedKey = tag == LKAppUtil::kBrowserFirefox ? QStringLiteral("allowed_extensions")
                                                                 : QStringLiteral("allowed_origins");
    for (const QString& path : paths) {
        QFile file(path);
        // All of the tag's manifests must be there: for Chrome, one missing file of the two gives
        // false.
        if (!file.open(QIODevice::ReadOnly))
            return false;
        // Text that does not parse gives an empty object, which then fails the name test.
        const QJsonObject o = QJsonDocument::fromJson(file.read(64 * 1024)).object();
        // The path is compared as a file, not as text, so another spelling of the same existing
        // file still matches.
        if (o.value(QStringLiteral("name")).toString() != QLatin1String(kHostName)
            || o.value(QStringLiteral("type")).toString() != QLatin1String("stdio")
            || QFileInfo(o.value(QStringLiteral("path")).toString()) != host
            || o.value(allowedKey).toArray() != allowed)
            return false;
    }
    return true;
}

LKBrowserExtension::Outcome LKBrowserExtension::install(int tag)
{
    // An unknown tag answers with an empty title and text.
    if (tag != LKAppUtil::kBrowserFirefox && tag != LKAppUtil::kBrowserChrome)
        return {};
    const bool firefox = tag == LKAppUtil::kBrowserFirefox;
    const QString title = firefox ? QStringLiteral("Firefox extension") : QStringLiteral("Chrome / Chromium extension");
    QString why;
    if (!installHost(tag, &why))
        return {title, QStringLiteral("Larkspan could not install its helper for %1: %2.").arg(browserName(tag), why)};
    const QString installed = QStringLiteral("Larkspan's helper for %1 is installed. ").arg(browserName(tag));
    const QStringList programs = firefox ? QStringList{QStringLiteral("firefox"), QStringLiteral("firefox-esr")}
                                         : QStringList{QStringLiteral("google-chrome"), QStringLiteral("chromium")};
    const QString page = Defaults::standard().stringForKey(
        QLatin1String(firefox ? LKDefaultsKey::FirefoxAddonURL : LKDefaultsKey::ChromeExtensionURL));
    // A page set in the defaults goes before the local package or folder; only when none is set
    // does the code below run.
    if (!page.isEmpty()) {
        if (launchAny(programs, {page}))
            return {title, installed + QStringLiteral("The browser opens the extension's page: %1").arg(page)};
        return {title, installed + QStringLiteral("The browser could not be started: open %1 in it.").arg(page)};
    }
    if (firefox) {
        const QString package = firefoxPackage();
        const QString unsigned_ = QStringLiteral(
            " Firefox installs an extension that Mozilla has not signed only when about:config has "
            "xpinstall.signatures.required set to false (Firefox ESR, Developer Edition and Nightly); any "
            "Firefox loads it until it quits from about:debugging, This Firefox, Load Temporary Add-on.");
        if (launchAny(programs, {package}))
            return {title, installed + QStringLiteral("Firefox opens the extension %1 to install it.").arg(package) + unsigned_};
        return {title, installed + QStringLiteral("Firefox could not be started: open the extension %1 in it.").arg(package)
                           + unsigned_};
    }
    const QString steps = QStringLiteral("On the Extensions page, switch on Developer mode, click Load unpacked and "
                                         "choose the folder %1.")
                              .arg(extensionFolder());
    // Chromium opens a New Tab in place of a chrome:// page that another program names: the user types it.
    if (launchAny(programs, {QStringLiteral("chrome://extensions/")}))
        return {title, installed + QStringLiteral("In the browser that opens, type chrome://extensions/ in the address bar "
                                                  "and press Enter. ") + steps};
    return {title, installed + QStringLiteral("Open chrome://extensions/ in Chrome or Chromium. ") + steps};
}

void LKBrowserExtension::setLauncher(Launcher l)
{
    // An empty function restores the real starter, so launcher() always holds something that
    // launchAny can call without a test.
    launcher() = l ? std::move(l) : Launcher(startProgram);
}
