#include "platform/SecretStore.h"

bool SecretStore::storeNetworkPassword(const NetworkItem&, const QString&, QString* error)
{
    if (error)
        *error = QStringLiteral("not available");
    return false;
}
QString SecretStore::lookupNetworkPassword(const NetworkItem&) { return QString(); }
bool SecretStore::clearNetworkPassword(const NetworkItem&) { return false; }
bool SecretStore::storeSecret(const QString&, const QString&, const QString&) { return false; }
QString SecretStore::lookupSecret(const QString&) { return QString(); }
bool SecretStore::clearSecret(const QString&) { return false; }
bool SecretStore::isAvailable() { return false; }
static int g_timeout = 10000;
int SecretStore::timeoutMs() { return g_timeout; }
void SecretStore::setTimeoutMs(int ms) { g_timeout = ms; }
