#pragma once
// Keeps the transfers across launches in "tasks.sqlite": one table of records, saved from a
// background loop every 3 seconds when changes are pending, or at once when asked. A damaged file
// is kept aside whole and what can still be read of it goes into a new one; a file that cannot be
// written leaves the list in memory for the run. Either is told through trouble().
#include "core/LKManagedObjectContext.h"
#include "platform/LKError.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

struct sqlite3;

class LKCoreDataAgent {
public:
    static constexpr int kSchemaVersion = 4;

    // Nothing only when no path can be named; a file that cannot be used gives a store in memory.
    // The path defaults to LKPathUtil::tasksSqliteFile.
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
    QString movedAsidePath() const { return trouble_.keptAt; }

    // What was wrong with the file when the store opened, for the user.
    struct Trouble {
        bool damaged = false;     // it could not be read whole
        bool cannotWrite = false; // nothing reaches the file in this run: the list lives in memory
        QString reason;           // SQLite's or the system's words
        QString keptAt;           // where the damaged file was kept whole; empty when it was not moved
        int recovered = 0;        // records read back from the damaged file
        bool incomplete = false;  // some of the damaged file could not be read
        bool any() const { return damaged || cannotWrite; }
    };
    const Trouble& trouble() const { return trouble_; }
    // Called (on the saving thread) when a save fails after the last one succeeded, with the
    // reason; the changes stay pending and go with the next save.
    void setSaveFailureHandler(std::function<void(const QString&)> handler);

private:
    LKCoreDataAgent(const QString& path, std::chrono::milliseconds interval);
    struct Salvage;
    bool open();
    LKResult<void> openAndCheck();
    LKResult<void> migrate();
    QString keepAside();
    bool openInMemory(const Salvage& rows);
    void closeDb();
    void saveFailed(const QString& reason);
    void doSaveToPersistentStore();
    void saveLoop();

    // The save's statements, made at the first save and kept until the file closes: a burst of
    // short transfers saves at each of them, and compiling them each time was most of a save.
    struct SaveStatements;
    std::unique_ptr<SaveStatements> saves_;

    QString path_;
    Trouble trouble_;
    bool openFailedAsDamage_ = false;
    std::mutex failureMutex_;
    std::function<void(const QString&)> onSaveFailure_;
    bool saveFailing_ = false;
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
