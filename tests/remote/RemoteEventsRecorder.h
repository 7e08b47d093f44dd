#pragma once
// A remote agent's events as lines of text ("hostDisconnected SERIAL", "controlFileArrived PATH"),
// handed to the test's sink on the agent's thread.
#include "core/LKRemoteDownloadAgent.h"

#include <QString>
#include <functional>

class RemoteEventsRecorder : public LKRemoteDownloadAgentEvents {
public:
    explicit RemoteEventsRecorder(std::function<void(const QString&)> sink) : sink_(std::move(sink)) {}
    void controlFileArrived(const QString& localPath) override { sink_(QStringLiteral("controlFileArrived ") + localPath); }
    void hostInfoChanged() override { sink_(QStringLiteral("hostInfoChanged")); }
    void taskInfoChanged() override { sink_(QStringLiteral("taskInfoChanged")); }
    void hostDisconnected(const QString& serial) override { sink_(QStringLiteral("hostDisconnected ") + serial); }
    void republishList() override { sink_(QStringLiteral("republishList")); }
    void accountUnlinked() override { sink_(QStringLiteral("accountUnlinked")); }

private:
    std::function<void(const QString&)> sink_;
};
