#pragma once
// One row of the share popup: its text turns blue under a pointing hand while the pointer is over
// it. Clicks go on to the list that holds the row.
#include <QWidget>

class QLabel;

class LKShareMenuItem : public QWidget {
    Q_OBJECT
public:
    explicit LKShareMenuItem(const QString& title, QWidget* parent = nullptr);
    bool inside() const { return inside_; }
    QLabel* textField() const { return textField_; }
    static QColor highlightColour() { return QColor::fromRgbF(0, 0.53333333333333f, 0.8f); }

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void setTextColour(const QColor& c);

    QLabel* textField_;
    bool inside_ = false;
};
