// The browser's hand-off that waits on its transfer: the browser keeps its own download (paused)
// until Larkspan's transfer of the link is under way, and goes on with it when that fails.
#include "LKAppDelegate.h"

#include "core/LKURLUtil.h"

#include <QDeadlineTimer>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace {
constexpr int kLookMs = 100;
}

void LKAppDelegate::handOverAwaitingOutcome(const QString& link, const std::function<void(const QString&)>& answer)
{
    const LKLinkIntake::OpenRequest request = LKLinkIntake::parseOpenQuery(link);
    const QString scheme = QUrl(request.url).scheme().toLower();
    const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("ftp");
    const QString url = web ? LKURLUtil::checkAndProcessRawUrl(request.url) : QString();
    if (url.isNull()) {
        answer(tr("Larkspan does not take this link"));
        return;
    }
    const QDeadlineTimer bound(options_.outcomeBoundMs);
    auto* timer = new QTimer(this);
    auto added = std::make_shared<bool>(false);
    auto look = [this, timer, link, url, remote = request.remote, bound, added, answer] {
        const auto done = [&](const QString& why) {
            timer->stop();
            timer->deleteLater();
            answer(why);
        };
        // until the list is there (a program that the hand-off started), nothing can be told
        if (!*added && cc_ && mwc_) {
            if (remote || LKLinkIntake::remoteAsDefault()) {
                // for a download host: it has the link once it is sent, the browser's cookie can't go with it
                handleArguments({link}, QString());
                done(QString());
                return;
            }
            if (cc_->checkExistenceWithURL(url)) {
                done(tr("Larkspan already has this link in its list"));
                return;
            }
            handleArguments({link}, QString());
            *added = true;
        }
        if (*added) {
            if (const std::optional<QString> outcome = cc_->transferOutcome(url)) {
                done(*outcome);
                return;
            }
        }
        if (bound.hasExpired()) {
            if (*added)
                cc_->withdrawTransfer(url); // the browser goes on: Larkspan's transfer must not start later too
            done(*added ? tr("the server has not answered Larkspan in time") : tr("Larkspan did not open its list in time"));
        }
    };
    connect(timer, &QTimer::timeout, this, look);
    timer->start(kLookMs);
    look();
}
