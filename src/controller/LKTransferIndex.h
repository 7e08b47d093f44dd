#pragma once
// What the controller's list knows of its records without walking them: the count of records in
// each status, of each kind; the records waiting in the queue in the order they start; the
// records not finished, in the list's order (a year of finished downloads costs a new transfer
// nothing); the records by link and by P2P hash for the duplicate check, and by id for the
// window. Records that are deleted count nowhere.
//
// Each record joins when it enters the list and leaves when it is taken out; it tells the index
// each change of its status, creation time, link or deletion itself, under its own lock
// (Task::ListIndex), so the index agrees with the records whichever thread changes them. The
// index's own lock is taken last, after the list lock and a record's lock.
//
// The answers that name records (Task*) hold while the list lock is held: only the list lock's
// holder takes a record out of the list.
#include "core/Task.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

class LKTransferIndex : public Task::ListIndex {
public:
    LKTransferIndex() = default;
    LKTransferIndex(const LKTransferIndex&) = delete;
    LKTransferIndex& operator=(const LKTransferIndex&) = delete;
    // every record still in it leaves
    ~LKTransferIndex() override;

    // The record joins at the end of the list's order (again at the end after it left).
    void add(const TaskPtr& task) { task->setListIndex(this); }
    void remove(const TaskPtr& task) { task->setListIndex(nullptr); }

    // Counts of the records that are not deleted, by kind and status, taken at one moment.
    class Counts {
    public:
        // records in status s: P2P ones, the others, or both
        int p2p(qint64 s) const { return n_[1][slot(s)]; }
        int other(qint64 s) const { return n_[0][slot(s)]; }
        int all(qint64 s) const { return p2p(s) + other(s); }
        // of failed records (status 1000 and above), any status of that range
        int p2pFailed() const { return n_[1][kFailed]; }
        int otherFailed() const { return n_[0][kFailed]; }

    private:
        friend class LKTransferIndex;
        static constexpr int kFailed = 8, kElse = 9, kSlots = 10;
        static int slot(qint64 s);
        std::array<std::array<int, kSlots>, 2> n_{};
    };
    // except: a record left out of them
    Counts counts(const Task* except = nullptr) const;

    // The waiting record (status 6) with the smallest creation time, the first in the list's
    // order among equal times; null when none waits.
    Task* firstWaiting() const;
    // The records that are not finished (any status but 3), in the list's order.
    std::vector<Task*> unfinished() const;
    // The records whose link is url or, for P2P records, whose hash equals hash ignoring case
    // (when hash is not empty), in the list's order.
    std::vector<Task*> withLinkOrHash(const QString& url, const QString& hash) const;
    // The records of these ids, in the list's order.
    std::vector<Task*> withUiids(const QStringList& uiids) const;

    // Task::ListIndex
    void joined(const Task& task, const Task::ListKeys& keys) override;
    void keysChanged(const Task& task, const Task::ListKeys& keys) override;
    void left(const Task& task) override;

private:
    struct Entry {
        quint64 order;
        Task::ListKeys keys;
    };
    // records found under key, with their places in the list; then those in the list's order, once each
    using Hits = std::vector<std::pair<quint64, Task*>>;
    void take(const QMultiHash<QString, Task*>& table, const QString& key, Hits& hits) const;
    static std::vector<Task*> inListOrder(Hits& hits);
    void enter(Task* task, const Entry& e);
    void leave(Task* task, const Entry& e);
    static RefTime waitingKey(RefTime createdOn);

    mutable std::mutex lock_;
    QHash<const Task*, Entry> entries_;
    quint64 nextOrder_ = 0;
    Counts counts_;
    std::set<std::tuple<RefTime, quint64, Task*>> waiting_;
    std::map<quint64, Task*> unfinished_;
    QMultiHash<QString, Task*> byLink_;
    QMultiHash<QString, Task*> byHash_; // the hash in lower case
    QMultiHash<QString, Task*> byUiid_;
};
