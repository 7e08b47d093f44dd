/*
 * Keeps site logins in two stores that work as a pair: the password in the keyring under host,
 * scheme, port and user, and the user name in a JSON file under scheme, host and port. Saving a
 * login goes to the keyring first and to the file only on success; reading goes the other way,
 * because the name is needed to look up the password. Links come in through
 * keepLinkPasswordInKeyring, which cuts the password out by text search and saves it the same way.
 * The digest functions stand apart and share nothing with the logins.
 */
#include "core/LKSecurityUtil.h"

#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "core/LKPingUser.h"
#include "platform/Base32.h"
#include "platform/SecretStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <algorithm>
#include <mutex>

namespace {
// One lock for the read-modify-write of the authz file, so two writers never lose an update.
std::mutex g_authzMutex;

SecretStore::NetworkItem itemFor(const QUrl& url, const QString& user)
{
    return {user, url.host().toLower(), LKSecurityUtil::protocolForScheme(url.scheme()), url.port(0)};
}

bool sameServer(const QJsonObject& entry, const QUrl& url)
{
    // The -1 makes an entry without a numeric port match nothing, since a URL's side is 0 or more.
    return entry.value(QLatin1String(LKSecurityUtil::kAuthzPort)).toInt(-1) == url.port(0)
        && entry.value(QLatin1String(LKSecurityUtil::kAuthzHost)).toString().compare(url.host(), Qt::CaseInsensitive) == 0
        && entry.value(QLatin1String(LKSecurityUtil::kAuthzScheme)).toString().compare(url.scheme(), Qt::CaseInsensitive) == 0;
}

// Call with g_authzMutex held. A missing file, broken JSON or a top level that is no array all
// read as an empty list.
QJsonArray readAuthz()
{
    QFile f(LKPathUtil::authzFile());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    return doc.isArray() ? doc.array() : QJsonArray();
}
} // namespace

bool LKSecurityUtil::savePasswordToKeyChainForURL(const QUrl& url, const QString& user, const QString& password)
{
    // The keyring replaces an item with the same attributes, so a second save updates the password.
    // A failure was logged by the keyring call, with its cause.
    if (!SecretStore::storeNetworkPassword(itemFor(url, user), password)) {
        LKPingUser::notify(QCoreApplication::translate("LKSecurityUtil", "An error occurred while saving the password to the keyring"));
        return false;
    }
    saveAuthzFileWithUsername(user, url);
    return true;
}

QString LKSecurityUtil::linkWithoutPassword(const QString& link, QString* user, QString* password)
{
    const qsizetype scheme = link.indexOf(QLatin1String("://"));
    if (scheme <= 0)
        return link;
    const qsizetype from = scheme + 3;
    qsizetype end = link.size();
    for (const QChar c : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')})
        if (const qsizetype at = link.indexOf(c, from); at >= 0)
            end = std::min(end, at);
    const qsizetype at = link.lastIndexOf(QLatin1Char('@'), end - 1);
    if (at < from)
        return link;
    const qsizetype colon = link.indexOf(QLatin1Char(':'), from);
    if (colon < 0 || colon > at)
        return link;
    // Decoded only after the split, so a "%3A" or "%40" in the name cannot act as a separator.
    if (user)
        *user = QUrl::fromPercentEncoding(link.mid(from, colon - from).toUtf8());
    if (password)
        *password = QUrl::fromPercentEncoding(link.mid(colon + 1, at - colon - 1).toUtf8());
    // "http://:pw@host" keeps no empty user information either
    return colon == from ? link.left(from) + link.mid(at + 1) : link.left(colon) + link.mid(at);
}

QString LKSecurityUtil::keepLinkPasswordInKeyring(const QString& link)
{
    const QString scheme = link.section(QLatin1Char(':'), 0, 0).toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("ftp"))
        return link;
    QString user, password;
    const QString kept = linkWithoutPassword(link, &user, &password);
    if (kept != link && !user.isEmpty() && !password.isEmpty())
        savePasswordToKeyChainForURL(QUrl(kept), user, password);
    return kept;
}

QString LKSecurityUtil::getPasswordFromKeychainForURL(const QUrl& url, const QString& user)
{
    const QString kept = SecretStore::lookupNetworkPassword(itemFor(url, user));
    // Only a null answer falls back to the URL's password; a kept empty one is returned. The
    // result itself is never null.
    if (!kept.isNull())
        return kept;
    const QString own = url.password();
    return own.isEmpty() ? QStringLiteral("") : own;
}

void LKSecurityUtil::saveAuthzFileWithUsername(const QString& user, const QUrl& url)
{
    // Held from the read to the commit. Entries of other servers, and elements that are no
    // objects, are copied as they stand.
    std::lock_guard lock(g_authzMutex);
    const QJsonArray old = readAuthz();
    QJsonArray entries;
    bool matched = false;
    for (const QJsonValue& v : old) {
        QJsonObject entry = v.toObject();
        if (v.isObject() && sameServer(entry, url)) {
            // Replaces the whole array, so one name remains; the entry's other keys stay.
            entry.insert(QLatin1String(kAuthzUser), QJsonArray{user});
            matched = true;
            entries.append(entry);
        } else {
            entries.append(v);
        }
    }
    if (!matched) {
        entries.append(QJsonObject{{QLatin1String(kAuthzPort), url.port(0)},
                                   {QLatin1String(kAuthzHost), url.host()},
                                   {QLatin1String(kAuthzScheme), url.scheme()},
                                   {QLatin1String(kAuthzUser), QJsonArray{user}}});
    }
    const QString path = LKPathUtil::authzFile();
    // QSaveFile does not create the folder, and authzFile only names the path.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Written whole to a temporary file and renamed, so a crash never loses every remembered name.
    QSaveFile file(path);
    // After a failed write commit is not reached, and the old file stays in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(entries).toJson(QJsonDocument::Compact)) < 0
        || !file.commit())
        consoleLog(QStringLiteral("the authz file cannot be written: %1").arg(file.errorString()));
}

QString LKSecurityUtil::getUsernameFromAuthzFileWithURL(const QUrl& url)
{
    std::lock_guard lock(g_authzMutex);
    for (const QJsonValue& v : readAuthz()) {
        if (!v.isObject() || !sameServer(v.toObject(), url))
            continue;
        // The first matching entry decides. An empty or missing array yields an undefined value
        // here, and so a null string.
        const QJsonValue first = v.toObject().value(QLatin1String(kAuthzUser)).toArray().at(0);
        return first.isString() ? first.toString() : QString();
    }
    return QString();
}

QString LKSecurityUtil::md5HexDigest(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString LKSecurityUtil::md5HexDigestWithData(const QByteArray& data)
{
    // Upper case, unlike md5HexDigest; the two forms do not compare equal even for the same bytes.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()).toUpper();
}

QString LKSecurityUtil::sha1Base32Digest(const QByteArray& data)
{
    // 20 digest bytes are 160 bits, which at 5 bits a character fill exactly 32 characters with no
    // padding.
    return Base32::encode(QCryptographicHash::hash(data, QCryptographicHash::Sha1), false, false);
}

QString LKSecurityUtil::protocolForScheme(const QString& scheme)
{
    return scheme.toLower();
}
