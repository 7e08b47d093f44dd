#pragma once
// The list of every transfer of the running program: its records in the list's order, the lock
// around them, what the index knows of them without a walk (LKTransferIndex), and the store that
// keeps them. The controller owns it and hands it to its parts by reference; each part takes the
// lock itself, first of the controller's locks, as everywhere.
//
// The list lock is recursive. It guards the records' order and membership (and the P2P half's
// search); a record's fields have their own lock. What names records (records(), the index's
// answers) holds while the lock is held: only the lock's holder takes a record out of the list.
#include "controller/LKTransferIndex.h"
#include "core/Task.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class LKCoreDataAgent;

class LKTransferList {
public:
    // Opens the store at storePath (empty: the home folder's "tasks.sqlite") and reads its records
    // back; a store that cannot be opened leaves the list empty and unsaved.
    explicit LKTransferList(const QString& storePath);
    ~LKTransferList();
    LKTransferList(const LKTransferList&) = delete;
    LKTransferList& operator=(const LKTransferList&) = delete;

    std::recursive_mutex& lock() const { return lock_; }
    // under lock(): the records, in the list's order
    const std::vector<TaskPtr>& records() const { return tasks_; }
    const LKTransferIndex& index() const { return index_; }

    // under lock(): a new record at the end of the list
    void add(const TaskPtr& task);
    // Out of the list (the lock is taken here); the record itself and the store are left alone.
    void remove(const TaskPtr& task);
    // under lock(): the records that are deleted or have no link leave the list
    void dropUnusable();

    // copies taken under the lock
    std::vector<TaskPtr> copy() const;
    TaskPtr withUiid(const QString& uiid) const;
    // the transfers of these ids, in the list's order
    std::vector<TaskPtr> withUiids(const QStringList& uiids) const;
    // under lock(): the first record of the list that has this link, or (P2P) this hash
    TaskPtr find(const QString& url, const QString& hash) const;

    // The store; null when it could not be opened (nothing is saved then).
    LKCoreDataAgent* store() const { return store_.get(); }
    // what changed reaches the store now, or with the save loop's next pass
    void saveNow();
    void saveSoon();

private:
    std::unique_ptr<LKCoreDataAgent> store_;
    // every record of tasks_ is in it; made before the list and gone after it
    LKTransferIndex index_;
    std::vector<TaskPtr> tasks_;
    mutable std::recursive_mutex lock_;
};
