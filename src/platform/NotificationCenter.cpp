/*
 * Forwards to one ObserverList, with a shared centre built on first use.
 */
#include "platform/NotificationCenter.h"

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

quint64 NotificationCenter::addObserver(const QString& name, Handler handler, const QVariant& objectFilter)
{
    return observers_.add(name, std::move(handler), objectFilter);
}

void NotificationCenter::removeObserver(quint64 token)
{
    observers_.remove(token);
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo)
{
    const Notification n{name, object, userInfo};
    // Name and object select the handlers here and also reach them inside n.
    observers_.call(name, object, n);
}
