#include "platform/LKLog.h"

#include <QCoreApplication>
#include <cstdarg>
#include <cstdio>

void debugLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    consoleLog(QString::vasprintf(format, args));
    va_end(args);
}

void consoleLog(const QString& text)
{
    const QByteArray line = QStringLiteral("larkspan[%1]: %2\n").arg(QCoreApplication::applicationPid()).arg(text).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}
