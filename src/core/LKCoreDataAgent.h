#pragma once
// Keeps the transfers across launches in "tasks.sqlite": one table of records, saved from a
// background loop every 3 seconds when changes are pending, or at once when asked. A file that
// cannot be opened is moved aside and a new one started, so later changes are never lost.
#include "core/LKManagedObjectContext.h"
#include "platform/LKError.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

struct sqlite3;

class LKCoreDataAgent {
public:
    static constexpr int kSchemaVersion = 2;

    // Nothing when no store can be opened at all. The path defaults to LKPathUtil::tasksSqliteFile.
    static std::unique_ptr<LKCoreDataAgent> create(const QString& path = QString(),
                                                   std::chrono::milliseconds saveInterval = std::chrono::seconds(3));
    ~LKCoreDataAgent();

    std::vector<TaskPtr> loadFetchedManagedObject();
    LKManagedObjectContext* tasksManagedObjectContext() { return &tasksMOC_; }
    LKManagedObjectContext* resultsManagedObjectContext() { return &resultsMOC_; }

    void saveToPersistentStoreInNextWake() { dirty_ = true; }
    void saveToPersistentStoreImmediately();
    void saveDataForAppQuit();
    // Ends the save loop and joins it (at quit); saves what is pending first.
    void stop();

    QString path() const { return path_; }
    // Where an unreadable file was moved, for the log and the tests; empty when none was.
    QString movedAsidePath() const { return movedAside_; }

private:
    LKCoreDataAgent(const QString& path, std::chrono::milliseconds interval);
    bool open();
    LKResult<void> openAndCheck();
    LKResult<void> migrate();
    void moveAside();
    void closeDb();
    void doSaveToPersistentStore();
    void saveLoop();

    // The save's statements, made at the first save and kept until the file closes: a burst of
    // short transfers saves at each of them, and compiling them each time was most of a save.
    struct SaveStatements;
    std::unique_ptr<SaveStatements> saves_;

    QString path_;
    QString movedAside_;
    sqlite3* db_ = nullptr;
    LKManagedObjectContext tasksMOC_{true};
    LKManagedObjectContext resultsMOC_{false};
    std::atomic<bool> dirty_{false};
    std::chrono::milliseconds interval_;
    std::mutex loopMutex_;
    std::condition_variable loopWake_;
    bool stopping_ = false;
    std::thread loop_;
};
