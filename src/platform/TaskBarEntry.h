#pragma once
// The program's badge and progress on its task-bar entry, through the launcher-entry signal that
// docks and task bars listen to (com.canonical.Unity.LauncherEntry). Without a session bus the
// calls do nothing.
#include <QString>
#include <QVariantMap>

class TaskBarEntry {
public:
    static constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
    static constexpr const char* kPath = "/com/larkspan/LauncherEntry";
    static constexpr const char* kAppUri = "application://larkspan.desktop";

    // badge: a number as text, or "" for none; progress 0..100, shown while progressVisible.
    static void update(const QString& badge, bool progressVisible, qint64 progress);
    // The properties update() sends for these values.
    static QVariantMap properties(const QString& badge, bool progressVisible, qint64 progress);
};
