#pragma once
// A text field that always shows a number of at most five digits: typing a sixth digit drops the
// first, a minus sign is dropped, and an emptied field shows 0.
#include <QLineEdit>

class LKNumberField : public QLineEdit {
    Q_OBJECT
public:
    explicit LKNumberField(QWidget* parent = nullptr);
    // The text the field keeps for a typed one: the last five digits of the number it starts with
    // (after blanks and a sign), without leading zeros; "0" when it starts with none.
    static QString keptNumber(const QString& typed);
};
