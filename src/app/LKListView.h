#pragma once
// One list page in its web view: the page comes from the program's resources, only its own
// address may load, new windows, downloads and permission requests are refused, and the bridge
// object is offered on a web channel. Native code drives the page through call(), whose
// arguments travel JSON-encoded (LKPageCall).
#include <QJsonArray>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

class QMimeData;
class QWebChannel;
class QWebEngineProfile;

class LKListPage : public QWebEnginePage {
    Q_OBJECT
public:
    LKListPage(QWebEngineProfile* profile, const QUrl& ownUrl, QObject* parent);
    QUrl ownUrl() const { return ownUrl_; }
    // Script errors reported by the page (tests read them).
    QStringList consoleErrors() const { return consoleErrors_; }

    // Whether a navigation to url may happen: only the page's own address.
    static bool isOwnPage(const QUrl& url, const QUrl& own);

Q_SIGNALS:
    // A navigation that was refused, such as a dropped link.
    void navigationRefused(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int lineNumber, const QString& sourceID) override;

private:
    QUrl ownUrl_;
    QStringList consoleErrors_;
};

class LKListView : public QWebEngineView {
    Q_OBJECT
public:
    static constexpr const char* kLocalPage = "qrc:/pages/larkspan.html";
    static constexpr const char* kRemotePage = "qrc:/pages/remote.html";

    // identifier: "cloud" for the remote page's view, anything else for the local page.
    LKListView(const QString& identifier, QObject* bridge, QWidget* parent = nullptr);
    ~LKListView() override;

    QString identifier() const { return identifier_; }
    bool isRemote() const { return identifier_ == QLatin1String("cloud"); }
    bool isLoaded() const { return loaded_; }
    LKListPage* listPage() const { return page_; }
    void loadOwnPage();

    // A page function with its arguments, without waiting.
    void call(const QString& function, const QJsonArray& args = {});
    void runScript(const QString& script);
    // A page function's answer; the main thread keeps handling events while it waits.
    QVariant callAndWait(const QString& function, const QJsonArray& args = {}, int timeoutMs = 5000);
    QVariant evaluate(const QString& script, int timeoutMs = 5000);

    // Drops on the page go here instead of to the page: asked on entering (perform false) and on
    // the drop; it answers whether it takes them.
    std::function<bool(const QMimeData*, bool perform)> dropHandler;

    // The profile every list page uses: in memory only, icon scheme installed, downloads refused.
    static QWebEngineProfile* sharedProfile();

Q_SIGNALS:
    void pageLoaded(bool ok);
    void contextMenuWanted(const QPoint& globalPos);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // false: no handler, the page has the event
    bool handOverDrop(QDropEvent* event, bool perform);

    QString identifier_;
    LKListPage* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    bool loaded_ = false;
};
