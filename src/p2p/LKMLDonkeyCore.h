#pragma once
// The local MLDonkey core as a program and a folder: which program runs, its command line and
// environment, whether a pid names a live core of ours, how it is stopped, its web commands, and
// the folders and files of the core that the program prepares.
#include "core/LKP2PCoreHost.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace LKMLDonkeyCore {
// Settings (not registered; absent means the value given here).
// The core program: a path, or a name looked up on PATH ("mlnet"); when nothing is found there,
// the module installed in the home folder's "bin".
inline constexpr const char* kProgramKey = "MlnetProgram";
inline constexpr const char* kDefaultProgram = "mlnet";
inline constexpr const char* kGuiPortKey = "MlnetGuiPort";
inline constexpr const char* kWebPortKey = "MlnetWebPort";
// The MD5 of the first 32,768 bytes of the module this version supports (lower-case hex); absent:
// the installed module is not compared.
inline constexpr const char* kModuleDigestKey = "P2PModuleMD5";
inline constexpr qint64 kModuleDigestBytes = 32768;
inline constexpr quint16 kDefaultGuiPort = 42424;
inline constexpr quint16 kDefaultWebPort = 4242;
// The server-list sources of downloads.ini.
inline constexpr const char* kKadNodesURL = "http://www.nodes-dat.com/dl.php?load=nodes&trace=12345";
inline constexpr const char* kServerMetURL = "http://www.gruk.org/server.met.gz";
inline constexpr const char* kServersPhpURL = "http://www.server-met.de/dl.php?load=min&trace=12345";

// The start line the core prints on its output once it listens.
inline constexpr const char* kStartLine = "Core started";
// What ld.so prints when a library of the program is missing.
inline constexpr const char* kLibraryError = "error while loading shared libraries";
inline constexpr const char* kBindFailed = "bind failed";
inline constexpr const char* kMarkerText = "haha";

QString programPath();
// Whether programPath() is the module of the home folder (the one the program may repair).
bool isInstalledModule(const QString& program);
// The digest of the program's first kModuleDigestBytes, empty for a shorter or unreadable one.
QString moduleDigest(const QString& program);
quint16 guiPort();
quint16 webPort();
QString pidPath();
QString markerPath();
QString downloadsIniPath();
QString usersIniPath();
// The users file of a core that never ran: its admin with this password (the core keeps the MD4
// of it). Answers whether it was written.
bool writeUsersIni(const QString& user, const QString& password);

QStringList arguments(bool virgin);
QProcessEnvironment environment();

// The pid of a live core of this user running program named by the pid file, else 0.
qint64 checkMlnetRunning(const QString& program);
// Whether pid is a live process of this user whose executable is program.
bool isOurCore(qint64 pid, const QString& program);
// Stops pid: the web command "kill", then SIGTERM, then SIGKILL, each followed by a bounded wait
// for the exit. With verify, the pid must pass isOurCore() first (checked after a pidfd is held,
// so the signal cannot reach a process that took the number meanwhile). Answers whether it ended.
bool stopCore(qint64 pid, const QString& program, bool verify, int graceMs = 3000);

// What became of a web command (core/LKP2PCoreHost.h).
using WebReply = LKP2PWebReply;
// How the core's answer page ends a command it leaves undone.
inline constexpr const char* kWebIgnoredText = ", ignoring...";
// The core's web interface on 127.0.0.1 and the web port: GET /submit?q=<words joined by '+'>
// with Basic auth in the core's login.
WebReply webCommandReply(const QStringList& words, int timeoutMs = 3000);
// Says why a reply other than Taken did not take ("the core refused the login", ...).
QString webReplyText(WebReply reply);
// Whether the core took it.
bool webCommand(const QStringList& words, int timeoutMs = 3000);

// ---- folders (local core only)
void initIncomingDirectory(bool dontCreateDownloadFolder);
void checkAndMakeIncoming(const QString& path, const QString& p2pPath);
void checkIncoming(const QString& path);
// Removes the core's leftovers ("urn_..." at the top, "*.tmp" anywhere), never following links.
void removeTrashFiles();
// The core's copy of the .torrent whose info-hash is hash (base32, any case, or hex), else empty.
QString torrentPathByHash(const QString& hash);
bool p2pDownloadFolderNotEmpty();
// Adds the Kad-nodes and second server-list sources after the first one, once; answers whether
// the file was changed.
bool fixDownloadsIni();
} // namespace LKMLDonkeyCore
