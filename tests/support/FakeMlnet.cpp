/*
 * Installs the fake core program where the application looks for its mlnet, and follows the
 * processes started from it. The constructor copies the program and writes its path and two ports
 * to the settings, so the object must exist before the code under test reads them. Afterwards the
 * event log is the one source of knowledge: waits, pids and the final kill all read it afresh.
 */
#include "FakeMlnet.h"

#include "FakeCoreProcess.h"
#include "core/LKPathUtil.h"
#include "p2p/LKMLDonkeyCore.h"
#include "platform/Defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace {
quint16 freePort()
{
    // The probe stops listening on return, so the port is free but not reserved.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

QString logPath()
{
    return LKPathUtil::mlnetConfigFolder() + QStringLiteral("/fake-mlnet.log");
}
} // namespace

FakeMlnet::FakeMlnet(const QString& path) : program_(path.isEmpty() ? LKPathUtil::mlnetBinFile() : path)
{
    QDir().mkpath(QFileInfo(program_).absolutePath());
    QDir().mkpath(LKPathUtil::mlnetConfigFolder());
    // QFile::copy() does not overwrite, so an earlier copy has to go first.
    QFile::remove(program_);
    QFile::copy(FakeCoreProcess::programPath(), program_);
    QFile::setPermissions(program_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    guiPort_ = freePort();
    // The first port is no longer held, so the system may offer it again; the two must differ.
    do
        webPort_ = freePort();
    while (webPort_ == guiPort_);
    Defaults& d = Defaults::standard();
    d.setString(program_, QLatin1String(LKMLDonkeyCore::kProgramKey));
    d.setInteger(guiPort_, QLatin1String(LKMLDonkeyCore::kGuiPortKey));
    d.setInteger(webPort_, QLatin1String(LKMLDonkeyCore::kWebPortKey));
}

FakeMlnet::~FakeMlnet()
{
    killAll();
}

void FakeMlnet::configure(const QStringList& lines)
{
    QFile f(LKPathUtil::mlnetConfigFolder() + QStringLiteral("/fake-mlnet.conf"));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

QStringList FakeMlnet::log() const
{
    QFile f(logPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Text ending in a newline splits into one empty string too many: "a\nb\n" gives "a", "b" and
    // "".
    QStringList out = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

QStringList FakeMlnet::logged(const QString& prefix) const
{
    QStringList out;
    for (const QString& l : log())
        if (l.startsWith(prefix))
            out << l.mid(prefix.size());
    return out;
}

bool FakeMlnet::waitForLog(const QString& prefix, int count, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return logged(prefix).size() >= count; }, timeoutMs);
}

bool FakeMlnet::isAlive(qint64 pid)
{
    // Signal 0 only tests whether the process exists. Zero and negative pids would address process
    // groups.
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = stat.readAll();
    // The program name stands in parentheses and may itself contain one, so the last is used. In
    // "12 (mlnet) Z 1" the state comes two characters after it; Z is a process that has ended but
    // is not yet reaped, which counts as not alive.
    const qsizetype close = s.lastIndexOf(')');
    return !(close > 0 && close + 2 < s.size() && s.at(close + 2) == 'Z');
}

void FakeMlnet::killAll() const
{
    for (const qint64 pid : starts())
        if (isAlive(pid))
            ::kill(pid_t(pid), SIGKILL);
}

QList<qint64> FakeMlnet::pidsOf(const QStringList& lines)
{
    QList<qint64> out;
    for (const QString& l : lines)
        out << l.toLongLong();
    return out;
}
