#pragma once
// Recording stand-ins for the desktop's notification server and file manager, each on a D-Bus
// connection of its own (so calls really travel over the bus), and a recorder of opened URLs.
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice {
        uint id = 0;
        QString appName, icon, summary, body;
        QStringList actions;
        QVariantMap hints;
    };

    explicit FakeNotificationServer(bool bodyMarkup = false);
    ~FakeNotificationServer() override;
    bool isValid() const { return valid_; }

    QList<Notice> notices;
    // Sends ActionInvoked / NotificationClosed as the server (from another connection when
    // impostor is set: a sender that does not own the service name).
    void invokeAction(uint id, const QString& action = QStringLiteral("default"), bool impostor = false);
    void closeNotice(uint id, uint reason = 2);

public Q_SLOTS:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    QDBusConnection bus_;
    bool valid_ = false;
    bool bodyMarkup_;
    uint lastId_ = 0;
};

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    FakeFileManager();
    ~FakeFileManager() override;
    bool isValid() const { return valid_; }
    QList<QStringList> shownItems;

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& startupId);
    void ShowFolders(const QStringList& uris, const QString& startupId);
    void ShowItemProperties(const QStringList& uris, const QString& startupId);

private:
    QDBusConnection bus_;
    bool valid_ = false;
};

// Takes every file: URL that QDesktopServices::openUrl is asked to open.
class OpenedUrlRecorder : public QObject {
    Q_OBJECT
public:
    OpenedUrlRecorder();
    ~OpenedUrlRecorder() override;
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};
