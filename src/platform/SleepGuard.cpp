/*
 * Keeps sleep away by holding a file descriptor from login1 for as long as `needed` answers true.
 * recheck() compares the need with what is held and calls take() or release(). take() sends its
 * request without blocking; the answer stores the descriptor and runs recheck() again.
 */
#include "platform/SleepGuard.h"

#include "platform/LKLog.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
} // namespace

SleepGuard::SleepGuard(std::function<bool()> needed, QDBusConnection bus, const QString& service, QObject* parent)
    : QObject(parent), needed_(std::move(needed)), bus_(std::move(bus)), service_(service)
{
    if (bus_.isConnected())
        bus_.connect(service_, QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("PrepareForSleep"), this,
                     SLOT(prepareForSleep(bool)));
}

SleepGuard::~SleepGuard()
{
    release();
}

void SleepGuard::recheck()
{
    // An empty `needed` function counts as no need.
    const bool need = needed_ && needed_();
    if (need && !isHeld())
        take();
    else if (!need && isHeld())
        release();
}

void SleepGuard::prepareForSleep(bool goingToSleep)
{
    if (goingToSleep && !isHeld() && needed_ && needed_())
        take();
}

void SleepGuard::take()
{
    if (taking_)
        return; // one request at a time: no second inhibitor
    if (!bus_.isConnected()) {
        warn(QStringLiteral("sleep guard: no system bus, the computer may sleep during transfers"));
        return;
    }
    taking_ = true;
    QDBusMessage call = QDBusMessage::createMethodCall(service_, QLatin1String(kPath), QLatin1String(kInterface),
                                                       QStringLiteral("Inhibit"));
    // The arguments are what, who, why and mode, in that order. In "block" mode the inhibitor
    // lasts until its descriptor is closed.
    call << QStringLiteral("sleep:idle") << QLatin1String(kWho) << QLatin1String(kWhy) << QStringLiteral("block");
    // The guard is the watcher's parent, so an answer still awaited when the guard is destroyed no
    // longer calls back into it.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        taking_ = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError()) {
            warn(QStringLiteral("sleep guard: login1 refused the inhibitor (%1)").arg(reply.error().name()));
            // Nothing is retried here; with taking_ cleared, the next recheck() may ask again.
            return;
        }
        held_ = reply.value();
        // the need may have gone while login1 answered
        recheck();
    });
}

void SleepGuard::release()
{
    held_ = QDBusUnixFileDescriptor(); // the last copy closes the descriptor
}

void SleepGuard::warn(const QString& text)
{
    // exchange() returns the old flag, so only the first warning is logged, and both kinds of
    // failure share that one chance.
    if (!std::exchange(warned_, true))
        consoleLog(text);
}
