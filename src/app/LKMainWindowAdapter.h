#pragma once
// The real main window as the application delegate sees it: the window itself, plus the parts of
// the link intake that belong to the window (the clipboard offer, showing it again) until the
// window's own code for them exists.
#include "LKMainWindowPort.h"
#include "core/LKClipboardFilter.h"
#include "core/Task.h"

#include <QString>
#include <memory>
#include <vector>

class LKControllerPort;
class LKMainWindowController;
class LKMainWindowModel;
class LKNewURLRouting;
class LKShareController;
class SleepGuard;

class LKMainWindowAdapter : public LKMainWindowPort {
public:
    // The window is made over model, which the adapter keeps alive as long as the window.
    // routing: where the window's drops and the host chooser's answer send links.
    LKMainWindowAdapter(std::unique_ptr<LKMainWindowModel> model, LKControllerPort& controller, LKNewURLRouting& routing,
                        bool virgin);
    ~LKMainWindowAdapter() override;

    LKMainWindowController* controller() const { return window_.get(); }
    // Whether the computer must stay awake: a live local transfer running, or remote download
    // asking for it with a storage service linked.
    static bool sleepPreventionNeeded(const std::vector<TaskPtr>& tasks);
    static bool sleepPreventionNeeded(bool anyTransferActive);
    SleepGuard* sleepGuard() const { return sleepGuard_.get(); }

    QWidget* window() override;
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
    void setStatusIconHook(std::function<void(bool on)> changed) override;
    void setDropHooks(std::function<void(const QString& text, bool forceRemote)> addURLToMainWindow,
                      std::function<void()> closeNewTransWindow) override;

private:
    std::unique_ptr<LKMainWindowModel> model_;
    LKControllerPort& cc_;
    LKNewURLRouting& routing_;
    std::unique_ptr<LKMainWindowController> window_;
    std::unique_ptr<LKShareController> share_;
    std::unique_ptr<SleepGuard> sleepGuard_;
    bool sleepRecheckQueued_ = false;
    LKClipboardFilter clipboard_;
    bool closed_ = false;
};
