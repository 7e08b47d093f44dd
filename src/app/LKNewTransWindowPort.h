#pragma once
// What the application delegate asks of the new-transfer window.
#include <QString>
#include <functional>

class QWidget;

// Where the window is opened from: a menu or a desktop-entry action, a button of a window, the
// program's clipboard check, or nothing in particular. Menus and buttons open it empty; the
// clipboard check and the rest fill it with the clipboard's links.
enum class NewTransOrigin { Menu, Button, ClipboardCheck, None };

class LKNewTransWindowPort {
public:
    virtual ~LKNewTransWindowPort() = default;
    virtual QWidget* window() = 0;
    // showWindow:fromButton:forceRemoteByMenu:, the origin saying which.
    virtual void showWindow(NewTransOrigin origin, bool forceRemote) = 0;
    // Shows the window holding one link for the user to look at and start (remote: for a download
    // host); nothing is sent before Start.
    virtual void offerLink(const QString& link, bool remote) = 0;
    // How the window opens a pane of the preferences (the remote pane, to connect first).
    virtual void setOpenPreferencePane(std::function<void(int pane)> open) {}
};
