#pragma once
// One list page in its web view: the page comes from the program's resources, only its own
// address may load, new windows, downloads and permission requests are refused, and the bridge
// object is offered on a web channel. Native code drives the page through call(), whose
// arguments travel JSON-encoded (LKPageCall).
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>
#include <vector>

class QTimer;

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
    // In a burst, calls go to the page at most this often (ms): each script costs the page a style
    // and layout pass, and a burst of short transfers at 25 a second kept its process busy. Four
    // times a second still looks live; at eight, a page's hundred links cost the page process a
    // third more.
    static constexpr int kTickMs = 250;

    // identifier: "cloud" for the remote page's view, anything else for the local page.
    LKListView(const QString& identifier, QObject* bridge, QWidget* parent = nullptr);
    ~LKListView() override;

    QString identifier() const { return identifier_; }
    bool isRemote() const { return identifier_ == QLatin1String("cloud"); }
    bool isLoaded() const { return loaded_; }
    LKListPage* listPage() const { return page_; }
    void loadOwnPage();

    // A page function with its arguments, without waiting. Calls go to the page in order, those of
    // one tick as one script: alone, each costs the page a message, a compile and a run, and a
    // burst of short transfers kept the page's process busy long after the burst.
    void call(const QString& function, const QJsonArray& args = {});
    void runScript(const QString& script);
    // A refresh of the whole list that reads the page as it stands when it runs: one still waiting
    // in the tick is dropped for this one, which goes after what was queued since.
    void callOnce(const QString& function, const QJsonArray& args = {});
    // A refresh of items whose text is made as it goes to the page, from their state then, by
    // build (one call for all of them): in a burst each transfer changes several times a tick.
    // A request for an item already waiting in a refresh of the same kind adds nothing, as that
    // one will show its newest state, unless another script was queued since; another item joins
    // the last thing queued when that is a refresh of the same kind, else it goes at the end. Of
    // what was queued, callOnce's refreshes of the whole list count as neither: they read the page
    // as it stands when they run.
    using ItemsScript = std::function<QString(const QVariantList& items)>;
    void refreshItem(const QString& kind, const QString& id, const QVariant& item, const ItemsScript& build);
    // What waits goes to the page now.
    void flushScripts();
    // A script whose answer comes to answer, after everything queued before it.
    void runScript(const QString& script, const std::function<void(const QVariant&)>& answer);
    // A page function whose answer comes to answer, after everything queued before it.
    void call(const QString& function, const QJsonArray& args, const std::function<void(const QVariant&)>& answer);
    // A script's answer, waited for in a nested event loop: for tests only, since whatever the
    // main thread handles meanwhile runs in the middle of the caller.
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

    void queue(const QString& onceKey, const QString& script);
    void startFlushTimer();

    QString identifier_;
    LKListPage* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    bool loaded_ = false;
    // Scripts waiting for the end of the tick, in order; a callOnce entry has its function's name,
    // a refresh of items its kind, its items and how its text is made.
    struct Queued {
        QString onceKey;
        QString script;
        QString kind;
        QVariantList items;
        ItemsScript build;
    };
    std::vector<Queued> queued_;
    // kind -> the ids waiting in refreshes of that kind
    QHash<QString, QSet<QString>> waitingItems_;
    QTimer* flushTimer_ = nullptr;
    QElapsedTimer clock_;
    qint64 lastFlushMs_ = -kTickMs;
};
