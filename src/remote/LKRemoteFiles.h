#pragma once
// The files the hosts of remote download exchange through the shared folder, and the requester's
// own "tasks" list: names, contents, and the checks every file from another machine passes where
// it enters. Everything is written to a temporary name and renamed, so a reader never sees half a
// file.
#include "platform/LKError.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

class LKRemoteTask;

namespace LKRemoteFiles {

inline constexpr const char* kHostPrefix = ".larkspan-host-";
inline constexpr const char* kListPrefix = ".larkspan-list-";
inline constexpr const char* kCtrlPrefix = ".larkspan-ctrl-";
inline constexpr const char* kBtPrefix = ".larkspan-bt-";
inline constexpr const char* kTorrentSuffix = ".torrent";
// control actions; "bt" vouches for a torrent handoff (its url is "sha256:" + the file's digest)
inline constexpr const char* kAdd = "add";
inline constexpr const char* kStart = "start";
inline constexpr const char* kPause = "pause";
inline constexpr const char* kDisconn = "disconn";
inline constexpr const char* kBt = "bt";
// the keyring item (SecretStore) of the secret all the user's hosts share
inline constexpr const char* kSharedSecretKey = "remoteDownloadSecret";
inline constexpr int kMaxSerialLength = 64;
inline constexpr qint64 kMaxJsonBytes = 4 * 1024 * 1024;
inline constexpr int kMaxTextLength = 2048;

// Letters and digits only, 1 to kMaxSerialLength characters.
bool isValidSerial(const QString& serial);
// Text from another machine, as shown: the names' one cleaning (LKStringUtil::cleanText), bounded.
QString cleanText(const QString& text);

QString hostFileName(const QString& serial);
QString listFileName(const QString& serial);
QString controlFileName(const QString& hostSerial, const QString& url, const QString& action);
QString handoffFileName(const QString& hostSerial, const QString& requesterSerial, qint64 seconds);

struct ControlName {
    QString hostSerial, digest, action;
};
// A control file's name split into host, digest and action; none for any other shape.
std::optional<ControlName> parseControlName(const QString& name);
struct HandoffName {
    QString hostSerial, requesterSerial;
    qint64 seconds = 0;
};
std::optional<HandoffName> parseHandoffName(const QString& name);
// Whether a name is one that a host of the given serial would write or fetch; temporary names
// and names with an invalid serial are not.
bool isHostFileOf(const QString& name, QString* serial);
bool isListFileOf(const QString& name, QString* serial);

// Writes through a temporary file and a rename; a failure names the file and the cause. Only its
// owner reads it (a request may carry a link's password), unless ownerOnly is false: the shared
// folder's copies, which the other machine may read as another user.
LKResult<void> writeAtomically(const QString& path, const QByteArray& bytes, bool ownerOnly = true);
// The JSON document of a file, none when it is missing, too large or not valid JSON.
std::optional<QJsonDocument> readJson(const QString& path);

struct HostInfo {
    QString hostname, serial, mode;
    double timestamp = 0;
};
// With a secret, the file carries "auth": the HMAC-SHA-256 of its other fields with the hosts'
// shared secret (a reader that knows nothing of it reads the file as before).
QByteArray hostFileBytes(const QString& hostname, const QString& serial, bool modeOn, bool running, double timestamp,
                         qint64 appVersion, const QString& secret = QString());
std::optional<HostInfo> parseHostFile(const QJsonDocument& doc);
bool isAuthenticHostFile(const QJsonDocument& doc, const QString& secret);

// One list entry as read: every field of the right type, else none.
struct ListEntry {
    QString url, status, name, origin;
    qint64 filesize = 0;
    double creationTS = 0, finishTS = 0;
};
QByteArray listFileBytes(const QList<const LKRemoteTask*>& records);
// The same list signed by its host: one more element, {"signed-by", "timestamp", "auth"}, last;
// "auth" is the HMAC-SHA-256 of the host, the time and the entries with the hosts' shared secret.
// A reader that knows nothing of it finds no "url" there and passes over it.
QByteArray signedListFileBytes(const QList<const LKRemoteTask*>& records, const QString& hostSerial,
                               double timestamp, const QString& secret);
// none when the document is not an array; entries of another shape are left out
std::optional<QList<ListEntry>> parseListFile(const QJsonDocument& doc);
// Whether a list was signed by that host with the secret; its signing time when it was.
bool isAuthenticListFile(const QJsonDocument& doc, const QString& hostSerial, const QString& secret,
                         double* timestamp = nullptr);
// A list's entries without its signature, as listFileBytes writes them.
QByteArray listEntriesBytes(const QJsonDocument& doc);

struct ControlMessage {
    QString action, url, creatorSn, auth;
    double timestamp = 0;
};
QByteArray controlFileBytes(const ControlMessage& m);
std::optional<ControlMessage> parseControlFile(const QJsonDocument& doc);
// The authentication of a control message for a host: HMAC-SHA-256 with the hosts' shared secret.
QString authFor(const QString& secret, const QString& hostSerial, const ControlMessage& m);
bool isAuthentic(const QString& secret, const QString& hostSerial, const ControlMessage& m);

// The requester's list: key = host serial + "-" + link.
QByteArray tasksFileBytes(const QList<const LKRemoteTask*>& records);
QList<LKRemoteTask> parseTasksFile(const QJsonDocument& doc);

// Whether a download host may fetch a link a requester sent: http, https or ftp to a host that is
// not this machine or the local network (unless allowed), a magnet or an eD2k link; never a path.
// A refusal says why ("a local host name").
LKResult<void> isAcceptableRemoteLink(const QString& link, bool allowLocalNetwork);

} // namespace LKRemoteFiles
