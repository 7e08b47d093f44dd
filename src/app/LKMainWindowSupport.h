#pragma once
// Small helpers the main window's files share.
#include "LKMainWindowController.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKMessageChannel.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"

namespace LKMainWindowSupport {
namespace K = LKDefaultsKey;
using MC = LKMessageChannel;

inline Defaults& defaults() { return Defaults::standard(); }

inline bool p2pIsOn()
{
    const qint64 mode = defaults().integerForKey(QLatin1String(K::P2PSwitch));
    return mode == P2PModeLocal || mode == P2PModeRemote;
}

inline int remoteSPLength() { return int(defaults().stringForKey(QLatin1String(K::RemoteDownloadSP)).size()); }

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

inline TaskPtr taskFromVariant(const QVariant& v)
{
    return v.canConvert<TaskPtr>() ? v.value<TaskPtr>() : TaskPtr();
}
} // namespace LKMainWindowSupport
