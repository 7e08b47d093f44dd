/*
 * Tracks the records a store connection knows and which of them still have to be saved. objects_
 * owns them by shared pointer, while three sets of raw pointers mark the new, changed and deleted
 * ones. takeChanges() hands the marks to a save and clears them, restoreChanges() merges back what
 * was not written, and mutex_ guards both the map and the sets.
 */
#include "core/LKManagedObjectContext.h"

#include <algorithm>

LKManagedObjectContext::~LKManagedObjectContext()
{
    anchor_->detach();
}

void LKManagedObjectContext::insertObject(const TaskPtr& task)
{
    std::lock_guard lock(mutex_);
    objects_.insert(task.get(), task);
    inserted_.insert(task.get());
    insertOrder_.insert(task.get(), nextInsert_++);
}

void LKManagedObjectContext::registerFetched(const TaskPtr& task)
{
    std::lock_guard lock(mutex_);
    objects_.insert(task.get(), task);
}

void LKManagedObjectContext::deleteObject(const TaskPtr& task)
{
    if (!task)
        return;
    task->markDeleted();
    std::lock_guard lock(mutex_);
    if (!objects_.contains(task.get()))
        return;
    updated_.remove(task.get());
    // A new record without an object id has no row to delete, so it is simply dropped. One that
    // already has an id goes on to deleted_.
    if (inserted_.remove(task.get()) && task->objectId() == 0) {
        objects_.remove(task.get()); // never reached the file
        insertOrder_.remove(task.get());
        return;
    }
    deleted_.insert(task.get());
}

void LKManagedObjectContext::objectChanged(Task* task)
{
    std::lock_guard lock(mutex_);
    // A new record is already due for writing and a deleted one is due to go, so neither is also
    // marked as updated.
    if (objects_.contains(task) && !inserted_.contains(task) && !deleted_.contains(task))
        updated_.insert(task);
}

bool LKManagedObjectContext::hasChanges() const
{
    std::lock_guard lock(mutex_);
    return !inserted_.isEmpty() || !updated_.isEmpty() || !deleted_.isEmpty();
}

LKManagedObjectContext::Changes LKManagedObjectContext::takeChanges()
{
    std::lock_guard lock(mutex_);
    Changes c;
    for (Task* t : std::as_const(inserted_))
        c.inserted.push_back(objects_.value(t));
    // A QSet iterates in no fixed order, so the order of insertion is restored here.
    std::sort(c.inserted.begin(), c.inserted.end(), [this](const TaskPtr& a, const TaskPtr& b) {
        return insertOrder_.value(a.get()) < insertOrder_.value(b.get());
    });
    for (Task* t : std::as_const(updated_))
        c.updated.push_back(objects_.value(t));
    for (Task* t : std::as_const(deleted_))
        c.deleted.push_back(objects_.value(t));
    inserted_.clear();
    updated_.clear();
    deleted_.clear();
    return c;
}

void LKManagedObjectContext::restoreChanges(const Changes& c)
{
    std::lock_guard lock(mutex_);
    // A record deleted while the save ran must not come back as new or updated.
    for (const auto& t : c.inserted)
        if (objects_.contains(t.get()) && !t->isDeleted())
            inserted_.insert(t.get());
    for (const auto& t : c.updated)
        if (objects_.contains(t.get()) && !t->isDeleted() && !inserted_.contains(t.get()))
            updated_.insert(t.get());
    for (const auto& t : c.deleted)
        if (objects_.contains(t.get()))
            deleted_.insert(t.get());
}

void LKManagedObjectContext::forget(Task* task)
{
    std::lock_guard lock(mutex_);
    // The change sets are left alone, so takeChanges() must have emptied them of this record
    // first, or a later one would return a null pointer for it.
    objects_.remove(task);
    insertOrder_.remove(task);
}
