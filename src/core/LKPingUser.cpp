/*
 * Turns a request to notify into a Notify call on the session bus, and a later click into an
 * opened folder or a revealed file. notify moves to the main thread, asks the presentation hook
 * and hands the text to NoticeClient, which queues it until the server has told its capabilities,
 * then sends it and files the user info under the id the server returned. A click signal with that
 * id leads to responseUserAction, and showWhenThere then looks for the path on a timer. The
 * client's queue and table have no lock because they are touched only on the main thread; the
 * hooks sit under g_hooksMutex, and the interval and click count are atomic.
 */
#include "core/LKPingUser.h"

#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <mutex>

namespace {
// Used both as the bus name and as the interface name in the calls and signal connections below.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
// Sent as the action key in sendNow and compared in onActionInvoked; the two must agree or clicks
// are ignored.
const QString kDefaultAction = QStringLiteral("default");

// Held only to copy or replace a hook. The copy is called after release, so a hook that sets a
// handler itself does not deadlock.
std::mutex g_hooksMutex;
std::function<bool(const QVariantMap&)> g_shouldPresent;
std::function<void()> g_activate;
std::atomic<int> g_waitIntervalMs{LKPingUser::kWaitIntervalMs};
// Raised once per click in responseUserAction and lowered once at whichever end showWhenThere
// reaches.
std::atomic<int> g_waitingClicks{0};

// Lives on the main thread: sends the notices, keeps id -> user info, answers clicks.
class NoticeClient : public QObject {
    Q_OBJECT
public:
    // Call on the main thread only. The application owns the client and deletes it; the QPointer
    // then reads null instead of dangling.
    static NoticeClient* instance()
    {
        static QPointer<NoticeClient> client;
        if (!client) {
            client = new NoticeClient; // made on the main thread
            client->setParent(QCoreApplication::instance());
        }
        return client;
    }

    void send(const QString& text, const QVariantMap& userInfo)
    {
        // Queued first in every case. Three notices in a row at the start cause one
        // GetCapabilities call, and its answer flushes all three in order.
        queue_.append({text, userInfo});
        if (capabilitiesKnown_)
            flush();
        else if (!askingCapabilities_)
            askCapabilities();
    }

    // Counts notices whose id has come back; one still queued or awaiting its Notify reply is not
    // included.
    int pending() const { return int(notices_.size()); }

private:
    struct Outgoing {
        QString text;
        QVariantMap userInfo;
    };

    NoticeClient()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Naming the service makes QtDBus take the signals only from its current owner.
        bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
        bus.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
    }

    void askCapabilities()
    {
        askingCapabilities_ = true;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetCapabilities"));
        // As a child of the client the watcher goes with it, so the lambda, which uses this,
        // cannot run on a deleted client.
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
            QDBusPendingReply<QStringList> reply = *watcher;
            watcher->deleteLater();
            askingCapabilities_ = false;
            if (reply.isError()) {
                consoleLog(QStringLiteral("no notification server: %1").arg(reply.error().message()));
                queue_.clear(); // dropped, as on a desktop without notices; the next one asks again
                return;
            }
            capabilitiesKnown_ = true;
            bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
            flush();
        });
    }

    void flush()
    {
        const QList<Outgoing> outgoing = std::exchange(queue_, {});
        for (const Outgoing& n : outgoing)
            sendNow(n);
    }

    // With markup "a&b" is sent as "a&amp;b"; a server without it would show the entity literally,
    // so it gets the plain text.
    void sendNow(const Outgoing& n)
    {
        // File names come from outside: a server that reads markup gets them escaped.
        const QString body = bodyMarkup_ ? n.text.toHtmlEscaped() : n.text;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
        // QtDBus derives the call's signature from these C++ types, so 0 must stay uint and -1
        // int. Id 0 replaces no earlier notice, -1 leaves the expiry to the server, and the
        // actions are pairs of key and label.
        call << QStringLiteral("Larkspan") << uint(0) << QStringLiteral("larkspan") << QString::fromLatin1(LKPingUser::kTitle)
             << body << QStringList{kDefaultAction, QCoreApplication::translate("LKPingUser", "Show")}
             << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("larkspan")}} << int(-1);
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
        // Copied because n belongs to the list in flush, which is gone when the reply arrives.
        const QVariantMap userInfo = n.userInfo;
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, userInfo] {
            QDBusPendingReply<uint> reply = *watcher;
            watcher->deleteLater();
            // The failed notice is not sent again; only later ones start over with the
            // capabilities.
            if (reply.isError()) {
                consoleLog(QStringLiteral("notice not delivered: %1").arg(reply.error().message()));
                capabilitiesKnown_ = false; // the server may have gone; ask again next time
                return;
            }
            notices_.insert(reply.value(), userInfo);
        });
    }

public Q_SLOTS:
    // Connected by name: QtDBus matches signals to slot signatures.
    void onActionInvoked(uint id, const QString& action)
    {
        auto it = notices_.find(id);
        if (it == notices_.end() || action != kDefaultAction)
            return;
        // A notice without a path gives "" here, which makes the click activate the program. The
        // entry stays until onClosed removes it.
        const QString path = it->value(QString::fromLatin1(LKPingUser::kFullPath)).toString();
        LKPingUser::responseUserAction(path);
    }

    void onClosed(uint id, uint)
    {
        notices_.remove(id);
    }

private:
    QList<Outgoing> queue_;
    QHash<uint, QVariantMap> notices_;
    // While false, notices wait in queue_; bodyMarkup_ means something only while this is true.
    bool capabilitiesKnown_ = false;
    bool askingCapabilities_ = false;
    bool bodyMarkup_ = false;
};

// Looks once, then again after each pause with one try fewer. Starting from 11 that is at most 12
// looks and 11 pauses, about 11 seconds at the default interval.
void showWhenThere(const QString& path, int triesLeft)
{
    const QFileInfo info(path);
    if (info.exists()) {
        --g_waitingClicks;
        info.isDir() ? Workspace::openPath(path) : Workspace::revealPath(path);
        return;
    }
    if (triesLeft <= 0) {
        --g_waitingClicks;
        return;
    }
    QTimer::singleShot(g_waitIntervalMs.load(), QCoreApplication::instance(),
                       [path, triesLeft] { showWhenThere(path, triesLeft - 1); });
}
} // namespace

void LKPingUser::notify(const QString& text, const QString& fullPath, bool forceShow)
{
    const QVariantMap userInfo = userInfoFor(fullPath, forceShow);
    if (!QCoreApplication::instance())
        return;
    MainThread::run([text, userInfo] {
        std::function<bool(const QVariantMap&)> shouldPresent;
        {
            std::lock_guard lock(g_hooksMutex);
            shouldPresent = g_shouldPresent;
        }
        // A hook that answers false drops the notice for good; it is not kept for later.
        if (shouldPresent && !shouldPresent(userInfo))
            return;
        NoticeClient::instance()->send(text, userInfo);
    });
}

QVariantMap LKPingUser::userInfoFor(const QString& fullPath, bool forceShow)
{
    // Force wins over the path: a forced notice loses its path, so a click on it only activates
    // the program.
    if (forceShow)
        return {{QString::fromLatin1(kForceShow), QString::fromLatin1(kForceShow)}};
    if (!fullPath.isEmpty())
        return {{QString::fromLatin1(kFullPath), fullPath}};
    return {};
}

void LKPingUser::responseUserAction(const QString& path)
{
    if (path.isEmpty()) {
        std::function<void()> activate;
        {
            std::lock_guard lock(g_hooksMutex);
            activate = g_activate;
        }
        if (activate)
            activate();
        return;
    }
    QString target = path;
    // With "/data/p2p" as download folder, "a/b.txt" becomes "/data/p2p/a/b.txt". A relative path
    // that already resolves from the working directory is left alone.
    if (!QFileInfo::exists(target) && QFileInfo(target).isRelative())
        target = QStringLiteral("%1/%2").arg(Defaults::standard().stringForKey(QString::fromLatin1(LKDefaultsKey::P2PDownloadPath)), path);
    // Waits on a timer, never on the main thread itself.
    ++g_waitingClicks;
    MainThread::run([target] { showWhenThere(target, kWaitTries); });
}

void LKPingUser::setShouldPresentHandler(std::function<bool(const QVariantMap&)> handler)
{
    std::lock_guard lock(g_hooksMutex);
    g_shouldPresent = std::move(handler);
}

void LKPingUser::setActivateHandler(std::function<void()> handler)
{
    std::lock_guard lock(g_hooksMutex);
    g_activate = std::move(handler);
}

int LKPingUser::pendingNoticeCount()
{
    int n = 0;
    // n is a local taken by reference, so the closure must finish before this returns; the true
    // argument asks for that wait.
    MainThread::run([&n] { n = NoticeClient::instance()->pending(); }, true);
    return n;
}

int LKPingUser::waitingClickCount()
{
    return g_waitingClicks.load();
}

void LKPingUser::setWaitIntervalMs(int ms)
{
    g_waitIntervalMs = ms > 0 ? ms : 1;
}

#include "LKPingUser.moc"
