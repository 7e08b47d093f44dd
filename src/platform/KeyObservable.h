#pragma once
// Observation of a record's keys: handlers get the key with its old and new value, on the thread
// that made the change.
#include "platform/ObserverList.h"

#include <QString>
#include <QVariant>

class KeyObservable {
public:
    using Handler = std::function<void(const QString& key, const QVariant& oldValue, const QVariant& newValue)>;

    virtual ~KeyObservable() = default;

    // An empty key observes every key.
    quint64 addKeyObserver(const QString& key, Handler handler) { return observers_.add(key, std::move(handler)); }
    void removeKeyObserver(quint64 token) { observers_.remove(token); }

protected:
    void didChangeValueForKey(const QString& key, const QVariant& oldValue, const QVariant& newValue)
    {
        observers_.call(key, QVariant(), key, oldValue, newValue);
    }

private:
    ObserverList<const QString&, const QVariant&, const QVariant&> observers_;
};
