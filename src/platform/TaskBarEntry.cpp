/*
 * Turns a badge text and a progress value into launcher-entry properties and broadcasts them on
 * the session bus, with no answer expected.
 */
#include "platform/TaskBarEntry.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <algorithm>

QVariantMap TaskBarEntry::properties(const QString& badge, bool progressVisible, qint64 progress)
{
    bool numeric = false;
    const qint64 count = badge.toLongLong(&numeric);
    // Badge "12" gives count 12, shown; "", "new" and "0" give count 0, hidden. Progress is
    // clamped before it is scaled: 45 becomes 0.45 and 150 becomes 1.0.
    return {
        {QStringLiteral("count"), QVariant::fromValue<qint64>(numeric ? count : 0)},
        {QStringLiteral("count-visible"), QVariant(numeric && count > 0)},
        {QStringLiteral("progress"), double(std::clamp<qint64>(progress, 0, 100)) / 100.0},
        {QStringLiteral("progress-visible"), QVariant(progressVisible)},
    };
}

void TaskBarEntry::update(const QString& badge, bool progressVisible, qint64 progress)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("Update"));
    signal << QString::fromLatin1(kAppUri) << properties(badge, progressVisible, progress);
    bus.send(signal);
}
