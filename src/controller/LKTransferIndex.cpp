/*
 * Keeps one entry per record, its place in the list and the keys it last reported, and derives the
 * counts and lookup tables from it. Joining, key changes and leaving all go through enter() and
 * leave(), which add or withdraw a record's share of every table. The queries read those tables
 * under lock_ and return copies, so no iterator outlives the lock.
 */
#include "controller/LKTransferIndex.h"

#include <algorithm>
#include <cmath>
#include <limits>

LKTransferIndex::~LKTransferIndex()
{
    // left() takes lock_ itself and erases from entries_, so the records are detached only after
    // the copy is complete and the lock released.
    std::vector<Task*> members;
    {
        std::lock_guard g(lock_);
        for (auto it = entries_.cbegin(); it != entries_.cend(); ++it)
            members.push_back(const_cast<Task*>(it.key()));
    }
    for (Task* t : members)
        t->setListIndex(nullptr);
}

// Statuses 0 to 7 have their own slot, errors share slot 8, and the rest, negative ones included,
// fall into slot 9: 6 gives 6, 1003 gives 8, 12 gives 9.
int LKTransferIndex::Counts::slot(qint64 s)
{
    if (s >= 0 && s < kFailed)
        return int(s);
    return s >= TaskStatusError ? kFailed : kElse;
}

LKTransferIndex::Counts LKTransferIndex::counts(const Task* except) const
{
    std::lock_guard g(lock_);
    Counts c = counts_;
    // A deleted record was never counted by enter(), so subtracting it here would make the count
    // too low.
    if (const auto it = entries_.constFind(except); except && it != entries_.cend() && !it->keys.deleted)
        --c.n_[it->keys.isP2P() ? 1 : 0][Counts::slot(it->keys.status)];
    return c;
}

Task* LKTransferIndex::firstWaiting() const
{
    std::lock_guard g(lock_);
    return waiting_.empty() ? nullptr : std::get<2>(*waiting_.begin());
}

std::vector<Task*> LKTransferIndex::unfinished() const
{
    std::lock_guard g(lock_);
    std::vector<Task*> out;
    out.reserve(unfinished_.size());
    for (const auto& [order, t] : unfinished_)
        out.push_back(t);
    return out;
}

void LKTransferIndex::take(const QMultiHash<QString, Task*>& table, const QString& key, Hits& hits) const
{
    // Equal keys lie next to each other in a QMultiHash, so the walk ends at the first different
    // key. The caller holds lock_.
    for (auto it = table.constFind(key); it != table.cend() && it.key() == key; ++it)
        hits.emplace_back(entries_.value(it.value()).order, it.value());
}

std::vector<Task*> LKTransferIndex::inListOrder(Hits& hits)
{
    // A record found by both link and hash appears twice with the same place; sorting brings the
    // two together for unique: (7,A), (2,B), (7,A) becomes B, A.
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    std::vector<Task*> out;
    out.reserve(hits.size());
    for (const auto& h : hits)
        out.push_back(h.second);
    return out;
}

std::vector<Task*> LKTransferIndex::withLinkOrHash(const QString& url, const QString& hash) const
{
    std::lock_guard g(lock_);
    Hits hits;
    take(byLink_, url, hits);
    if (!hash.isEmpty())
        take(byHash_, hash.toLower(), hits);
    return inListOrder(hits);
}

std::vector<Task*> LKTransferIndex::withUiids(const QStringList& uiids) const
{
    std::lock_guard g(lock_);
    Hits hits;
    for (const QString& id : uiids)
        take(byUiid_, id, hits);
    return inListOrder(hits);
}

RefTime LKTransferIndex::waitingKey(RefTime createdOn)
{
    // a time that compares with nothing would break the order: it waits behind every other
    return std::isnan(createdOn) ? std::numeric_limits<RefTime>::infinity() : createdOn;
}

void LKTransferIndex::enter(Task* task, const Entry& e)
{
    const Task::ListKeys& k = e.keys;
    if (k.deleted)
        return;
    const int kind = k.isP2P() ? 1 : 0;
    ++counts_.n_[kind][Counts::slot(k.status)];
    if (k.status == TaskStatusInQueue)
        waiting_.emplace(waitingKey(k.createdOn), e.order, task);
    if (k.status != TaskStatusFinished)
        unfinished_.emplace(e.order, task);
    byLink_.insert(k.url, task);
    if (k.isP2P() && !k.hash.isEmpty())
        byHash_.insert(k.hash.toLower(), task);
    byUiid_.insert(k.uiid, task);
}

// Must mirror enter() condition for condition and get the same keys and order, or counts drift and
// stale pointers stay in the tables.
void LKTransferIndex::leave(Task* task, const Entry& e)
{
    const Task::ListKeys& k = e.keys;
    if (k.deleted)
        return;
    const int kind = k.isP2P() ? 1 : 0;
    --counts_.n_[kind][Counts::slot(k.status)];
    if (k.status == TaskStatusInQueue)
        waiting_.erase({waitingKey(k.createdOn), e.order, task});
    if (k.status != TaskStatusFinished)
        unfinished_.erase(e.order);
    byLink_.remove(k.url, task);
    if (k.isP2P() && !k.hash.isEmpty())
        byHash_.remove(k.hash.toLower(), task);
    byUiid_.remove(k.uiid, task);
}

void LKTransferIndex::joined(const Task& task, const Task::ListKeys& keys)
{
    Task* t = const_cast<Task*>(&task);
    std::lock_guard g(lock_);
    const auto it = entries_.find(&task);
    if (it != entries_.end()) {
        leave(t, *it);
        entries_.erase(it);
    }
    const Entry e{nextOrder_++, keys};
    entries_.insert(&task, e);
    enter(t, e);
}

void LKTransferIndex::keysChanged(const Task& task, const Task::ListKeys& keys)
{
    Task* t = const_cast<Task*>(&task);
    std::lock_guard g(lock_);
    const auto it = entries_.find(&task);
    if (it == entries_.end())
        return;
    // The old keys are needed to find the old table rows, so they are withdrawn before being
    // overwritten. The order stays, so the record keeps its place.
    leave(t, *it);
    it->keys = keys;
    enter(t, *it);
}

void LKTransferIndex::left(const Task& task)
{
    std::lock_guard g(lock_);
    const auto it = entries_.find(&task);
    if (it == entries_.end())
        return;
    leave(const_cast<Task*>(&task), *it);
    entries_.erase(it);
}
