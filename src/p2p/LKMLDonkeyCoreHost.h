#pragma once
// The local MLDonkey core as the controller and the windows see it (LKMLDonkeyCore's program,
// folders and web commands).
#include "core/LKP2PCoreHost.h"

class LKMLDonkeyCoreHost : public LKP2PCoreHost {
public:
    QString programPath() override;
    bool checksModule(const QString& program) override;
    bool isOutdatedModule(const QString& program) override;
    void forgetFirstRun() override;
    void fixServerListWhileIdle() override;
    bool downloadFolderNotEmpty() override;
    QString torrentPathByHash(const QString& hash) override;
    void relinkIncoming() override;
    LKP2PWebReply webCommand(const QStringList& words, int timeoutMs) override;
};
