/*
 * Writes log lines to standard error as UTF-8.
 */
#include "platform/LKLog.h"

#include <QCoreApplication>
#include <cstdio>

bool libraryReportsWanted()
{
    const QByteArray v = qgetenv(kDebugVariable);
    return !v.isEmpty() && v != "0";
}

void consoleLog(const QString& text)
{
    // The text goes in last, so a %1 inside it stays as it is.
    const QByteArray line = QStringLiteral("larkspan[%1]: %2\n").arg(QCoreApplication::applicationPid()).arg(text).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}
