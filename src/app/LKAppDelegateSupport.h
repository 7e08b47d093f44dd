#pragma once
// What the application delegate's files share: the defaults with their keys, and bringing a window
// to the front.
#include "platform/Defaults.h"

#include <QLatin1String>
#include <QWidget>

namespace LKAppDelegateSupport {
inline Defaults& defaults()
{
    return Defaults::standard();
}

inline QLatin1String key(const char* k)
{
    return QLatin1String(k);
}

inline void bringForward(QWidget* w)
{
    if (!w)
        return;
    if (w->isMinimized())
        w->showNormal();
    w->show();
    w->raise();
    w->activateWindow();
}
} // namespace LKAppDelegateSupport
