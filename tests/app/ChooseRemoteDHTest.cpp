// The download-host chooser: the hosts that are on, OK only with a row, "remember", Escape.
#include "LKChooseRemoteDHController.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "support/SpinUntil.h"

#include <QCheckBox>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

namespace K = LKDefaultsKey;

// Fixture that reloads the defaults and records the chooser's notices in posted_, so tests can
// compare what was announced with what was stored.
class ChooseRemoteDHTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LKAppUtil::loadDefaults(true);
        for (const char* name : {LKChooseRemoteDHController::kStartRefreshRemote, LKChooseRemoteDHController::kStartRemoteTorrent,
                                 LKChooseRemoteDHController::kStartRemoteDownload})
            regs_.emplace_back(QLatin1String(name), [this](const Notification& n) {
                // A notice without an object leaves a trailing space, hence the expected
                // "rdStartRefreshRemote ".
                posted_ << n.name + QLatin1Char(' ') + n.object.toString();
            });
    }

    static void setHosts(const QList<QPair<QString, const char*>>& hosts)
    {
        // The map is keyed by serial and sorted, so the order in which hosts are passed does not
        // matter and a repeated serial keeps its last entry. The markup in the host name shows
        // whether the list treats it as plain text.
        QVariantMap all;
        for (const auto& h : hosts)
            all.insert(h.first, QVariantMap{{QStringLiteral("serial"), h.first},
                                            {QStringLiteral("hostname"), QStringLiteral("<b>") + h.first + QStringLiteral("</b>")},
                                            {QStringLiteral("mode"), QLatin1String(h.second)}});
        Defaults::standard().setObject(all, QLatin1String(K::RemoteHosts));
    }

    // the host update's notice comes from a background thread
    static void hostsRead()
    {
        // The join means the post has been made on return, but the window may update later, so
        // tests spin on the row count.
        std::thread([] { NotificationCenter::defaultCenter().post(QLatin1String(LKChooseRemoteDHController::kHideBusyIndicator)); }).join();
    }

    static QString selected(LKChooseRemoteDHController& c)
    {
        // Identifies the row by the serial in its user role, not by its position; empty when no
        // row is current.
        QListWidgetItem* item = c.list()->currentItem();
        return item ? item->data(Qt::UserRole).toString() : QString();
    }

    // Kept as a member so the observers stay registered while the test runs.
    std::vector<NotificationRegistration> regs_;
    QStringList posted_;
};

TEST_F(ChooseRemoteDHTest, ListsTheHostsThatAreOnAndKeepsTheChosenHostAcrossARefresh)
{
    setHosts({{QStringLiteral("S1"), "on"}, {QStringLiteral("S2"), "on"}, {QStringLiteral("S9"), "off"}});
    LKChooseRemoteDHController c;
    c.show();
    // Showing the window asks for a refresh; until the hosts notice arrives the list stays empty
    // and the progress bar visible, even though hosts are already stored.
    EXPECT_EQ(posted_, QStringList{QStringLiteral("rdStartRefreshRemote ")});
    EXPECT_TRUE(c.progress()->isVisible());
    EXPECT_EQ(c.list()->count(), 0);
    EXPECT_FALSE(c.okButton()->isEnabled());

    hostsRead();
    // Three hosts are stored but S9 is off, so two rows are expected.
    ASSERT_TRUE(spinUntil([&] { return c.list()->count() == 2; }));
    EXPECT_FALSE(c.progress()->isVisible());
    EXPECT_EQ(c.list()->item(0)->text(), QStringLiteral("<b>S1</b>")); // as plain text
    EXPECT_FALSE(c.okButton()->isEnabled());
    c.list()->setCurrentRow(1);
    EXPECT_TRUE(c.okButton()->isEnabled());

    // a new host that sorts first moves S2 down a row; S2 stays chosen
    setHosts({{QStringLiteral("S0"), "on"}, {QStringLiteral("S1"), "on"}, {QStringLiteral("S2"), "on"}});
    hostsRead();
    ASSERT_TRUE(spinUntil([&] { return c.list()->count() == 3; }));
    // Row 1 now holds S1, so keeping the old row number instead of the serial would fail here.
    EXPECT_EQ(selected(c), QStringLiteral("S2"));
    // the chosen host turning off leaves nothing chosen
    setHosts({{QStringLiteral("S0"), "on"}, {QStringLiteral("S2"), "off"}});
    hostsRead();
    // S1 is gone from the stored hosts and S2 is off, which leaves S0 as the single row.
    ASSERT_TRUE(spinUntil([&] { return c.list()->count() == 1; }));
    EXPECT_FALSE(c.okButton()->isEnabled());
}

TEST_F(ChooseRemoteDHTest, OkTellsWhichHostWasChosenAndRemembersItOnlyWhenAsked)
{
    setHosts({{QStringLiteral("S1"), "on"}});
    LKChooseRemoteDHController c;
    // One controller serves all the cases, so both flags are set again before each show. With
    // justSelect no start notice is expected, yet a ticked box still stores the host.
    const struct {
        bool torrent, justSelect, remember;
        QString posted, remembered;
    } cases[] = {
        {false, false, false, QStringLiteral("rdStartRemoteDownloadWithDHSN S1"), QString()},
        {true, false, true, QStringLiteral("rdStartRemoteTorrentWithDHSN S1"), QStringLiteral("S1")},
        {false, true, true, QString(), QStringLiteral("S1")},
    };
    for (const auto& k : cases) {
        // Clears what an earlier case stored; otherwise an S1 left over could satisfy a later case
        // that expects S1.
        Defaults::standard().setString(QString(), QLatin1String(K::RemoteDefaultDH));
        c.setPreTorrent(k.torrent);
        c.setJustSelect(k.justSelect);
        c.show();
        hostsRead();
        ASSERT_TRUE(spinUntil([&] { return c.list()->count() == 1; }));
        c.list()->setCurrentRow(0);
        c.saveDefault()->setChecked(k.remember);
        posted_.clear();
        QTest::mouseClick(c.okButton(), Qt::LeftButton);
        EXPECT_FALSE(c.isVisible());
        // Keeps just the start notices; joined, none gives an empty string, and two would run
        // together and fail the comparison.
        EXPECT_EQ(posted_.filter(QStringLiteral("WithDHSN")).join(QString()), k.posted);
        EXPECT_EQ(Defaults::standard().stringForKey(K::RemoteDefaultDH), k.remembered);
    }

    // Escape closes and changes nothing
    Defaults::standard().setString(QStringLiteral("S1"), QLatin1String(K::RemoteDefaultDH));
    // No hosts notice is sent this time, so Escape has to work while the refresh is still pending.
    c.show();
    posted_.clear();
    QTest::keyClick(&c, Qt::Key_Escape);
    EXPECT_FALSE(c.isVisible());
    EXPECT_TRUE(posted_.filter(QStringLiteral("WithDHSN")).isEmpty());
    EXPECT_EQ(Defaults::standard().stringForKey(K::RemoteDefaultDH), QStringLiteral("S1"));
}
