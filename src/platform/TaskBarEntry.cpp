#include "TaskBarEntry.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <algorithm>

bool TaskBarEntry::update(qint64 count, double progress, bool progressVisible)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), qint64(std::max<qint64>(0, count)));
    properties.insert(QStringLiteral("count-visible"), count > 0);
    properties.insert(QStringLiteral("progress"), std::clamp(progress, 0.0, 1.0));
    properties.insert(QStringLiteral("progress-visible"), progressVisible);
    signal << QString::fromLatin1(kAppUri) << properties;
    return bus.send(signal);
}
