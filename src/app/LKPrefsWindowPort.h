#pragma once
// What the application delegate asks of the preferences window.
#include <functional>

class QWidget;

class LKPrefsWindowPort {
public:
    static constexpr int kDefaultPane = -1;
    static constexpr int kRemotePane = 2;
    virtual ~LKPrefsWindowPort() = default;
    virtual QWidget* window() = 0;
    virtual void showPane(int pane) = 0;
    // How the window brings the task-bar entry back at once.
    virtual void setShowIconOnDock(std::function<void()>) {}
};
