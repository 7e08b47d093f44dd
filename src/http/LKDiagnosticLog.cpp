/*
 * Builds and writes the lines of a transfer's diagnostics file. The writer puts down its text as
 * given, so callers pass links, helper output and header lines through the safe functions first.
 * Those all end in one link redaction, except that login and cookie headers lose their whole
 * value. The writer takes no lock, while the date text is shared between threads under one.
 */
#include "http/LKDiagnosticLog.h"

#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "core/LKSecurityUtil.h"
#include "core/LKURLUtil.h"
#include "core/Task.h"
#include "platform/RefTime.h"

#include <QDateTime>
#include <QRegularExpression>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <vector>

void appendDiagnosticLine(FILE* file, const char* format, ...)
{
    if (!file)
        return;
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
    // real formatting.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        consoleLog(QStringLiteral("exception: %1").arg(QString::fromUtf8(format)));
        return;
    }
    // The measured length leaves out the terminating zero, hence one more.
    std::vector<char> text(size_t(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    std::fprintf(file, "[%.2f] %s\n", Clock::now(), text.data());
    std::fflush(file);
}

QString LKDiagnosticLog::pathForTask(const Task& task)
{
    // The name depends on the link alone: tasks with the same encoded link get the same file.
    const QString digest = LKSecurityUtil::md5HexDigest(task.httpURL().toString(QUrl::FullyEncoded));
    return QStringLiteral("%1/lksp.%2.rbt.txt").arg(LKPathUtil::tmpFolder(), digest.left(10));
}

QString LKDiagnosticLog::dateText()
{
    // The text names the second only: it is made once a second, however many lines ask for it
    // (the local time's offset is looked up with it).
    static std::mutex lock;
    static std::time_t madeFor = -1;
    static QString made;
    const std::time_t second = std::time(nullptr);
    std::lock_guard g(lock);
    if (second != madeFor) {
        const QDateTime now = QDateTime::fromSecsSinceEpoch(qint64(second));
        const int offset = now.offsetFromUtc() / 60;
        // The sign is written separately because whole hours would lose it: -30 minutes gives 0
        // hours, yet must read "-0030"; -210 gives "-0330".
        made = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss "))
            + QString::asprintf("%c%02d%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
        madeFor = second;
    }
    return made;
}

QString LKDiagnosticLog::safeLink(const QString& link)
{
    return LKURLUtil::redactedForLog(link);
}

QString LKDiagnosticLog::safeText(const QString& text)
{
    // A link runs up to white space, a quote or an angle bracket; the text between links is copied
    // unchanged.
    static const QRegularExpression link(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://[^\\s\"'<>]+"));
    QString out;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = link.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(from, m.capturedStart() - from) + safeLink(m.captured());
        from = m.capturedEnd();
    }
    return out + text.mid(from);
}

QString LKDiagnosticLog::safeHeaderLine(const QString& line)
{
    // Names match from the line's start, colon included, so "cookie:" does not cover
    // "set-cookie:".
    static const char* const secret[] = {"set-cookie:", "cookie:", "authorization:", "proxy-authorization:"};
    for (const char* name : secret) {
        if (line.startsWith(QLatin1String(name), Qt::CaseInsensitive))
            return line.left(int(qstrlen(name))) + QStringLiteral(" (not logged)");
    }
    // A redirect target is a link too; 9 is the length of "location:", which keeps its original
    // case.
    if (line.startsWith(QLatin1String("location:"), Qt::CaseInsensitive))
        return line.left(9) + QLatin1Char(' ') + safeLink(line.mid(9).trimmed());
    return line;
}
