/*
 * Plays the desktop's notification service and file manager on the session bus, and catches file
 * URLs opened inside the test process. Each bus fake opens a private connection, exports its slots
 * there and takes the well-known service name; the outcome is kept for isValid(). Incoming calls
 * are recorded in public lists for the test to inspect, and the test can send the notification
 * signals back.
 */
#include "FakeDesktopServices.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <atomic>

namespace {
const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");

QDBusConnection connectOwn(const char* role)
{
    // connectToBus() hands back an existing connection when the name is already in use, so the
    // serial number keeps every fake on one of its own.
    static std::atomic<int> serial{0};
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                         QStringLiteral("larkspan-test-%1-%2").arg(QLatin1String(role)).arg(++serial));
}

bool publish(QDBusConnection& bus, const QString& service, const QString& path, QObject* object)
{
    // The object is exported before the name is taken, so whoever finds the service also finds its
    // object.
    return bus.isConnected() && bus.registerObject(path, object, QDBusConnection::ExportAllSlots)
        && bus.registerService(service);
}
} // namespace

FakeNotificationServer::FakeNotificationServer(bool bodyMarkup)
    : bus_(connectOwn("notifications")), bodyMarkup_(bodyMarkup)
{
    valid_ = publish(bus_, kNotifications, kNotificationsPath, this);
}

FakeNotificationServer::~FakeNotificationServer()
{
    bus_.unregisterService(kNotifications);
    QDBusConnection::disconnectFromBus(bus_.name());
}

QStringList FakeNotificationServer::GetCapabilities()
{
    QStringList caps{QStringLiteral("actions"), QStringLiteral("body")};
    if (bodyMarkup_)
        caps << QStringLiteral("body-markup");
    return caps;
}

uint FakeNotificationServer::Notify(const QString& appName, uint, const QString& appIcon, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap& hints, int)
{
    // Ids start at 1. The id to replace is ignored: a replacing call gets a new id and a further
    // entry.
    notices.append({++lastId_, appName, appIcon, summary, body, actions, hints});
    return lastId_;
}

void FakeNotificationServer::CloseNotification(uint id)
{
    // In the notification specification, reason 3 stands for a close requested through this call.
    // The entry stays in notices.
    closeNotice(id, 3);
}

QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion)
{
    vendor = QStringLiteral("Larkspan tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("recorder");
}

void FakeNotificationServer::invokeAction(uint id, const QString& action, bool impostor)
{
    QDBusMessage signal = QDBusMessage::createSignal(kNotificationsPath, kNotifications, QStringLiteral("ActionInvoked"));
    signal << id << action;
    if (!impostor) {
        bus_.send(signal);
        return;
    }
    QDBusConnection other = connectOwn("impostor");
    other.send(signal);
    other.interface()->call(QStringLiteral("GetId")); // the signal has left before the connection closes
    QDBusConnection::disconnectFromBus(other.name());
}

void FakeNotificationServer::closeNotice(uint id, uint reason)
{
    QDBusMessage signal = QDBusMessage::createSignal(kNotificationsPath, kNotifications, QStringLiteral("NotificationClosed"));
    signal << id << reason;
    bus_.send(signal);
}

FakeFileManager::FakeFileManager() : bus_(connectOwn("filemanager"))
{
    valid_ = publish(bus_, QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"), this);
}

FakeFileManager::~FakeFileManager()
{
    bus_.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    QDBusConnection::disconnectFromBus(bus_.name());
}

void FakeFileManager::ShowItems(const QStringList& uris, const QString&)
{
    // One call makes one entry, however many URIs it carries.
    shownItems.append(uris);
}

void FakeFileManager::ShowFolders(const QStringList&, const QString&) {}
void FakeFileManager::ShowItemProperties(const QStringList&, const QString&) {}

OpenedUrlRecorder::OpenedUrlRecorder()
{
    // The slot is called by its name, so "open" must match the method. Handlers are kept per
    // scheme for the whole process, so only one recorder can be in effect at a time.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open");
}

OpenedUrlRecorder::~OpenedUrlRecorder()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}
