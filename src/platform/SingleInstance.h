#pragma once
// One running program per user: the first launch listens on a local socket in $XDG_RUNTIME_DIR
// (only its user can reach it, and each caller's user id is checked); a later launch hands its
// arguments and working folder to it and exits.
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSocketName = "larkspan.sock";
    static constexpr const char* kGreeting = "larkspan-args/1";
    static constexpr qint64 kMaxMessageBytes = 1 << 20;

    // The socket's path: in $XDG_RUNTIME_DIR, else in a private folder of the temporary folder.
    static QString socketPath();
    // Hands the arguments to a running program; true when it took them.
    static bool handOver(const QStringList& arguments, const QString& workingFolder, int timeoutMs = 3000);

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;
    // Starts listening; false when another program listens already or the socket can't be made.
    bool listen();
    bool isListening() const { return server_.isListening(); }

Q_SIGNALS:
    // Main thread; arguments without the program name, possibly empty.
    void argumentsReceived(const QStringList& arguments, const QString& workingFolder);

private:
    void accept();
    QLocalServer server_;
};
