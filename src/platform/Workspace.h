#pragma once
// Opening, revealing and trashing files through the desktop: the default application for a path,
// the file manager's ShowItems (else the parent folder opens), the freedesktop Trash, and the
// "complete" sound of the sound theme. Every call works, quietly, when the service is missing;
// open and reveal may be called from any thread (they run on the main thread, without waiting).
#include <QString>
#include <chrono>

class Workspace {
public:
    static void openPath(const QString& path);
    // Shows the item selected in its folder.
    static void revealPath(const QString& path);
    static bool moveToTrash(const QString& path);
    // Not again within kCompletionSoundGap of the last one.
    static void playCompletionSound();
    static constexpr std::chrono::milliseconds kCompletionSoundGap{1000};
};
