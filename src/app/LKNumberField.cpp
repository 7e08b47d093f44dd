#include "LKNumberField.h"

#include <QValidator>
#include <algorithm>

namespace {
// Rewrites every edit before the field takes it, so the field never holds, shows or reports
// anything but the kept number.
class KeptNumber : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override
    {
        const QString kept = LKNumberField::keptNumber(input);
        pos = std::clamp(pos - int(input.size() - kept.size()), 0, int(kept.size()));
        input = kept;
        return Acceptable;
    }
};
} // namespace

LKNumberField::LKNumberField(QWidget* parent) : QLineEdit(parent)
{
    setValidator(new KeptNumber(this));
    setText(QStringLiteral("0"));
}

QString LKNumberField::keptNumber(const QString& typed)
{
    qsizetype i = 0;
    while (i < typed.size() && typed.at(i).isSpace())
        ++i;
    if (i < typed.size() && (typed.at(i) == QLatin1Char('-') || typed.at(i) == QLatin1Char('+')))
        ++i;
    // the number modulo 100000, without the overflow a long pasted number would bring
    int kept = 0;
    for (; i < typed.size() && typed.at(i) >= QLatin1Char('0') && typed.at(i) <= QLatin1Char('9'); ++i)
        kept = (kept * 10 + (typed.at(i).unicode() - '0')) % 100000;
    return QString::number(kept);
}
