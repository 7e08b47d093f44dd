#pragma once
// Sharing a transfer from its list item: a small popup of share rows beside the item's share
// button, and the share action. Rows: 0 the posting page of the web service (a setting; opened in
// the browser), 1 e-mail (xdg-email with an argument list, the finished file attached; a mailto:
// link with every part percent-encoded, also when xdg-email is missing), 2 copy the link. No shell and
// no script text is ever built: each part is its own argument or percent-encoded.
#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

class LKMainWindowController;
class LKMainWindowModel;
class QListWidget;

class LKShareController : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kPerformShareAction = "uiNotificationPerformShareAction";
    enum Service { ServicePost = 0, ServiceEmail = 1, ServiceCopyLink = 2 };
    static constexpr int kRowHeight = 22;
    static constexpr int kPopupWidth = 150;

    // What one share names.
    struct Item {
        QString name;
        bool finished = false;
        QString fullPath; // "" for a remote transfer
        bool isP2P = false;
        QString uri;
    };

    LKShareController(LKMainWindowController& window, LKMainWindowModel* model, QObject* parent = nullptr);
    ~LKShareController() override;

    // ---- the texts and commands, as plain functions
    static QStringList rowTitles();
    static int popupHeight() { return int(rowTitles().size()) * kRowHeight + 7; }
    static QString shareText(int service, const Item& item);
    static QString emailSubject();
    static QUrl postPageUrl(const QString& text);
    static QStringList emailArguments(const QString& text, const QString& attachment);
    static QUrl mailtoUrl(const QString& text);
    // A remote id "rt:" + host serial + "-" + MD5 of the link: the serial and the digest (split at
    // the last "-", a serial may hold one), or nullopt when it is no remote id.
    static std::optional<std::pair<QString, QString>> splitRemoteId(const QString& uiid);

    // ---- the popup and the action
    // shareTaskWithParameter:, after the window split the parameter. Nothing while it is shown.
    void openShare(const QString& uiid, int top);
    // shareTask: with the chosen row.
    void shareTask(int service);
    // The transfer a share names: nullopt when the local record is gone.
    std::optional<Item> itemFor(const QString& uiid) const;
    void shareAction(int service, const Item& item);

    QFrame* popup() const { return popup_; }
    QListWidget* table() const { return table_; }
    QString sharedId() const { return shareTransferUIID_; }
    // How the programs and the clipboard are reached (tests record them).
    std::function<bool(const QString& program, const QStringList& arguments)> startProgram;
    std::function<bool(const QString& program)> programExists;
    std::function<void(const QString& text)> copyText;

private:
    void openUrl(const QUrl& url);

    LKMainWindowController& window_;
    LKMainWindowModel* model_;
    QPointer<QFrame> popup_;
    QListWidget* table_ = nullptr;
    QString shareTransferUIID_;
    QMetaObject::Connection rowsConnection_;
};
