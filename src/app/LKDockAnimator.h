#pragma once
// The overall progress on the task-bar entry: a dark track and a blue fill (pale white while the
// transfers are paused) of the running transfers' percentage. The launcher-entry signal
// (com.canonical.Unity.LauncherEntry) carries it to docks and task bars, sent only when the whole
// percentage, the visibility or the badge changes; where a tray exists, the drawn metre is
// painted into the tray icon's picture. "ShowDockMetre" off hides it.
#include <QIcon>
#include <QObject>
#include <QRectF>
#include <QString>
#include <functional>

class QPainter;

class LKDockAnimator : public QObject {
    Q_OBJECT
public:
    static constexpr qreal kRadius = 2.0;
    static constexpr qreal kMinimumFill = 3.0;

    explicit LKDockAnimator(QObject* parent = nullptr);

    // The program's one metre (the main window feeds it, the status item draws it).
    static LKDockAnimator& shared();

    void setPercentage(qint64 percentage);
    void setPaused(bool paused);
    void setHidden(bool hidden) { hidden_ = hidden; }
    qint64 percentage() const { return percentage_; }
    bool paused() const { return paused_; }
    bool isHidden() const { return hidden_; }

    // Shows the present state: the launcher entry (when something changed) and the tray picture.
    void display(const QString& badge);

    // The bar in bounds: the track, then the fill, at least kMinimumFill wide.
    static void draw(QPainter& p, const QRectF& bounds, qint64 percentage, bool paused);
    static QRectF fillRect(const QRectF& bounds, qint64 percentage);
    // The picture with the metre along its bottom while the metre shows; else as it is.
    QIcon decorated(const QIcon& icon) const;

    // How the launcher entry is reached (tests count the sends).
    std::function<void(const QString& badge, bool visible, qint64 percentage)> sendLauncherEntry;

Q_SIGNALS:
    // The metre's picture changed (display() found it so): the tray icon draws itself anew.
    void changed();

private:
    qint64 percentage_ = 1;
    bool paused_ = false;
    bool hidden_ = false;
    // what the launcher entry got last
    bool sent_ = false;
    QString sentBadge_;
    bool sentVisible_ = false;
    qint64 sentPercentage_ = -1;
    int drawnPicture_ = -2; // what the tray picture shows: -1 hidden, else percentage and pause
};
