#include "LKListView.h"

#include "LKIconSchemeHandler.h"
#include "LKPageCall.h"
#include "platform/LKLog.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <algorithm>
#include <memory>

LKListPage::LKListPage(QWebEngineProfile* profile, const QUrl& ownUrl, QObject* parent)
    : QWebEnginePage(profile, parent), ownUrl_(ownUrl)
{
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, Feature feature) { setFeaturePermission(origin, feature, PermissionDeniedByUser); });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
}

bool LKListPage::isOwnPage(const QUrl& url, const QUrl& own)
{
    if (!url.isValid())
        return false;
    const QUrl a = url.adjusted(QUrl::RemoveFragment | QUrl::NormalizePathSegments);
    const QUrl b = own.adjusted(QUrl::RemoveFragment | QUrl::NormalizePathSegments);
    return a.scheme() == b.scheme() && a.host() == b.host() && a.query() == b.query()
        && a.path(QUrl::FullyDecoded) == b.path(QUrl::FullyDecoded);
}

bool LKListPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (isOwnPage(url, ownUrl_))
        return true;
    Q_EMIT navigationRefused(url);
    return false;
}

QWebEnginePage* LKListPage::createWindow(WebWindowType)
{
    return nullptr;
}

void LKListPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                          int lineNumber, const QString& sourceID)
{
    if (level == ErrorMessageLevel) {
        consoleErrors_.append(QStringLiteral("%1:%2: %3").arg(sourceID).arg(lineNumber).arg(message));
        consoleLog(QStringLiteral("page error %1").arg(consoleErrors_.last()));
    }
}

QWebEngineProfile* LKListView::sharedProfile()
{
    static QWebEngineProfile* profile = [] {
        auto* p = new QWebEngineProfile(QCoreApplication::instance()); // off the record: nothing on disk
        p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        p->installUrlSchemeHandler(LKIconSchemeHandler::kScheme, new LKIconSchemeHandler(p));
        QObject::connect(p, &QWebEngineProfile::downloadRequested, p,
                         [](QWebEngineDownloadRequest* download) { download->cancel(); });
        QWebEngineSettings* s = p->settings();
        s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
        s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
        s->setAttribute(QWebEngineSettings::ShowScrollBars, true);
        return p;
    }();
    return profile;
}

LKListView::LKListView(const QString& identifier, QObject* bridge, QWidget* parent)
    : QWebEngineView(parent), identifier_(identifier)
{
    const QUrl own(QLatin1String(isRemote() ? kRemotePage : kLocalPage));
    page_ = new LKListPage(sharedProfile(), own, this);
    // Opaque: on a real X server a transparent page is never composited and the list stays grey.
    page_->setBackgroundColor(QColor(0xf4, 0xf4, 0xf4));
    channel_ = new QWebChannel(page_);
    if (bridge)
        channel_->registerObject(QLatin1String("LkspReceiver"), bridge);
    page_->setWebChannel(channel_);
    setPage(page_);
    clock_.start();
    flushTimer_ = new QTimer(this);
    flushTimer_->setSingleShot(true);
    connect(flushTimer_, &QTimer::timeout, this, &LKListView::flushScripts);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    // A refused navigation also ends in a failed load; the page shown is still ours.
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (!ok)
            return;
        loaded_ = true;
        Q_EMIT pageLoaded(ok);
    });
}

LKListView::~LKListView()
{
    // the page goes before the view it draws into
    setPage(nullptr);
    delete page_;
}

void LKListView::loadOwnPage()
{
    loaded_ = false;
    queued_.clear();
    waitingItems_.clear();
    flushTimer_->stop();
    page_->load(page_->ownUrl());
}

void LKListView::call(const QString& function, const QJsonArray& args)
{
    runScript(LKPageCall::callText(function, args));
}

void LKListView::runScript(const QString& script)
{
    queue(QString(), script);
}

void LKListView::callOnce(const QString& function, const QJsonArray& args)
{
    queue(function, LKPageCall::callText(function, args));
}

void LKListView::queue(const QString& onceKey, const QString& script)
{
    if (!loaded_)
        return;
    if (!onceKey.isEmpty())
        queued_.erase(std::remove_if(queued_.begin(), queued_.end(), [&](const Queued& q) { return q.onceKey == onceKey; }),
                      queued_.end());
    queued_.push_back({onceKey, script, QString(), {}, {}});
    // This script's text is fixed now: an item refreshed after it has to be refreshed after it
    // again, or the page would end with what the script says of the item. A refresh of the whole
    // list says nothing of items: it reads them as the refreshes before it left them.
    if (onceKey.isEmpty())
        waitingItems_.clear();
    startFlushTimer();
}

void LKListView::refreshItem(const QString& kind, const QString& id, const QVariant& item, const ItemsScript& build)
{
    if (!loaded_)
        return;
    QSet<QString>& waiting = waitingItems_[kind];
    if (waiting.contains(id))
        return;
    waiting.insert(id);
    // Whole-list refreshes queued since the last refresh of this kind read the page when they run:
    // the item joins that refresh before them. Every status change asks for them, and in a burst
    // each item went as a call of its own between them.
    auto last = queued_.end();
    while (last != queued_.begin() && !std::prev(last)->onceKey.isEmpty())
        --last;
    if (last != queued_.begin() && std::prev(last)->kind == kind) {
        std::prev(last)->items.append(item);
    } else {
        queued_.push_back({QString(), QString(), kind, {}, build});
        queued_.back().items.append(item);
    }
    startFlushTimer();
}

void LKListView::startFlushTimer()
{
    if (flushTimer_->isActive())
        return;
    // After a quiet spell at the next pass of the event loop (what one handler queues goes
    // together); in a burst, once a tick.
    const qint64 since = clock_.elapsed() - lastFlushMs_;
    flushTimer_->start(int(std::clamp<qint64>(kTickMs - since, 0, kTickMs)));
}

void LKListView::flushScripts()
{
    flushTimer_->stop();
    if (queued_.empty())
        return;
    lastFlushMs_ = clock_.elapsed();
    std::vector<Queued> scripts = std::exchange(queued_, {});
    waitingItems_.clear();
    if (!loaded_)
        return;
    for (Queued& q : scripts)
        if (q.build)
            q.script = q.build(q.items);
    scripts.erase(std::remove_if(scripts.begin(), scripts.end(), [](const Queued& q) { return q.script.isEmpty(); }),
                  scripts.end());
    if (scripts.empty())
        return;
    if (scripts.size() == 1) {
        page_->runJavaScript(scripts.front().script);
        return;
    }
    // Each call on its own, as when they went alone: an error in one is reported and ends only it.
    qsizetype size = 0;
    for (const Queued& q : scripts)
        size += q.script.size() + 64;
    QString text;
    text.reserve(size);
    for (const Queued& q : scripts)
        text.append(u"try{").append(q.script).append(u"\n}catch(e){setTimeout(function(){throw e;},0);}\n");
    page_->runJavaScript(text);
}

void LKListView::runScript(const QString& script, const std::function<void(const QVariant&)>& answer)
{
    flushScripts();
    page_->runJavaScript(script, answer);
}

void LKListView::call(const QString& function, const QJsonArray& args, const std::function<void(const QVariant&)>& answer)
{
    runScript(LKPageCall::callText(function, args), answer);
}

QVariant LKListView::evaluate(const QString& script, int timeoutMs)
{
    if (!loaded_)
        return QVariant();
    flushScripts();
    auto state = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    QEventLoop loop;
    QPointer<QEventLoop> guard(&loop);
    page_->runJavaScript(script, [state, guard](const QVariant& v) {
        state->first = true;
        state->second = v;
        if (guard)
            guard->quit();
    });
    if (!state->first) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return state->second;
}

void LKListView::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
    Q_EMIT contextMenuWanted(event->globalPos());
}

// Enter, move and drop events all carry the drop's data (they derive from QDropEvent).
bool LKListView::handOverDrop(QDropEvent* event, bool perform)
{
    if (!dropHandler)
        return false;
    if (dropHandler(event->mimeData(), perform))
        event->acceptProposedAction();
    else
        event->ignore();
    return true;
}

void LKListView::dragEnterEvent(QDragEnterEvent* event)
{
    if (!handOverDrop(event, false))
        QWebEngineView::dragEnterEvent(event);
}

void LKListView::dragMoveEvent(QDragMoveEvent* event)
{
    if (!handOverDrop(event, false))
        QWebEngineView::dragMoveEvent(event);
}

void LKListView::dropEvent(QDropEvent* event)
{
    if (!handOverDrop(event, true))
        QWebEngineView::dropEvent(event);
}
