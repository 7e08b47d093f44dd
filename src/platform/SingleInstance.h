#pragma once
// One running program per user: the first launch listens on a local socket in $XDG_RUNTIME_DIR
// (only its user can reach it, and each caller's user id is checked); a later launch hands its
// arguments and working folder to it and exits.
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSocketName = "larkspan.sock";
    static constexpr const char* kGreeting = "larkspan-args/1";
    static constexpr qint64 kMaxMessageBytes = 1 << 20;
    // The answer to a sender that waits for its link's outcome: "" taken, else why not.
    using OutcomeAnswer = std::function<void(const QString&)>;

    // The socket's path: in $XDG_RUNTIME_DIR, else in a private folder of the temporary folder.
    static QString socketPath();
    // Hands the arguments to a running program; true when it took them.
    static bool handOver(const QStringList& arguments, const QString& workingFolder, int timeoutMs = 3000);

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;
    // Starts listening; false when another program listens already or the socket can't be made.
    bool listen();
    bool isListening() const { return server_.isListening(); }
    // Whether a program listens on the socket (it may not answer yet).
    static bool anotherListens();

    // One launch at a time decides whether it runs: held from before the hand-over until the
    // socket listens. flock, so a launch that dies lets go; timeoutMs 0 tries once.
    class StartLock {
    public:
        explicit StartLock(int timeoutMs = 30000);
        ~StartLock();
        StartLock(const StartLock&) = delete;
        StartLock& operator=(const StartLock&) = delete;
        bool held() const { return held_; }

    private:
        int fd_ = -1;
        bool held_ = false;
    };

    enum class Start { Primary, HandedOver, NoAnswer, Unshared };
    // The launch's decision: hands the arguments to a running program (waiting up to answerMs for
    // one that is still starting), or listens itself. NoAnswer: a program listens but never took
    // them; a second one beside it would share its store, so this launch should end. Unshared: no
    // socket could be made, this launch runs alone.
    Start start(const QStringList& arguments, const QString& workingFolder, int answerMs = 30000);

Q_SIGNALS:
    // Main thread; arguments without the program name, possibly empty.
    void argumentsReceived(const QStringList& arguments, const QString& workingFolder);
    // Main thread: one link whose sender waits for its transfer's outcome (the browser's helper,
    // which lets the browser drop its own download only then). answer("") says the transfer is
    // under way, any other text why not; it is called once, and a caller gone meanwhile is no fault.
    void linkWithOutcomeReceived(const QString& link, const SingleInstance::OutcomeAnswer& answer);

private:
    void accept();
    QLocalServer server_;
};
