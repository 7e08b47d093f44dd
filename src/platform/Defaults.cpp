/*
 * Keeps settings in a QSettings INI file, with a table in memory that answers for keys the file
 * lacks. Typed reads take their value from objectForKey and convert it, since plain values parsed
 * from the file arrive as text. Writes change the store under mutex_ and call observers after
 * releasing it. The path is worked out anew at each reopen, which the constructor also uses for
 * the first opening.
 */
#include "platform/Defaults.h"

#include <QDir>
#include <QStandardPaths>

namespace {
QString settingsPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/Larkspan/Larkspan.conf");
}
} // namespace

Defaults& Defaults::standard()
{
    static Defaults defaults;
    return defaults;
}

Defaults::Defaults()
{
    reopen();
}

void Defaults::reopen()
{
    std::lock_guard lock(mutex_);
    // Pending writes go to the old file before the path can change; on the call from the
    // constructor there is no store yet.
    if (settings_)
        settings_->sync();
    settings_ = std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
}

QString Defaults::filePath() const
{
    std::lock_guard lock(mutex_);
    return settings_->fileName();
}

QVariant Defaults::objectForKey(const QString& key) const
{
    std::lock_guard lock(mutex_);
    QVariant v = settings_->value(key);
    if (v.isValid())
        return v;
    return registered_.value(key);
}

bool Defaults::toBool(const QVariant& v)
{
    if (v.typeId() == QMetaType::QString || v.typeId() == QMetaType::QByteArray) {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || (s.toLongLong() != 0);
    }
    return v.toBool();
}

bool Defaults::boolForKey(const QString& key) const
{
    return toBool(objectForKey(key));
}

qint64 Defaults::integerForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    if (v.typeId() == QMetaType::QString) {
        // Tried in turn: "12" gives 12, "3.7" fails as an integer and is cut to 3, "yes" is no
        // number and gives 1 through toBool, other words give 0.
        const QString s = v.toString().trimmed();
        bool ok = false;
        const qint64 i = s.toLongLong(&ok);
        if (ok)
            return i;
        const double d = s.toDouble(&ok);
        if (ok)
            return qint64(d);
        return toBool(v) ? 1 : 0;
    }
    return v.toLongLong();
}

double Defaults::doubleForKey(const QString& key) const
{
    return objectForKey(key).toDouble();
}

QString Defaults::stringForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    return v.isValid() ? v.toString() : QString();
}

QVariantMap Defaults::dictionaryForKey(const QString& key) const
{
    return objectForKey(key).toMap();
}

bool Defaults::hasKey(const QString& key) const
{
    std::lock_guard lock(mutex_);
    return settings_->contains(key);
}

void Defaults::setObject(const QVariant& value, const QString& key)
{
    QVariant old;
    {
        std::lock_guard lock(mutex_);
        old = settings_->value(key);
        if (!old.isValid())
            old = registered_.value(key);
        settings_->setValue(key, value);
    }
    // Called outside the lock, so an observer that waits for another thread using the defaults
    // does not deadlock. It runs even when the value is unchanged.
    observers_.call(key, QVariant(), key, old, value);
}

void Defaults::removeObjectForKey(const QString& key)
{
    QVariant old;
    {
        std::lock_guard lock(mutex_);
        if (!settings_->contains(key))
            return;
        old = settings_->value(key);
        settings_->remove(key);
    }
    // The new value is what readers now get: with 8 stored and 5 registered, observers see 8
    // become 5; with nothing registered, an invalid QVariant.
    observers_.call(key, QVariant(), key, old, objectForKey(key));
}

void Defaults::registerDefaults(const QVariantMap& values)
{
    std::lock_guard lock(mutex_);
    // Merges into the table: a key registered again takes the later value, and neither the file
    // nor observers are touched.
    for (auto it = values.begin(); it != values.end(); ++it)
        registered_.insert(it.key(), it.value());
}

bool Defaults::synchronize()
{
    std::lock_guard lock(mutex_);
    settings_->sync();
    return settings_->status() == QSettings::NoError;
}

quint64 Defaults::addObserver(const QString& key, Observer observer)
{
    return observers_.add(key, std::move(observer));
}

void Defaults::removeObserver(quint64 token)
{
    observers_.remove(token);
}
