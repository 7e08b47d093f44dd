/*
 * Keeps the transfer records in memory as an ordered vector with an index beside it, and passes
 * save requests on to the store they were loaded from. Each change to the vector is mirrored in
 * the index, since lookups by id, link or hash ask the index instead of walking the vector.
 * Changing the list does not save it: a caller follows up with saveNow or saveSoon, which do
 * nothing without a store.
 */
#include "controller/LKTransferList.h"

#include "core/LKCoreDataAgent.h"

#include <algorithm>

LKTransferList::LKTransferList(const QString& storePath) : store_(LKCoreDataAgent::create(storePath))
{
    if (!store_)
        return;
    tasks_ = store_->loadFetchedManagedObject();
    for (const TaskPtr& t : tasks_)
        index_.add(t);
}

LKTransferList::~LKTransferList() = default;

void LKTransferList::add(const TaskPtr& task)
{
    tasks_.push_back(task);
    index_.add(task);
}

void LKTransferList::remove(const TaskPtr& task)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());
    index_.remove(task);
}

void LKTransferList::dropUnusable()
{
    // Walks backwards so that an erase shifts only records already checked. With four records,
    // erasing at 2 moves the old 3 down to 2, and the walk goes on at 1.
    for (int i = int(tasks_.size()) - 1; i >= 0; --i) {
        const TaskPtr& t = tasks_[size_t(i)];
        if (!t || t->isDeleted() || t->urlString().isEmpty()) {
            // The index lets go first: t refers to a slot of the vector, which the erase below
            // overwrites or ends.
            if (t)
                index_.remove(t);
            tasks_.erase(tasks_.begin() + i);
        }
    }
}

std::vector<TaskPtr> LKTransferList::copy() const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return tasks_;
}

TaskPtr LKTransferList::withUiid(const QString& uiid) const
{
    const std::vector<TaskPtr> found = withUiids({uiid});
    return found.empty() ? nullptr : found.front();
}

std::vector<TaskPtr> LKTransferList::withUiids(const QStringList& uiids) const
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<TaskPtr> out;
    // The index answers with plain pointers, good only under the lock; the shared pointers made
    // here keep the records alive after it is released.
    for (Task* t : index_.withUiids(uiids))
        out.push_back(t->shared_from_this());
    return out;
}

TaskPtr LKTransferList::find(const QString& url, const QString& hash) const
{
    // The index names every record that can be one (an ed2k record equal to an ed2k link by its
    // hash is among those of that hash).
    for (Task* t : index_.withLinkOrHash(url, hash)) {
        if (t->isDeleted())
            continue;
        if (t->isEqualToURL(url))
            return t->shared_from_this();
        // Without the test for an empty hash, a request with no hash would match a P2P record that
        // has none either.
        if (!hash.isEmpty() && t->isP2P() && t->p2pTaskHash().compare(hash, Qt::CaseInsensitive) == 0)
            return t->shared_from_this();
    }
    return nullptr;
}

void LKTransferList::saveNow()
{
    if (store_)
        store_->saveToPersistentStoreImmediately();
}

void LKTransferList::saveSoon()
{
    if (store_)
        store_->saveToPersistentStoreInNextWake();
}
