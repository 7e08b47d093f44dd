#pragma once
// A main window over a fake controller, with both pages loaded in real web views.
#include "LKIconSchemeHandler.h"
#include "LKListView.h"
#include "LKMainWindowController.h"
#include "FakeModel.h"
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

template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 60000)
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

// A text as a script string literal.
inline QString jsString(const QString& s)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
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
        // the window's copy of the selection follows the shown page's
        LKListView* shown = window->shownView();
        waitUntil([&] {
            const QString ids = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(window->selectedIds())).toJson(QJsonDocument::Compact));
            return ids == shown->evaluate(QStringLiteral("getSelected()")).toString();
        }, 20000);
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
    static QString json(const QString& s) { return jsString(s); }
    // The controller's events as the window gets them; made on the main thread, each is handled
    // before the call returns.
    static LKMainWindowEvents& events() { return LKMessageChannel::toWindowAndWait(); }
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
