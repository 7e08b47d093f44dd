#pragma once
// The main window's own title bar under the window manager's frame: a grey gradient that pales
// while the window is not the active one, the pause-all and resume-all buttons, and the search
// field at the right end.
#include <QPixmap>
#include <QWidget>
#include <algorithm>

class LKTopButton;
class QLineEdit;

class LKTitleView : public QWidget {
    Q_OBJECT
public:
    explicit LKTitleView(QWidget* parent = nullptr);

    QLineEdit* search = nullptr;
    LKTopButton* pauseB = nullptr;
    LKTopButton* resumeB = nullptr;
    // The separator drawn at kVbarX; "Topbar_PlaceHolder" unless one is set.
    QPixmap vbar;

    // Gives both buttons the unfocused look, or takes it away.
    void changeUnfocus(bool unfocus);
    // The search field's width and x for a bar w wide.
    static int searchWidth(int w) { return std::min(328, w - 264); }
    static int searchX(int w) { return w - searchWidth(w) - 8; }
    // Whether the bar draws its active look: its window is the active one.
    bool activeLook() const;
    static QPixmap placeHolderImage();

    static constexpr int kHeight = 42;
    static constexpr int kVbarX = 92;
    static constexpr int kResumeX = 104;
    static constexpr int kPauseX = 142;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    bool event(QEvent* e) override;
};
