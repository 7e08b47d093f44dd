#pragma once
// Application-wide operations: the defaults table and what builds on it.
#include <QString>

class LKAppUtil {
public:
    // Writes the factory values: every registered key that is missing, or all of them when reset
    // is true or "FactoryReset" is missing or true. Some keys are written at every start.
    static void loadDefaults(bool reset);
    static void setDefaultBool(bool value, const QString& key, bool reset);
    static void setDefaultInteger(qint64 value, const QString& key, bool reset);
    static void setDefaultString(const QString& value, const QString& key, bool reset);

    // The host id in "Serial": an application-specific id derived from the machine id (never the
    // raw machine id), 12 upper-case hex digits; the key is removed when there is no machine id.
    static void setSerial();
    static QString serialNumber();
    // The id setSerial stores for a machine id.
    static QString serialForMachineId(const QByteArray& machineId);

    // "MaxConcurrentTasks", at most 10.
    static int maxConcurrentTransfers();
};
