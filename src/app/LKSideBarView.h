#pragma once
// The dark side bar at the window's left edge with its five panel buttons. A button's tag is the
// panel it shows; the window connects each to its panel switch.
#include <QAbstractButton>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>

class LKSideBarButton : public QAbstractButton {
    Q_OBJECT
public:
    LKSideBarButton(int tag, const QString& imageName, const QString& title, QWidget* parent);
    int tag() const { return tag_; }
    QString imageName() const { return imageName_; }
    // The image the button's state shows: "<name>_on" while on.
    QString shownImage() const { return isChecked() ? imageName_ + QStringLiteral("_on") : imageName_; }
    QSize sizeHint() const override { return {66, 58}; }
    // The picture of a name ("Tabbar_All", "Tabbar_All_on", ...), side points square, for a
    // screen of that pixel ratio; a null picture for a name the program has none of.
    static QPixmap picture(const QString& name, int side, qreal ratio);
    // The pixel size at which title fits in width, at most the usual one.
    static int titlePixelSize(const QFont& font, const QString& title, int width);
    // The size the title is drawn at: one for every title of the bar, the one at which the
    // longest shows whole.
    int shownTitlePixelSize() const;
    static constexpr int kPictureSide = 24;
    static constexpr int kTitlePixelSize = 10;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int tag_;
    QString imageName_;
};

class LKSideBarView : public QWidget {
    Q_OBJECT
public:
    explicit LKSideBarView(QWidget* parent = nullptr);
    LKSideBarButton* allBtn = nullptr;
    LKSideBarButton* downBtn = nullptr;
    LKSideBarButton* finBtn = nullptr;
    LKSideBarButton* schBtn = nullptr;
    LKSideBarButton* rmtBtn = nullptr;
    // Marks the button of the shown panel; any value without a button marks "all".
    void sidebarPanelChanged(int panel);
    LKSideBarButton* buttonFor(int panel) const;

Q_SIGNALS:
    void buttonClicked(LKSideBarButton* button);

protected:
    void paintEvent(QPaintEvent* e) override;
};
