// Drops on the window and its pages: what a drop's data gives, where it goes by panel, and a
// download host leaving the remote page.
#include "WindowFixture.h"

#include <QDropEvent>
#include <QMimeData>

class DropsTest : public WindowTest {
protected:
    QStringList routed; // "window <text> <force>", "intake <text> <force>", "close"
    QStringList routedDuringDrop;
    void open()
    {
        openWindow();
        window->switchDurationMs = 0;
        window->addNewURL = [this](const QString& t, bool f) { routed << QStringLiteral("window %1 %2").arg(t).arg(f); };
        window->addURLToIntake = [this](const QString& t, bool f) { routed << QStringLiteral("intake %1 %2").arg(t).arg(f); };
        window->closeNewTransWindow = [this] { routed << QStringLiteral("close"); };
    }
    // A drag entering then dropping on target, as the window system delivers it.
    bool drop(QWidget* target, const QMimeData& data)
    {
        const QPoint at(target->width() / 2, target->height() / 2);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &dropped);
        // nothing that may ask the user runs while the source still waits for the drop's answer
        routedDuringDrop = routed;
        QCoreApplication::processEvents();
        return dropped.isAccepted();
    }
};

TEST_F(DropsTest, DropsGoToTheWindowOrToTheIntakeInTheRemotePanel)
{
    open();
    QMimeData link;
    link.setUrls({QUrl(QStringLiteral("http://127.0.0.1/a.zip"))});
    QMimeData empty;
    struct Case {
        int panel;
        QWidget* (*target)(LKMainWindowController&);
        const QMimeData* data;
        bool accepted;
        QStringList expected;
    } cases[] = {
        {PanelAll, [](LKMainWindowController& w) -> QWidget* { return w.webview(); }, &link, true,
         {QStringLiteral("close"), QStringLiteral("window http://127.0.0.1/a.zip 0")}},
        {PanelFinished, [](LKMainWindowController& w) -> QWidget* { return &w; }, &link, true,
         {QStringLiteral("close"), QStringLiteral("window http://127.0.0.1/a.zip 0")}},
        {PanelRemote, [](LKMainWindowController& w) -> QWidget* { return w.cloudView(); }, &link, true,
         {QStringLiteral("close"), QStringLiteral("intake http://127.0.0.1/a.zip 1")}},
        {PanelAll, [](LKMainWindowController& w) -> QWidget* { return w.webview(); }, &empty, false, {}},
        {PanelRemote, [](LKMainWindowController& w) -> QWidget* { return &w; }, &empty, false, {}},
    };
    for (const Case& c : cases) {
        window->switchToPanel(c.panel);
        routed.clear();
        EXPECT_EQ(drop(c.target(*window), *c.data), c.accepted) << c.panel;
        EXPECT_EQ(routed, c.expected) << c.panel;
        EXPECT_TRUE(routedDuringDrop.isEmpty()) << c.panel;
    }
    // the page took nothing: no navigation away from the list
    EXPECT_EQ(window->webview()->url().toString(), QString::fromLatin1(LKListView::kLocalPage));
}

TEST_F(DropsTest, LeavingHostLosesItsGroupOnlyInTheRemotePanel)
{
    for (const char* host : {"A", "B"}) {
        LKRemoteRecord r;
        r.dhsn = QLatin1String(host);
        r.URL = QStringLiteral("http://127.0.0.1/") + QLatin1String(host);
        r.name = QLatin1String(host);
        r.status = QStringLiteral("queue");
        model.remotes.push_back(r);
        model.hosts[QLatin1String(host)] = QLatin1String(host);
    }
    open();
    auto groups = [&] {
        return js(QStringLiteral("Array.from(document.querySelectorAll('ul.remote-host')).map(function(u){return u.id}).join(',')"), true).toString();
    };
    auto leave = [](const QString& serial) {
        NotificationCenter::defaultCenter().post(QLatin1String(LKMainWindowController::kRemoveDH), serial);
    };
    window->switchToPanel(PanelRemote);
    ASSERT_TRUE(waitUntil([&] { return groups() == QLatin1String("A,B"); }));
    window->switchToPanel(PanelAll);
    leave(QStringLiteral("A")); // the page is rebuilt when it is next shown
    settle();
    EXPECT_EQ(groups(), QStringLiteral("A,B"));
    window->switchToPanel(PanelRemote);
    leave(QStringLiteral("B\"]"));
    leave(QStringLiteral("B"));
    EXPECT_TRUE(waitUntil([&] { return groups() == QLatin1String("A"); }));
    EXPECT_EQ(groups(), QStringLiteral("A"));
}
