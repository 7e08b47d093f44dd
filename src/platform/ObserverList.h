#pragma once
// A thread-safe list of callbacks shared by the notification centre, the defaults and the
// observation of records. Callbacks run on the calling thread, outside every lock of the list, so
// two threads may run one callback at once; removing one waits for its calls on other threads to
// end, so a removed callback is never called afterwards (a callback may remove itself).
#include <QVariant>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

template <typename... Args>
class ObserverList {
public:
    using Handler = std::function<void(Args...)>;

    quint64 add(const QString& key, Handler handler, const QVariant& filter = {})
    {
        auto entry = std::make_shared<Entry>();
        entry->key = key;
        entry->filter = filter;
        entry->handler = std::move(handler);
        std::lock_guard lock(mutex_);
        entry->token = ++lastToken_;
        entries_.push_back(entry);
        return entry->token;
    }

    void remove(quint64 token)
    {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if ((*it)->token == token) {
                    entry = *it;
                    entries_.erase(it);
                    break;
                }
            }
        }
        if (entry) {
            std::unique_lock callLock(entry->callMutex);
            entry->active = false;
            const auto& mine = callStack();
            const long ownCalls = std::count(mine.begin(), mine.end(), entry.get());
            entry->ended.wait(callLock, [&] { return entry->inFlight <= ownCalls; });
        }
    }

    // Calls every handler registered for key (an empty registered key matches every key) whose
    // filter is empty or equals filterValue.
    void call(const QString& key, const QVariant& filterValue, Args... args) const
    {
        std::vector<std::shared_ptr<Entry>> matching;
        {
            std::lock_guard lock(mutex_);
            for (const auto& e : entries_)
                if ((e->key.isEmpty() || e->key == key) && (!e->filter.isValid() || e->filter == filterValue))
                    matching.push_back(e);
        }
        for (const auto& e : matching) {
            {
                std::lock_guard callLock(e->callMutex);
                if (!e->active)
                    continue;
                ++e->inFlight;
            }
            callStack().push_back(e.get());
            struct End {
                Entry* e;
                ~End()
                {
                    callStack().pop_back();
                    std::lock_guard callLock(e->callMutex);
                    --e->inFlight;
                    e->ended.notify_all();
                }
            } end{e.get()};
            e->handler(args...);
        }
    }

    bool empty() const
    {
        std::lock_guard lock(mutex_);
        return entries_.empty();
    }

private:
    struct Entry {
        quint64 token = 0;
        QString key;
        QVariant filter;
        Handler handler;
        std::mutex callMutex;
        std::condition_variable ended;
        long inFlight = 0;
        bool active = true;
    };
    static std::vector<const void*>& callStack()
    {
        thread_local std::vector<const void*> stack;
        return stack;
    }
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    quint64 lastToken_ = 0;
};
