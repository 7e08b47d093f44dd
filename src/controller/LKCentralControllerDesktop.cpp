// The controller's desktop services: the login dialog, opening, revealing, sounds, notices and
// the keyring.
#include "controller/LKCentralController.h"

#include "controller/LKCentralControllerSupport.h"
#include "controller/LKTransferCommands.h"
#include "core/LKAppUtil.h"
#include "core/LKPingUser.h"
#include "core/LKSecurityUtil.h"
#include "core/LKCommonUtil.h"
#include "platform/AlertPresenter.h"
#include "platform/MainThread.h"
#include "platform/Workspace.h"

#include <QUrl>

using namespace LKControllerSupport;

void LKCentralController::showAuthenticationDialogInMainThread(const TaskPtr& task)
{
    if (!task || task->isDeleted())
        return;
    // The host that asked for the login: the one the link led to after redirects.
    const QString asking = task->redirectedTrueUrl().isEmpty() ? task->urlString() : task->redirectedTrueUrl();
    const QUrl askingUrl(asking);
    // The record keeps its login status (in the store too) for as long as the window is open:
    // a crash meanwhile brings the transfer back as waiting for its login.
    LoginAnswer a = askLogin(task, askingUrl.host());
    if (task->isDeleted())
        return;
    if (!a.ok) {
        failTransfer(task, TaskStatusError, LKError(tr("The login was cancelled.")));
        return;
    }
    task->setStatus(TaskStatusInit);
    if (a.user.isEmpty() && a.password.isEmpty()) {
        a.user = QStringLiteral("anonymous");
        a.password = LKAppUtil::anonymousPassword();
    }
    if (!a.password.isEmpty()) {
        task->setUser(a.user);
        if (a.remember)
            savePassword(askingUrl, a.user, a.password);
        task->updateSessionPassword(a.password);
    }
    performInBackground([this, task] { commands_->bgStartTask(task); });
}

// ---------------------------------------------------------------- desktop services

void LKCentralController::openPath(const QString& path)
{
    if (options_.openPath)
        options_.openPath(path);
    else
        Workspace::openPath(path);
}

void LKCentralController::revealPath(const QString& path)
{
    if (options_.revealPath)
        options_.revealPath(path);
    else
        Workspace::revealPath(path);
}

void LKCentralController::playCompletionSound()
{
    if (options_.playCompletionSound)
        options_.playCompletionSound();
    else
        Workspace::playCompletionSound();
}

void LKCentralController::notify(const QString& text, bool forceShow, const QString& fullPath)
{
    if (options_.notify)
        options_.notify(text, forceShow, fullPath);
    else
        LKPingUser::notify(text, fullPath, forceShow);
}

LKCentralController::LoginAnswer LKCentralController::askLogin(const TaskPtr& task, const QString& host)
{
    AlertAccessory form;
    const int user = form.addField(AlertAccessory::Field::Kind::Text, tr("Username"), QStringLiteral("anonymous"));
    const int password = form.addField(AlertAccessory::Field::Kind::Password, tr("Password"), QStringLiteral("******"));
    const int remember = form.addField(AlertAccessory::Field::Kind::CheckBox, tr("Remember in the keyring"), QString(), QString(), true);
    const int answer = LKCommonUtil::showAlert(QString(), tr("Transfer \"%1\" from \"%2\" requires login.").arg(task->name(), host),
                                               tr("Cancel"), QString(), tr("OK"), &form);
    LoginAnswer a;
    a.ok = answer == kAlertFirstButtonReturn;
    a.user = form.fields[user].text;
    a.password = form.fields[password].text;
    a.remember = form.fields[remember].checked;
    return a;
}

bool LKCentralController::confirm(const QString& message, const QString& info, const QString& yes, const QString& no)
{
    // the safe answer comes first, so that no answer at all keeps everything
    return LKCommonUtil::showAlert(info, message, yes, QString(), no) == kAlertSecondButtonReturn;
}

void LKCentralController::savePassword(const QUrl& url, const QString& user, const QString& password)
{
    LKSecurityUtil::savePasswordToKeyChainForURL(url, user, password);
}
