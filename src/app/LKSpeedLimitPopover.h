#pragma once
// The speed-limit popover over the bottom bar's speed-limit button: the overall download limit and
// the P2P upload limit, each a switch and a speed of up to five digits in KB/s, written straight to their settings.
#include <QFrame>
#include <QRect>

class LKNumberField;
class QCheckBox;

class LKSpeedLimitPopover : public QFrame {
    Q_OBJECT
public:
    static constexpr int kArrow = 8;
    explicit LKSpeedLimitPopover(QWidget* parent);
    // Shows above anchor (global coordinates), its arrow pointing at the anchor's top centre, kept
    // on the anchor's screen.
    void showAbove(const QRect& anchor);
    QCheckBox* downloadSwitch() const { return downloadSwitch_; }
    LKNumberField* downloadSpeed() const { return downloadSpeed_; }
    QCheckBox* uploadSwitch() const { return uploadSwitch_; }
    LKNumberField* uploadSpeed() const { return uploadSpeed_; }

Q_SIGNALS:
    void closed();

protected:
    void paintEvent(QPaintEvent*) override;
    void hideEvent(QHideEvent* e) override;

private:
    QCheckBox* downloadSwitch_;
    LKNumberField* downloadSpeed_;
    QCheckBox* uploadSwitch_;
    LKNumberField* uploadSpeed_;
    int arrowX_ = 0;
};
