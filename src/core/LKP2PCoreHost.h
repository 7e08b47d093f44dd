#pragma once
// What the controller and the windows ask of the P2P engine besides an agent's dealings with a
// running core: the core as a program and as a folder. The engine's own (LKMLDonkeyCoreHost) is
// the program's; whoever builds the controller or a window hands one in.
#include <QString>
#include <QStringList>

// What became of a web command to the core: it took it (a 2xx answer), refused the login (401
// or 403), answered with another error, or did not answer at all (no core on the web port).
enum class LKP2PWebReply { Taken, LoginRefused, Failed, NoCore };

class LKP2PCoreHost {
public:
    virtual ~LKP2PCoreHost() = default;

    // The core program to run; empty when none is installed.
    virtual QString programPath() = 0;
    // Whether program is the module this program installs and a digest of the one this version
    // supports is set to compare it with (a core the user names is theirs); reads nothing.
    virtual bool checksModule(const QString& program) = 0;
    // Whether program is such a module and not the one this version supports. Reads the program,
    // which may take long (a home folder on a network mount): off the main thread.
    virtual bool isOutdatedModule(const QString& program) = 0;
    // The next start of the core passes the first-run options again.
    virtual void forgetFirstRun() = 0;
    // Adds the server-list sources to the core's own list, while no core runs (a running core
    // rewrites its files).
    virtual void fixServerListWhileIdle() = 0;
    // Whether the P2P download folder holds anything.
    virtual bool downloadFolderNotEmpty() = 0;
    // The core's copy of the .torrent of that info-hash (base32, any case, or hex), else empty.
    virtual QString torrentPathByHash(const QString& hash) = 0;
    // Links the core's incoming folders to the P2P download folder again.
    virtual void relinkIncoming() = 0;
    // A web command to the core (its words); waits for the answer up to the bound, so it runs
    // off the main thread.
    virtual LKP2PWebReply webCommand(const QStringList& words, int timeoutMs) = 0;
};
