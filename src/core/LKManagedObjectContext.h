#pragma once
// The set of records a store connection knows, with the changes not yet saved. The tasks context
// is persistent; the results context (P2P search hits) never reaches the file.
#include "core/Task.h"

#include <QHash>
#include <QSet>
#include <mutex>
#include <vector>

class LKManagedObjectContext {
public:
    explicit LKManagedObjectContext(bool persistent) : persistent_(persistent) {}
    ~LKManagedObjectContext();
    LKManagedObjectContext(const LKManagedObjectContext&) = delete;
    LKManagedObjectContext& operator=(const LKManagedObjectContext&) = delete;

    bool isPersistent() const { return persistent_; }

    void insertObject(const TaskPtr& task);
    // Marks the record deleted; its row goes at the next save.
    void deleteObject(const TaskPtr& task);
    // Called by a record whose stored attributes changed.
    void objectChanged(Task* task);
    bool hasChanges() const;
    std::vector<TaskPtr> registeredObjects() const;

    // Held by every save, so two saves never overlap.
    std::recursive_mutex& saveLock() { return saveLock_; }

    struct Changes {
        std::vector<TaskPtr> inserted;
        std::vector<TaskPtr> updated;
        std::vector<TaskPtr> deleted;
    };
    Changes takeChanges();
    // Puts back what a save could not write, for the next save.
    void restoreChanges(const Changes& changes);
    // Registers a record loaded from the store (not a change).
    void registerFetched(const TaskPtr& task);
    // A deleted record whose row is gone leaves the context.
    void forget(Task* task);

private:
    const bool persistent_;
    mutable std::mutex mutex_;
    std::recursive_mutex saveLock_;
    QHash<Task*, TaskPtr> objects_;
    QSet<Task*> inserted_, updated_, deleted_;
};
