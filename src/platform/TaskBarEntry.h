#pragma once
// The program's entry in the desktop's task bar: a count badge and a progress bar, announced
// with the com.canonical.Unity.LauncherEntry "Update" signal on the session bus. Without a bus
// nothing is sent and nothing fails.
#include <QString>

class TaskBarEntry {
public:
    static constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
    static constexpr const char* kPath = "/com/canonical/unity/launcherentry/larkspan";
    static constexpr const char* kAppUri = "application://larkspan.desktop";

    // count: 0 hides the badge; progress 0..1, shown when progressVisible.
    static bool update(qint64 count, double progress, bool progressVisible);
};
