#pragma once
// What the System pane asks of the desktop: the XDG autostart entry that starts the program at
// login, and which program the desktop opens a link or file type with.
#include <QString>
#include <QStringList>

class LKDesktopIntegration {
public:
    static constexpr const char* kDesktopEntry = "larkspan.desktop";

    // $XDG_CONFIG_HOME/autostart/larkspan.desktop
    static QString autostartEntryPath();
    // One argument of an Exec= line: quoted when it holds a space or a reserved character, with
    // '"', '`', '$' and '\' escaped inside the quotes and '%' doubled (the desktop-entry rules).
    static QString quoteExecArgument(const QString& argument);
    // The whole entry that starts program at login.
    static QByteArray autostartEntry(const QString& program);
    // On: the entry is written atomically (replacing an older one); off: it is removed. An entry
    // already as it should be is left alone. False when the file could not be written or removed.
    static bool setStartAtLogin(bool on, const QString& program);

    // The types "make default" registers, in the order of the pane's buttons.
    static QStringList handledTypes();
    // The desktop entry xdg-mime names as the default for type, empty when none or xdg-mime fails.
    static QString defaultHandler(const QString& type);
};
