#pragma once
// Runs the fake MLDonkey core (tests/support/fakecore) for one test and follows what it reports on
// its standard output. Waits spin the test's event loop and are bounded.
#include <QProcess>
#include <QStringList>

class FakeCoreProcess {
public:
    explicit FakeCoreProcess(QStringList arguments = {});
    ~FakeCoreProcess();
    FakeCoreProcess(const FakeCoreProcess&) = delete;
    FakeCoreProcess& operator=(const FakeCoreProcess&) = delete;

    // Starts the program and waits for it to listen; false when it does not.
    bool start();
    void stop();
    quint16 port() const { return port_; }

    // Waits for the next line, after the last one a wait found, that begins with prefix.
    bool waitForLine(const QString& prefix, int timeoutMs = 10000, QString* line = nullptr);
    int countLines(const QString& prefix) const;
    QStringList lines() const { return lines_; }
    // One command on the program's standard input (see FakeCore.cpp).
    void command(const QString& text);

    static QString programPath();

private:
    void readOutput();

    QStringList arguments_;
    QProcess process_;
    QByteArray partial_;
    QStringList lines_;
    int cursor_ = 0;
    quint16 port_ = 0;
};
