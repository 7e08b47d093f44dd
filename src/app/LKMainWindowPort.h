#pragma once
// What the application delegate asks of the main window. The program wraps the real main window in
// one of these; tests of the shell use a small stand-in.
#include <QList>
#include <QString>
#include <functional>

class QMenu;
class QObject;
class QWidget;

class LKMainWindowPort {
public:
    virtual ~LKMainWindowPort() = default;
    virtual QWidget* window() = 0;
    // The copied text to offer, or a null string.
    virtual QString filteredPasteBoardContent() = 0;
    virtual void reloadContent() = 0;
    // The window was closed by the user (it is shown again on demand).
    virtual bool isClosed() const = 0;
    virtual void showAgain() = 0;
    // The dock menu; the status menu starts as its copy. May be null.
    virtual QMenu* dockMenu() = 0;
    virtual int selectedTransferCount() const = 0;
    virtual void copy() = 0;
    // The application menus, for the window's menu bar.
    virtual void installApplicationMenus(const QList<QMenu*>& menus) = 0;
    // What the window asks of the delegate: whether the program is active, a preferences pane.
    virtual void setDelegateHooks(std::function<bool()> applicationIsActive, std::function<void(int pane)> openPreferencePane)
    {
    }
    // The tray icon follows the window's unseen finished transfers through this (on: some wait).
    virtual void setStatusIconHook(std::function<void(bool on)> changed) {}
    // The window's new-transfer button opens the new-transfer window through this.
    virtual void setNewTransferHook(std::function<void(QObject* sender)> open) {}
    // Drops in the remote panel go through the intake funnel; a drop closes the new-transfer window.
    virtual void setDropHooks(std::function<void(const QString& text, bool forceRemote)> addURLToMainWindow,
                              std::function<void()> closeNewTransWindow)
    {
    }
};
