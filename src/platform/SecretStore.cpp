/*
 * Stores, finds and removes keyring items through libsecret's synchronous calls. Each public
 * operation builds an attribute table, from a network item or a key name, and hands it with the
 * matching schema to bounded(), which runs the call on the caller's thread while a second thread
 * counts down the timeout. Lookups then pass the C string through takePassword(), which converts
 * and frees it. The timeout is shared by the whole process.
 */
#include "platform/SecretStore.h"

#include "platform/LKLog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// libsecret's headers use "signals" as a name, which QT_NO_KEYWORDS keeps free.
#include <libsecret/secret.h>

namespace {
// bounded() reads this once per call, so a change counts for calls that start later, not for one
// already running.
std::atomic<int> g_timeoutMs{10000};

const SecretSchema* appSchema()
{
    // A function static is built on first use and stays in place, so the returned pointer outlives
    // the call. The entry with the null name ends the attribute list.
    static const SecretSchema schema = {
        SecretStore::kAppSchemaName,
        SECRET_SCHEMA_NONE,
        {{SecretStore::kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

struct Attributes {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    ~Attributes() { g_hash_table_unref(table); }
    void add(const char* name, const QString& value)
    {
        // The table frees its keys and values with g_free, so it needs its own copies; the
        // toUtf8() temporary is gone after this statement. Adding a name twice replaces the first
        // value.
        g_hash_table_insert(table, g_strdup(name), g_strdup(value.toUtf8().constData()));
    }
};

Attributes networkAttributes(const SecretStore::NetworkItem& item)
{
    Attributes a;
    a.add("user", item.user);
    a.add("server", item.server);
    a.add("protocol", item.protocol);
    // The table holds only strings, so port 8080 goes in as "8080". Port 0 is added as "0" and
    // takes part in the match like any other value.
    a.add("port", QString::number(item.port));
    return a;
}

Attributes appAttributes(const QString& key)
{
    Attributes a;
    a.add(SecretStore::kKeyAttribute, key);
    return a;
}

// Runs one synchronous libsecret call with a cancellable that a watchdog cancels after the
// timeout, so a missing service, a locked keyring or an unanswered prompt never hangs the caller.
template <typename Call>
auto bounded(const char* what, Call call)
{
    GCancellable* cancellable = g_cancellable_new();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    const int timeout = g_timeoutMs.load();
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        // The predicate covers spurious wake-ups and a call that finished before this wait began.
        // wait_for gives false only when the time is up and done is still unset.
        if (!cv.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return done; }))
            g_cancellable_cancel(cancellable);
    });
    GError* error = nullptr;
    auto result = call(cancellable, &error);
    {
        // Setting done under the mutex keeps the notification from falling between the watchdog's
        // test and its sleep, which would cost the full timeout.
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    // The watchdog uses the cancellable and these locals by reference, so it must have ended
    // before the unref below and before the return.
    watchdog.join();
    QString message;
    if (error) {
        // The text is copied out before the error is freed. A lookup that finds nothing sets no
        // error, so it logs nothing.
        message = QString::fromUtf8(error->message);
        consoleLog(QStringLiteral("keyring: %1 failed: %2").arg(QLatin1String(what), message));
        g_error_free(error);
    }
    g_object_unref(cancellable);
    return std::make_pair(result, message);
}

// Takes over the password and frees it with libsecret's own function, which also wipes the memory.
// A null pointer becomes a null string, an empty password a non-null "", so callers can tell the
// two apart.
QString takePassword(gchar* password)
{
    if (!password)
        return QString();
    QString s = QString::fromUtf8(password);
    secret_password_free(password);
    return s.isNull() ? QStringLiteral("") : s;
}
} // namespace

LKResult<void> SecretStore::storeNetworkPassword(const NetworkItem& item, const QString& password)
{
    Attributes a = networkAttributes(item);
    // User "ann" on server "files" gives "ann@files". The two-argument arg() fills both places at
    // once, so a "%2" inside the user name is not replaced.
    const QByteArray label = QStringLiteral("%1@%2").arg(item.user, item.server).toUtf8();
    const QByteArray secret = password.toUtf8();
    auto [ok, message] = bounded("store", [&](GCancellable* c, GError** e) {
        return bool(secret_password_storev_sync(SECRET_SCHEMA_COMPAT_NETWORK, a.table, SECRET_COLLECTION_DEFAULT,
                                                label.constData(), secret.constData(), c, e));
    });
    if (!ok)
        return LKError(QStringLiteral("keyring: store failed: %1").arg(message));
    return {};
}

QString SecretStore::lookupNetworkPassword(const NetworkItem& item)
{
    Attributes a = networkAttributes(item);
    return takePassword(bounded("lookup", [&](GCancellable* c, GError** e) {
        return secret_password_lookupv_sync(SECRET_SCHEMA_COMPAT_NETWORK, a.table, c, e);
    }).first);
}

bool SecretStore::clearNetworkPassword(const NetworkItem& item)
{
    Attributes a = networkAttributes(item);
    // False means either that the call failed or that no item matched; only a failure is logged.
    return bounded("clear", [&](GCancellable* c, GError** e) {
        return bool(secret_password_clearv_sync(SECRET_SCHEMA_COMPAT_NETWORK, a.table, c, e));
    }).first;
}

bool SecretStore::storeSecret(const QString& key, const QString& secret, const QString& label)
{
    Attributes a = appAttributes(key);
    // Without a label, the key "mlnetPassword" is shown as "Larkspan: mlnetPassword". The byte
    // arrays are named locals because the call uses pointers into them.
    const QByteArray l = (label.isEmpty() ? QStringLiteral("Larkspan: %1").arg(key) : label).toUtf8();
    const QByteArray s = secret.toUtf8();
    return bounded("store", [&](GCancellable* c, GError** e) {
        return bool(secret_password_storev_sync(appSchema(), a.table, SECRET_COLLECTION_DEFAULT, l.constData(),
                                                s.constData(), c, e));
    }).first;
}

QString SecretStore::lookupSecret(const QString& key)
{
    Attributes a = appAttributes(key);
    return takePassword(bounded("lookup", [&](GCancellable* c, GError** e) {
        return secret_password_lookupv_sync(appSchema(), a.table, c, e);
    }).first);
}

bool SecretStore::clearSecret(const QString& key)
{
    Attributes a = appAttributes(key);
    return bounded("clear", [&](GCancellable* c, GError** e) {
        return bool(secret_password_clearv_sync(appSchema(), a.table, c, e));
    }).first;
}

bool SecretStore::isAvailable()
{
    // The flag makes the probe open a session with the service too, so success shows more than a
    // reachable bus name. The reference it returns is dropped below.
    SecretService* service = bounded("connect", [&](GCancellable* c, GError** e) {
        return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, e);
    }).first;
    if (!service)
        return false;
    g_object_unref(service);
    return true;
}

int SecretStore::timeoutMs() { return g_timeoutMs.load(); }
// Zero and negative values become 1 ms, so there is no setting for "no limit".
void SecretStore::setTimeoutMs(int ms) { g_timeoutMs.store(ms > 0 ? ms : 1); }
