#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

TEST(HostSerial, DerivedFromTheMachineIdNeverTheIdItself)
{
    EXPECT_EQ(LKAppUtil::serialForMachineId("3d1219c7c4c5404aaa1f6d2a48adfda4\n"), QStringLiteral("32B7EFCD3E32"));
    EXPECT_NE(LKAppUtil::serialForMachineId("3d1219c7c4c5404aaa1f6d2a48adfda5"), QStringLiteral("32B7EFCD3E32"));
    EXPECT_TRUE(LKAppUtil::serialForMachineId("  \n").isNull());

    LKAppUtil::setSerial();
    QFile f(QStringLiteral("/etc/machine-id"));
    if (!f.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no machine id here";
    const QByteArray id = f.readAll().trimmed();
    const QString serial = LKAppUtil::serialNumber();
    EXPECT_EQ(serial, LKAppUtil::serialForMachineId(id));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{12}$")).match(serial).hasMatch()) << serial.toStdString();
    EXPECT_FALSE(QString::fromLatin1(id).contains(serial, Qt::CaseInsensitive));
    EXPECT_EQ(Defaults::standard().stringForKey(LKDefaultsKey::Serial), serial);
}
