#pragma once
// The window of the first run: what Larkspan does, the browser helpers to switch on, and the
// button that starts the program. Each choice is a button with a tag and shows whether it is on by
// its picture.
#include "core/LKAppUtil.h"

#include <QWidget>

class QAbstractButton;
class QPushButton;

enum BrowserExtensionTag : int {
    BrowserExtensionFirefox = LKAppUtil::kBrowserFirefox,
    BrowserExtensionChrome = LKAppUtil::kBrowserChrome,
    BrowserExtensionSafari = LKAppUtil::kBrowserSafari, // no Linux counterpart: the window has no such choice
    BrowserPluginTag = 407,
};

class LKFirstRunWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kImageSelected = "1stRunWindow_ButtonSelected";
    static constexpr const char* kImageUnselected = "1stRunWindow_ButtonUnselected";
    static constexpr const char* kTagProperty = "tag";
    static constexpr const char* kImageProperty = "imageName";
    static constexpr int kIntroTextTag = 1000;

    explicit LKFirstRunWindow(QWidget* parent = nullptr);

    QAbstractButton* choiceButton(int tag) const;
    QPushButton* confirmButton() const { return confirm_; }
    QWidget* introText() const { return intro_; }
    // Whether a choice button shows the selected picture.
    static bool isSelected(const QAbstractButton* button);
    // virginWindowButtonClicked:: the picture flips.
    static void flip(QAbstractButton* button);

Q_SIGNALS:
    void confirmed(QObject* sender);

private:
    QAbstractButton* addChoice(int tag, const QString& title, const QString& detail, bool on);
    QWidget* intro_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QWidget* choices_ = nullptr;
};
