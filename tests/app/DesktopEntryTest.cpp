// The desktop entry is how the desktop reaches the program: its command, its link and file types,
// and the actions, whose words the program must know.
#include "LKAppDelegate.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>

namespace {
// group -> key -> value
QMap<QString, QMap<QString, QString>> readEntry(const QString& path)
{
    // A file that cannot be opened gives an empty map; lookups then yield empty strings, and the
    // callers' comparisons fail instead of crashing.
    QMap<QString, QMap<QString, QString>> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return out;
    QString group;
    for (const QString& raw : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        // The line is split at its first "=", so a value may contain more of them. Comments and
        // lines starting with "=" are skipped, and a repeated key keeps its last value.
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            group = line.mid(1, line.size() - 2);
        else if (const qsizetype eq = line.indexOf(QLatin1Char('=')); eq > 0 && !line.startsWith(QLatin1Char('#')))
            out[group][line.left(eq)] = line.mid(eq + 1);
    }
    return out;
}
// The program of an Exec= value, read as the freedesktop Desktop Entry standard says: the value's own
// escapes first, then the quoting of the first word, then "%%".
QString execProgram(const QString& value)
{
    // Two passes are needed because a backslash in a quoted path is escaped twice: four in the
    // file become two here, and the quoting step below turns those two into one.
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // An unknown escape yields the character itself, and a lone backslash at the end is kept.
        if (value[i] == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar n = value[++i];
            unescaped += n == QLatin1Char('s') ? QChar(' ') : n == QLatin1Char('n') ? QChar('\n') : n == QLatin1Char('t') ? QChar('\t') : n;
        } else {
            unescaped += value[i];
        }
    }
    QString word;
    if (unescaped.startsWith(QLatin1Char('"'))) {
        // Starts after the opening quote. A backslash takes the next character literally, so an
        // escaped quote does not end the word.
        for (qsizetype i = 1; i < unescaped.size() && unescaped[i] != QLatin1Char('"'); ++i) {
            if (unescaped[i] == QLatin1Char('\\') && i + 1 < unescaped.size())
                ++i;
            word += unescaped[i];
        }
    } else {
        // Without quotes the program ends at the first space, which is why a path with a space
        // must be quoted.
        word = unescaped.section(QLatin1Char(' '), 0, 0);
    }
    // Done last, on the finished word: /tmp/100%%/larkspan becomes /tmp/100%/larkspan.
    return word.replace(QStringLiteral("%%"), QStringLiteral("%"));
}
} // namespace

TEST(DesktopEntryTest, InstalledEntryQuotesTheProgramAsDesktopEntriesDo)
{
    // The flag says whether the written value must start with a quote. A percent sign needs
    // doubling but no quotes, so that case expects false.
    struct Case {
        QString program;
        bool quoted;
    } cases[] = {
        {QStringLiteral("/opt/larkspan/bin/larkspan"), false}, // the generic xdg-open reads it as it stands
        {QStringLiteral("/tmp/my programs/larkspan"), true},
        {QStringLiteral("/tmp/a\"b$c`d/larkspan"), true},
        {QStringLiteral("/tmp/back\\slash/larkspan"), true},
        {QStringLiteral("/tmp/100%/larkspan"), false},
    };
    for (const Case& c : cases) {
        // Runs the real install script for each path. All runs use the same entry file, so it is
        // read back before the next case starts.
        QProcess p;
        p.start(QStringLiteral(LARKSPAN_SOURCE_DIR "/scripts/install-desktop-entry.sh"), {c.program});
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        // The fallback applies when XDG_DATA_HOME is not set, and has to name the directory the
        // script installs into.
        const QString data = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"));
        const auto entry = readEntry(data + QStringLiteral("/applications/larkspan.desktop"));
        const QString exec = entry.value(QStringLiteral("Desktop Entry")).value(QStringLiteral("Exec"));
        // Decoding must give back the exact path; the next check uses the raw value, because
        // decoding hides whether quotes were there.
        EXPECT_EQ(execProgram(exec), c.program) << exec.toStdString();
        EXPECT_EQ(exec.startsWith(QLatin1Char('"')), c.quoted) << exec.toStdString();
        EXPECT_TRUE(exec.endsWith(QStringLiteral(" --from-desktop %U"))) << exec.toStdString();
        // The action groups carry their own Exec lines, so the script has to put the program into
        // those as well.
        const QString action = entry.value(QStringLiteral("Desktop Action PauseAll")).value(QStringLiteral("Exec"));
        EXPECT_EQ(execProgram(action), c.program) << action.toStdString();
    }
}

TEST(DesktopEntryTest, NamesTheProgramItsTypesAndKnownActions)
{
    // Reads the entry as kept in the source tree, where the program is the bare name and not an
    // installed path.
    const auto entry = readEntry(QStringLiteral(LARKSPAN_SOURCE_DIR "/resources/larkspan.desktop"));
    const auto main = entry.value(QStringLiteral("Desktop Entry"));
    // what the desktop hands on is marked: a web page may be behind it
    EXPECT_EQ(main.value(QStringLiteral("Exec")),
              QStringLiteral("larkspan ") + QLatin1String(LKAppDelegate::kArgFromDesktop) + QStringLiteral(" %U"));
    EXPECT_EQ(main.value(QStringLiteral("Icon")), QStringLiteral("larkspan"));
    EXPECT_TRUE(QFile::exists(QStringLiteral(LARKSPAN_SOURCE_DIR "/resources/icons/larkspan.svg")));
    // Dropping empty parts allows a closing semicolon, and sorting makes the order in the file
    // irrelevant.
    QStringList types = main.value(QStringLiteral("MimeType")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    types.sort();
    EXPECT_EQ(types, (QStringList{QStringLiteral("application/x-bittorrent"), QStringLiteral("x-scheme-handler/ed2k"),
                                  QStringLiteral("x-scheme-handler/larkspan"), QStringLiteral("x-scheme-handler/magnet")}));

    const QStringList known{QLatin1String(LKAppDelegate::kArgNewTransfer), QLatin1String(LKAppDelegate::kArgPauseAll),
                            QLatin1String(LKAppDelegate::kArgResumeAll), QLatin1String(LKAppDelegate::kArgPreferences)};
    const QStringList actions = main.value(QStringLiteral("Actions")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // The count notices an action that was left out or added; the loop below rejects a word the
    // program does not know.
    EXPECT_EQ(actions.size(), known.size());
    for (const QString& a : actions) {
        const QStringList exec = entry.value(QStringLiteral("Desktop Action ") + a).value(QStringLiteral("Exec")).split(QLatin1Char(' '));
        // Stops the test before exec[1] is read from a shorter list; it also rules out extra
        // arguments.
        ASSERT_EQ(exec.size(), 2) << a.toStdString();
        EXPECT_EQ(exec[0], QStringLiteral("larkspan"));
        EXPECT_TRUE(known.contains(exec[1])) << a.toStdString();
    }
}
