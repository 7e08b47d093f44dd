/*
 * Turns bencoded bytes into a tree of BValue and back. Decoding is a recursive descent over one
 * shared position: read() picks the type from the first byte, calls itself for list items and
 * dictionary entries, and the first failure stores a message with its position and unwinds as
 * false. readAll() turns that into the error result. Encoding walks the tree the same way and
 * appends to one buffer.
 */
#include "platform/Bencode.h"

BValue BValue::integer(qint64 v)
{
    BValue b;
    b.type_ = Type::Integer;
    b.int_ = v;
    return b;
}

BValue BValue::bytes(const QByteArray& data)
{
    BValue b;
    b.type_ = Type::Bytes;
    b.bytes_ = data;
    return b;
}

BValue BValue::list(List items)
{
    BValue b;
    b.type_ = Type::List;
    b.list_ = std::move(items);
    return b;
}

BValue BValue::dict(Dict entries)
{
    BValue b;
    b.type_ = Type::Dict;
    b.dict_ = std::move(entries);
    return b;
}

// The pointer refers into this value's own dictionary, so it must not be used after the value is
// destroyed or the entry removed. A value of another type answers nullptr, like a missing key.
const BValue* BValue::find(const QByteArray& key) const
{
    if (type_ != Type::Dict)
        return nullptr;
    auto it = dict_.find(key);
    return it == dict_.end() ? nullptr : &it->second;
}

// Good for one pass: the position only moves forward. The input is held by reference and must
// outlive the reader.
class BencodeReader {
public:
    BencodeReader(const QByteArray& data, Bencode::Limits limits) : d_(data), limits_(limits) {}

    LKResult<BValue> readAll()
    {
        if (d_.size() > limits_.maxInput)
            return LKError(QStringLiteral("input too large"));
        BValue v;
        if (!read(v, 0))
            return LKError(error_);
        // Exactly one value must fill the input: i1ei2e is refused at position 3.
        if (pos_ != d_.size())
            return LKError(QStringLiteral("trailing data at %1").arg(pos_));
        return v;
    }

private:

    bool bad(const QString& why)
    {
        error_ = why + QStringLiteral(" at %1").arg(pos_);
        return false;
    }

    bool atEnd() const { return pos_ >= d_.size(); }
    // Callers test atEnd() first, since at() needs a position inside the data.
    char peek() const { return d_.at(pos_); }

    // Reads digits up to the terminator; bounded to what fits in 64 bits.
    bool readNumber(char terminator, qint64& out, bool allowNegative)
    {
        bool negative = false;
        if (!atEnd() && peek() == '-') {
            if (!allowNegative)
                return bad(QStringLiteral("negative length"));
            negative = true;
            ++pos_;
        }
        qsizetype start = pos_;
        quint64 value = 0;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            unsigned digit = unsigned(peek() - '0');
            // Tests before multiplying, so value cannot pass INT64_MAX: after 922337203685477580 a
            // digit 7 is accepted and 8 refused. The negation below therefore always fits, and the
            // smallest qint64 is refused as too large.
            if (value > (quint64(INT64_MAX) - digit) / 10)
                return bad(QStringLiteral("number too large"));
            value = value * 10 + digit;
            ++pos_;
        }
        if (pos_ == start)
            return bad(QStringLiteral("missing digits"));
        if (atEnd() || peek() != terminator)
            return bad(QStringLiteral("bad number"));
        ++pos_;
        // Leading zeros and a minus before zero are accepted, so i007e reads as 7 and encodes
        // again as i7e.
        out = negative ? -qint64(value) : qint64(value);
        return true;
    }

    bool read(BValue& out, int depth)
    {
        // Bounds the recursion and with it the stack used by nested input. The outermost value has
        // depth 0, and a value at exactly maxDepth is still read.
        if (depth > limits_.maxDepth)
            return bad(QStringLiteral("nesting too deep"));
        if (atEnd())
            return bad(QStringLiteral("unexpected end"));
        const qsizetype start = pos_;
        const char c = peek();
        if (c == 'i') {
            ++pos_;
            qint64 v;
            if (!readNumber('e', v, true))
                return false;
            out = BValue::integer(v);
        } else if (c >= '0' && c <= '9') {
            qint64 len;
            if (!readNumber(':', len, false))
                return false;
            // Compares with the bytes that remain instead of adding len to pos_, which could
            // overflow for a huge length.
            if (len > d_.size() - pos_)
                return bad(QStringLiteral("string longer than input"));
            out = BValue::bytes(d_.mid(pos_, qsizetype(len)));
            pos_ += qsizetype(len);
        } else if (c == 'l') {
            ++pos_;
            BValue::List items;
            while (true) {
                if (atEnd())
                    return bad(QStringLiteral("unterminated list"));
                if (peek() == 'e') {
                    ++pos_;
                    break;
                }
                BValue item;
                if (!read(item, depth + 1))
                    return false;
                items.push_back(std::move(item));
            }
            out = BValue::list(std::move(items));
        } else if (c == 'd') {
            ++pos_;
            BValue::Dict entries;
            while (true) {
                if (atEnd())
                    return bad(QStringLiteral("unterminated dictionary"));
                if (peek() == 'e') {
                    ++pos_;
                    break;
                }
                // Checked before the recursive call so that read() takes its string branch and
                // toBytes() below gets a string.
                if (peek() < '0' || peek() > '9')
                    return bad(QStringLiteral("dictionary key is not a string"));
                BValue key;
                if (!read(key, depth + 1))
                    return false;
                BValue value;
                // A key without a value fails here: in d1:ae the closing e is no start of a value
                // and gives "unexpected byte".
                if (!read(value, depth + 1))
                    return false;
                // When a key occurs twice, the later value replaces the earlier one.
                entries.insert_or_assign(key.toBytes(), std::move(value));
            }
            out = BValue::dict(std::move(entries));
        } else {
            return bad(QStringLiteral("unexpected byte"));
        }
        // Set after the assignments to out, which would overwrite them. The range covers the value
        // with its markers, counted from the start of the whole input: in d1:ai5ee the dictionary
        // has offset 0 and length 8, the integer offset 4 and length 3.
        out.rawOffset_ = start;
        out.rawLength_ = pos_ - start;
        return true;
    }

    const QByteArray& d_;
    Bencode::Limits limits_;
    qsizetype pos_ = 0;
    QString error_;
};

namespace Bencode {

LKResult<BValue> decode(const QByteArray& data, Limits limits)
{
    return BencodeReader(data, limits).readAll();
}

// Appends to out, so nested values need no buffers of their own. Dictionary entries are written in
// the container's iteration order, and the recorded raw range is not consulted.
static void encodeInto(const BValue& v, QByteArray& out)
{
    switch (v.type()) {
    case BValue::Type::Integer:
        out += 'i';
        out += QByteArray::number(v.toInteger());
        out += 'e';
        break;
    case BValue::Type::Bytes:
        out += QByteArray::number(v.toBytes().size());
        out += ':';
        out += v.toBytes();
        break;
    case BValue::Type::List:
        out += 'l';
        for (const auto& item : v.toList())
            encodeInto(item, out);
        out += 'e';
        break;
    case BValue::Type::Dict:
        out += 'd';
        for (const auto& [key, value] : v.toDict()) {
            out += QByteArray::number(key.size());
            out += ':';
            out += key;
            encodeInto(value, out);
        }
        out += 'e';
        break;
    }
}

QByteArray encode(const BValue& value)
{
    QByteArray out;
    encodeInto(value, out);
    return out;
}

} // namespace Bencode
