#include "core/LKStringUtil.h"

#include <gtest/gtest.h>

TEST(LKStringUtil, Sizes)
{
    const struct { qint64 n; const char* text; } cases[] = {
        {0, "0 KB"}, {-5, "0 KB"}, {1, "1 B"}, {50, "50 B"}, {999, "999 B"}, {1000, "1 KB"}, {1999, "1 KB"},
        {999999, "999 KB"}, {1000000, "1 MB"}, {1234567, "1.2 MB"}, {2500000000LL, "2.5 GB"},
        {1000000000, "1 GB"}, {999999999999LL, "1000 GB"}, {1000000000000LL, "you cool dude, over 1TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LKStringUtil::byteToHumanReadable(c.n), QString::fromLatin1(c.text)) << c.n;
}

TEST(LKStringUtil, SpeedsAndDurations)
{
    EXPECT_EQ(LKStringUtil::speedToHumanReadable(999), "0 KB/s");
    EXPECT_EQ(LKStringUtil::speedToHumanReadable(54321), "54 KB/s");
    EXPECT_EQ(LKStringUtil::speedToHumanReadable(1000000), "1.0 MB/s");
    EXPECT_EQ(LKStringUtil::speedToHumanReadable(12345678), "12.3 MB/s");
    const struct { qint64 s; const char* text; } durations[] = {
        {0, "0 s"}, {59, "59 s"}, {60, "1 m 0 s"}, {3599, "59 m 59 s"}, {3600, "1 h 0 m"}, {3661, "1 h 1 m"},
        {86399, "23 h 59 m"}, {86400, "1 day+"},
    };
    for (const auto& c : durations)
        EXPECT_EQ(LKStringUtil::durationToHumanReadable(c.s), QString::fromLatin1(c.text)) << c.s;
}

TEST(LKStringUtil, DatesRelativeToToday)
{
    ManualClock clock(Clock::fromDateTime(QDateTime(QDate(2026, 6, 15), QTime(12, 0))));
    const RefTime today = Clock::fromDateTime(QDateTime(QDate(2026, 6, 15), QTime(8, 30)));
    EXPECT_EQ(LKStringUtil::timeToHumanReadable(today), QLocale().toString(QTime(8, 30), QLocale::ShortFormat));
    EXPECT_EQ(LKStringUtil::timeToHumanReadable(today - 86400), "Yesterday");
    EXPECT_EQ(LKStringUtil::timeToHumanReadable(today - 3 * 86400), QLocale().toString(QDate(2026, 6, 12), "dddd"));
    EXPECT_EQ(LKStringUtil::timeToHumanReadable(today - 30 * 86400), QLocale().toString(QDate(2026, 5, 16), "MMM d"));
    EXPECT_EQ(LKStringUtil::timeToHumanReadable(today - 400 * 86400), "5/11/25");
}

TEST(LKStringUtil, JsEscapeKeepsScriptStringsClosed)
{
    const struct { QString in; QString out; } cases[] = {
        {"it's", "it\\'s"}, {"a\\b", "a\\\\b"}, {"\\'", "\\\\\\'"}, {"line\nbreak\r", "line\\nbreak\\r"},
        {QString::fromUtf8("a\xe2\x80\xa8" "b\xe2\x80\xa9"), "a\\u2028b\\u2029"}, {"\"quoted\"", "\"quoted\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LKStringUtil::jsEscape(c.in), c.out) << c.in.toStdString();
    EXPECT_EQ(LKStringUtil::jsEscape(QString()), "");
}

TEST(LKStringUtil, SearchSizeLimits)
{
    // unit letters count in either case
    const struct { const char* typed; const char* normal; } cases[] = {
        {"1500", "1.5 G"}, {"1500k", "1.5 M"}, {"1500K", "1.5 M"}, {"2.5", "2.5 M"}, {"x", "0 M"},
        {"abc", "0 B"}, {"-3 K", "3 K"}, {"12MB", "12 M"}, {"999", "999 M"}, {"1.23456 g", "1.234 G"},
        {"1500.5 B", "1.5 K"}, {"", "0 M"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LKStringUtil::smartUpdateSearchBoundarySize(c.typed), QString::fromLatin1(c.normal)) << c.typed;

    const struct { const char* text; qint64 bytes; } sizes[] = {
        {"1.5 G", 1500000000}, {"", 0}, {"10 k", 10000}, {"10 K", 10000}, {"3 M", 3000000}, {"7", 7}, {"abc", 0},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(LKStringUtil::searchBoundarySizeToByte(c.text), c.bytes) << c.text;
}

TEST(LKStringUtil, CleanTextLeavesNoNameThatReadsOtherwise)
{
    const auto u = [](const char* s) { return QString::fromUtf8(s); };
    const struct {
        QString in, out;
    } cases[] = {
        // "invoice<RLO>fdp.exe" is shown "invoiceexe.pdf"
        {u("invoice\u202Efdp.exe"), u("invoicefdp.exe")},
        {u("a\u202Ab\u202Bc\u202Cd\u202De"), u("abcde")},                  // embeddings and overrides
        {u("x\u2066y\u2067z\u2068w\u2069"), u("xyzw")},                     // isolates
        {u("\u200Ezero\u200Fwidth\u200B\u2060\uFEFF"), u("zerowidth")},     // marks, spaces, joiners
        {u("tag\U000E0041\U000E007F"), u("tag")},                           // format characters off the first plane
        {u("c1\u0085\u009Bx\x01\x7F\n\t"), u("c1x")},                       // control characters
        {u("caf\u00e9 \u65e5\u672c \U0001F600 \u05e9\u05dc\u05d5\u05dd"), u("caf\u00e9 \u65e5\u672c \U0001F600 \u05e9\u05dc\u05d5\u05dd")},
        {QString(QChar(0xD800)) + u("lone"), u("lone")},                    // a lone surrogate is no character
        {QString(), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LKStringUtil::cleanText(c.in), c.out) << c.in.toStdString();
    // bounded, never in the middle of a character
    EXPECT_EQ(LKStringUtil::cleanText(QString(3000, QLatin1Char('a'))).size(), LKStringUtil::kMaxTextLength);
    EXPECT_EQ(LKStringUtil::cleanText(u("ab\U0001F600"), 3), u("ab"));
}
