#pragma once
// A button drawn as a text link: blue while the pointer is over it, grey while pressed, black
// otherwise.
#include <QPushButton>

class LKRemoteMenuButton : public QPushButton {
    Q_OBJECT
public:
    explicit LKRemoteMenuButton(const QString& text, QWidget* parent = nullptr);
    QColor titleColor() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void setTitleColor(const QColor& color);
};
