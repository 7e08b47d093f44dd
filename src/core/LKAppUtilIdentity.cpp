#include "core/LKAppUtil.h"

#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>

// The host id names this machine to the other hosts of remote download. It is derived from the
// machine id with a fixed application key, so the raw machine id never leaves the machine.
namespace {
constexpr const char* kSerialKey = "org.larkspan.host-serial.v1";
}

QString LKAppUtil::serialForMachineId(const QByteArray& machineId)
{
    const QByteArray id = machineId.trimmed();
    if (id.isEmpty())
        return QString();
    const QByteArray mac = QMessageAuthenticationCode::hash(id, QByteArray(kSerialKey), QCryptographicHash::Sha256);
    return QString::fromLatin1(mac.toHex().left(12)).toUpper();
}

void LKAppUtil::setSerial()
{
    QByteArray id;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile f(QString::fromLatin1(path));
        if (f.open(QIODevice::ReadOnly) && !(id = f.readAll().trimmed()).isEmpty())
            break;
    }
    const QString serial = serialForMachineId(id);
    Defaults& d = Defaults::standard();
    if (serial.isEmpty())
        d.removeObjectForKey(QString::fromLatin1(LKDefaultsKey::Serial));
    else
        d.setString(serial, QString::fromLatin1(LKDefaultsKey::Serial));
}

QString LKAppUtil::serialNumber()
{
    return Defaults::standard().stringForKey(QString::fromLatin1(LKDefaultsKey::Serial));
}
