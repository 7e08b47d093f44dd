#pragma once
// The bridge object both list pages call as "LkspReceiver". It publishes exactly the calls the
// pages make; everything else on the native side stays out of the pages' reach.
#include "platform/RefTime.h"

#include <QFont>
#include <QObject>
#include <QString>
#include <QVariant>

// What the bridge asks of the main window.
class LKWebViewCommandReceiverDelegate {
public:
    virtual ~LKWebViewCommandReceiverDelegate() = default;
    virtual void pauseResumeOpenTaskWithUIID(const QString& uiid) = 0;
    virtual void removeTaskWithUIID(const QString& uiid) = 0;
    virtual void removeRemoteTaskWithUIID(const QString& uiid) = 0;
    virtual void pauseResumeRemoteTaskWithUIID(const QString& uiid) = 0;
    virtual void shareTaskWithParameter(const QString& parameter) = 0;
    virtual void renameTaskWithUIID(const QString& uiid, const QString& newName) = 0;
    virtual void openSpeedLimitPopover() = 0;
    virtual void learnMore() = 0;
    virtual void connectRemote() = 0;
    // A page's selection as it changes (remote: the remote page's).
    virtual void selectionChangedInPage(bool remote, const QStringList& ids) {}
};

class LKWebViewCommandReceiver : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kScriptName = "LkspReceiver";
    static constexpr const char* kRemotePrefix = "rt:";
    // share calls closer together than this are ignored
    static constexpr double kShareInterval = 0.3;

    explicit LKWebViewCommandReceiver(LKWebViewCommandReceiverDelegate* delegate, QObject* parent = nullptr);

    Q_INVOKABLE int pauseResumeOpenTask(const QVariant& uiid);
    Q_INVOKABLE int removeTask(const QVariant& uiid);
    Q_INVOKABLE int shareTask(const QVariant& text);
    Q_INVOKABLE int renameTask(const QVariant& uiid, const QVariant& newName);
    Q_INVOKABLE int openSpeedLimit();
    Q_INVOKABLE QString truncateMiddle(const QVariant& text, const QVariant& width);
    Q_INVOKABLE int learnMore();
    Q_INVOKABLE int connectRemote();
    // page: "remote" or "local"; ids: the selected items' ids as a JSON array text.
    Q_INVOKABLE int selectionChanged(const QVariant& page, const QVariant& ids);

    // The native twin of the pages' truncation; a non-text gives "".
    static QString stringByTruncateMiddle(const QVariant& text, int width, const QFont& font);
    // Helvetica 12 pixels, the font the pages measure names in.
    static QFont nameFont();

private:
    LKWebViewCommandReceiverDelegate* delegate_;
    QFont attr_;
    RefTime lastShareClick_;
};
