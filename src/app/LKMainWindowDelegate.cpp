// The main window as the delegate of its own window and of its speed-limit popover.
#include "LKListView.h"
#include "LKMainWindowController.h"
#include "LKSpeedLimitPopover.h"
#include "controller/LKCentralController.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <QCloseEvent>
#include <QPointer>
#include <QThread>

void LKMainWindowController::openSpeedLimitPopover()
{
    if (!poSpeedLimit_) {
        poSpeedLimit_ = new LKSpeedLimitPopover(this);
        connect(poSpeedLimit_, &LKSpeedLimitPopover::closed, this, [this] { popoverDidClose(poSpeedLimit_); });
    }
    // Anchored at the page's own button; without an answer, where the button sits in the bottom
    // bar's right end (22 x 18, 3 px up from the bottom, 28 px in from the right).
    const QRect fallback(webview_->width() - 28, webview_->height() - 3 - 18, 22, 18);
    QPointer<LKListView> view = webview_;
    webview_->runScript(
        QStringLiteral("(function(){var e=document.getElementById('speed-limit'); if(!e) return null;"
                       "var r=e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height];})()"),
        [this, view, fallback](const QVariant& answer) {
            if (!view || !poSpeedLimit_)
                return;
            const QVariantList r = answer.toList();
            QRect anchor = fallback;
            if (r.size() == 4 && r[2].toDouble() > 0 && r[3].toDouble() > 0)
                anchor = QRectF(r[0].toDouble(), r[1].toDouble(), r[2].toDouble(), r[3].toDouble()).toAlignedRect();
            poSpeedLimit_->showAbove(QRect(view->mapToGlobal(anchor.topLeft()), anchor.size()));
        });
}

void LKMainWindowController::popoverDidClose(QObject* popover)
{
    if (!popover || popover != poSpeedLimit_)
        return;
    namespace K = LKDefaultsKey;
    Defaults& d = Defaults::standard();
    if (d.integerForKey(QLatin1String(K::OverallDownloadSpeed)) < 1)
        d.setBool(false, QLatin1String(K::OverallDownloadLimit));
    if (d.integerForKey(QLatin1String(K::P2PUploadSpeed)) < 1)
        d.setBool(false, QLatin1String(K::P2PUploadLimit));
    updateSpeedLimitButtonImage();
    QThread* poster = QThread::create(&LKMainWindowController::bgNotifySpeedLimitChange_t);
    connect(poster, &QThread::finished, poster, &QObject::deleteLater);
    poster->start();
}

void LKMainWindowController::bgNotifySpeedLimitChange_t()
{
    NotificationCenter::defaultCenter().post(QLatin1String(LKCentralController::kUpdateSpeedLimitValues));
}

void LKMainWindowController::hideOtherKindOfPage()
{
    if (panel_ == PanelRemote)
        webviewContainer_->hide();
    else
        cloudView_->hide();
}

void LKMainWindowController::closeEvent(QCloseEvent* event)
{
    namespace K = LKDefaultsKey;
    // the application's side rebuilds the content when it shows the window again (reloadContent)
    hideOtherKindOfPage();
    Defaults& d = Defaults::standard();
    d.setInteger(panel_, QLatin1String(K::ExitFromTab));
    d.synchronize();
    if (d.boolForKey(QLatin1String(K::ShowIconOnMenuBar)) && !d.boolForKey(QLatin1String(K::ShowIconOnDock)))
        NotificationCenter::defaultCenter().post(QLatin1String(kMainWindowClosed));
    QMainWindow::closeEvent(event);
}
