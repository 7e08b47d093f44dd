#include "core/LKPathUtil.h"
#include "core/LKSecurityUtil.h"
#include "platform/SecretStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>
#include "support/KeyringGuard.h"

#include <gtest/gtest.h>
#include <thread>

namespace {
QByteArray readAuthz()
{
    QFile f(LKPathUtil::authzFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAuthz(const QByteArray& content)
{
    QDir().mkpath(LKPathUtil::appHomeFolder());
    QFile f(LKPathUtil::authzFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// The keyring is shared by every test process on the bus: each case uses servers of its own.
QString uniqueHost(const char* name)
{
    return QStringLiteral("%1-%2.example").arg(QLatin1String(name)).arg(QCoreApplication::applicationPid());
}

#define REQUIRE_KEYRING() LARKSPAN_REQUIRE_KEYRING()
} // namespace

TEST(SecurityDigests, KnownVectorsAndWholeUtf8Text)
{
    EXPECT_EQ(LKSecurityUtil::md5HexDigest(QStringLiteral("abc")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(LKSecurityUtil::md5HexDigestWithData("abc"), QStringLiteral("900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_EQ(LKSecurityUtil::sha1Base32Digest("abc"), QStringLiteral("VGMT4NSHA2AWVOR6EVYXQUGCNSONBWE5"));
    EXPECT_EQ(LKSecurityUtil::sha1Base32Digest(QByteArray()).size(), 32);

    // Two long non-ASCII links that differ only near the end must not share a digest.
    const QString base = QStringLiteral("http://example.org/") + QString(40, QChar(0x00e9));
    const QString a = base + QStringLiteral("/a.zip"), b = base + QStringLiteral("/b.zip");
    EXPECT_NE(LKSecurityUtil::md5HexDigest(a), LKSecurityUtil::md5HexDigest(b));
    EXPECT_EQ(LKSecurityUtil::md5HexDigest(a), LKSecurityUtil::md5HexDigestWithData(a.toUtf8()).toLower());
}

TEST(SecurityAuthz, UpdatesTheMatchingServerWhateverItsLetterCase)
{
    LKSecurityUtil::saveAuthzFileWithUsername(QStringLiteral("anna"), QUrl(QStringLiteral("ftp://files.example.org/a")));
    LKSecurityUtil::saveAuthzFileWithUsername(QStringLiteral("bob"), QUrl(QStringLiteral("http://files.example.org:8080/")));
    LKSecurityUtil::saveAuthzFileWithUsername(QStringLiteral("carl"), QUrl(QStringLiteral("FTP://Files.Example.ORG/b")));

    const QJsonArray entries = QJsonDocument::fromJson(readAuthz()).array();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0).toObject(),
              (QJsonObject{{"scheme", "ftp"}, {"host", "files.example.org"}, {"port", 0}, {"user", QJsonArray{"carl"}}}));
    EXPECT_EQ(entries.at(1).toObject().value("port").toInt(), 8080);
    EXPECT_FALSE(readAuthz().contains('\n')) << "compact JSON";

    const struct { const char* url; const char* user; } cases[] = {
        {"ftp://files.example.org/x", "carl"},
        {"ftp://FILES.example.org/x", "carl"},
        {"http://files.example.org:8080/y", "bob"},
        {"http://files.example.org/y", nullptr},      // port 0 is another entry
        {"https://files.example.org:8080/y", nullptr}, // another scheme
        {"ftp://other.example.org/", nullptr},
    };
    for (const auto& c : cases) {
        const QString user = LKSecurityUtil::getUsernameFromAuthzFileWithURL(QUrl(QString::fromLatin1(c.url)));
        if (c.user)
            EXPECT_EQ(user, QString::fromLatin1(c.user)) << c.url;
        else
            EXPECT_TRUE(user.isNull()) << c.url;
    }
}

TEST(SecurityAuthz, UnreadableContentIsReplacedAndOddEntriesKept)
{
    const QUrl url(QStringLiteral("http://h.example/"));
    for (const QByteArray& bad : {QByteArray("{not json"), QByteArray("{\"an\":\"object\"}"), QByteArray()}) {
        writeAuthz(bad);
        EXPECT_TRUE(LKSecurityUtil::getUsernameFromAuthzFileWithURL(url).isNull());
        LKSecurityUtil::saveAuthzFileWithUsername(QStringLiteral("u"), url);
        EXPECT_EQ(LKSecurityUtil::getUsernameFromAuthzFileWithURL(url), QStringLiteral("u")) << bad.constData();
    }
    // An entry with an empty name list answers nothing; entries of other shapes are kept as they are.
    writeAuthz(R"([7,{"scheme":"http","host":"h.example","port":0,"user":[]}])");
    EXPECT_TRUE(LKSecurityUtil::getUsernameFromAuthzFileWithURL(url).isNull());
    LKSecurityUtil::saveAuthzFileWithUsername(QStringLiteral("v"), url);
    const QJsonArray entries = QJsonDocument::fromJson(readAuthz()).array();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0).toInt(), 7);
    EXPECT_EQ(LKSecurityUtil::getUsernameFromAuthzFileWithURL(url), QStringLiteral("v"));
    // Only the file itself is left in the home folder: the write went through a renamed temporary.
    EXPECT_EQ(QDir(LKPathUtil::appHomeFolder()).entryList(QDir::Files), QStringList{QStringLiteral("authz")});
}

TEST(SecurityAuthz, ConcurrentWritersLoseNoServer)
{
    auto writer = [](int first) {
        for (int i = first; i < first + 40; ++i)
            LKSecurityUtil::saveAuthzFileWithUsername(QStringLiteral("u%1").arg(i),
                                                      QUrl(QStringLiteral("http://h%1.example/").arg(i)));
    };
    std::thread a(writer, 0), b(writer, 100);
    a.join();
    b.join();
    EXPECT_EQ(QJsonDocument::fromJson(readAuthz()).array().size(), 80);
}

TEST(SecurityKeyring, RoundTripThroughTheRealKeyring)
{
    REQUIRE_KEYRING();
    const QString host = uniqueHost("keyring");
    const QUrl url(QStringLiteral("ftp://%1:2121/pub/file.iso").arg(host));
    const QString password = QStringLiteral("p\u00e4ssw\u00f6rd \u2713 \U0001F511");

    ASSERT_TRUE(LKSecurityUtil::savePasswordToKeyChainForURL(url, QStringLiteral("anna"), password));
    EXPECT_EQ(LKSecurityUtil::getPasswordFromKeychainForURL(url, QStringLiteral("anna")), password);
    EXPECT_EQ(LKSecurityUtil::getUsernameFromAuthzFileWithURL(url), QStringLiteral("anna"));

    // A second save for the same server and user replaces the password.
    ASSERT_TRUE(LKSecurityUtil::savePasswordToKeyChainForURL(url, QStringLiteral("anna"), QStringLiteral("second")));
    EXPECT_EQ(LKSecurityUtil::getPasswordFromKeychainForURL(url, QStringLiteral("anna")), QStringLiteral("second"));

    // Found again whatever the letter case of scheme and host; not for another port, scheme or user.
    const QUrl shouted(QStringLiteral("FTP://%1:2121/other").arg(host.toUpper()));
    EXPECT_EQ(LKSecurityUtil::getPasswordFromKeychainForURL(shouted, QStringLiteral("anna")), QStringLiteral("second"));
    EXPECT_EQ(LKSecurityUtil::getUsernameFromAuthzFileWithURL(shouted), QStringLiteral("anna"));
    EXPECT_EQ(LKSecurityUtil::getPasswordFromKeychainForURL(QUrl(QStringLiteral("ftp://%1/").arg(host)), QStringLiteral("anna")), QString(""));
    EXPECT_EQ(LKSecurityUtil::getPasswordFromKeychainForURL(QUrl(QStringLiteral("http://%1:2121/").arg(host)), QStringLiteral("anna")), QString(""));
    EXPECT_EQ(LKSecurityUtil::getPasswordFromKeychainForURL(url, QStringLiteral("bob")), QString(""));
    // Not kept: the link's own password is the answer.
    EXPECT_EQ(LKSecurityUtil::getPasswordFromKeychainForURL(QUrl(QStringLiteral("ftp://bob:own@%1:2121/").arg(host)), QStringLiteral("bob")),
              QStringLiteral("own"));

    // An empty password is kept as such.
    ASSERT_TRUE(LKSecurityUtil::savePasswordToKeyChainForURL(url, QStringLiteral("empty"), QString()));
    const QString empty = LKSecurityUtil::getPasswordFromKeychainForURL(QUrl(QStringLiteral("ftp://empty:own@%1:2121/").arg(host)), QStringLiteral("empty"));
    EXPECT_TRUE(empty.isEmpty());

    // The item is an ordinary network password that other programs find by the standard attributes.
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("user"), QStringLiteral("anna"),
                                               QStringLiteral("server"), host.toLower(), QStringLiteral("protocol"),
                                               QStringLiteral("ftp"), QStringLiteral("port"), QStringLiteral("2121")});
    ASSERT_TRUE(tool.waitForFinished(20000)) << "secret-tool (libsecret-tools) runs";
    EXPECT_EQ(tool.readAllStandardOutput(), QByteArray("second"));
    EXPECT_EQ(SecretStore::lookupNetworkPassword({QStringLiteral("anna"), host.toLower(), QStringLiteral("ftp"), 2121}), QStringLiteral("second"));
    for (const char* user : {"anna", "empty"})
        EXPECT_TRUE(SecretStore::clearNetworkPassword({QString::fromLatin1(user), host.toLower(), QStringLiteral("ftp"), 2121}));
    EXPECT_TRUE(SecretStore::lookupNetworkPassword({QStringLiteral("anna"), host.toLower(), QStringLiteral("ftp"), 2121}).isNull());
}

TEST(SecurityKeyring, ApplicationSecretsByKeyName)
{
    REQUIRE_KEYRING();
    const QString key = uniqueHost("secret");
    EXPECT_TRUE(SecretStore::lookupSecret(key).isNull());
    ASSERT_TRUE(SecretStore::storeSecret(key, QStringLiteral("t\u00f6ken-1")));
    ASSERT_TRUE(SecretStore::storeSecret(key, QStringLiteral("t\u00f6ken-2")));
    EXPECT_EQ(SecretStore::lookupSecret(key), QStringLiteral("t\u00f6ken-2"));
    EXPECT_TRUE(SecretStore::lookupSecret(key + QStringLiteral("x")).isNull());
    EXPECT_TRUE(SecretStore::clearSecret(key));
    EXPECT_TRUE(SecretStore::lookupSecret(key).isNull());
}

TEST(SecurityKeyring, WithoutSecretServiceEverythingAnswersEmptyAtOnce)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/larkspan-no-bus");
    // no call waits for the bound: with one of an hour, each returns only by finding no bus
    SecretStore::setTimeoutMs(3600 * 1000);
    const QUrl url(QStringLiteral("http://user:own@nokeyring.example/"));
    EXPECT_FALSE(SecretStore::isAvailable());
    EXPECT_FALSE(LKSecurityUtil::savePasswordToKeyChainForURL(url, QStringLiteral("user"), QStringLiteral("pw")));
    EXPECT_TRUE(LKSecurityUtil::getUsernameFromAuthzFileWithURL(url).isNull()) << "authz untouched on failure";
    EXPECT_FALSE(QFile::exists(LKPathUtil::authzFile()));
    EXPECT_EQ(LKSecurityUtil::getPasswordFromKeychainForURL(url, QStringLiteral("user")), QStringLiteral("own"));
    EXPECT_TRUE(SecretStore::lookupSecret(QStringLiteral("k")).isNull());
    EXPECT_FALSE(SecretStore::storeSecret(QStringLiteral("k"), QStringLiteral("v")));
}

TEST(SecurityKeyring, ABusThatNeverAnswersIsGivenUpOnInTime)
{
    // A socket that takes connections and never speaks: every keyring call would wait for ever.
    QTemporaryDir dir;
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(dir.filePath(QStringLiteral("bus"))));
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(dir.filePath(QStringLiteral("bus"))));
    SecretStore::setTimeoutMs(300); // the calls return (by the bound: the bus never answers)
    EXPECT_TRUE(SecretStore::lookupSecret(QStringLiteral("k")).isNull());
    EXPECT_FALSE(SecretStore::storeNetworkPassword({QStringLiteral("u"), QStringLiteral("h"), QStringLiteral("http"), 0}, QStringLiteral("p")));
}
