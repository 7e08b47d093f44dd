/*
 * Writes and removes a per-user autostart file and asks xdg-mime which desktop entry opens a type.
 * setStartAtLogin() builds the wanted file in memory through autostartEntry() and
 * quoteExecArgument(), then compares it with what is on disk before it writes. The functions are
 * static and keep no state, so the file on disk is the only record of the setting.
 * defaultHandler() runs a child process and blocks its caller while it waits.
 */
#include "LKDesktopIntegration.h"

#include "platform/LKLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

QString LKDesktopIntegration::autostartEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/")
        + QLatin1String(kDesktopEntry);
}

QString LKDesktopIntegration::quoteExecArgument(const QString& argument)
{
    // '%' is missing from this list because it needs doubling but no quotes.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument has to become "" or it would vanish from the command line.
    bool quote = argument.isEmpty();
    for (QChar c : argument)
        quote = quote || reserved.contains(c);
    QString out;
    for (QChar c : argument) {
        if (c == QLatin1Char('%'))
            out += QStringLiteral("%%");
        else if (quote && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')))
            out += QLatin1Char('\\') + QString(c);
        else
            out += c;
    }
    return quote ? QLatin1Char('"') + out + QLatin1Char('"') : out;
}

QByteArray LKDesktopIntegration::autostartEntry(const QString& program)
{
    // The Exec value is also a string value, whose own escape turns each '\' into "\\"; a line
    // break would end the key, so it is written as its escape too.
    QString exec = quoteExecArgument(program);
    // Backslashes go first; the other way round, the backslash of a fresh "\n" would be doubled
    // too. A program /opt/a$b comes quoted as "/opt/a\$b" and stands in the file as "/opt/a\\$b".
    exec.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    exec.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Larkspan\n"
                                        "Comment=Download manager\n"
                                        "Exec=%1\n"
                                        "Icon=larkspan\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(exec);
    return text.toUtf8();
}

bool LKDesktopIntegration::setStartAtLogin(bool on, const QString& program)
{
    const QString path = autostartEntryPath();
    if (!on) {
        // exists() follows links and reports a dangling one as absent; the second test still finds
        // it, so that it gets removed.
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return true;
        if (QFile::remove(path))
            return true;
        consoleLog(QStringLiteral("could not remove the autostart entry ") + path);
        return false;
    }
    const QByteArray entry = autostartEntry(program);
    QFile current(path);
    if (current.open(QIODevice::ReadOnly) && current.readAll() == entry)
        return true;
    current.close();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The new text replaces the old file only in commit(), so a short write leaves the former
    // entry in place.
    QSaveFile f(path);
    if (f.open(QIODevice::WriteOnly) && f.write(entry) == entry.size() && f.commit())
        return true;
    consoleLog(QStringLiteral("could not write the autostart entry ") + path);
    return false;
}

QStringList LKDesktopIntegration::handledTypes()
{
    return {QStringLiteral("application/x-bittorrent"), QStringLiteral("x-scheme-handler/magnet"),
            QStringLiteral("x-scheme-handler/ed2k")};
}

QString LKDesktopIntegration::defaultHandler(const QString& type)
{
    QProcess p;
    p.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), type});
    if (!p.waitForStarted(2000))
        return QString();
    if (!p.waitForFinished(5000)) {
        p.kill();
        // Gives the killed child up to a second to end, so that p is not destroyed while its
        // process still runs.
        p.waitForFinished(1000);
        return QString();
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}
