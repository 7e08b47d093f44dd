/*
 * Drives a child program through its standard streams. start() launches it and takes the port from
 * a LISTENING line, command() sends it text lines, and stop() asks it to quit. The ready-read
 * signal and the waits share one reading routine, which cuts the output into a growing list of
 * whole lines, and successful waits move a cursor forward through that list.
 */
#include "FakeCoreProcess.h"

#include <QCoreApplication>
#include <QTest>

FakeCoreProcess::FakeCoreProcess(QStringList arguments) : arguments_(std::move(arguments))
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
}

FakeCoreProcess::~FakeCoreProcess()
{
    stop();
}

QString FakeCoreProcess::programPath()
{
    return QStringLiteral(LARKSPAN_BINARY_DIR "/tests/support/fakecore/larkspan_fakecore");
}

bool FakeCoreProcess::start()
{
    process_.start(programPath(), arguments_);
    if (!process_.waitForStarted(5000))
        return false;
    QString line;
    if (!waitForLine(QStringLiteral("LISTENING "), 10000, &line))
        return false;
    port_ = quint16(line.section(QLatin1Char(' '), 1).toUInt());
    return port_ != 0;
}

void FakeCoreProcess::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.write("quit\n");
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

void FakeCoreProcess::readOutput()
{
    partial_.append(process_.readAllStandardOutput());
    qsizetype eol;
    // Only whole lines are taken: "a\nb" adds "a" and keeps "b" until its end arrives.
    while ((eol = partial_.indexOf('\n')) >= 0) {
        lines_ << QString::fromUtf8(partial_.left(eol));
        partial_.remove(0, eol + 1);
    }
}

bool FakeCoreProcess::waitForLine(const QString& prefix, int timeoutMs, QString* line)
{
    auto find = [&] {
        // A match also passes over the lines before it, while a failed search leaves the cursor
        // alone, so another prefix can still find them. countLines() ignores the cursor.
        for (int i = cursor_; i < lines_.size(); ++i) {
            if (lines_[i].startsWith(prefix)) {
                cursor_ = i + 1;
                if (line)
                    *line = lines_[i];
                return true;
            }
        }
        return false;
    };
    return QTest::qWaitFor([&] { readOutput(); return find(); }, timeoutMs);
}

int FakeCoreProcess::countLines(const QString& prefix) const
{
    int n = 0;
    for (const QString& l : lines_)
        n += l.startsWith(prefix) ? 1 : 0;
    return n;
}

void FakeCoreProcess::command(const QString& text)
{
    process_.write((text + QLatin1Char('\n')).toUtf8());
}
