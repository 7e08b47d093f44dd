#pragma once
// What the application delegate asks of the new-transfer window.
class QObject;
class QWidget;

class LKNewTransWindowPort {
public:
    virtual ~LKNewTransWindowPort() = default;
    virtual QWidget* window() = 0;
    // showWindow:fromButton:forceRemoteByMenu:; the window fills itself from the clipboard.
    virtual void showWindow(QObject* sender, bool fromButton, bool forceRemote) = 0;
};
