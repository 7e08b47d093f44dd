#include "core/LKSecurityUtil.h"

bool LKSecurityUtil::savePasswordToKeyChainForURL(const QUrl&, const QString&, const QString&) { return false; }
QString LKSecurityUtil::getPasswordFromKeychainForURL(const QUrl& url, const QString&) { return url.password(); }
void LKSecurityUtil::saveAuthzFileWithUsername(const QString&, const QUrl&) {}
QString LKSecurityUtil::getUsernameFromAuthzFileWithURL(const QUrl&) { return QString(); }
QString LKSecurityUtil::md5HexDigest(const QString&) { return QString(); }
QString LKSecurityUtil::md5HexDigestWithData(const QByteArray&) { return QString(); }
QString LKSecurityUtil::sha1Base32Digest(const QByteArray&) { return QString(); }
QString LKSecurityUtil::protocolForScheme(const QString& scheme) { return scheme.toLower(); }
