/*
 * Gives short access to the settings and alerts, and turns variants into tasks that can be checked
 * before use.
 */
#pragma once
// Small helpers the main window's files share.
#include "LKMainWindowController.h"
#include "core/LKDefaultsKeys.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"

namespace LKMainWindowSupport {
namespace K = LKDefaultsKey;

inline Defaults& defaults() { return Defaults::standard(); }

inline int remoteSPLength() { return int(defaults().stringForKey(QLatin1String(K::RemoteDownloadSP)).size()); }

// A null pointer counts as not live, so one test is enough before touching the task.
inline bool isLive(const TaskPtr& t) { return t && !t->isDeleted(); }

inline int alert(const QString& message, const QString& right, const QString& left, const QString& middle = {})
{
    AlertRequest request;
    request.title = message;
    request.rightButton = right;
    request.middleButton = middle;
    request.leftButton = left;
    return AlertPresenter::present(request);
}

// A variant that can't become a TaskPtr gives a null one, which isLive() rejects.
inline TaskPtr taskFromVariant(const QVariant& v)
{
    return v.canConvert<TaskPtr>() ? v.value<TaskPtr>() : TaskPtr();
}
} // namespace LKMainWindowSupport
