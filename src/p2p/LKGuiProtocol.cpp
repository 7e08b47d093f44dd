/*
 * Translates between C++ values and the byte frames exchanged with the core. On the way out, a
 * message function chains writer calls that append to one body, and frame() puts the length in
 * front. On the way in, the frame reader cuts the stream into bodies, and decode() reads the
 * opcode and walks the fields of that message with one LKGuiReader. The fields carry no tags of
 * their own, so each must be read or skipped in wire order, wanted or not. The reader's offset and
 * its first error are the state these steps share; callers look at ok() before they keep an
 * element.
 */
#include "p2p/LKGuiProtocol.h"

#include <QtEndian>
#include <cmath>

// ---- writer

LKGuiWriter::LKGuiWriter(quint16 opcode)
{
    // The opcode is the first part of body_, so frame() counts it: a message without payload has
    // length 2.
    int16(qint16(opcode));
}

LKGuiWriter& LKGuiWriter::int8(qint8 v)
{
    body_.append(char(v));
    return *this;
}

LKGuiWriter& LKGuiWriter::int16(qint16 v)
{
    char b[2];
    qToLittleEndian<qint16>(v, b);
    body_.append(b, 2);
    return *this;
}

LKGuiWriter& LKGuiWriter::int32(qint32 v)
{
    char b[4];
    qToLittleEndian<qint32>(v, b);
    body_.append(b, 4);
    return *this;
}

LKGuiWriter& LKGuiWriter::int64(qint64 v)
{
    char b[8];
    qToLittleEndian<qint64>(v, b);
    body_.append(b, 8);
    return *this;
}

// The length counts UTF-8 bytes, not characters, so the text must be encoded before it comes here.
void LKGuiWriter::appendString(QByteArray& out, const QByteArray& utf8)
{
    char b[4];
    // 65,534 bytes still take the short form. A short length of 65,535 would read as the marker,
    // so that size goes out as FF FF followed by FF FF 00 00.
    if (utf8.size() < LKGui::kLongStringMarker) {
        qToLittleEndian<quint16>(quint16(utf8.size()), b);
        out.append(b, 2);
    } else {
        // A 16-bit length would wrap; the long form carries the real one.
        qToLittleEndian<quint16>(LKGui::kLongStringMarker, b);
        out.append(b, 2);
        qToLittleEndian<qint32>(qint32(utf8.size()), b);
        out.append(b, 4);
    }
    out.append(utf8);
}

LKGuiWriter& LKGuiWriter::string(const QByteArray& utf8)
{
    appendString(body_, utf8);
    return *this;
}

LKGuiWriter& LKGuiWriter::bytes(const QByteArray& raw)
{
    body_.append(raw);
    return *this;
}

// The length does not count its own four bytes: an opcode with one int32 gives a body of 6 and an
// output of 10 bytes that begins 06 00 00 00. The body is left as it is, so more fields may follow
// and frame() may be called again.
QByteArray LKGuiWriter::frame() const
{
    QByteArray out(4, '\0');
    qToLittleEndian<qint32>(qint32(body_.size()), out.data());
    out.append(body_);
    return out;
}

// ---- messages sent

QByteArray LKGuiMessages::protocolVersion()
{
    return LKGuiWriter(LKGui::OutProtocolVersion).int32(LKGui::kProtocolVersion).frame();
}

// Three frames back to back in one array; their lengths let the receiver tell them apart.
QByteArray LKGuiMessages::login(const QString& password, const QString& user)
{
    return LKGuiWriter(LKGui::OutPassword).string(password).string(user).frame()
         + LKGuiWriter(LKGui::OutInterestedInSources).int8(1).frame()
         + noPayload(LKGui::OutGetVersion);
}

QByteArray LKGuiMessages::noPayload(quint16 opcode)
{
    return LKGuiWriter(opcode).frame();
}

QByteArray LKGuiMessages::oneString(quint16 opcode, const QString& text)
{
    return LKGuiWriter(opcode).string(text).frame();
}

QByteArray LKGuiMessages::oneInt32(quint16 opcode, qint32 value)
{
    return LKGuiWriter(opcode).int32(value).frame();
}

// The last byte is the direction: 1 resumes the file, 0 pauses it.
QByteArray LKGuiMessages::switchDownload(qint32 fileID, bool resume)
{
    return LKGuiWriter(LKGui::OutSwitchDownload).int32(fileID).int8(resume ? 1 : 0).frame();
}

QByteArray LKGuiMessages::renameFile(qint32 fileID, const QString& name)
{
    return LKGuiWriter(LKGui::OutRenameFile).int32(fileID).string(name).frame();
}

// Returns bare bytes without length or opcode, to be set into a search message. Kind 5 with the
// text "10" gives 05, 02 00 31 30, 02 00 31 30.
QByteArray LKGuiMessages::queryElement(const QString& text, quint8 kind)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out(1, char(kind));
    LKGuiWriter::appendString(out, utf8);
    LKGuiWriter::appendString(out, utf8);
    return out;
}

// Builds the query part of a search. Bounds below 1 count as not given, and given ones travel as
// decimal text like the keywords do.
QByteArray LKGuiMessages::query(const QString& keywords, qint64 min, qint64 max, const QString& type)
{
    const QString minText = min >= 1 ? QString::number(min) : QString();
    const QString maxText = max > 0 ? QString::number(max) : QString();
    // With nothing to combine, the keywords element stands alone and no "and" element is put
    // around it.
    if (minText.isEmpty() && maxText.isEmpty() && type.isEmpty())
        return queryElement(keywords, LKGui::QueryKeywords);
    QList<QByteArray> elements{queryElement(keywords, LKGui::QueryKeywords)};
    if (!minText.isEmpty())
        elements << queryElement(minText, LKGui::QueryMinSize);
    if (!maxText.isEmpty())
        elements << queryElement(maxText, LKGui::QueryMaxSize);
    if (!type.isEmpty())
        elements << queryElement(type, LKGui::QueryFormat);
    // An "and" element is its kind, a 16-bit count and the elements themselves. Keywords with a
    // minimum size give a count of 2; there are at most four elements, so the cast cannot
    // overflow.
    QByteArray out(1, char(LKGui::QueryAnd));
    char count[2];
    qToLittleEndian<qint16>(qint16(elements.size()), count);
    out.append(count, 2);
    for (const QByteArray& e : elements)
        out.append(e);
    return out;
}

// The query goes in through bytes() because it is already encoded; string() would put a length in
// front of it.
QByteArray LKGuiMessages::search(qint32 number, const QByteArray& query, qint32 maxResults)
{
    // search kind 1: a remote search; network 0: every network
    return LKGuiWriter(LKGui::OutSearch).int32(number).bytes(query).int32(maxResults).int8(1).int32(0).frame();
}

QByteArray LKGuiMessages::closeSearch(qint32 number)
{
    return LKGuiWriter(LKGui::OutCloseSearch).int32(number).int8(1).frame();
}

// ---- reader

bool LKGuiReader::take(qsizetype n)
{
    if (!ok())
        return false;
    // A negative n would move the offset backwards. Taking exactly what is left is allowed.
    if (n < 0 || n > remaining()) {
        fail(Error::Truncated);
        return false;
    }
    return true;
}

qint8 LKGuiReader::readInt8()
{
    if (!take(1))
        return 0;
    return qint8(data_.at(off_++));
}

// The value is assembled from bytes at whatever offset the reader stands, so fields need no
// alignment.
qint16 LKGuiReader::readInt16()
{
    if (!take(2))
        return 0;
    const qint16 v = qFromLittleEndian<qint16>(data_.constData() + off_);
    off_ += 2;
    return v;
}

qint32 LKGuiReader::readInt32()
{
    if (!take(4))
        return 0;
    const qint32 v = qFromLittleEndian<qint32>(data_.constData() + off_);
    off_ += 4;
    return v;
}

qint64 LKGuiReader::readInt64()
{
    if (!take(8))
        return 0;
    const qint64 v = qFromLittleEndian<qint64>(data_.constData() + off_);
    off_ += 8;
    return v;
}

// All or nothing: a skip past the end moves nothing and leaves the reader failed with Truncated.
void LKGuiReader::skip(qsizetype n)
{
    if (take(n))
        off_ += n;
}

// Bounds the caller's loop by the bytes that are really there. Callers pass the smallest size an
// element can have, counting 2 bytes for a string, which is its length when it is empty.
int LKGuiReader::readListSize(qsizetype minElementBytes)
{
    const qint16 n = readInt16();
    if (!ok() || n <= 0)
        return 0;
    // The product is formed in 64 bits. A count of 1,000 with elements of at least 6 bytes needs
    // 6,000 bytes and is refused when 5,999 are left. A minimum of 0 is raised to 1, so the check
    // still binds.
    if (qint64(n) * qMax<qsizetype>(minElementBytes, 1) > remaining()) {
        fail(Error::Oversized);
        return 0;
    }
    return n;
}

// Leaves the offset on the first byte of the text; the caller moves it on by the length returned.
qsizetype LKGuiReader::readStringLength()
{
    // The cast to unsigned keeps lengths from 32,768 up from turning negative: FF FF is read as -1
    // and becomes 65,535, the marker. The 32-bit length is widened in the same way.
    qint64 n = quint16(readInt16());
    if (ok() && n == LKGui::kLongStringMarker)
        n = quint32(readInt32());
    if (!ok())
        return -1;
    // Checked before the caller copies anything, so an announced length cannot cause a large
    // allocation by itself.
    if (n > remaining()) {
        fail(Error::Oversized);
        return -1;
    }
    return qsizetype(n);
}

QByteArray LKGuiReader::readStringBytes()
{
    const qsizetype n = readStringLength();
    if (n < 0)
        return {};
    const QByteArray s = data_.mid(off_, n);
    off_ += n;
    return s;
}

QString LKGuiReader::readString()
{
    return QString::fromUtf8(readStringBytes());
}

// Passes over the text without copying it. Both an empty string (0) and a failure (-1) leave the
// offset alone here.
void LKGuiReader::skipString()
{
    const qsizetype n = readStringLength();
    if (n > 0)
        off_ += n;
}

// The number travels as text, so it is read as a string first and then converted.
double LKGuiReader::readFloat()
{
    const QByteArray s = readStringBytes();
    if (!ok())
        return 0.0;
    // Two characters are the least accepted, which also keeps the index size() - 2 below in range.
    if (s.size() < 2) {
        fail(Error::BadValue);
        return 0.0;
    }
    bool good = false;
    // QByteArray::toDouble reads the C locale whatever the user's locale is.
    const double v = s.toDouble(&good);
    if (!good || !std::isfinite(v)) {
        fail(Error::BadValue);
        return 0.0;
    }
    // A point just before the last character means a single digit of hundredths: "3.7" gives 3 +
    // 0.7 / 10 = 3.07. In "3.70" that character is 7, and the value stays 3.7.
    if (s.at(s.size() - 2) == '.') {
        const double whole = std::floor(v);
        return whole + (v - whole) / 10.0;
    }
    return v;
}

// Walks the whole tag list and keeps one number from it. When the name occurs more than once the
// last one counts, and a list that fails part way gives 0.
qint64 LKGuiReader::readListOfTagsForAvailability()
{
    qint64 availability = 0;
    // The smallest tag is 3 bytes: an empty name's length and the type.
    const int n = readListSize(3);
    for (int i = 0; i < n && ok(); ++i) {
        const QString name = readString();
        const int type = quint8(readInt8());
        qint64 value = 0;
        bool numeric = false;
        // Each case has to consume exactly its own payload, or the next tag's name would be read
        // from the wrong place.
        switch (type) {
        case 2:
            skipString();
            break;
        case 3: // an address and its country code
            skip(5);
            break;
        case 4:
            skip(2);
            break;
        case 5:
            skip(1);
            break;
        case 6: // a pair of numbers
            skip(8);
            break;
        // Types not listed above are taken as four bytes, read unsigned so that values from
        // 2,147,483,648 up stay positive.
        default:
            value = quint32(readInt32());
            numeric = true;
            break;
        }
        if (ok() && numeric && name == QLatin1String("availability"))
            availability = value;
    }
    return ok() ? availability : 0;
}

// Keeps nothing of the format; its purpose is to move past a field of variable length so that the
// file name after it is read from the right place. A kind not listed consumes only its own byte.
void LKGuiReader::readFileFormat()
{
    switch (quint8(readInt8())) {
    case 1:
        skipString();
        skipString();
        break;
    case 2:
        skipString();
        skip(16);
        break;
    case 3:
        for (int i = 0; i < 5; ++i)
            skipString();
        skip(8);
        break;
    case 4: {
        // A stream is at least 7 bytes: 5 that are skipped and the 2 of its tag count.
        const int streams = readListSize(7);
        for (int s = 0; s < streams && ok(); ++s) {
            skip(5);
            const int tags = readListSize(1);
            for (int t = 0; t < tags && ok(); ++t) {
                switch (quint8(readInt8())) {
                case 0:
                    skipString();
                    break;
                case 1: case 2: case 5: case 7: case 12: case 13: case 19: case 20:
                    skip(4);
                    break;
                case 6: case 8: case 9: case 10: case 14: case 15: case 16: case 17:
                    // Read rather than skipped, so text that is no number fails the reader with
                    // BadValue.
                    readFloat();
                    break;
                case 11: {
                    const int pairs = readListSize(3);
                    for (int p = 0; p < pairs && ok(); ++p) {
                        skip(1);
                        readFloat();
                    }
                    break;
                }
                case 18:
                    skip(1);
                    break;
                default:
                    break;
                }
            }
        }
        break;
    }
    default:
        break;
    }
}

// ---- messages of the core

LKGuiFileInfo LKGuiProtocol::readFileInfo(LKGuiReader& r)
{
    // After a failure part way, the fields read so far keep their values and the later ones are
    // zero or empty, so callers check r.ok() before they use the result.
    LKGuiFileInfo f;
    f.fileID = r.readInt32();                     // 1
    r.skip(4);                                    // 2 network
    for (int i = 0, n = r.readListSize(2); i < n && r.ok(); ++i)
        r.skipString();                           // 3 names
    r.skip(16);                                   // 4 md4
    f.fileSize = r.readInt64();                   // 5
    f.downloaded = r.readInt64();                 // 6
    f.allSources = r.readInt32();                 // 7 sources known
    f.activeSources = r.readInt32();              // 8 sources in use
    f.state = quint8(r.readInt8());               // 9
    // The reason is on the wire in this state alone; reading it in another state would shift the
    // fields after it.
    if (f.state == LKGui::FileAborted)
        f.abortReason = r.readString();
    r.skipString();                               // 10 chunks
    // At least 6 bytes each: a 32-bit network number and a string's length.
    for (int i = 0, n = r.readListSize(6); i < n && r.ok(); ++i) {
        r.skip(4);                                // 11 availability per network
        r.skipString();
    }
    f.rate = r.readFloat();                       // 12
    for (int i = 0, n = r.readListSize(4); i < n && r.ok(); ++i)
        r.skip(4);                                // 13 chunk ages
    r.skip(4);                                    // 14 age
    r.readFileFormat();                           // 15
    f.fileName = r.readString();                  // 16
    r.skip(8);                                    // 17, 18 last seen, priority
    r.skipString();                               // 19 comment
    for (int i = 0, n = r.readListSize(2); i < n && r.ok(); ++i) {
        const QString uid = r.readString();       // 20 identifiers
        if (uid.startsWith(QLatin1String(kEd2kUrn)) || uid.startsWith(QLatin1String(kBtihUrn)))
            f.key = uid;
    }
    // A sub-file takes at least 12 bytes: two string lengths and the 8 bytes between them. Only
    // the count is kept.
    const int subFiles = r.readListSize(12);      // 21 sub-files
    for (int i = 0; i < subFiles && r.ok(); ++i) {
        r.skipString();
        r.skip(8);
        r.skipString();
    }
    f.subFileCount = subFiles;
    r.skipString();                               // 22 magic
    for (int i = 0, n = r.readListSize(9); i < n && r.ok(); ++i) {
        r.skip(5);                                // 23 comments
        r.skipString();
        r.skip(1);
        r.skipString();
    }
    r.skipString();                               // 24 user
    r.skipString();                               // 25 group
    return f;
}

// An opcode that is not handled gives Kind::Ignored without an error, its payload unread. The kind
// is set before the fields are read, so a message cut short still says what it was, and the caller
// has to look at error too.
LKGuiCoreMessage LKGuiProtocol::decode(const QByteArray& body)
{
    using Kind = LKGuiCoreMessage::Kind;
    LKGuiCoreMessage m;
    LKGuiReader r(body);
    m.opcode = quint16(r.readInt16());
    if (!r.ok()) {
        m.error = r.error();
        return m;
    }
    switch (m.opcode) {
    case LKGui::InCoreProtocol:
        m.kind = Kind::CoreProtocol;
        m.protocolVersion = r.readInt32();
        r.skip(8);
        break;
    case LKGui::InConsole:
        m.kind = Kind::Console;
        m.text = r.readString();
        break;
    case LKGui::InNetworkInfo:
        m.kind = Kind::NetworkInfo;
        m.networkNumber = r.readInt32();
        m.text = r.readString();
        break;
    case LKGui::InBadPassword:
        m.kind = Kind::BadPassword;
        break;
    case LKGui::InClientStats:
        m.kind = Kind::ClientStats;
        r.skip(3 * 8 + 4);
        // The four rates are widened as unsigned, so a large one does not turn negative.
        m.stats.tcpUpload = quint32(r.readInt32());
        m.stats.tcpDownload = quint32(r.readInt32());
        m.stats.udpUpload = quint32(r.readInt32());
        m.stats.udpDownload = quint32(r.readInt32());
        r.skip(8);
        for (int i = 0, n = r.readListSize(8); i < n && r.ok(); ++i) {
            const qint32 network = r.readInt32();
            const qint32 servers = r.readInt32();
            // Checked after both numbers, so a pair cut in half is not added.
            if (r.ok())
                m.stats.connectedServers.append({network, servers});
        }
        break;
    case LKGui::InFileInfo: {
        m.kind = Kind::FileInfo;
        LKGuiFileInfo f = readFileInfo(r);
        // A file whose fields could not be read to the end is left out rather than added half
        // filled.
        if (r.ok())
            m.files.append(f);
        break;
    }
    case LKGui::InDownloadFiles: {
        m.kind = Kind::DownloadFiles;
        // The smallest file information takes well over 64 bytes.
        const int n = r.readListSize(64);
        for (int i = 0; i < n && r.ok(); ++i) {
            LKGuiFileInfo f = readFileInfo(r);
            if (r.ok())
                m.files.append(f);
        }
        break;
    }
    case LKGui::InUploaders: {
        m.kind = Kind::Uploaders;
        const int n = r.readListSize(4);
        for (int i = 0; i < n && r.ok(); ++i) {
            const qint32 id = r.readInt32();
            if (r.ok())
                m.clients.append(id);
        }
        break;
    }
    case LKGui::InVersion:
        m.kind = Kind::Version;
        break;
    case LKGui::InFileDownloaded: {
        m.kind = Kind::FileDownloaded;
        // Only the id, the bytes and the rate are on the wire here. The other fields keep their
        // defaults and must not be taken as news about the file.
        LKGuiFileInfo f;
        f.fileID = r.readInt32();
        f.downloaded = r.readInt64();
        f.rate = r.readFloat();
        r.skip(4);
        if (r.ok())
            m.files.append(f);
        break;
    }
    case LKGui::InResultInfo: {
        m.kind = Kind::SearchResult;
        r.skip(8);
        const int names = r.readListSize(2);
        for (int i = 0; i < names && r.ok(); ++i) {
            const QString name = r.readString();
            // The first name is the one shown; the rest are read only to get past them.
            if (i == 0)
                m.result.name = name;
        }
        const int uids = r.readListSize(2);
        for (int i = 0; i < uids && r.ok(); ++i) {
            const QString uid = r.readString();
            if (i == 0)
                m.result.link = uid;
        }
        m.result.size = r.readInt64();
        r.skipString();
        r.skipString();
        m.result.availability = r.readListOfTagsForAvailability();
        r.skipString();
        // A failed read answers 0 and so gives false here, which is why the caller looks at error
        // before it uses the result.
        m.result.alreadyDownloaded = r.readInt8() == 1;
        r.skip(4);
        break;
    }
    default:
        break;
    }
    m.error = r.error();
    return m;
}

// ---- frames

LKGuiFrameReader::Result LKGuiFrameReader::next(QByteArray& body)
{
    // NeedMore leaves the buffer and body as they were; the caller appends more bytes and asks
    // again.
    if (buffer_.size() < 4)
        return Result::NeedMore;
    const qint64 n = qFromLittleEndian<qint32>(buffer_.constData());
    // Judged as soon as the four length bytes are in, before any payload is waited for. The length
    // is signed, so a negative one falls below the minimum.
    if (n < LKGui::kMinFrameLength || n > LKGui::kMaxFrameLength)
        return Result::BadLength;
    if (buffer_.size() - 4 < n)
        return Result::NeedMore;
    body = buffer_.mid(4, qsizetype(n));
    // Bytes behind this frame stay for the next call, so the caller repeats until it gets
    // NeedMore.
    buffer_.remove(0, qsizetype(4 + n));
    return Result::Frame;
}
