#include "platform/Workspace.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <mutex>

#ifdef LARKSPAN_HAVE_CANBERRA
#include <canberra.h>
#endif

bool Workspace::openPath(const QString& path)
{
    if (path.isEmpty())
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void Workspace::revealPath(const QString& path)
{
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()) {
        // a file manager that can be started on demand counts as well
        const QStringList activatable = bus.interface()->activatableServiceNames();
        if (bus.interface()->isServiceRegistered(service) || activatable.contains(service)) {
            QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                               service, QStringLiteral("ShowItems"));
            call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
            if (bus.send(call))
                return;
        }
    }
    openPath(QFileInfo(path).absolutePath());
}

bool Workspace::moveToTrash(const QString& path)
{
    // Qt's trash misbehaves while the data folder does not exist
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty())
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    QDir().mkpath(dataHome);
    return QFile::moveToTrash(path);
}

void Workspace::playCompletionSound()
{
#ifdef LARKSPAN_HAVE_CANBERRA
    static std::mutex lock;
    static ca_context* context = nullptr;
    std::lock_guard<std::mutex> g(lock);
    if (!context && ca_context_create(&context) != CA_SUCCESS) {
        context = nullptr;
        return;
    }
    ca_context_play(context, 0, CA_PROP_EVENT_ID, "complete", CA_PROP_EVENT_DESCRIPTION, "Transfer completed", nullptr);
#endif
}
