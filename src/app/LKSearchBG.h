#pragma once
// The background of the search panel's bar: the inactive title bar's pale gradient with a line
// along its bottom edge.
#include <QWidget>

class LKSearchBG : public QWidget {
    Q_OBJECT
public:
    explicit LKSearchBG(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* e) override;
};
