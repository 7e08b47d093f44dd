#pragma once
// A main window over a fake controller, with both pages loaded in real web views.
#include "LKIconSchemeHandler.h"
#include "LKListView.h"
#include "LKMainWindowController.h"
#include "LKMainWindowModel.h"
#include "core/LKMessageChannel.h"
#include "core/LKStringUtil.h"
#include "core/LKURLUtil.h"
#include "platform/AlertPresenter.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <vector>

// Records what the window asks of the controller.
class FakeModel : public LKMainWindowModel {
public:
    std::vector<TaskPtr> tasks, results;
    std::vector<LKRemoteRecord> remotes;
    std::map<QString, QString> hosts;
    QStringList calls; // "start <uiid>", "remove <uiid> <data> <continue>", ...
    bool mlnetRunning = false;
    bool dontContinue = false;
    qint64 upgradeAnswer = -1;
    int lockDepth = 0;

    void initAfterMainWindowDidLoad() override { calls << QStringLiteral("initAfterMainWindowDidLoad"); }
    std::vector<TaskPtr> taskList() override { return tasks; }
    std::vector<TaskPtr> resultList() override { return results; }
    std::vector<LKRemoteRecord> remoteList() override { return remotes; }
    QString hostName(const QString& serial) override { return hosts.count(serial) ? hosts[serial] : QString(); }
    std::optional<LKRemoteRecord> remoteRecordFromMessage(const QVariant& v) override
    {
        if (v.canConvert<LKRemoteRecord>())
            return v.value<LKRemoteRecord>();
        return std::nullopt;
    }
    void bgStartTask(const TaskPtr& t) override { calls << QStringLiteral("start ") + t->uiid(); }
    void bgPauseTask(const TaskPtr& t) override { calls << QStringLiteral("pause ") + t->uiid(); }
    void bgOpenTask(const TaskPtr& t, int mode) override { calls << QStringLiteral("open %1 %2").arg(t->uiid()).arg(mode); }
    void bgRemoveTask(const TaskPtr& t, bool data, int cont) override
    {
        calls << QStringLiteral("remove %1 %2 %3").arg(t->uiid()).arg(int(data)).arg(cont);
    }
    void bgRemoveAll(bool onlyFinished) override { calls << QStringLiteral("removeAll %1").arg(int(onlyFinished)); }
    void bgRedownloadTask(const TaskPtr& t) override { calls << QStringLiteral("redownload ") + t->uiid(); }
    void bgRenameTask(const TaskPtr& t, const QString& name) override { calls << QStringLiteral("rename %1 %2").arg(t->uiid(), name); }
    void bgUpdateTopButtonsStatus() override { calls << QStringLiteral("updateTopButtons"); }
    void withControllerLock(const std::function<void()>& work) override
    {
        ++lockDepth;
        work();
        --lockDepth;
    }
    void setDontContinueQueue(bool v) override
    {
        dontContinue = v;
        calls << QStringLiteral("dontContinueQueue %1 locked %2").arg(int(v)).arg(lockDepth);
    }
    bool dontContinueQueue() override { return dontContinue; }
    void pauseStartRemoveRemoteTask(const QString& id, const QString& action) override
    {
        calls << QStringLiteral("remote %1 [%2]").arg(id, action);
    }
    void pauseStartAllRemoteTasks(bool start) override { calls << QStringLiteral("remoteAll %1").arg(int(start)); }
    QString getRemoteURL(const QString& digest) override { return QStringLiteral("http://remote/") + digest; }
    void setMlnetUpgradeDialogResult(qint64 a) override { upgradeAnswer = a; }
    bool mlnetIsRunning() override { return mlnetRunning; }
    void stopMlnetSearch() override { calls << QStringLiteral("stopMlnetSearch"); }
    QString waitingToSearch() override { return QString(); }
    void addSearchResult(const TaskPtr& t) override { calls << QStringLiteral("addSearchResult ") + t->uiid(); }
    bool finishedCountGreaterThanZero(bool) override { return true; }
    bool transferCountGreaterThanZero(bool) override { return true; }

    QStringList callsStartingWith(const QString& prefix) const
    {
        QStringList out;
        for (const QString& c : calls)
            if (c.startsWith(prefix))
                out << c;
        return out;
    }
};

template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 15000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

class WindowTest : public ::testing::Test {
protected:
    FakeModel model;
    std::unique_ptr<LKMainWindowController> window;
    QStringList alerts;      // the message of every alert shown
    QList<int> alertAnswers; // answers to give, in order (1000 when none left)

    void SetUp() override
    {
        AlertPresenter::setPresenter([this](AlertRequest& r) {
            alerts << r.title;
            return alertAnswers.isEmpty() ? int(kAlertFirstButtonReturn) : alertAnswers.takeFirst();
        });
    }
    void TearDown() override
    {
        window.reset();
        AlertPresenter::setPresenter({});
    }

    // A free-standing transfer record.
    TaskPtr addTask(const QString& url, const QString& name, qint64 status, double createdOn,
                    qint64 size = 1000, qint64 downloaded = 0)
    {
        TaskPtr t = Task::initWithURL(url, nullptr);
        t->setName(name);
        t->setStatus(status);
        t->setCreatedOn(createdOn);
        t->setFilesize(size);
        t->setDownloaded(downloaded);
        model.tasks.push_back(t);
        return t;
    }

    void openWindow(int width = 760, int height = 520)
    {
        window = std::make_unique<LKMainWindowController>(&model, false);
        window->applicationIsActive = [] { return true; };
        window->resize(width, height);
        window->show();
        ASSERT_TRUE(waitUntil([&] { return window->pagesLoaded(); })) << "pages did not load";
        for (LKListView* v : {window->webview(), window->cloudView()})
            ASSERT_TRUE(waitUntil([&] { return v->evaluate(QStringLiteral("isBridgeReady()")).toBool(); }));
        settle();
    }

    // Lets queued page calls and bridge answers run.
    void settle()
    {
        window->webview()->evaluate(QStringLiteral("1"));
        window->cloudView()->evaluate(QStringLiteral("1"));
        QTest::qWait(20);
        window->webview()->evaluate(QStringLiteral("1"));
    }

    QVariant js(const QString& script, bool remote = false)
    {
        return (remote ? window->cloudView() : window->webview())->evaluate(script);
    }
    // A property of the item's part by its name, e.g. part(id, "display-name", "textContent").
    QString part(const QString& id, const QString& name, const QString& what, bool remote = false)
    {
        return js(QStringLiteral("(function(){var li=document.getElementById(%1); if(!li) return null;"
                                 "var e=li.getElementsByClassName(%2)[0]; return e ? String(%3) : null;})()")
                      .arg(json(id), json(name), what),
                  remote)
            .toString();
    }
    static QString json(const QString& s)
    {
        return QString::fromUtf8(QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    }
    void post(const QString& msg, const QVariantMap& keys = {})
    {
        LKMessageChannel::doPostMessageToMainThread(LKMessageChannel::makeMessage(msg, keys));
    }
    // Clicks an item's part in the page with modifier keys, as the pointer would.
    void click(const QString& id, const QString& partName = {}, const QString& mods = {}, bool remote = false)
    {
        js(QStringLiteral("(function(){var li=document.getElementById(%1); var e=%2 ? li.getElementsByClassName(%2)[0] : li;"
                          "e.dispatchEvent(new MouseEvent('click',{bubbles:true,cancelable:true%3}));})()")
               .arg(json(id), partName.isEmpty() ? QStringLiteral("''") : json(partName),
                    mods.isEmpty() ? QString() : QLatin1Char(',') + mods),
           remote);
        settle();
    }
};
