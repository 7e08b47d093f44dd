// The browser extension as built, and its helper installed for this user: the manifests each
// browser reads, what makes them count as installed, and what the install opens.
#include "core/LKAppUtil.h"
#include "core/LKBrowserExtension.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

using BE = LKBrowserExtension;

namespace {
constexpr int kFirefox = LKAppUtil::kBrowserFirefox;
constexpr int kChrome = LKAppUtil::kBrowserChrome;
const QString kShare = QStringLiteral(LARKSPAN_SHARE_FOLDER);
const QString kHost = QStringLiteral(LARKSPAN_BROWSER_HOST_PROGRAM);

QJsonObject jsonFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The program as installed from the build, and browsers that record how they were started.
class BrowserExtensionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LKAppUtil::loadDefaults(true);
        LKAppUtil::setPluginResourceFolder(kShare);
        BE::setHostProgram(kHost);
        BE::setLauncher([this](const QString& program, const QStringList& args) {
            launched << (QStringList{program} + args).join(QLatin1Char(' '));
            return installedBrowsers.contains(program);
        });
    }
    void TearDown() override
    {
        BE::setLauncher({});
        BE::setHostProgram(QString());
        LKAppUtil::setPluginResourceFolder(QString());
    }
    QStringList launched;
    QSet<QString> installedBrowsers{QStringLiteral("firefox"), QStringLiteral("chromium")};
};
} // namespace

// The ids the host manifests allow are the ones the extension has in each browser: Firefox takes
// the id from the manifest, Chromium derives it from the manifest's public key.
TEST_F(BrowserExtensionTest, TheBuiltExtensionHasTheIdsTheHostAllows)
{
    const QJsonObject manifest = jsonFile(BE::extensionFolder() + QStringLiteral("/manifest.json"));
    ASSERT_FALSE(manifest.isEmpty());
    EXPECT_EQ(manifest.value(QStringLiteral("manifest_version")).toInt(), 3);
    const QByteArray key = QByteArray::fromBase64(manifest.value(QStringLiteral("key")).toString().toLatin1());
    ASSERT_FALSE(key.isEmpty());
    QString id;
    for (char c : QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32))
        id += QChar('a' + QByteArray(1, c).toInt(nullptr, 16));
    EXPECT_EQ(id, QLatin1String(BE::kChromeExtensionId));

    // every file the manifest names is in the folder, and the packed extension (Firefox's) holds the
    // folder's files, with a manifest of its own that names Firefox's id
    QStringList named = {manifest[QStringLiteral("background")][QStringLiteral("service_worker")].toString(),
                         manifest[QStringLiteral("options_ui")][QStringLiteral("page")].toString()};
    for (const QJsonValue& v : manifest[QStringLiteral("background")][QStringLiteral("scripts")].toArray())
        named << v.toString();
    for (const QJsonValue& v : manifest.value(QStringLiteral("icons")).toObject())
        named << v.toString();
    for (const QString& f : named)
        EXPECT_TRUE(QFileInfo(BE::extensionFolder() + QLatin1Char('/') + f).isFile()) << qPrintable(f);

    QSet<QString> folder, packed;
    QDir dir(BE::extensionFolder());
    for (const QString& f : dir.entryList(QDir::Files))
        folder << f;
    for (const QString& f : QDir(dir.filePath(QStringLiteral("icons"))).entryList(QDir::Files))
        folder << QStringLiteral("icons/") + f;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    ASSERT_EQ(archive_read_open_filename(a, QFile::encodeName(BE::firefoxPackage()).constData(), 65536), ARCHIVE_OK);
    archive_entry* e;
    QByteArray packedManifest;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        if (archive_entry_filetype(e) != AE_IFREG)
            continue;
        const QString name = QString::fromUtf8(archive_entry_pathname(e));
        packed << name;
        if (name == QLatin1String("manifest.json")) {
            packedManifest.resize(qsizetype(archive_entry_size(e)));
            archive_read_data(a, packedManifest.data(), size_t(packedManifest.size()));
        }
    }
    archive_read_free(a);
    EXPECT_EQ(packed, folder);
    const QJsonObject firefox = QJsonDocument::fromJson(packedManifest).object();
    EXPECT_EQ(firefox[QStringLiteral("browser_specific_settings")][QStringLiteral("gecko")][QStringLiteral("id")].toString(),
              QLatin1String(BE::kFirefoxExtensionId));
    EXPECT_EQ(firefox.value(QStringLiteral("version")), manifest.value(QStringLiteral("version")));
}

// Each browser's manifest names the host by its absolute path and allows only our extension; the
// install then opens the extension in that browser, and the alert says what is left to do.
TEST_F(BrowserExtensionTest, InstallWritesEachBrowsersManifestAndOpensTheExtension)
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const struct {
        int tag;
        QStringList paths;
        const char* allowedKey;
        QString allowed;
        QString launched;
        const char* says;
    } cases[] = {
        {kFirefox, {QDir::homePath() + QStringLiteral("/.mozilla/native-messaging-hosts/org.larkspan.host.json")},
         "allowed_extensions", QLatin1String(BE::kFirefoxExtensionId), QStringLiteral("firefox ") + BE::firefoxPackage(),
         "xpinstall.signatures.required"},
        {kChrome,
         {config + QStringLiteral("/chromium/NativeMessagingHosts/org.larkspan.host.json"),
          config + QStringLiteral("/google-chrome/NativeMessagingHosts/org.larkspan.host.json")},
         "allowed_origins", QStringLiteral("chrome-extension://%1/").arg(QLatin1String(BE::kChromeExtensionId)),
         QStringLiteral("chromium chrome://extensions/"), "type chrome://extensions/ in the address bar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        launched.clear();
        EXPECT_EQ(BE::hostManifestPaths(c.tag), c.paths);
        EXPECT_FALSE(BE::hostInstalled(c.tag));
        const BE::Outcome done = BE::install(c.tag);
        EXPECT_TRUE(done.text.contains(QLatin1String("is installed"))) << qPrintable(done.text);
        EXPECT_TRUE(done.text.contains(QLatin1String(c.says))) << qPrintable(done.text);
        EXPECT_TRUE(BE::hostInstalled(c.tag));
        for (const QString& path : c.paths) {
            const QJsonObject m = jsonFile(path);
            EXPECT_EQ(m.value(QStringLiteral("name")).toString(), QStringLiteral("org.larkspan.host"));
            EXPECT_EQ(m.value(QStringLiteral("type")).toString(), QStringLiteral("stdio"));
            EXPECT_EQ(m.value(QStringLiteral("path")).toString(), kHost);
            EXPECT_TRUE(QFileInfo(m.value(QStringLiteral("path")).toString()).isAbsolute());
            EXPECT_EQ(m.value(QLatin1String(c.allowedKey)).toArray(), QJsonArray{c.allowed});
            EXPECT_EQ(m.keys().size(), 5);
        }
        EXPECT_EQ(launched.value(launched.size() - 1), c.launched);
    }
    // the maker's page, once its setting holds one, is opened in place of the files of the build
    launched.clear();
    Defaults::standard().setString(QStringLiteral("https://addons.example/larkspan"), QLatin1String(LKDefaultsKey::FirefoxAddonURL));
    BE::install(kFirefox);
    EXPECT_EQ(launched, QStringList{QStringLiteral("firefox https://addons.example/larkspan")});
}

// Installed means every manifest of the browser is ours as written, and the host is there to run.
TEST_F(BrowserExtensionTest, StaleOrForeignManifestsDoNotCountAsInstalled)
{
    const QString chromium = BE::hostManifestPaths(kChrome).at(0);
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"manifest removed", [&] { QFile::remove(chromium); }},
        {"another program", [&] { writeFile(chromium, BE::hostManifest(kChrome).replace("larkspan-browser-host", "other-host")); }},
        {"another extension allowed too",
         [&] {
             QJsonObject m = QJsonDocument::fromJson(BE::hostManifest(kChrome)).object();
             QJsonArray allowed = m.value(QStringLiteral("allowed_origins")).toArray();
             allowed.append(QStringLiteral("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"));
             m.insert(QStringLiteral("allowed_origins"), allowed);
             writeFile(chromium, QJsonDocument(m).toJson());
         }},
        {"not JSON", [&] { writeFile(chromium, "{\"name\":"); }},
        {"the host program gone", [&] { BE::setHostProgram(QDir::homePath() + QStringLiteral("/larkspan-browser-host")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BE::setHostProgram(kHost);
        ASSERT_TRUE(BE::installHost(kChrome));
        ASSERT_TRUE(BE::hostInstalled(kChrome));
        c.change();
        EXPECT_FALSE(BE::hostInstalled(kChrome));
    }
}

// A manifest that can't be written, or a host that isn't there, installs nothing and opens no
// browser; the alert says why.
TEST_F(BrowserExtensionTest, AnInstallThatFailsOpensNothing)
{
    writeFile(QDir::homePath() + QStringLiteral("/.mozilla"), "a file where the folder goes");
    BE::Outcome done = BE::install(kFirefox);
    EXPECT_TRUE(done.text.startsWith(QLatin1String("Larkspan could not install its helper for Firefox"))) << qPrintable(done.text);
    BE::setHostProgram(QDir::homePath() + QStringLiteral("/missing/larkspan-browser-host"));
    done = BE::install(kChrome);
    EXPECT_TRUE(done.text.contains(QLatin1String("is missing"))) << qPrintable(done.text);
    EXPECT_FALSE(QFileInfo::exists(BE::hostManifestPaths(kChrome).at(0)));
    EXPECT_TRUE(launched.isEmpty()) << qPrintable(launched.join(QLatin1Char('\n')));
    // no browser that starts: the alert names what to open
    BE::setHostProgram(kHost);
    installedBrowsers.clear();
    done = BE::install(kChrome);
    EXPECT_TRUE(done.text.contains(QLatin1String("Open chrome://extensions/"))) << qPrintable(done.text);
    EXPECT_TRUE(done.text.contains(BE::extensionFolder())) << qPrintable(done.text);
}
