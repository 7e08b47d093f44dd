#pragma once
// The keyring (libsecret over the Secret Service). Network passwords use the standard network
// schema, so other desktop programs see the same items; the program's own secrets (the P2P core's
// login, cloud tokens) live under a schema of our own, found by a key name.
// Every call is bounded: with no secret service, a locked keyring or a prompt that nobody answers,
// the call gives up after timeoutMs(), logs and answers false or a null string.
#include "platform/LKError.h"

#include <QString>

class SecretStore {
public:
    // The schema name of the program's own secrets; their one attribute is kKeyAttribute.
    static constexpr const char* kAppSchemaName = "org.larkspan.Secret";
    static constexpr const char* kKeyAttribute = "key";

    // A network-password item: found again by user, server, protocol and port (0 = none).
    struct NetworkItem {
        QString user;
        QString server;
        QString protocol;
        int port = 0;
    };

    // Stores or replaces the password of the item; a failure comes back with the keyring's text.
    static LKResult<void> storeNetworkPassword(const NetworkItem& item, const QString& password);
    // The password, "" for an empty one, a null string when there is none or the keyring fails.
    static QString lookupNetworkPassword(const NetworkItem& item);
    static bool clearNetworkPassword(const NetworkItem& item);

    // The program's own secrets, by key name (e.g. "mlnetPassword", "cloudAccessToken").
    static bool storeSecret(const QString& key, const QString& secret, const QString& label = {});
    static QString lookupSecret(const QString& key);
    static bool clearSecret(const QString& key);

    // Whether a secret service answers on the session bus (bounded like every call).
    static bool isAvailable();

    // How long one call may take, in milliseconds (default 10000).
    static int timeoutMs();
    static void setTimeoutMs(int ms);
};
