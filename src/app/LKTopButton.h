#pragma once
// The title bar's pause-all and resume-all buttons. Each shows one of three images: normal,
// "_Off" while disabled, "_Unfocus" while the window is not the active one (whatever the
// enabling).
#include <QAbstractButton>
#include <QPixmap>
#include <QString>

class LKTopButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit LKTopButton(bool isResume, QWidget* parent = nullptr);

    bool isResume() const { return isResume_; }
    void setIsResume(bool resume);
    bool unfocus() const { return unfocus_; }
    void setUnfocus(bool unfocus);
    // Picks the image for the kind, the focus and the enabling.
    void resetImage();
    QString imageName() const { return imageName_; }
    // The drawn image of a name ("Topbar_PauseAll", "Topbar_ResumeAll_Off", ...).
    static QPixmap image(const QString& name, qreal devicePixelRatio = 1.0);
    static constexpr int kWidth = 34;
    static constexpr int kHeight = 26;
    QSize sizeHint() const override { return {kWidth, kHeight}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* e) override;

private:
    bool isResume_;
    bool unfocus_ = false;
    QString imageName_;
};
