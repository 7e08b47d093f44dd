/*
 * Checks the binary protocol between the program and the core byte by byte, without a connection.
 * The first tests compare built messages with the exact frames expected, and feed long strings
 * back through the reader. The reader tests then give it numbers, strings and list counts that are
 * malformed or do not fit, and check which error is kept. The last test covers the step before
 * that, where a byte stream that arrives in pieces is cut into frames whose bodies the reader can
 * take.
 */
#include "p2p/LKGuiProtocol.h"
#include "p2p/LKMLDonkeyAgent.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace {
// The spaces only group the bytes for the eye and are removed before decoding. Numbers appear in
// little-endian order, so 258 is written 02010000.
QByteArray hex(const char* h)
{
    return QByteArray::fromHex(QByteArray(h).replace(' ', ""));
}
} // namespace

// One row per message the program sends.
TEST(GuiProtocolSent, GoldenBytes)
{
    const QByteArray ed2k("ed2k://|file|a|1|00|/");
    // A frame is a 4-byte length that does not count itself, a 2-byte opcode and the payload. The
    // download row shows it: 2 bytes of opcode, 2 of string length and 21 of text make 25, or 19
    // in hex. In the searches a limit of 0 or -1 is left out, a single criterion stands alone, and
    // several are preceded by 00 and their number.
    const struct {
        const char* what;
        QByteArray bytes;
        QByteArray expected;
    } rows[] = {
        {"protocol version", LKGuiMessages::protocolVersion(), hex("06000000 0000 29000000")},
        {"local login, empty password", LKGuiMessages::login(QString(), QStringLiteral("admin")),
         hex("0b000000 3400 0000 0500 61646d696e" "03000000 4000 01" "02000000 4100")},
        {"login with a password", LKGuiMessages::login(QStringLiteral("pw"), QStringLiteral("bob")),
         hex("0b000000 3400 0200 7077 0300 626f62" "03000000 4000 01" "02000000 4100")},
        {"add a download", LKGuiMessages::oneString(LKGui::OutUrl, QString::fromLatin1(ed2k)),
         hex("19000000 0800 1500") + ed2k},
        {"remove", LKGuiMessages::oneInt32(LKGui::OutRemoveDownload, 5), hex("06000000 0b00 05000000")},
        {"resume", LKGuiMessages::switchDownload(5, true), hex("07000000 1700 05000000 01")},
        {"pause", LKGuiMessages::switchDownload(-2, false), hex("07000000 1700 feffffff 00")},
        {"rename, UTF-8 bytes counted", LKGuiMessages::renameFile(3, QStringLiteral("\u00fc x")),
         hex("0c000000 3800 03000000 0400 c3bc2078")},
        {"console command", LKGuiMessages::oneString(LKGui::OutCommand, QStringLiteral("vd")), hex("06000000 1d00 0200 7664")},
        {"client information", LKGuiMessages::oneInt32(LKGui::OutGetClientInfo, 258), hex("06000000 2400 02010000")},
        {"downloading files", LKGuiMessages::noPayload(LKGui::OutGetDownloadingFiles), hex("02000000 2d00")},
        {"uploaders", LKGuiMessages::noPayload(LKGui::OutGetUploaders), hex("02000000 3900")},
        {"close the search", LKGuiMessages::closeSearch(1), hex("07000000 3500 01000000 01")},
        {"search by keywords", LKGuiMessages::search(1, LKGuiMessages::query(QStringLiteral("abc"), 0, 0, QString()), 100),
         hex("1a000000 2a00 01000000" "04 0300 616263 0300 616263" "64000000 01 00000000")},
        {"search with a minimum and a format",
         LKGuiMessages::search(1, LKGuiMessages::query(QStringLiteral("ab"), 1048576, -1, QStringLiteral("avi")), 100),
         hex("39000000 2a00 01000000" "00 0300" "04 0200 6162 0200 6162" "05 0700 31303438353736 0700 31303438353736"
             "07 0300 617669 0300 617669" "64000000 01 00000000")},
        {"search with a maximum", LKGuiMessages::search(1, LKGuiMessages::query(QStringLiteral("a"), 0, 9, QString()), 100),
         hex("20000000 2a00 01000000" "00 0200" "04 0100 61 0100 61" "06 0100 39 0100 39" "64000000 01 00000000")},
        {"one query element", LKMLDonkeyAgent::generateQuery(QStringLiteral("x"), LKGui::QueryKeywords), hex("04 0100 78 0100 78")},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.bytes.toHex(' '), r.expected.toHex(' ')) << r.what;
}

// Strings of 65,535 bytes and more take the long form; a wrapped 16-bit length would desynchronise
// the core's reader.
TEST(GuiProtocolSent, StringsAtTheShortFormLimit)
{
    // The value ffff in the short length announces a 4-byte length, so a string of exactly 65,535
    // bytes already needs the long form. Its frame length is 2 + 2 + 4 + 65,535 = 65,543, or
    // 07000100, while 65,534 bytes still fit the short form with 65,538.
    const struct {
        int size;
        QByteArray header;
    } rows[] = {
        {65534, hex("02000100 0800 feff")},
        {65535, hex("07000100 0800 ffff ffff0000")},
        {70000, hex("78110100 0800 ffff 70110100")},
    };
    for (const auto& r : rows) {
        const QByteArray f = LKGuiMessages::oneString(LKGui::OutUrl, QString(r.size, QLatin1Char('a')));
        EXPECT_EQ(f.left(r.header.size()).toHex(' '), r.header.toHex(' ')) << r.size;
        EXPECT_EQ(f.size(), r.header.size() + r.size) << r.size;
        // what the program writes, it reads back whole
        LKGuiReader reader(f.mid(4));
        // The frame length was cut off above; this skips the opcode, so the reader stands at the
        // string.
        reader.readInt16();
        EXPECT_EQ(reader.readString().size(), r.size);
        EXPECT_TRUE(reader.ok());
        EXPECT_EQ(reader.remaining(), 0);
    }
}

TEST(GuiProtocolReader, FloatsFollowTheHundredthsRuleWithoutTheLocale)
{
    // German writes a decimal comma, so a conversion that followed the locale would accept "1,5"
    // and stumble over the point. The default applies to the whole process and is put back at the
    // end.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The digits after the point are a count of hundredths: "12.5" is 12 + 5/100 = 12.05, and
    // "12.50" is 12 + 50/100 = 12.5. Text that is no plain number, such as "nan" or "inf", is
    // refused, and so is the single character "1", although "42" is read.
    const struct {
        const char* text;
        bool ok;
        double value;
    } rows[] = {
        {"0.5", true, 0.05}, {"12.5", true, 12.05}, {"12.50", true, 12.5}, {"100.25", true, 100.25},
        {"7.0", true, 7.0}, {"42", true, 42.0}, {"1", false, 0}, {"", false, 0}, {"1,5", false, 0},
        {"abc", false, 0}, {"nan", false, 0}, {"inf", false, 0},
    };
    for (const auto& r : rows) {
        QByteArray body;
        LKGuiWriter::appendString(body, QByteArray(r.text));
        LKGuiReader reader(body);
        const double v = reader.readFloat();
        EXPECT_EQ(reader.ok(), r.ok) << r.text;
        if (r.ok)
            EXPECT_NEAR(v, r.value, 1e-9) << r.text;
    }
    QLocale::setDefault(QLocale::c());
}

TEST(GuiProtocolReader, LengthsAreCheckedAgainstTheFrame)
{
    using E = LKGuiReader::Error;
    // The two errors differ in what is missing. When the length itself is cut off the result is
    // Truncated; when a complete length asks for more than is left, such as 5 with 2 bytes
    // remaining, it is Oversized.
    const struct {
        const char* what;
        QByteArray body;
        E error;
    } rows[] = {
        {"long form string", hex("ffff 03000000 616263"), E::None},
        {"string that fills the frame", hex("0200 6162"), E::None},
        {"string longer than the frame", hex("0500 6162"), E::Oversized},
        {"string one byte past the frame", hex("0300 6162"), E::Oversized},
        {"long form one byte past the frame", hex("ffff 04000000 616263"), E::Oversized},
        {"long form longer than the frame", hex("ffff ffffff7f 61"), E::Oversized},
        {"long form cut in its length", hex("ffff 0300"), E::Truncated},
        {"length cut", hex("05"), E::Truncated},
    };
    for (const auto& r : rows) {
        LKGuiReader reader(r.body);
        reader.readString();
        EXPECT_EQ(reader.error(), r.error) << r.what;
    }
    // a list count that cannot fit what is left is refused before anything is read
    LKGuiReader lists(hex("ff7f 01000000"));
    // The count is 32,767 and each entry takes at least 4 bytes, but only 4 bytes are left.
    EXPECT_EQ(lists.readListSize(4), 0);
    EXPECT_EQ(lists.error(), E::Oversized);
    LKGuiReader negative(hex("ffff"));
    // Read as a signed 16-bit number, ffff is -1, which counts as an empty list and not as an
    // error.
    EXPECT_EQ(negative.readListSize(4), 0);
    EXPECT_TRUE(negative.ok());
    // after a failure nothing more is consumed
    LKGuiReader sticky(hex("01"));
    EXPECT_EQ(sticky.readInt32(), 0);
    // The one byte would be enough for this read, but the error from the read before it stands, so
    // the result is 0.
    EXPECT_EQ(sticky.readInt8(), 0);
    EXPECT_EQ(sticky.error(), E::Truncated);
}

TEST(GuiProtocolFrames, LengthsOutsideTheBoundsAreRefused)
{
    // A length must cover at least the 2-byte opcode and may be at most 16 MiB, or 16,777,216. One
    // more, 01000001 in the stream, is refused as soon as the length is read, while the exact
    // limit waits for its body.
    const struct {
        const char* what;
        QByteArray stream;
        LKGuiFrameReader::Result result;
    } rows[] = {
        {"complete", hex("03000000 1300 00"), LKGuiFrameReader::Result::Frame},
        {"opcode only", hex("02000000 3a00"), LKGuiFrameReader::Result::Frame},
        {"partial length", hex("0300"), LKGuiFrameReader::Result::NeedMore},
        {"partial body", hex("05000000 1300"), LKGuiFrameReader::Result::NeedMore},
        {"zero", hex("00000000"), LKGuiFrameReader::Result::BadLength},
        {"one", hex("01000000 00"), LKGuiFrameReader::Result::BadLength},
        {"negative", hex("ffffffff 1300"), LKGuiFrameReader::Result::BadLength},
        {"above 16 MiB", hex("01000001 1300"), LKGuiFrameReader::Result::BadLength},
        {"exactly 16 MiB, waiting for it", hex("00000001 1300"), LKGuiFrameReader::Result::NeedMore},
    };
    for (const auto& r : rows) {
        LKGuiFrameReader frames;
        frames.append(r.stream);
        QByteArray body;
        EXPECT_EQ(frames.next(body), r.result) << r.what;
    }
    LKGuiFrameReader two;
    two.append(hex("02000000 3a00 03000000 1300"));
    QByteArray body;
    ASSERT_EQ(two.next(body), LKGuiFrameReader::Result::Frame);
    EXPECT_EQ(body, hex("3a00"));
    // The second frame still lacks its last byte. What has arrived must stay in the buffer, so
    // that the single byte appended next completes it.
    EXPECT_EQ(two.next(body), LKGuiFrameReader::Result::NeedMore);
    two.append(hex("07"));
    ASSERT_EQ(two.next(body), LKGuiFrameReader::Result::Frame);
    EXPECT_EQ(body, hex("1300 07"));
}
