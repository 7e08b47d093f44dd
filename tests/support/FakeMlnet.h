#pragma once
// The fake core (tests/support/fakecore) installed as this test's mlnet: in the home folder's
// "bin", on free loopback ports, told how to behave through its configuration file, and followed
// through its event log (see runAsMlnet in FakeCore.cpp). Every core it started is gone when the
// object is.
#include <QString>
#include <QStringList>

class FakeMlnet {
public:
    // Copies the program to home/bin/mlnet (or to path), names it in the settings and picks the
    // GUI and web ports.
    explicit FakeMlnet(const QString& path = {});
    ~FakeMlnet();
    FakeMlnet(const FakeMlnet&) = delete;
    FakeMlnet& operator=(const FakeMlnet&) = delete;

    QString program() const { return program_; }
    quint16 guiPort() const { return guiPort_; }
    quint16 webPort() const { return webPort_; }
    // "key value" lines of fake-mlnet.conf (replaces the file).
    void configure(const QStringList& lines);

    QStringList log() const;
    // The lines of the log that begin with prefix, without it.
    QStringList logged(const QString& prefix) const;
    // Waits (bounded) until at least count lines begin with prefix.
    bool waitForLog(const QString& prefix, int count = 1, int timeoutMs = 15000) const;
    // The pids of every core started so far.
    QList<qint64> starts() const { return pidsOf(logged(QStringLiteral("START "))); }
    static bool isAlive(qint64 pid);
    // SIGKILL to every core this object's log names that still runs.
    void killAll() const;

private:
    static QList<qint64> pidsOf(const QStringList& lines);
    QString program_;
    quint16 guiPort_ = 0;
    quint16 webPort_ = 0;
};
