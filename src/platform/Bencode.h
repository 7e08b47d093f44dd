#pragma once
// Bencode reader and writer. The reader takes files from the web: it bounds lengths, nesting and
// integers and never reads past its input. Dictionaries are kept sorted by key bytes, which is the
// order the writer needs; each decoded value remembers where it stood in the input so that a
// .torrent's info-hash can be taken over the bytes exactly as the file has them.
#include "platform/LKError.h"

#include <QByteArray>
#include <QString>
#include <map>
#include <optional>
#include <vector>

class BValue {
public:
    enum class Type { Integer, Bytes, List, Dict };
    using List = std::vector<BValue>;
    using Dict = std::map<QByteArray, BValue>; // QByteArray orders by unsigned byte value

    BValue() : type_(Type::Bytes) {}
    static BValue integer(qint64 v);
    static BValue bytes(const QByteArray& b);
    static BValue list(List items = {});
    static BValue dict(Dict entries = {});

    Type type() const { return type_; }
    bool isInteger() const { return type_ == Type::Integer; }
    bool isBytes() const { return type_ == Type::Bytes; }
    bool isList() const { return type_ == Type::List; }
    bool isDict() const { return type_ == Type::Dict; }

    qint64 toInteger(qint64 fallback = 0) const { return isInteger() ? int_ : fallback; }
    const QByteArray& toBytes() const { return bytes_; }
    const List& toList() const { return list_; }
    const Dict& toDict() const { return dict_; }
    List& mutableList() { return list_; }
    Dict& mutableDict() { return dict_; }

    // Dictionary lookup; nothing when this is not a dictionary or the key is absent.
    const BValue* find(const QByteArray& key) const;

    // Where the value stood in the decoded input (offset -1 for values built in memory).
    qsizetype rawOffset() const { return rawOffset_; }
    qsizetype rawLength() const { return rawLength_; }

private:
    friend class BencodeReader;
    Type type_;
    qint64 int_ = 0;
    QByteArray bytes_;
    List list_;
    Dict dict_;
    qsizetype rawOffset_ = -1;
    qsizetype rawLength_ = 0;
};

namespace Bencode {
struct Limits {
    int maxDepth = 64;
    qsizetype maxInput = 64 * 1024 * 1024;
};
// The whole input must be one value; trailing bytes are an error. A failure says what and where.
LKResult<BValue> decode(const QByteArray& data, Limits limits = {});
QByteArray encode(const BValue& value);
}
