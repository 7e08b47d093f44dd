// The window's end of new links: drops on the window and its pages, and a download host leaving.
#include "LKListView.h"
#include "LKMainWindowController.h"
#include "LKNewTransWindowController.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "platform/Defaults.h"

#include <QDropEvent>
#include <QJsonArray>
#include <QMimeData>

bool LKMainWindowController::draggingEntered(const QMimeData* data)
{
    return data && (data->hasUrls() || data->hasText());
}

bool LKMainWindowController::performDragOperation(const QMimeData* data)
{
    const QString text = LKAppUtil::filterPBoardContent(data);
    if (text.isEmpty())
        return false;
    // Taken after the drop has returned: what follows may ask the user, and the program the
    // drag came from waits for the drop's answer until then.
    const bool remote = panel_ == PanelRemote;
    QMetaObject::invokeMethod(this, [this, text, remote] {
        if (closeNewTransWindow)
            closeNewTransWindow();
        if (remote) {
            if (addURLToIntake)
                addURLToIntake(text, true);
        } else if (addNewURL) {
            addNewURL(text, false);
        }
    }, Qt::QueuedConnection);
    return true;
}

namespace {
void answerDrag(QDropEvent* event, bool accept)
{
    if (accept)
        event->acceptProposedAction();
    else
        event->ignore();
}
} // namespace

void LKMainWindowController::dragEnterEvent(QDragEnterEvent* event)
{
    answerDrag(event, draggingEntered(event->mimeData()));
}

void LKMainWindowController::dragMoveEvent(QDragMoveEvent* event)
{
    answerDrag(event, draggingEntered(event->mimeData()));
}

void LKMainWindowController::dropEvent(QDropEvent* event)
{
    answerDrag(event, performDragOperation(event->mimeData()));
}

void LKMainWindowController::hostDisconnected(const QString& serial)
{
    // The serial comes from another machine: only a plain one is looked up, and only as a string.
    if (!LKNewTransWindowController::isValidHostSerial(serial)) {
        consoleLog(QStringLiteral("host removal with a malformed serial ignored"));
        return;
    }
    if (panel_ == PanelRemote)
        cloudView_->call(QStringLiteral("removeHostGroup"), QJsonArray{serial});
    updateMsgBoxVisibility(cloudView_);
}
