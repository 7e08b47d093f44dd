#include "platform/Workspace.h"

#include "platform/LKLog.h"
#include "platform/MainThread.h"

#include <QDBusConnection>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <chrono>
#include <mutex>

#ifdef LARKSPAN_HAVE_CANBERRA
#include <canberra.h>
#endif
#ifdef LARKSPAN_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

#ifdef LARKSPAN_HAVE_ALSA
namespace {
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
} // namespace
#endif

void Workspace::openPath(const QString& path)
{
    if (path.isEmpty())
        return;
    // the desktop's handlers are reached from the main thread only
    MainThread::run([path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
}

void Workspace::revealPath(const QString& path)
{
    const QString parent = QFileInfo(path).absolutePath();
    MainThread::run([path, parent] {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!QCoreApplication::instance() || !bus.isConnected()) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(parent));
            return;
        }
        const QString service = QStringLiteral("org.freedesktop.FileManager1");
        QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                           service, QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, parent] {
            watcher->deleteLater();
            if (watcher->isError()) // no file manager on the bus: show the folder that holds it
                QDesktopServices::openUrl(QUrl::fromLocalFile(parent));
        });
    });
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
    static std::chrono::steady_clock::time_point last;
    std::lock_guard<std::mutex> g(lock);
    // A burst of finishes (a page's images) sounds once: each sound opens the audio device and
    // decodes its file again, and a hundred of them at once are one noise anyway.
    const auto now = std::chrono::steady_clock::now();
    if (last.time_since_epoch().count() != 0 && now - last < kCompletionSoundGap)
        return;
    last = now;
#ifdef LARKSPAN_HAVE_ALSA
    // without a sound card ALSA writes a dozen lines at every sound
    if (!context && !libraryReportsWanted())
        snd_lib_error_set_handler(quietAlsa);
#endif
    if (!context && ca_context_create(&context) != CA_SUCCESS) {
        context = nullptr;
        return;
    }
    ca_context_play(context, 0, CA_PROP_EVENT_ID, "complete", CA_PROP_EVENT_DESCRIPTION, "Transfer completed", nullptr);
#endif
}
