#pragma once
// The user defaults: one flat table of keys in an INI file (~/.config/Larkspan/Larkspan.conf),
// typed reads, registered factory values that answer for missing keys, and observation of keys.
// Safe to use from any thread; observers run on the writing thread after the write.
#include "platform/ObserverList.h"

#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <mutex>

class Defaults {
public:
    using Observer = std::function<void(const QString& key, const QVariant& oldValue, const QVariant& newValue)>;

    static Defaults& standard();

    // The stored value, else the registered one, else an invalid QVariant.
    QVariant objectForKey(const QString& key) const;
    bool boolForKey(const QString& key) const;
    qint64 integerForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    QString stringForKey(const QString& key) const;
    QVariantMap dictionaryForKey(const QString& key) const;

    // Whether the file holds the key (registered values do not count).
    bool hasKey(const QString& key) const;

    void setObject(const QVariant& value, const QString& key);
    void setBool(bool value, const QString& key) { setObject(value, key); }
    void setInteger(qint64 value, const QString& key) { setObject(value, key); }
    void setDouble(double value, const QString& key) { setObject(value, key); }
    void setString(const QString& value, const QString& key) { setObject(value, key); }
    void removeObjectForKey(const QString& key);

    void registerDefaults(const QVariantMap& values);
    bool synchronize();
    QString filePath() const;

    // An empty key observes every key.
    quint64 addObserver(const QString& key, Observer observer);
    void removeObserver(quint64 token);

    // Opens the file anew at the current XDG location (tests that change the home folders).
    void reopen();

    static bool toBool(const QVariant& v);

private:
    Defaults();
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    QVariantMap registered_;
    ObserverList<const QString&, const QVariant&, const QVariant&> observers_;
};
