#pragma once
// The real main window as the application delegate sees it: the window itself, plus the parts of
// the link intake that belong to the window (the clipboard offer, the choice between a local and
// a remote download, showing it again) until the window's own code for them exists.
#include "LKMainWindowPort.h"
#include "core/LKClipboardFilter.h"
#include "core/Task.h"

#include <QString>
#include <memory>
#include <vector>

class LKControllerPort;
class LKMainWindowController;
class LKMainWindowModel;
class LKShareController;
class SleepGuard;

class LKMainWindowAdapter : public LKMainWindowPort {
public:
    // The window is made over model, which the adapter keeps alive as long as the window.
    LKMainWindowAdapter(std::unique_ptr<LKMainWindowModel> model, LKControllerPort& controller, bool virgin);
    ~LKMainWindowAdapter() override;

    LKMainWindowController* controller() const { return window_.get(); }
    QString cachedNewUrl() const { return cachedNewUrl_; }
    // Whether the computer must stay awake: a live local transfer running, or remote download
    // asking for it with a storage service linked.
    static bool sleepPreventionNeeded(const std::vector<TaskPtr>& tasks);
    static bool sleepPreventionNeeded(bool anyTransferActive);
    SleepGuard* sleepGuard() const { return sleepGuard_.get(); }

    QWidget* window() override;
    void addNewURL(const QString& text, bool forceRemote) override;
    QString filteredPasteBoardContent() override;
    void reloadContent() override;
    bool isClosed() const override;
    void showAgain() override;
    QMenu* dockMenu() override;
    int selectedTransferCount() const override;
    void copy() override;
    void installApplicationMenus(const QList<QMenu*>& menus) override;
    void setDelegateHooks(std::function<bool()> applicationIsActive, std::function<void(int pane)> openPreferencePane) override;
    void setNewTransferHook(std::function<void(QObject* sender)> open) override;
    void setDropHooks(std::function<void(const QString& text, bool forceRemote)> addURLToMainWindow,
                      std::function<void()> closeNewTransWindow) override;

private:
    std::unique_ptr<LKMainWindowModel> model_;
    LKControllerPort& cc_;
    std::unique_ptr<LKMainWindowController> window_;
    std::unique_ptr<LKShareController> share_;
    std::unique_ptr<SleepGuard> sleepGuard_;
    bool sleepRecheckQueued_ = false;
    LKClipboardFilter clipboard_;
    QString cachedNewUrl_;
    bool closed_ = false;
};
