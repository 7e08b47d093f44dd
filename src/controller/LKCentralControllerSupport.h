#pragma once
// Small helpers the controller's files (its local, P2P and remote halves) share.
#include "core/LKPathUtil.h"
#include "core/Task.h"
#include "core/TaskStatus.h"

#include <QCoreApplication>
#include <QVariant>
#include <optional>

namespace LKControllerSupport {
inline QString tr(const char* text)
{
    return QCoreApplication::translate("LKCentralController", text);
}

// Unfinished HTTP data lies beside the final path under this extension.
inline QString tempPathOf(const TaskPtr& t)
{
    return t->fullPath() + QLatin1Char('.') + QLatin1String(LKPathUtil::kTempExtension);
}

// Set while one thread removes many transfers: their removal reaches the store in one save at
// the end instead of one save each.
inline thread_local bool removalsBatched = false;

inline bool isError(qint64 s)
{
    return s >= TaskStatusError;
}

inline std::optional<qint64> asNumber(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return n;
}
} // namespace LKControllerSupport
