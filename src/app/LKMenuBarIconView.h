#pragma once
// The status item: a tray icon that shows one of three pictures (on while finished transfers wait
// unseen, off, pressed), follows its menu's opening and closing, and reports a click. A tray can't
// take drops or show the pressed picture while the button is held; the click is reported whole.
#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>

class QMenu;
class QSystemTrayIcon;

class LKMenuBarIconView : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kImageClicked = "MenubarClicked";
    static constexpr const char* kImageOn = "MenubarOn";
    static constexpr const char* kImageOff = "MenubarOff";

    explicit LKMenuBarIconView(QObject* parent = nullptr);
    ~LKMenuBarIconView() override;

    bool modeOn() const { return imgOn_; }
    void setModeOn(bool on);
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    // Shown while the status item has a menu; the view follows its opening and closing.
    void setMenu(QMenu* menu);
    QMenu* menu() const { return menu_; }

    // Left and right buttons alike.
    void mouseDown();
    void mouseUp();
    void menuWillOpen();
    void menuDidClose();
    bool menuIsOpen() const { return menuOn_; }

    // The picture for the present flags.
    QString imageName() const;
    void updateImage();
    static QIcon image(const QString& name);

    // statusClicked: of the application delegate.
    std::function<void()> onClick;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSystemTrayIcon* statusItem_;
    QMenu* menu_ = nullptr;
    bool mouseDown_ = false;
    bool imgOn_ = false;
    bool menuOn_ = false;
};
