#pragma once
// Logins of sites that ask for one, and the digests the program uses as identifiers.
// A kept password is a keyring network-password item (server = host, user, protocol = scheme,
// port); the user name that goes with it is remembered in the home folder's "authz" file, so the
// next download from the same server finds the name first and then its password. Scheme and host
// compare without letter case everywhere. Safe to call from any thread.
#include <QByteArray>
#include <QString>
#include <QUrl>

class LKSecurityUtil {
public:
    // authz entries: a JSON array of {"scheme", "host", "port", "user": [name]}
    static constexpr const char* kAuthzScheme = "scheme";
    static constexpr const char* kAuthzHost = "host";
    static constexpr const char* kAuthzPort = "port";
    static constexpr const char* kAuthzUser = "user";

    // True when the password is in the keyring; then the user name is remembered as well.
    // A failure tells the user with a notice and leaves the authz file alone.
    static bool savePasswordToKeyChainForURL(const QUrl& url, const QString& user, const QString& password);
    // The kept password, else the URL's own password, else "".
    static QString getPasswordFromKeychainForURL(const QUrl& url, const QString& user);
    // Remembers user as the one name for the URL's scheme, host and port (0 when none).
    static void saveAuthzFileWithUsername(const QString& user, const QUrl& url);
    // The remembered name, or a null string.
    static QString getUsernameFromAuthzFileWithURL(const QUrl& url);

    // MD5 of the text's whole UTF-8 form, 32 lower-case hex digits.
    static QString md5HexDigest(const QString& text);
    // MD5 of the bytes, 32 upper-case hex digits.
    static QString md5HexDigestWithData(const QByteArray& data);
    // SHA-1 of the bytes in RFC 4648 base32, always 32 upper-case characters.
    static QString sha1Base32Digest(const QByteArray& data);

    // A link's password never stays in the link where it is kept: an http, https or ftp link with a
    // user name and a password gives the password to the keyring as that server's login for the
    // user, and comes back without it (the rest as it was). Any other link comes back as it is.
    static QString keepLinkPasswordInKeyring(const QString& link);
    // The link without the password of its user information, the rest byte for byte; user and
    // password (percent-decoded) tell what was there.
    static QString linkWithoutPassword(const QString& link, QString* user = nullptr, QString* password = nullptr);

    // The keyring protocol of a scheme: its lower-case form ("ftp", "http", "https", ...).
    static QString protocolForScheme(const QString& scheme);
};
