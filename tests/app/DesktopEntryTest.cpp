// The desktop entry is how the desktop reaches the program: its command, its link and file types,
// and the actions, whose words the program must know.
#include "LKAppDelegate.h"

#include <QFile>
#include <QMap>
#include <QStringList>
#include <gtest/gtest.h>

namespace {
// group -> key -> value
QMap<QString, QMap<QString, QString>> readEntry(const QString& path)
{
    QMap<QString, QMap<QString, QString>> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return out;
    QString group;
    for (const QString& raw : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            group = line.mid(1, line.size() - 2);
        else if (const qsizetype eq = line.indexOf(QLatin1Char('=')); eq > 0 && !line.startsWith(QLatin1Char('#')))
            out[group][line.left(eq)] = line.mid(eq + 1);
    }
    return out;
}
} // namespace

TEST(DesktopEntryTest, NamesTheProgramItsTypesAndKnownActions)
{
    const auto entry = readEntry(QStringLiteral(LARKSPAN_SOURCE_DIR "/resources/larkspan.desktop"));
    const auto main = entry.value(QStringLiteral("Desktop Entry"));
    EXPECT_EQ(main.value(QStringLiteral("Exec")), QStringLiteral("larkspan %U"));
    EXPECT_EQ(main.value(QStringLiteral("Icon")), QStringLiteral("larkspan"));
    EXPECT_TRUE(QFile::exists(QStringLiteral(LARKSPAN_SOURCE_DIR "/resources/icons/larkspan.svg")));
    QStringList types = main.value(QStringLiteral("MimeType")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    types.sort();
    EXPECT_EQ(types, (QStringList{QStringLiteral("application/x-bittorrent"), QStringLiteral("x-scheme-handler/ed2k"),
                                  QStringLiteral("x-scheme-handler/larkspan"), QStringLiteral("x-scheme-handler/magnet")}));

    const QStringList known{QLatin1String(LKAppDelegate::kArgNewTransfer), QLatin1String(LKAppDelegate::kArgPauseAll),
                            QLatin1String(LKAppDelegate::kArgResumeAll), QLatin1String(LKAppDelegate::kArgPreferences)};
    const QStringList actions = main.value(QStringLiteral("Actions")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    EXPECT_EQ(actions.size(), known.size());
    for (const QString& a : actions) {
        const QStringList exec = entry.value(QStringLiteral("Desktop Action ") + a).value(QStringLiteral("Exec")).split(QLatin1Char(' '));
        ASSERT_EQ(exec.size(), 2) << a.toStdString();
        EXPECT_EQ(exec[0], QStringLiteral("larkspan"));
        EXPECT_TRUE(known.contains(exec[1])) << a.toStdString();
    }
}
