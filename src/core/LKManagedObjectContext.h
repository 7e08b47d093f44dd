#pragma once
// The set of records a store connection knows, with the changes not yet saved. The tasks context
// is persistent; the results context (P2P search hits) never reaches the file.
#include "core/Task.h"

#include <QHash>
#include <QSet>
#include <memory>
#include <mutex>
#include <vector>

class LKManagedObjectContext;

// What a record holds of its context: the context while it exists, nothing once it is gone. A
// record may outlive its store (an engine still holds it when the program quits).
class LKContextAnchor {
public:
    explicit LKContextAnchor(LKManagedObjectContext* context) : context_(context) {}
    // Runs f with the context, under the anchor's lock (the context waits for it before it goes).
    template <typename F>
    void with(F&& f)
    {
        std::lock_guard g(mutex_);
        if (context_)
            f(context_);
    }
    bool isAttached()
    {
        std::lock_guard g(mutex_);
        return context_ != nullptr;
    }
    void detach()
    {
        std::lock_guard g(mutex_);
        context_ = nullptr;
    }

private:
    std::mutex mutex_;
    LKManagedObjectContext* context_;
};

class LKManagedObjectContext {
public:
    explicit LKManagedObjectContext(bool persistent)
        : persistent_(persistent), anchor_(std::make_shared<LKContextAnchor>(this)) {}
    // Its records stop reaching it from now on.
    ~LKManagedObjectContext();
    const std::shared_ptr<LKContextAnchor>& anchor() const { return anchor_; }
    LKManagedObjectContext(const LKManagedObjectContext&) = delete;
    LKManagedObjectContext& operator=(const LKManagedObjectContext&) = delete;

    bool isPersistent() const { return persistent_; }

    void insertObject(const TaskPtr& task);
    // Marks the record deleted; its row goes at the next save.
    void deleteObject(const TaskPtr& task);
    // Called by a record whose stored attributes changed.
    void objectChanged(Task* task);
    bool hasChanges() const;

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
    const std::shared_ptr<LKContextAnchor> anchor_;
    mutable std::mutex mutex_;
    std::recursive_mutex saveLock_;
    QHash<Task*, TaskPtr> objects_;
    QSet<Task*> inserted_, updated_, deleted_;
    // The order the records were made in: a save that writes several new ones writes them in
    // that order, so that records of one creation time load in the order they were added.
    QHash<Task*, quint64> insertOrder_;
    quint64 nextInsert_ = 0;
};
