// The task-bar entry's badge and progress reach the session bus as the launcher-entry signal.
#include "platform/TaskBarEntry.h"
#include "LauncherListener.h"

#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QTest>
#include <gtest/gtest.h>

TEST(TaskBarEntry, UpdateCarriesCountAndProgress)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "no session bus";
    LauncherListener listener;
    // Only this process's own signals: other test programs on the same bus send theirs too.
    ASSERT_TRUE(bus.connect(bus.baseService(), QLatin1String(TaskBarEntry::kPath), QLatin1String(TaskBarEntry::kInterface),
                            QStringLiteral("Update"), &listener, SLOT(onUpdate(QDBusMessage))));
    TaskBarEntry::update(QStringLiteral("3"), true, 42);
    TaskBarEntry::update(QString(), false, 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.received.size() >= 2; }, 10000));
    ASSERT_EQ(listener.received.size(), 2);
    // the bus does not promise the two signals' order to a listener in the sending process
    QList<QVariantMap> updates;
    for (const QVariantList& m : listener.received) {
        EXPECT_EQ(m.value(0).toString(), QLatin1String(TaskBarEntry::kAppUri));
        updates << qdbus_cast<QVariantMap>(m.value(1));
    }
    if (updates[0].value(QStringLiteral("count-visible")).toBool() == false)
        std::swap(updates[0], updates[1]);
    const QVariantMap& first = updates[0];
    EXPECT_EQ(first.value(QStringLiteral("count")).toLongLong(), 3);
    EXPECT_TRUE(first.value(QStringLiteral("count-visible")).toBool());
    EXPECT_DOUBLE_EQ(first.value(QStringLiteral("progress")).toDouble(), 0.42);
    const QVariantMap& second = updates[1];
    EXPECT_FALSE(second.value(QStringLiteral("count-visible")).toBool());
    EXPECT_DOUBLE_EQ(second.value(QStringLiteral("progress")).toDouble(), 1.0);
    EXPECT_FALSE(second.value(QStringLiteral("progress-visible")).toBool());
}
