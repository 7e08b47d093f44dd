#pragma once
// The MLDonkey core's GUI protocol (version 41) on the wire: little-endian integers, strings with a
// 16-bit length (or 0xFFFF and a 32-bit length for long ones), lists with a signed 16-bit count,
// and frames of a 32-bit length followed by a 16-bit opcode and the payload. Everything the core
// sends is checked against what is left of its frame before anything is allocated. QtCore only, so
// that the fuzz target can build it alone.
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace LKGui {
inline constexpr qint32 kProtocolVersion = 41;
// A frame length counts the opcode and the payload.
inline constexpr qint64 kMinFrameLength = 2;
inline constexpr qint64 kMaxFrameLength = 16 * 1024 * 1024;
// A 16-bit string length of this value announces a 32-bit length.
inline constexpr quint16 kLongStringMarker = 0xFFFF;

// Opcodes of the messages the program sends.
enum OutOpcode : quint16 {
    OutProtocolVersion = 0,
    OutUrl = 8,
    OutRemoveDownload = 11,
    OutSwitchDownload = 23,
    OutCommand = 29,
    OutGetClientInfo = 36,
    OutSearch = 42,
    OutGetDownloadingFiles = 45,
    OutPassword = 52,
    OutCloseSearch = 53,
    OutRenameFile = 56,
    OutGetUploaders = 57,
    OutInterestedInSources = 64,
    OutGetVersion = 65,
};

// Opcodes of the core's messages that the program reads; every other one is ignored.
enum InOpcode : quint16 {
    InCoreProtocol = 0,
    InResultInfo = 4,
    InConsole = 19,
    // a file's progress alone: id, downloaded bytes, rate, last seen
    InFileDownloaded = 46,
    InNetworkInfo = 20,
    InBadPassword = 47,
    InClientStats = 49,
    InFileInfo = 52,
    InDownloadFiles = 53,
    InUploaders = 55,
    InVersion = 58,
};

// The core's file states.
enum FileState : int {
    FileDownloading = 0,
    FilePaused = 1,
    FileDownloaded = 2,
    FileShared = 3,
    FileCancelled = 4,
    FileNew = 5,
    FileAborted = 6,
    FileQueued = 7,
};

// Search query element kinds.
enum QueryKind : quint8 {
    QueryAnd = 0,
    QueryKeywords = 4,
    QueryMinSize = 5,
    QueryMaxSize = 6,
    QueryFormat = 7,
};
} // namespace LKGui

// Builds one frame.
class LKGuiWriter {
public:
    explicit LKGuiWriter(quint16 opcode);
    LKGuiWriter& int8(qint8 v);
    LKGuiWriter& int16(qint16 v);
    LKGuiWriter& int32(qint32 v);
    LKGuiWriter& int64(qint64 v);
    // Short form below 65,535 bytes, long form from there on.
    LKGuiWriter& string(const QByteArray& utf8);
    LKGuiWriter& string(const QString& text) { return string(text.toUtf8()); }
    LKGuiWriter& bytes(const QByteArray& raw);
    // The whole frame: length, opcode, payload.
    QByteArray frame() const;

    static void appendString(QByteArray& out, const QByteArray& utf8);

private:
    QByteArray body_;
};

// The frames of every message the program sends.
class LKGuiMessages {
public:
    static QByteArray protocolVersion();
    // The login (password, then user name) followed by "interested in sources" and "get version".
    static QByteArray login(const QString& password, const QString& user);
    static QByteArray noPayload(quint16 opcode);
    static QByteArray oneString(quint16 opcode, const QString& text);
    static QByteArray oneInt32(quint16 opcode, qint32 value);
    static QByteArray switchDownload(qint32 fileID, bool resume);
    static QByteArray renameFile(qint32 fileID, const QString& name);
    // One element: the kind and the text twice.
    static QByteArray queryElement(const QString& text, quint8 kind);
    // The keywords alone, or a list of the keywords and the bounds that are given.
    static QByteArray query(const QString& keywords, qint64 min, qint64 max, const QString& type);
    static QByteArray search(qint32 number, const QByteArray& query, qint32 maxResults);
    static QByteArray closeSearch(qint32 number);
};

// Reads the fields of one frame body (opcode included). The first failure sticks: every later read
// answers zero or empty and nothing more is consumed.
class LKGuiReader {
public:
    enum class Error {
        None,
        Truncated, // a fixed-size field runs past the end of the frame
        Oversized, // a string or list announces more than is left in the frame
        BadValue,  // a value that cannot be read (a float that is no number)
    };

    explicit LKGuiReader(const QByteArray& body) : data_(body) {}

    qint8 readInt8();
    qint16 readInt16();
    qint32 readInt32();
    qint64 readInt64();
    void skip(qsizetype n);
    // A count of 0 or less is an empty list; a count whose elements of at least minElementBytes
    // each cannot fit in what is left is refused.
    int readListSize(qsizetype minElementBytes);
    QString readString();
    void skipString();
    // The core writes a rate r as "%d.%d" of its integer part and its hundredths, so "12.5" is 12.05
    // and "12.50" is 12.5. Read without the locale.
    double readFloat();
    qint64 readListOfTagsForAvailability();
    void readFileFormat();

    bool ok() const { return error_ == Error::None; }
    Error error() const { return error_; }
    qsizetype offset() const { return off_; }
    qsizetype remaining() const { return data_.size() - off_; }

private:
    bool take(qsizetype n);
    // The announced length, checked against what is left; -1 after a failure.
    qsizetype readStringLength();
    QByteArray readStringBytes();
    void fail(Error e)
    {
        if (error_ == Error::None)
            error_ = e;
    }

    const QByteArray data_; // shared, not copied
    qsizetype off_ = 0;
    Error error_ = Error::None;
};

// One file as the core reports it (file information, and each element of the downloading list).
struct LKGuiFileInfo {
    qint32 fileID = 0;
    qint64 fileSize = 0;
    qint64 downloaded = 0;
    qint32 allSources = 0;
    qint32 activeSources = 0;
    int state = 0;
    QString abortReason;
    double rate = 0.0;
    QString fileName;
    // The last identifier that begins with "urn:ed2k:" or "urn:btih:", as the core wrote it;
    // empty when there is none.
    QString key;
    int subFileCount = 0;
};

struct LKGuiClientStats {
    qint64 tcpUpload = 0;
    qint64 tcpDownload = 0;
    qint64 udpUpload = 0;
    qint64 udpDownload = 0;
    // per network number, the servers the core is connected to
    QList<std::pair<qint32, qint32>> connectedServers;
};

struct LKGuiSearchResult {
    QString name;
    QString link;
    qint64 size = 0;
    qint64 availability = 0;
    bool alreadyDownloaded = false;
};

// One decoded message of the core. When the body could not be read to its end, error says why and
// the lists hold the elements read before the failure.
struct LKGuiCoreMessage {
    enum class Kind {
        Ignored,
        CoreProtocol,
        Console,
        NetworkInfo,
        BadPassword,
        ClientStats,
        FileInfo,
        DownloadFiles,
        FileDownloaded,
        Uploaders,
        Version,
        SearchResult,
    };
    quint16 opcode = 0;
    Kind kind = Kind::Ignored;
    qint32 protocolVersion = 0;
    // a network description: its number (its name is in text)
    qint32 networkNumber = -1;
    QString text;
    QList<LKGuiFileInfo> files;
    LKGuiClientStats stats;
    QList<qint32> clients;
    LKGuiSearchResult result;
    LKGuiReader::Error error = LKGuiReader::Error::None;
};

class LKGuiProtocol {
public:
    static LKGuiCoreMessage decode(const QByteArray& body);
    static LKGuiFileInfo readFileInfo(LKGuiReader& r);

    static constexpr const char* kEd2kUrn = "urn:ed2k:";
    static constexpr const char* kBtihUrn = "urn:btih:";
};

// Cuts a byte stream into frame bodies. A length below 2 or above the cap is refused: the stream
// is unusable from there on and the connection must be dropped.
class LKGuiFrameReader {
public:
    enum class Result { NeedMore, Frame, BadLength };

    void append(const QByteArray& bytes) { buffer_.append(bytes); }
    // On Frame, body holds the opcode and the payload.
    Result next(QByteArray& body);
    void clear() { buffer_.clear(); }
    qsizetype buffered() const { return buffer_.size(); }

private:
    QByteArray buffer_;
};
