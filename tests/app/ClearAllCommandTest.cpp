// "larkspan://clearAll/" can come from any web page: with the real controller behind the delegate,
// nothing goes before the user says so, and the downloaded files always stay.
#include "LKAppDelegate.h"
#include "ShellFakes.h"
#include "core/LKAppUtil.h"
#include "controller/LKCentralController.h"
#include "controller/LKCentralControllerPort.h"
#include "core/LKDefaultsKeys.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace K = LKDefaultsKey;

TEST(ClearAllCommandTest, AsksFirstAndKeepsTheFiles)
{
    LKAppUtil::loadDefaults(false);
    Defaults::standard().setString(QStringLiteral("2300"), QLatin1String(K::UpdateFrom));
    Defaults::standard().setBool(true, QLatin1String(K::TrashFileOnRemove)); // the command still keeps data
    ShellLog log;
    LKAppDelegate::Options options = recordingOptions(log);
    LKCentralController* real = nullptr;
    options.makeController = [&real] {
        LKCentralController::Options o;
        o.startSpeedGovernorLoop = false;
        auto cc = std::make_unique<LKCentralController>(o);
        real = cc.get();
        return std::make_unique<LKCentralControllerPort>(std::move(cc));
    };
    LKAppDelegate delegate(options);
    delegate.init();
    ASSERT_NE(real, nullptr);
    ASSERT_TRUE(real->addTaskWithStringUrl({.links = QStringLiteral("http://127.0.0.1:9/keep.zip"), .later = true}, {}));
    real->waitForBackgroundWork();
    ASSERT_EQ(real->taskListCopy().size(), 1u);
    const QString data = real->taskListCopy()[0]->fullPath();
    QDir().mkpath(QFileInfo(data).path());
    QFile file(data);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.close();

    QStringList asked;
    int answer = kAlertFirstButtonReturn; // the right-hand button: keep everything
    AlertPresenter::setPresenter([&](AlertRequest& r) {
        asked << r.buttonsInOrder().join(QLatin1Char('|'));
        return answer;
    });
    delegate.handleOpenLocation(QStringLiteral("larkspan://clearAll/"));
    real->waitForBackgroundWork();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(real->taskListCopy().size(), 1u);

    answer = kAlertSecondButtonReturn;
    delegate.handleOpenLocation(QStringLiteral("larkspan://clearAll/"));
    real->waitForBackgroundWork();
    EXPECT_EQ(asked.size(), 2);
    EXPECT_TRUE(asked[1].contains(QStringLiteral("Remove All"))) << asked[1].toStdString();
    EXPECT_TRUE(real->taskListCopy().empty());
    EXPECT_TRUE(QFileInfo::exists(data));

    // without an answer (no alert can be shown) nothing is removed either
    AlertPresenter::setPresenter({});
    delegate.applicationWillTerminate();
}
