#include "remote/LKRemoteFiles.h"

#include "core/LKStringUtil.h"
#include "core/LKSecurityUtil.h"
#include "core/LKURLUtil.h"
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
    return v.isDouble() && std::isfinite(v.toDouble());
}

bool isLocalAddress(const QHostAddress& a)
{
    if (a.isLoopback() || a.isLinkLocal() || a.isSiteLocal() || a.isUniqueLocalUnicast() || a.isMulticast()
        || a.isBroadcast() || a == QHostAddress(QHostAddress::AnyIPv4) || a == QHostAddress(QHostAddress::AnyIPv6))
        return true;
    bool v4 = false;
    const quint32 ip = a.toIPv4Address(&v4);
    if (!v4)
        return false;
    const auto in = [ip](quint32 net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16)
        || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10);
}

} // namespace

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
    return S(kCtrlPrefix) + hostSerial + QLatin1Char('-') + LKSecurityUtil::md5HexDigest(url) + QLatin1Char('-') + action;
}

QString handoffFileName(const QString& hostSerial, const QString& requesterSerial, qint64 seconds)
{
    return S(kBtPrefix) + QStringLiteral("%1-%2-%3").arg(hostSerial, requesterSerial).arg(seconds) + S(kTorrentSuffix);
}

std::optional<ControlName> parseControlName(const QString& name)
{
    if (!name.startsWith(QLatin1String(kCtrlPrefix)))
        return std::nullopt;
    const QStringList parts = name.mid(int(strlen(kCtrlPrefix))).split(QLatin1Char('-'));
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{32}$"));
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
    if (serial)
        *serial = s;
    return isValidSerial(s);
}

bool isListFileOf(const QString& name, QString* serial)
{
    if (!name.startsWith(QLatin1String(kListPrefix)))
        return false;
    const QString s = name.mid(int(strlen(kListPrefix)));
    if (serial)
        *serial = s;
    return isValidSerial(s);
}

LKResult<void> writeAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile f(path);
    const auto failed = [&] { return LKError(QStringLiteral("cannot write %1: %2").arg(path, f.errorString())); };
    if (!f.open(QIODevice::WriteOnly))
        return failed();
    if (f.write(bytes) != bytes.size()) {
        const LKError error = failed();
        f.cancelWriting();
        return error;
    }
    if (!f.commit())
        return failed();
    return {};
}

std::optional<QJsonDocument> readJson(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxJsonBytes)
        return std::nullopt;
    QJsonParseError err;
    QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError)
        return std::nullopt;
    return doc;
}

QByteArray hostFileBytes(const QString& hostname, const QString& serial, bool modeOn, bool running, double timestamp,
                         qint64 appVersion)
{
    const QJsonObject o{{QStringLiteral("hostname"), hostname},
                        {QStringLiteral("mode"), modeOn ? QStringLiteral("on") : QStringLiteral("off")},
                        {QStringLiteral("running"), running ? QStringLiteral("on") : QStringLiteral("off")},
                        {QStringLiteral("timestamp"), timestamp},
                        {QStringLiteral("serial"), serial},
                        {QStringLiteral("app-ver"), appVersion}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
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
    HostInfo info{cleanText(h.toString()), s.toString(), m.toString()};
    if (info.hostname.trimmed().isEmpty() || !isValidSerial(info.serial)
        || (info.mode != QLatin1String("on") && info.mode != QLatin1String("off")))
        return std::nullopt;
    return info;
}

QByteArray listFileBytes(const QList<const LKRemoteTask*>& records)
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
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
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
        if (!url.isString() || url.toString().isEmpty() || url.toString().size() > 65536 || !finite(size)
            || !finite(c) || !finite(f) || !st.isString() || !n.isString() || !(org.isString() || org.isUndefined()))
            continue;
        ListEntry e;
        e.url = url.toString();
        e.filesize = std::max<qint64>(0, qint64(size.toDouble()));
        e.creationTS = c.toDouble();
        e.finishTS = f.toDouble();
        e.status = st.toString();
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
    const QString text = QStringList{QStringLiteral("larkspan-ctrl-1"), hostSerial, m.action, m.url, m.creatorSn,
                                     QString::number(qint64(std::llround(m.timestamp * 1000.0)))}
                             .join(QLatin1Char('\n'));
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(text.toUtf8(), secret.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool isAuthentic(const QString& secret, const QString& hostSerial, const ControlMessage& m)
{
    if (secret.isEmpty() || m.auth.size() != 64)
        return false;
    const QByteArray want = authFor(secret, hostSerial, m).toLatin1(), got = m.auth.toLatin1();
    // compared in constant time
    unsigned diff = 0;
    for (int i = 0; i < want.size(); ++i)
        diff |= unsigned(want[i] ^ got[i]);
    return diff == 0;
}

QByteArray tasksFileBytes(const QList<const LKRemoteTask*>& records)
{
    QJsonObject o;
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
        const QString serial = it.key().section(QLatin1Char('-'), 0, 0);
        if (!isValidSerial(serial) || !it.value().isObject())
            continue;
        const QJsonObject o = it.value().toObject();
        const QJsonValue url = o.value(QStringLiteral("url")), st = o.value(QStringLiteral("status")),
                         size = o.value(QStringLiteral("filesize")), c = o.value(QStringLiteral("creation-ts")),
                         f = o.value(QStringLiteral("finish-ts")), n = o.value(QStringLiteral("name"));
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
    if (allowLocalNetwork)
        return {};
    QHostAddress address;
    if (address.setAddress(host)) {
        if (isLocalAddress(address))
            return refuse("a loopback or local-network address");
        return {};
    }
    if (host == QLatin1String("localhost") || !host.contains(QLatin1Char('.')))
        return refuse("a local host name");
    for (const char* suffix : {".localhost", ".local", ".lan", ".home.arpa", ".internal", ".localdomain"})
        if (host.endsWith(QLatin1String(suffix)))
            return refuse("a local host name");
    return {};
}

} // namespace LKRemoteFiles
