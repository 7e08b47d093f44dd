#pragma once
// Collects the launcher-entry signals seen on the session bus.
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QVariantList>

class LauncherListener : public QObject {
    Q_OBJECT
public:
    QList<QVariantList> received;
public Q_SLOTS:
    void onUpdate(const QDBusMessage& m) { received.append(m.arguments()); }
};
