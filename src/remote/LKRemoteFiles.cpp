/*
 * Builds and reads the small JSON files that remote download hosts exchange, along with their
 * names, their HMAC-SHA-256 signatures and the test for links sent by another machine. Writer and
 * checker derive the signature from the same signing text, so a change to that text or to the
 * fields in it must be made for both. On the way in, readJson yields a document, an isAuthentic
 * function judges its signature and a parse function its shape. These are separate steps: parsing
 * alone says nothing about the signature. The functions keep no state between calls.
 */
#include "remote/LKRemoteFiles.h"

#include "core/LKStringUtil.h"
#include "core/LKSecurityUtil.h"
#include "core/LKURLUtil.h"
#include "platform/NetAddress.h"
#include "remote/LKRemoteTask.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>
#include <cmath>

namespace LKRemoteFiles {

namespace {

const QString S(const char* s)
{
    return QString::fromLatin1(s);
}

bool isAction(const QString& a)
{
    for (const char* x : {kAdd, kStart, kPause, kDisconn, kBt})
        if (a == QLatin1String(x))
            return true;
    return false;
}

// A JSON number that is a finite time or size.
bool finite(const QJsonValue& v)
{
    // A missing key gives an undefined value, which is no double, so absent fields fail here too.
    return v.isDouble() && std::isfinite(v.toDouble());
}

QString hmac(const QString& secret, const QByteArray& text)
{
    // SHA-256 in hex is 64 characters, the length sameAuth insists on.
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(text, secret.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Compared in constant time; an empty secret verifies nothing.
bool sameAuth(const QString& secret, const QString& want, const QString& got)
{
    // The length test also keeps the loop below in bounds, since it indexes both arrays by the
    // size of one.
    if (secret.isEmpty() || got.size() != 64 || want.size() != 64)
        return false;
    const QByteArray w = want.toLatin1(), g = got.toLatin1();
    unsigned diff = 0;
    for (int i = 0; i < w.size(); ++i)
        diff |= unsigned(w[i] ^ g[i]);
    return diff == 0;
}

qint64 millis(double t)
{
    // Whole milliseconds give a time one spelling in the signed text, whatever digits JSON used
    // for it: 12.5 becomes 12500.
    return qint64(std::llround(t * 1000.0));
}

// Takes the object by value, so the caller's copy keeps its "auth". QJsonObject orders its keys,
// so the text does not depend on the order in the file. Fields unknown to this program are part of
// it too: adding or changing one breaks the signature. The first line differs for host, list and
// control files, so a signature for one kind does not fit another.
QByteArray hostSigningText(QJsonObject o)
{
    o.remove(QStringLiteral("auth"));
    return QByteArrayLiteral("larkspan-host-1\n") + QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray listSigningText(const QString& hostSerial, double timestamp, const QJsonArray& entries)
{
    QByteArray text = QByteArrayLiteral("larkspan-list-1\n") + hostSerial.toUtf8() + '\n'
        + QByteArray::number(millis(timestamp));
    // Compact JSON escapes line breaks inside strings, so each entry takes exactly one line of the
    // signed text.
    for (const QJsonValue& v : entries)
        text += '\n' + QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    return text;
}

QJsonArray listEntriesArray(const QList<const LKRemoteTask*>& records)
{
    QJsonArray a;
    for (const LKRemoteTask* r : records)
        a.append(QJsonObject{{QStringLiteral("url"), r->URL},
                             {QStringLiteral("filesize"), r->filesize},
                             {QStringLiteral("creation-ts"), r->creationTS},
                             {QStringLiteral("finish-ts"), r->finishTS},
                             {QStringLiteral("status"), r->status},
                             {QStringLiteral("name"), r->name.isEmpty() ? r->URL : r->name},
                             {QStringLiteral("origin"), r->origin}});
    return a;
}

bool isSignature(const QJsonValue& v)
{
    return v.isObject() && v.toObject().contains(QStringLiteral("auth")) && !v.toObject().contains(QStringLiteral("url"));
}

// The entries of a list document and its signature, when its last element is one.
QJsonArray splitList(const QJsonDocument& doc, QJsonObject* signature)
{
    QJsonArray a = doc.array();
    // Only the last element can be the signature. Without one there, the caller's object stays as
    // it was.
    if (!a.isEmpty() && isSignature(a.last())) {
        if (signature)
            *signature = a.last().toObject();
        a.removeLast();
    }
    return a;
}

bool isLocalAddress(const QHostAddress& a)
{
    return NetAddress::isLocalNetwork(a);
}

} // namespace

// The dash is not allowed because the file names and the keys of the tasks file use it as
// separator and are split on it.
bool isValidSerial(const QString& serial)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9]{1,%1}$").arg(kMaxSerialLength));
    return re.match(serial).hasMatch();
}

QString cleanText(const QString& text)
{
    return LKStringUtil::cleanText(text, kMaxTextLength);
}

QString hostFileName(const QString& serial)
{
    return S(kHostPrefix) + serial;
}

QString listFileName(const QString& serial)
{
    return S(kListPrefix) + serial;
}

QString controlFileName(const QString& hostSerial, const QString& url, const QString& action)
{
    // The digest stands in for the link, whose slashes and length would not suit a file name. The
    // same host, link and action give the same name again.
    return S(kCtrlPrefix) + hostSerial + QLatin1Char('-') + LKSecurityUtil::md5HexDigest(url) + QLatin1Char('-') + action;
}

QString handoffFileName(const QString& hostSerial, const QString& requesterSerial, qint64 seconds)
{
    // Host AB, requester CD and second 1700000000 give ".larkspan-bt-AB-CD-1700000000.torrent".
    return S(kBtPrefix) + QStringLiteral("%1-%2-%3").arg(hostSerial, requesterSerial).arg(seconds) + S(kTorrentSuffix);
}

std::optional<ControlName> parseControlName(const QString& name)
{
    if (!name.startsWith(QLatin1String(kCtrlPrefix)))
        return std::nullopt;
    const QStringList parts = name.mid(int(strlen(kCtrlPrefix))).split(QLatin1Char('-'));
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{32}$"));
    // After the prefix, "AB12-", 32 hex digits and "-add" split into exactly three parts. An extra
    // dash makes four and is refused.
    if (parts.size() != 3 || !isValidSerial(parts[0]) || !digest.match(parts[1]).hasMatch() || !isAction(parts[2]))
        return std::nullopt;
    return ControlName{parts[0], parts[1], parts[2]};
}

std::optional<HandoffName> parseHandoffName(const QString& name)
{
    if (!name.startsWith(QLatin1String(kBtPrefix)) || !name.endsWith(QLatin1String(kTorrentSuffix)))
        return std::nullopt;
    QString rest = name;
    rest.remove(S(kBtPrefix));
    rest.remove(S(kTorrentSuffix));
    const QStringList parts = rest.split(QLatin1Char('-'));
    // Twelve digits at most, so the conversion to qint64 below cannot overflow.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,12}$"));
    if (parts.size() != 3 || !isValidSerial(parts[0]) || !isValidSerial(parts[1]) || !digits.match(parts[2]).hasMatch())
        return std::nullopt;
    return HandoffName{parts[0], parts[1], parts[2].toLongLong()};
}

bool isHostFileOf(const QString& name, QString* serial)
{
    if (!name.startsWith(QLatin1String(kHostPrefix)))
        return false;
    const QString s = name.mid(int(strlen(kHostPrefix)));
    // The serial is handed out before it is checked, so the caller may use it only when the answer
    // is true. With another prefix it is left untouched.
    if (serial)
        *serial = s;
    return isValidSerial(s);
}

bool isListFileOf(const QString& name, QString* serial)
{
    if (!name.startsWith(QLatin1String(kListPrefix)))
        return false;
    const QString s = name.mid(int(strlen(kListPrefix)));
    // As in isHostFileOf, the serial counts only when the answer is true.
    if (serial)
        *serial = s;
    return isValidSerial(s);
}

LKResult<void> writeAtomically(const QString& path, const QByteArray& bytes, bool ownerOnly)
{
    QSaveFile f(path);
    // Reads the error text at the moment it is called, so it must run before anything that could
    // replace that text.
    const auto failed = [&] { return LKError(QStringLiteral("cannot write %1: %2").arg(path, f.errorString())); };
    if (!f.open(QIODevice::WriteOnly))
        return failed();
    // Set before the first byte is written, so the contents are not open to other users even in
    // the temporary file.
    if (ownerOnly && !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        const LKError error = failed();
        f.cancelWriting();
        return error;
    }
    if (f.write(bytes) != bytes.size()) {
        const LKError error = failed();
        f.cancelWriting();
        return error;
    }
    // Until the commit renames the temporary file, the old file at this path stays as it was; a
    // failure on the way leaves it in place.
    if (!f.commit())
        return failed();
    return {};
}

std::optional<QJsonDocument> readJson(const QString& path)
{
    QFile f(path);
    // The size is tested before reading, so an oversized file does not reach memory. A file of
    // exactly kMaxJsonBytes still passes.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxJsonBytes)
        return std::nullopt;
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError)
        return std::nullopt;
    return doc;
}

QByteArray hostFileBytes(const QString& hostname, const QString& serial, bool modeOn, bool running, double timestamp,
                         qint64 appVersion, const QString& secret)
{
    QJsonObject o{{QStringLiteral("hostname"), hostname},
                        {QStringLiteral("mode"), modeOn ? QStringLiteral("on") : QStringLiteral("off")},
                        {QStringLiteral("running"), running ? QStringLiteral("on") : QStringLiteral("off")},
                        {QStringLiteral("timestamp"), timestamp},
                        {QStringLiteral("serial"), serial},
                        {QStringLiteral("app-ver"), appVersion}};
    // Signed while the object has no "auth" yet. isAuthenticHostFile takes the field out again and
    // so arrives at the same text. With an empty secret the file goes out unsigned.
    if (!secret.isEmpty())
        o.insert(QStringLiteral("auth"), hmac(secret, hostSigningText(o)));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

bool isAuthenticHostFile(const QJsonDocument& doc, const QString& secret)
{
    if (!doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    // A missing "auth" reads as an empty string and fails the length test in sameAuth.
    return sameAuth(secret, hmac(secret, hostSigningText(o)), o.value(QStringLiteral("auth")).toString());
}

std::optional<HostInfo> parseHostFile(const QJsonDocument& doc)
{
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue h = o.value(QStringLiteral("hostname")), s = o.value(QStringLiteral("serial")),
                     m = o.value(QStringLiteral("mode"));
    if (!h.isString() || !s.isString() || !m.isString())
        return std::nullopt;
    const QJsonValue ts = o.value(QStringLiteral("timestamp"));
    // A missing or unusable time does not reject the file but counts as 0. The name is cleaned
    // before the test below, so one with nothing left after cleaning is refused.
    HostInfo info{cleanText(h.toString()), s.toString(), m.toString(), finite(ts) ? ts.toDouble() : 0};
    if (info.hostname.trimmed().isEmpty() || !isValidSerial(info.serial)
        || (info.mode != QLatin1String("on") && info.mode != QLatin1String("off")))
        return std::nullopt;
    return info;
}

QByteArray listFileBytes(const QList<const LKRemoteTask*>& records)
{
    return QJsonDocument(listEntriesArray(records)).toJson(QJsonDocument::Compact);
}

QByteArray signedListFileBytes(const QList<const LKRemoteTask*>& records, const QString& hostSerial,
                               double timestamp, const QString& secret)
{
    QJsonArray a = listEntriesArray(records);
    // The signature is computed from the entries before it is appended, so it does not cover
    // itself. With an empty secret the result equals that of listFileBytes.
    if (!secret.isEmpty())
        a.append(QJsonObject{{QStringLiteral("signed-by"), hostSerial},
                             {QStringLiteral("timestamp"), timestamp},
                             {QStringLiteral("auth"), hmac(secret, listSigningText(hostSerial, timestamp, a))}});
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

bool isAuthenticListFile(const QJsonDocument& doc, const QString& hostSerial, const QString& secret, double* timestamp)
{
    if (!doc.isArray())
        return false;
    QJsonObject sig;
    const QJsonArray entries = splitList(doc, &sig);
    const QJsonValue ts = sig.value(QStringLiteral("timestamp"));
    // In an unsigned list the signature object is empty, its time is undefined and the list is
    // refused here, before any HMAC is computed.
    if (sig.value(QStringLiteral("signed-by")).toString() != hostSerial || !finite(ts))
        return false;
    if (!sameAuth(secret, hmac(secret, listSigningText(hostSerial, ts.toDouble(), entries)),
                  sig.value(QStringLiteral("auth")).toString()))
        return false;
    // Written only on success; after a refusal the caller's value is unchanged.
    if (timestamp)
        *timestamp = ts.toDouble();
    return true;
}

QByteArray listEntriesBytes(const QJsonDocument& doc)
{
    // Lists with equal entries give equal bytes even if they were signed at different times, which
    // makes the result fit for comparing contents.
    return QJsonDocument(splitList(doc, nullptr)).toJson(QJsonDocument::Compact);
}

std::optional<QList<ListEntry>> parseListFile(const QJsonDocument& doc)
{
    if (!doc.isArray())
        return std::nullopt;
    QList<ListEntry> out;
    for (const QJsonValue& v : doc.array()) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        const QJsonValue url = o.value(QStringLiteral("url")), size = o.value(QStringLiteral("filesize")),
                         c = o.value(QStringLiteral("creation-ts")), f = o.value(QStringLiteral("finish-ts")),
                         st = o.value(QStringLiteral("status")), n = o.value(QStringLiteral("name")),
                         org = o.value(QStringLiteral("origin"));
        // One bad entry is skipped and the rest of the list still counts. Only "origin" may be
        // missing, and it then reads as empty; an origin of another type drops the entry.
        if (!url.isString() || url.toString().isEmpty() || url.toString().size() > 65536 || !finite(size)
            || !finite(c) || !finite(f) || !st.isString() || !n.isString() || !(org.isString() || org.isUndefined()))
            continue;
        ListEntry e;
        e.url = url.toString();
        // A negative size becomes 0: -5 is read as 0.
        e.filesize = std::max<qint64>(0, qint64(size.toDouble()));
        e.creationTS = c.toDouble();
        e.finishTS = f.toDouble();
        e.status = st.toString();
        // Only the name is cleaned; the link stays exactly as sent.
        e.name = cleanText(n.toString());
        e.origin = org.toString();
        out.append(e);
    }
    return out;
}

QByteArray controlFileBytes(const ControlMessage& m)
{
    QJsonObject o{{QStringLiteral("action"), m.action},
                  {QStringLiteral("url"), m.url},
                  {QStringLiteral("creator-sn"), m.creatorSn},
                  {QStringLiteral("timestamp"), m.timestamp}};
    // Nothing is signed here: the caller puts the result of authFor into the message first, after
    // its other fields are final.
    if (!m.auth.isEmpty())
        o.insert(QStringLiteral("auth"), m.auth);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<ControlMessage> parseControlFile(const QJsonDocument& doc)
{
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue a = o.value(QStringLiteral("action")), u = o.value(QStringLiteral("url")),
                     c = o.value(QStringLiteral("creator-sn")), t = o.value(QStringLiteral("timestamp")),
                     auth = o.value(QStringLiteral("auth"));
    // The creator and "auth" may be missing and then read as empty, and such a message fails
    // isAuthentic later. The action may be any string at this point.
    if (!a.isString() || !u.isString() || u.toString().isEmpty() || !finite(t))
        return std::nullopt;
    ControlMessage m;
    m.action = a.toString();
    m.url = u.toString();
    m.creatorSn = c.toString();
    m.timestamp = t.toDouble();
    m.auth = auth.toString();
    return m;
}

QString authFor(const QString& secret, const QString& hostSerial, const ControlMessage& m)
{
    // The host's serial is signed although the message does not carry it, so a message made for
    // one host does not verify for another. The time enters in milliseconds, as in
    // listSigningText. Changing the order, the separator or the rounding invalidates the messages
    // of hosts that still use the old form.
    const QString text = QStringList{QStringLiteral("larkspan-ctrl-1"), hostSerial, m.action, m.url, m.creatorSn,
                                     QString::number(qint64(std::llround(m.timestamp * 1000.0)))}
                             .join(QLatin1Char('\n'));
    return hmac(secret, text.toUtf8());
}

bool isAuthentic(const QString& secret, const QString& hostSerial, const ControlMessage& m)
{
    return sameAuth(secret, authFor(secret, hostSerial, m), m.auth);
}

QByteArray tasksFileBytes(const QList<const LKRemoteTask*>& records)
{
    QJsonObject o;
    // Two records with the same host and link share a key, and the later one replaces the earlier.
    // The file is ordered by key, not by the order of the records.
    for (const LKRemoteTask* r : records)
        o.insert(r->dhsn + QLatin1Char('-') + r->URL,
                 QJsonObject{{QStringLiteral("url"), r->URL},
                             {QStringLiteral("status"), r->status},
                             {QStringLiteral("filesize"), r->filesize},
                             {QStringLiteral("creation-ts"), r->creationTS},
                             {QStringLiteral("finish-ts"), r->finishTS},
                             {QStringLiteral("name"), r->name}});
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QList<LKRemoteTask> parseTasksFile(const QJsonDocument& doc)
{
    QList<LKRemoteTask> out;
    if (!doc.isObject())
        return out;
    const QJsonObject all = doc.object();
    for (auto it = all.begin(); it != all.end(); ++it) {
        // Only the part before the first dash is taken, so dashes in the link do no harm. The link
        // itself comes from the "url" field and not from the key.
        const QString serial = it.key().section(QLatin1Char('-'), 0, 0);
        if (!isValidSerial(serial) || !it.value().isObject())
            continue;
        const QJsonObject o = it.value().toObject();
        const QJsonValue url = o.value(QStringLiteral("url")), st = o.value(QStringLiteral("status")),
                         size = o.value(QStringLiteral("filesize")), c = o.value(QStringLiteral("creation-ts")),
                         f = o.value(QStringLiteral("finish-ts")), n = o.value(QStringLiteral("name"));
        // An incomplete record is left out and the others are still read.
        if (!url.isString() || url.toString().isEmpty() || !st.isString() || !finite(size) || !finite(c) || !finite(f)
            || !n.isString())
            continue;
        LKRemoteTask r;
        r.URL = url.toString();
        r.status = st.toString();
        r.filesize = qint64(size.toDouble());
        r.creationTS = c.toDouble();
        r.finishTS = f.toDouble();
        r.name = n.toString();
        r.dhsn = serial;
        out.append(r);
    }
    return out;
}

LKResult<void> isAcceptableRemoteLink(const QString& link, bool allowLocalNetwork)
{
    const auto refuse = [](const char* reason) { return LKResult<void>(LKError(QString::fromLatin1(reason))); };
    // Magnet and eD2k links are accepted before the URL is parsed, since the scheme and host tests
    // below are not meant for them.
    if (link.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix)))
        return {};
    if (LKURLUtil::hasEd2kPrefix(link))
        return {};
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("ftp")))
        return refuse("not an http, https, ftp, magnet or ed2k link");
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return refuse("no host");
    // The setting lifts only the tests on where the host is; the scheme and a host name are
    // required either way.
    if (allowLocalNetwork)
        return {};
    QHostAddress address;
    // A numeric address is decided here in full. It must not reach the name tests, where an IPv6
    // address would be refused for having no dot.
    if (address.setAddress(host)) {
        if (isLocalAddress(address))
            return refuse("a loopback or local-network address");
        return {};
    }
    // A name without a dot, such as "nas", is normally one that only the local network knows.
    if (host == QLatin1String("localhost") || !host.contains(QLatin1Char('.')))
        return refuse("a local host name");
    // Each suffix begins with a dot, so it matches whole labels: "printer.lan" is refused, while a
    // name that merely ends in the letters "lan" is not.
    for (const char* suffix : {".localhost", ".local", ".lan", ".home.arpa", ".internal", ".localdomain"})
        if (host.endsWith(QLatin1String(suffix)))
            return refuse("a local host name");
    return {};
}

} // namespace LKRemoteFiles
