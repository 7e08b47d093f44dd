/*
 * Turns sizes, speeds, durations and times into the short texts the user reads, and cleans or
 * escapes text before it is stored or put into a script. Each function works from its arguments,
 * the clock and the locale alone, with no state kept between calls. The two search-size functions
 * are a pair: smartUpdateSearchBoundarySize rewrites what was typed as a number, a blank and a
 * unit letter, and searchBoundarySizeToByte turns that form into bytes. Both read the number
 * through readLeadingNumber, so they agree on what counts as one.
 */
#include "core/LKStringUtil.h"

#include <QCoreApplication>
#include <QLocale>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {
QString tr(const char* text)
{
    return QCoreApplication::translate("LKStringUtil", text);
}

// Takes out a zero decimal in front of the unit: "5.0 MB" becomes "5 MB", while "5.5 MB" stays.
// The blank is part of the search, so the text must already have its unit.
QString dropPointZero(QString s)
{
    const int i = s.indexOf(QLatin1String(".0 "));
    if (i >= 0)
        s.replace(i, 3, QLatin1String(" "));
    return s;
}

bool isUnitLetter(QChar c)
{
    const QChar u = c.toUpper();
    return u == QLatin1Char('B') || u == QLatin1Char('K') || u == QLatin1Char('M') || u == QLatin1Char('G');
}

// Reads a decimal number from the start (leading blanks skipped), as strtod would.
bool readLeadingNumber(const QString& text, double& out, bool& hasFraction, bool wholeOnly)
{
    QByteArray b = text.toLatin1();
    // The byte array ends with a null byte, which stops each loop below without a length check.
    const char* s = b.constData();
    while (*s == ' ' || *s == '\t')
        ++s;
    const char* p = s;
    if (*p == '+' || *p == '-')
        ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    bool any = p > digits;
    hasFraction = false;
    if (!wholeOnly && *p == '.') {
        const char* f = p + 1;
        while (*f >= '0' && *f <= '9')
            ++f;
        // A point counts as a fraction only with a digit after it: "5." gives 5 with hasFraction
        // false, ".5" gives 0.5 with hasFraction true, and "." alone is no number.
        if (f > p + 1) {
            any = true;
            hasFraction = true;
        }
        if (any)
            p = f;
    }
    if (!any)
        return false;
    out = QByteArray(s, int(p - s)).toDouble();
    return true;
}
} // namespace

// Tests run from the largest unit down, so each branch may assume the value is below the one
// before. KB is cut, not rounded: 1999 gives "1 KB", while 1500000 gives "1.5 MB". Zero and
// negative counts give "0 KB".
QString LKStringUtil::byteToHumanReadable(qint64 n)
{
    if (n >= 1000000000000LL)
        return tr("you cool dude, over 1TB");
    if (n >= 1000000000LL)
        return dropPointZero(QString::asprintf("%.1f GB", double(n) / 1e9));
    if (n >= 1000000LL)
        return dropPointZero(QString::asprintf("%.1f MB", double(n) / 1e6));
    if (n >= 1000)
        return QString::asprintf("%lld KB", static_cast<long long>(n / 1000));
    if (n < 1)
        return QStringLiteral("0 KB");
    // a file of a few bytes is not "0 KB"
    return QString::asprintf("%lld B", static_cast<long long>(n));
}

QString LKStringUtil::speedToHumanReadable(qint64 r)
{
    // "%lld KB/s" or "%.1f MB/s", without a format string to read: a list of thousands asks it
    char text[40];
    // The limit of 32 leaves eight bytes of the buffer free for the five-character unit. Below a
    // million the division drops the rest, so 999 shows as "0 KB/s"; 1500000 shows as "1.5 MB/s".
    char* end = r < 1000000 ? std::to_chars(text, text + 32, r / 1000).ptr
                            : std::to_chars(text, text + 32, double(r) / 1e6, std::chars_format::fixed, 1).ptr;
    // Both units are five characters long, so one copy serves either. No null byte is written,
    // which is why the length is passed on below.
    std::memcpy(end, r < 1000000 ? " KB/s" : " MB/s", 5);
    return QString::fromLatin1(text, end + 5 - text);
}

// Shows the two largest units and cuts the rest: 3725 seconds is 1 hour and 125 seconds over,
// hence "1 h 2 m".
QString LKStringUtil::durationToHumanReadable(qint64 s)
{
    if (s < 60)
        return tr("%1 s").arg(s);
    if (s < 3600)
        return tr("%1 m %2 s").arg(s / 60).arg(s % 60);
    if (s < 86400)
        return tr("%1 h %2 m").arg(s / 3600).arg((s % 3600) / 60);
    return QStringLiteral("1 day+");
}

QDateTime LKStringUtil::startOfDay(const QDateTime& date)
{
    // The change to local time must come before the date is taken, since a UTC time near midnight
    // may fall on another local day.
    return date.toLocalTime().date().startOfDay();
}

RefTime LKStringUtil::startOfToday()
{
    return Clock::fromDateTime(startOfDay(Clock::toDateTime(Clock::now())));
}

QString LKStringUtil::timeToHumanReadable(RefTime t)
{
    return timeToHumanReadable(t, startOfToday());
}

QString LKStringUtil::timeToHumanReadable(RefTime t, RefTime d)
{
    const QDateTime when = Clock::toDateTime(t);
    const QLocale locale;
    // The limits count seconds back from d, the start of today: one day, six days, 364 days. Six
    // days keep a weekday name from meaning today's weekday a week ago, and 364 keep a month and
    // day from repeating today's date. A future time counts as today.
    if (t >= d)
        return locale.toString(when.time(), QLocale::ShortFormat);
    if (t >= d - 86400)
        return tr("Yesterday");
    if (t >= d - 518400)
        return locale.toString(when, QStringLiteral("dddd"));
    if (t >= d - 31449600)
        return locale.toString(when, QStringLiteral("MMM d"));
    return locale.toString(when, QStringLiteral("M/d/yy"));
}

QString LKStringUtil::cleanText(const QString& text, qsizetype maxLength)
{
    QString out;
    out.reserve(std::min(text.size(), maxLength));
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        // one code point at a time: format characters lie outside the first plane too (tags)
        char32_t c = text.at(i).unicode();
        qsizetype width = 1;
        // A surrogate without its partner keeps width 1, falls into the Other_Surrogate category
        // and is dropped below.
        if (QChar::isHighSurrogate(c) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        const QChar::Category category = QChar::category(c);
        if (category != QChar::Other_Control && category != QChar::Other_Format && category != QChar::Other_Surrogate) {
            // Only kept characters count towards the limit. With one unit left, a two-unit
            // character ends the loop instead of being cut in half.
            if (out.size() + width > maxLength)
                break;
            out.append(text.mid(i, width));
        }
        i += width;
    }
    return out;
}

QString LKStringUtil::jsEscape(const QString& text)
{
    if (text.isNull())
        return QString();
    QString out;
    out.reserve(text.size() + 8);
    // One pass over the source, so a backslash added here is not escaped a second time.
    for (QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '\'': out += QLatin1String("\\'"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case 0x2028: out += QLatin1String("\\u2028"); break;
        case 0x2029: out += QLatin1String("\\u2029"); break;
        default: out += c;
        }
    }
    return out;
}

QString LKStringUtil::smartUpdateSearchBoundarySize(const QString& text)
{
    // The unit letter counts in either case and is shown in upper case.
    QString unit = QStringLiteral("M");
    // Later tests override earlier ones: in "10 MB" the final B is taken first and then replaced
    // by the M before it. Without any unit letter the unit is M.
    if (!text.isEmpty() && isUnitLetter(text.back()))
        unit = text.back().toUpper();
    if (text.size() >= 3 && isUnitLetter(text.at(text.size() - 3)))
        unit = text.at(text.size() - 3).toUpper();
    if (text.size() >= 2 && isUnitLetter(text.at(text.size() - 2)))
        unit = text.at(text.size() - 2).toUpper();
    const QString next = unit == QLatin1String("B") ? QStringLiteral("K")
                         : unit == QLatin1String("K") ? QStringLiteral("M")
                                                       : QStringLiteral("G");
    const auto g = [](float v) { return QString::asprintf("%g", double(v)); };

    double value = 0;
    bool hasFraction = false;
    if (readLeadingNumber(text, value, hasFraction, false) && hasFraction) {
        float v = std::fabs(float(value));
        QString u = unit;
        // For "1500.5 K" the value becomes 1.5005 with unit M, and the cut to three decimals below
        // makes it "1.5 M".
        if (std::floor(v) >= 1000.0f) {
            v /= 1000.0f;
            u = next;
        }
        const float floored = std::floor(v * 1000.0f);
        // A value below 0.001 would be cut to zero, so it is kept as it is.
        if (floored != 0.0f)
            v = floored / 1000.0f;
        return QStringLiteral("%1 %2").arg(g(v), u);
    }
    if (readLeadingNumber(text, value, hasFraction, true)) {
        const float v = std::fabs(float(value));
        // A whole number over 999 moves up one unit and may gain decimals: "2500 K" becomes "2.5
        // M".
        if (v > 999.0f)
            return QStringLiteral("%1 %2").arg(g(v / 1000.0f), next);
        return QStringLiteral("%1 %2").arg(static_cast<long long>(v)).arg(unit);
    }
    return QStringLiteral("0 %1").arg(unit);
}

qint64 LKStringUtil::searchBoundarySizeToByte(const QString& text)
{
    if (text.isEmpty())
        return 0;
    float multiplier = 1.0f;
    // Only the last character is taken as the unit, and other endings count as plain bytes: "1.5
    // M" gives 1500000, "700" gives 700.
    const QChar last = text.back().toUpper();
    if (last == QLatin1Char('G'))
        multiplier = 1e9f;
    else if (last == QLatin1Char('M'))
        multiplier = 1e6f;
    else if (last == QLatin1Char('K'))
        multiplier = 1000.0f;
    double value = 0;
    bool hasFraction = false;
    if (!readLeadingNumber(text, value, hasFraction, false))
        return 0;
    return qint64(std::lround(double(float(value) * multiplier)));
}
