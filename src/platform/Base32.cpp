/*
 * Converts between bytes and base-32 text by shifting through a bit buffer: encode takes 8 bits in
 * and 5 out, decode 5 in and 8 out.
 */
#include "platform/Base32.h"

namespace Base32 {

QString encode(const QByteArray& data, bool lowerCase, bool padding)
{
    static const char upper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    static const char lower[] = "abcdefghijklmnopqrstuvwxyz234567";
    const char* alphabet = lowerCase ? lower : upper;
    QString out;
    out.reserve((data.size() + 4) / 5 * 8);
    quint32 buffer = 0;
    int bits = 0;
    for (unsigned char c : data) {
        // At most 4 bits are left from the previous byte, so up to 12 are pending; older ones stay
        // above them until the mask removes them.
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // The remainder is filled with zero bits on the right: byte 0x66 gives 01100 (M), then 110
    // becomes 11000 (Y), padded to MY======.
    if (bits > 0)
        out += QLatin1Char(alphabet[(buffer << (5 - bits)) & 31]);
    if (padding)
        while (out.size() % 8)
            out += QLatin1Char('=');
    return out;
}

std::optional<QByteArray> decode(const QString& text)
{
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    bool padSeen = false;
    for (QChar qc : text) {
        ushort c = qc.unicode();
        int v;
        if (c == '=') {
            padSeen = true;
            continue;
        }
        if (padSeen)
            return std::nullopt;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else return std::nullopt;
        buffer = (buffer << 5) | quint32(v);
        bits += 5;
        if (bits >= 8) {
            out.append(char((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    // Fewer than 8 leftover bits are dropped: MY carries 10 bits, giving 0x66 and discarding 2.
    // Empty text gives an empty array, not nullopt.
    return out;
}

} // namespace Base32
