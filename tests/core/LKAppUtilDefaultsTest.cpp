#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace K = LKDefaultsKey;

namespace {
void expectFactoryValues()
{
    Defaults& d = Defaults::standard();
    const QString downloads = LKPathUtil::userDownloadFolder();
    const struct {
        const char* key;
        QVariant value;
    } table[] = {
        {K::FactoryReset, false}, {K::DistChannel, "WEB"}, {K::ManualStartDownload, false},
        {K::OverallDownloadLimit, false}, {K::OverallDownloadSpeed, 0}, {K::OpenOnComplete, false},
        {K::P2PSwitch, 201}, {K::P2PUploadLimit, false}, {K::P2PUploadSpeed, 0},
        {K::TrashFileOnRemove, false}, {K::StartAtLogin, false}, {K::ShowIconOnMenuBar, true},
        {K::ShowIconOnDock, true}, {K::MonitorClipboard, true}, {K::MuteAudibleNotification, false},
        {K::ShowDockMetre, true}, {K::RememberDHChoice, true}, {K::OpenInFinder, false},
        {K::RemoteModeOff, 0}, {K::RemoteSleep, 0}, {K::RemoteAsDefault, 0}, {K::MaxConcurrentTasks, 5},
        {K::WebKitDeveloperExtras, false}, {K::ExitFromTab, 0}, {K::HttpDownloadPath, ""},
        {K::HttpDownloadPath2, downloads}, {K::P2PDownloadPath, downloads + "/Larkspan Shared Files"},
        {K::RemoteDownloadSP, ""}, {K::DropboxName, ""}, {K::DropboxID, ""}, {K::MlnetHost, "0.0.0.0"},
        {K::MlnetPort, 42424}, {K::MlnetUser, "admin"}, {K::MlnetPass, ""}, {K::NSInitialToolTipDelay, 0},
        // no page, address, site or module of the maker's is known: none is set
        {K::HelpPageURL, ""}, {K::RemoteHelpPageURL, ""}, {K::RemoteEngineHelpPageURL, ""},
        {K::SupportMailAddress, ""}, {K::ProductSiteHost, ""}, {K::P2PModuleURL, ""}, {K::AnonymousFTPPassword, "larkspan@example.org"}, {K::FirefoxAddonURL, ""},
        {K::ChromeExtensionURL, ""},
        {K::SharePostPageURL, "https://twitter.com/intent/tweet"},
    };
    for (const auto& row : table) {
        EXPECT_TRUE(d.hasKey(row.key)) << row.key;
        switch (row.value.typeId()) {
        case QMetaType::Bool: EXPECT_EQ(d.boolForKey(row.key), row.value.toBool()) << row.key; break;
        case QMetaType::Int: EXPECT_EQ(d.integerForKey(row.key), row.value.toInt()) << row.key; break;
        default: EXPECT_EQ(d.stringForKey(row.key), row.value.toString()) << row.key;
        }
    }
    EXPECT_FALSE(d.hasKey(K::Growl));
}
} // namespace

TEST(LKAppUtilDefaults, FirstStartWritesTheFactoryTable)
{
    LKAppUtil::loadDefaults(false);
    expectFactoryValues();
    Defaults::standard().reopen(); // what reached the file reads back the same
    expectFactoryValues();
}

TEST(LKAppUtilDefaults, NormalStartKeepsValuesAndResetRestoresThem)
{
    Defaults& d = Defaults::standard();
    LKAppUtil::loadDefaults(false);
    d.setInteger(8, K::MaxConcurrentTasks);
    d.setString("", K::HttpDownloadPath2);
    d.setString("OTHER", K::DistChannel);
    d.setInteger(7, K::NSInitialToolTipDelay);
    d.setBool(true, K::Growl);
    d.setString("ABC", K::Serial);

    LKAppUtil::loadDefaults(false);
    EXPECT_EQ(d.integerForKey(K::MaxConcurrentTasks), 8);
    EXPECT_EQ(d.stringForKey(K::HttpDownloadPath2), ""); // present keys are not rewritten
    EXPECT_EQ(d.stringForKey(K::DistChannel), "WEB");
    EXPECT_EQ(d.integerForKey(K::NSInitialToolTipDelay), 0);
    EXPECT_FALSE(d.hasKey(K::Growl));

    d.setBool(true, K::FactoryReset);
    LKAppUtil::loadDefaults(false);
    expectFactoryValues();
    EXPECT_EQ(d.stringForKey(K::Serial), "ABC"); // unregistered keys stay

    d.setInteger(3, K::MaxConcurrentTasks);
    LKAppUtil::loadDefaults(true); // the first run resets too
    EXPECT_EQ(d.integerForKey(K::MaxConcurrentTasks), 5);
}

// Remote download set up by hand in the settings file before the program ever ran: the first start
// fills in what is missing and keeps the rest.
TEST(LKAppUtilDefaults, FirstStartKeepsSettingsWrittenBeforeIt)
{
    Defaults& d = Defaults::standard();
    QFile::remove(LKPathUtil::tasksSqliteFile());
    {
        QDir().mkpath(QFileInfo(d.filePath()).path());
        QFile conf(d.filePath());
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        conf.write("[General]\nRemoteDownloadSP=Folder\nRemoteSharedFolder=/srv/shared\nMaxConcurrentTasks=3\n");
    }
    d.reopen();

    ASSERT_TRUE(LKAppUtil::firstRun());
    EXPECT_EQ(d.stringForKey(K::RemoteDownloadSP), "Folder");
    EXPECT_EQ(d.stringForKey(K::RemoteSharedFolder), "/srv/shared");
    EXPECT_EQ(d.integerForKey(K::MaxConcurrentTasks), 3);
    EXPECT_EQ(d.integerForKey(K::P2PSwitch), 201);
    EXPECT_FALSE(d.boolForKey(K::FactoryReset));
}

TEST(LKAppUtilDefaults, ConcurrencyLimitIsAtMostTen)
{
    LKAppUtil::loadDefaults(false);
    EXPECT_EQ(LKAppUtil::maxConcurrentTransfers(), 5);
    Defaults::standard().setInteger(25, K::MaxConcurrentTasks);
    EXPECT_EQ(LKAppUtil::maxConcurrentTransfers(), 10);
}
