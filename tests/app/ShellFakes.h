/*
 * Builds an LKAppDelegate whose surroundings are all fakes. recordingOptions fills the delegate's
 * options with lambdas, and most of them either write a line of text to a ShellLog or make a fake
 * that holds a reference to that same log. RunningShell joins the pieces: settings first, then the
 * log, the delegate and the socket server, whose signal it connects to the delegate. Because
 * lambdas and fakes refer to the log without owning it, the log has to outlive the delegate.
 * Questions such as checkExistenceWithURL leave no event; they are answered from lists that a test
 * fills in beforehand.
 */
#pragma once
// Stand-ins for what the application delegate drives: they record each call, in order, into one
// shared log, so that a test can read the order of start-up and shut-down and where each link went.
#include "LKAppDelegate.h"
#include "LKChooseRemoteDHPort.h"
#include "LKMainWindowPort.h"
#include "LKNewTransWindowPort.h"
#include "LKPrefsWindowPort.h"
#include "core/LKAppUtil.h"
#include "core/LKClipboardFilter.h"
#include "controller/LKControllerPort.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKCommonUtil.h"
#include "platform/Defaults.h"
#include "platform/SingleInstance.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QMenu>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

// Tests compare the event strings literally, so rewording one breaks the tests that look for it.
// existing and outcomes are inputs set by the test; events, added and withdrawn are what the fakes
// write.
struct ShellLog {
    QStringList events;
    QList<LKAddRequest> added; // bgAddNewTasks requests
    QStringList existing;      // links that count as transfers already
    QMap<QString, QString> outcomes; // transferOutcome of a link: "" under way, else why it failed
    QStringList withdrawn;     // withdrawTransfer links
    void add(const QString& e) { events << e; }
    // Matches whole strings, not prefixes: after the event "offer X remote", counting "offer X"
    // gives 0.
    int count(const QString& e) const { return int(events.count(e)); }
};

class RecordingController : public LKControllerPort {
public:
    // Being made is an event too, so a test can see where in the start-up order the delegate asks
    // for its controller.
    explicit RecordingController(ShellLog& log) : log_(log) { log_.add(QStringLiteral("controller")); }
    void bgAddNewTasks(const LKAddRequest& a) override
    {
        // The event fixes the call's place in the order but carries no link; the request itself
        // has to be read from added.
        log_.add(QStringLiteral("bgAddNewTasks"));
        log_.added << a;
    }
    void bgAddRemoteTorrent(const QString& t, const QString& h) override { log_.add(QStringLiteral("bgAddRemoteTorrent ") + t + QLatin1Char(' ') + h); }
    void bgPauseAllTasks() override { log_.add(QStringLiteral("bgPauseAllTasks")); }
    void bgResumeAllTasks() override { log_.add(QStringLiteral("bgResumeAllTasks")); }
    void clearAllAfterConfirmation() override { log_.add(QStringLiteral("clearAll")); }
    void startMLNETCore() override { log_.add(QStringLiteral("startMLNETCore")); }
    void p2pSwitchedOn() override { log_.add(QStringLiteral("p2pSwitchedOn")); }
    void p2pSwitchedOff() override { log_.add(QStringLiteral("p2pSwitchedOff")); }
    void remoteLinked(const QString& provider) override { log_.add(QStringLiteral("remoteLinked ") + provider); }
    void remoteUnlinked() override { log_.add(QStringLiteral("remoteUnlinked")); }
    bool checkExistenceWithURL(const QString& url) override { return log_.existing.contains(url); }
    std::optional<QString> transferOutcome(const QString& url) override
    {
        // Keeps three answers apart: nullopt for a link that is not in the map, an empty string
        // for one under way, and a reason for one that failed. Returning value() alone would merge
        // the first two.
        return log_.outcomes.contains(url) ? std::optional<QString>(log_.outcomes.value(url)) : std::nullopt;
    }
    // Goes to its own list and not to events, so its order among the other calls is not recorded.
    // existing and outcomes stay as the test set them.
    void withdrawTransfer(const QString& url) override { log_.withdrawn << url; }
    bool shouldShowQuittingIcon() override { return true; }
    // The two texts are counted separately: a count of "appWillTerminate" leaves out the calls
    // that keep the core.
    void appWillTerminate(bool dontKill) override { log_.add(dontKill ? QStringLiteral("appWillTerminate keep-core") : QStringLiteral("appWillTerminate")); }

private:
    ShellLog& log_;
};

class FakeMainWindow : public LKMainWindowPort {
public:
    FakeMainWindow(ShellLog& log, LKControllerPort& cc, bool virgin) : log_(log), cc_(cc)
    {
        log_.add(virgin ? QStringLiteral("mainWindow virgin") : QStringLiteral("mainWindow"));
        // A real widget, because isClosed and showAgain work on its actual visibility. The fake
        // owns it; the layout and label belong to the widget and go with it.
        widget_ = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(widget_.get());
        layout->addWidget(new QLabel(QStringLiteral("Transfers")));
        widget_->resize(400, 300);
        widget_->show();
        dock_.addAction(QStringLiteral("Pause All"));
        dock_.addAction(QStringLiteral("Resume All"));
    }
    ~FakeMainWindow() override = default;
    QWidget* window() override { return widget_.get(); }
    QString filteredPasteBoardContent() override
    {
        // The filter is the real LKClipboardFilter. Its question about known links goes through
        // the controller to ShellLog::existing, so a test marks a link as already present by
        // adding it there.
        return filter_.filteredContent(LKCommonUtil::obtainProcessedUrlsFromPasteboard(),
                                       [this](const QString& l) { return cc_.checkExistenceWithURL(l); });
    }
    void reloadContent() override { log_.add(QStringLiteral("reloadContent")); }
    // Closed simply means not visible, so a test can close the window by calling hide() on the
    // widget.
    bool isClosed() const override { return !widget_->isVisible(); }
    void showAgain() override { widget_->show(); }
    QMenu* dockMenu() override { return &dock_; }
    int selectedTransferCount() const override { return selected; }
    void copy() override { log_.add(QStringLiteral("copy")); }
    void installApplicationMenus(const QList<QMenu*>& menus) override { menuCount = int(menus.size()); }
    void setStatusIconHook(std::function<void(bool on)> changed) override { statusIconChanged = std::move(changed); }

    // Set by the test to imitate a selection; nothing in this class changes it.
    int selected = 0;
    int menuCount = 0;
    // Calling it before setStatusIconHook has run throws std::bad_function_call.
    std::function<void(bool on)> statusIconChanged; // the delegate's, once it is given


private:
    ShellLog& log_;
    LKControllerPort& cc_;
    std::unique_ptr<QWidget> widget_;
    QMenu dock_;
    LKClipboardFilter filter_;
};

class FakeNewTransWindow : public LKNewTransWindowPort {
public:
    explicit FakeNewTransWindow(ShellLog& log) : log_(log) {}
    QWidget* window() override { return &widget_; }
    void showWindow(NewTransOrigin origin, bool forceRemote) override
    {
        // Indexed by the enumerator's number, so the names must keep the order of NewTransOrigin
        // and cover all its values; an index above 3 would read past the array.
        const char* origins[] = {"menu", "button", "clipboard", "none"};
        log_.add(QStringLiteral("newTransfer from ") + QLatin1String(origins[int(origin)]));
        // A second event for the same call, without the full origin. Button with forceRemote gives
        // "newTransfer from button" and then "newTransfer button remote"; Menu without it ends in
        // plain "newTransfer".
        log_.add(QStringLiteral("newTransfer%1%2").arg(origin == NewTransOrigin::Button ? QStringLiteral(" button") : QString(),
                                                       forceRemote ? QStringLiteral(" remote") : QString()));
        widget_.show();
    }
    void offerLink(const QString& link, bool remote) override
    {
        log_.add(QStringLiteral("offer ") + link + (remote ? QStringLiteral(" remote") : QString()));
        widget_.show();
    }

private:
    ShellLog& log_;
    QWidget widget_;
};

class FakePrefsWindow : public LKPrefsWindowPort {
public:
    explicit FakePrefsWindow(ShellLog& log) : log_(log) {}
    QWidget* window() override { return &widget_; }
    void showPane(int pane) override { log_.add(QStringLiteral("prefs %1").arg(pane)); }
    void setShowIconOnDock(std::function<void()> show) override { showIconOnDock = std::move(show); }
    std::function<void()> showIconOnDock;

private:
    ShellLog& log_;
    QWidget widget_;
};

// A small .torrent file in dir; answers its path.
inline QString writeTorrent(const QTemporaryDir& dir, const QString& name)
{
    // The path comes back even if the file could not be opened. The content is bencoded, so each
    // number must equal the length of the text after it: 4 for "name", 1 for "a". The file is
    // closed when f goes out of scope.
    QFile f(dir.filePath(name));
    if (f.open(QIODevice::WriteOnly))
        f.write("d4:infod4:name1:aee");
    return f.fileName();
}

// Options whose every outside effect lands in the log.
inline LKAppDelegate::Options recordingOptions(ShellLog& log, bool firstRun = false, bool tray = false)
{
    LKAppDelegate::Options o;
    o.bundleVersion = QStringLiteral("2300");
    // The log is captured by reference, but firstRun by value, since the parameter is gone by the
    // time the delegate calls this.
    o.firstRun = [&log, firstRun] { log.add(QStringLiteral("firstRun")); return firstRun; };
    o.firstRunConfirmed = [&log] { log.add(QStringLiteral("firstRunConfirmed")); };
    // Only records the call and loads nothing, which is why RunningShell loads the settings
    // itself.
    o.loadDefaults = [&log](bool) { log.add(QStringLiteral("loadDefaults")); };
    o.switchNPAPIPlugin = [&log](bool on) { log.add(on ? QStringLiteral("plugin on") : QStringLiteral("plugin off")); };
    o.turnOnBrowserExtension = [&log](int tag) { log.add(QStringLiteral("extension %1").arg(tag)); };
    o.removeInstalledPlugin = [&log] { log.add(QStringLiteral("removeInstalledPlugin")); };
    o.removeOlderPluginLink = [&log] { log.add(QStringLiteral("removeOlderPluginLink")); return true; };
    o.makeController = [&log] { return std::make_unique<RecordingController>(log); };
    o.makeMainWindow = [&log](LKControllerPort& cc, LKNewURLRouting&, bool virgin) {
        return std::make_unique<FakeMainWindow>(log, cc, virgin);
    };
    o.makeNewTransWindow = [&log](bool) { return std::make_unique<FakeNewTransWindow>(log); };
    o.makePrefsWindow = [&log](std::function<LKControllerPort*()>) { return std::make_unique<FakePrefsWindow>(log); };
    o.trayAvailable = [tray] { return tray; };
    o.openUrl = [&log](const QUrl& u) { log.add(QStringLiteral("open ") + u.toString()); };
    // Answers at once with an empty path and leaves no event, so no file dialog can hold up a
    // test.
    o.chooseTorrentFile = [](const QString&) { return QString(); };
    return o;
}

// The running program as later launches and the browser plug-in find it: the delegate with every
// effect recorded, taking what arrives on the single-instance socket.
struct RunningShell {
    static bool upToDateDefaults()
    {
        LKAppUtil::loadDefaults(false);
        // The same text as bundleVersion in recordingOptions; change the two together.
        Defaults::standard().setString(QStringLiteral("2300"), QLatin1String(LKDefaultsKey::UpdateFrom));
        return true;
    }
    // Members are initialised in the order declared, so this has to stand above delegate for the
    // settings to be in place when it is constructed. The bool exists only to run the function at
    // that point.
    bool defaultsReady = upToDateDefaults();
    // Declared before delegate so that it is destroyed after it; the delegate's options and fakes
    // still refer to it until then.
    ShellLog log;
    LKAppDelegate delegate{recordingOptions(log)};
    SingleInstance server;

    RunningShell()
    {
        // Runs before the connection is made, so no arguments reach a delegate that has not been
        // initialised.
        delegate.init();
        QObject::connect(&server, &SingleInstance::argumentsReceived, &delegate, &LKAppDelegate::handleArguments);
    }
    // Kept out of the constructor so that a test can assert the result.
    bool listening() { return server.listen(); }
};
