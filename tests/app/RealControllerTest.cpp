// The window over the real controller (its HTTP transfers replaced by an operator that only
// changes the status): the message channel, the adapter and the pages together.
#include "WindowFixture.h"

#include "LKCentralControllerModel.h"
#include "core/LKAppUtil.h"
#include "controller/LKCentralController.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKTransferOperator.h"
#include "platform/Defaults.h"

#include <QDir>

namespace {
// Stands in for a transfer without touching the network: starting only marks the task active, and
// it counts as finished only once it has been paused.
class StatusOnlyOperator : public LKTransferOperator {
public:
    StatusOnlyOperator(const TaskPtr& t, LKHTTPOperatorDelegate* cc) : task_(t), cc_(cc) {}
    void start() override { task_->setStatus(TaskStatusActive); }
    bool isFinished() const override { return finished_; }
    bool isPausing() const override { return false; }
    void setResumeAfterPausing(bool) override {}
    // The status and the finished flag are set before the delegate is called, so a delegate that
    // looks at either during the callback sees the final state.
    void pauseTask() override
    {
        task_->setStatus(TaskStatusPause);
        finished_ = true;
        cc_->pausingOperatorFinished(task_->uiid());
    }
    void removeTask() override {}

private:
    TaskPtr task_;
    // Not owned; the controller behind it must outlive the operator.
    LKHTTPOperatorDelegate* cc_;
    std::atomic<bool> finished_{false};
};
} // namespace

TEST(RealController, AddedTransferShowsAndItsButtonStartsIt)
{
    // Answers each alert with its first button, so no dialog can hold up the test.
    AlertPresenter::setPresenter([](AlertRequest&) { return int(kAlertFirstButtonReturn); });
    LKAppUtil::loadDefaults(true);
    const QString downloads = QDir::homePath() + QStringLiteral("/Downloads");
    QDir().mkpath(downloads);
    Defaults::standard().setString(downloads, QLatin1String(LKDefaultsKey::HttpDownloadPath2));
    LKCentralController::Options o;
    o.storePath = QDir::homePath() + QStringLiteral("/tasks.sqlite");
    o.startSpeedGovernorLoop = false;
    o.backgroundThreads = 4;
    o.makeHttpOperator = [](const TaskPtr& t, LKHTTPOperatorDelegate* cc) { return std::make_shared<StatusOnlyOperator>(t, cc); };
    {
        // Declaration order matters: the window goes first on leaving the block, then the model it
        // points to, then the controller.
        LKCentralController cc(o);
        LKCentralControllerModel model(cc);
        LKMainWindowController window(&model, false);
        window.show();
        ASSERT_TRUE(waitUntil([&] { return window.pagesLoaded(); }));
        ASSERT_TRUE(waitUntil([&] { return window.webview()->evaluate(QStringLiteral("isBridgeReady()")).toBool(); }));
        // Added with later set, so that the click below is what starts it.
        ASSERT_TRUE(cc.addTaskWithStringUrl({.links = QStringLiteral("http://127.0.0.1:9/later.iso"), .later = true}, {}));
        TaskPtr t;
        // Polls for both halves, the task in the controller's list and its row in the page, whose
        // element id is the task's uiid. An empty list gives a null t and simply another round.
        ASSERT_TRUE(waitUntil([&] {
            const auto list = cc.taskListCopy();
            t = list.empty() ? nullptr : list.front();
            return t && window.webview()->evaluate(QStringLiteral("!!document.getElementById(%1)").arg(jsString(t->uiid()))).toBool();
        }));
        window.webview()->evaluate(QStringLiteral("document.getElementById(%1).getElementsByClassName('context-button-left')[0].click()")
                                       .arg(jsString(t->uiid())));
        // Active is what the operator's start() sets, so this covers the way from page to
        // controller; the class name checked next covers the way back.
        EXPECT_TRUE(waitUntil([&] { return t->status() == TaskStatusActive; }));
        EXPECT_TRUE(waitUntil([&] {
            return window.webview()->evaluate(QStringLiteral("document.getElementById(%1).className").arg(jsString(t->uiid())))
                .toString().contains(QStringLiteral("transfer-state-active"));
        }));
        cc.waitForBackgroundWork();
        cc.appWillTerminate(QVariant(), true);
    }
    AlertPresenter::setPresenter({});
}
