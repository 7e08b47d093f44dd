#pragma once
// Keeps the computer awake while transfers run: a login1 "sleep:idle" inhibitor whose descriptor
// is held while needed and closed when not. The guard asks `needed` on each re-check and on
// login1's will-sleep notice (a late safety net: by then sleep is already under way).
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <functional>

class SleepGuard : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kWho = "Larkspan";
    static constexpr const char* kWhy = "Active Larkspan Transfer(s) Remain";

    // service: login1's bus name (tests give a stand-in's)
    SleepGuard(std::function<bool()> needed, QDBusConnection bus = QDBusConnection::systemBus(),
               const QString& service = QStringLiteral("org.freedesktop.login1"), QObject* parent = nullptr);
    ~SleepGuard() override; // closes a held inhibitor

    // Takes the inhibitor when needed and not held, closes it when held and not needed.
    void recheck();
    bool isHeld() const { return held_.isValid(); }
    // An answer from login1 is awaited.
    bool isTaking() const { return taking_; }

private Q_SLOTS:
    void prepareForSleep(bool goingToSleep);

private:
    void take();
    void release();
    void warn(const QString& text);

    std::function<bool()> needed_;
    QDBusConnection bus_;
    QString service_;
    QDBusUnixFileDescriptor held_;
    bool taking_ = false;
    bool warned_ = false; // a failure is logged once, not on every re-check
};
