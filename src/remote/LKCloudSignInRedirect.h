#pragma once
// The cloud sign-in's answer when it comes back through the program's URL scheme (any web page
// can open that scheme): the sign-in names the state it sent, and only a redirect that carries
// that state is taken, once.
#include <QString>
#include <optional>

class LKCloudSignInRedirect {
public:
    static constexpr const char* kCloudRedirectPrefix = "db-"; // + the cloud application key
    static constexpr const char* kCloudSuccessSuffix = "://success";

    // Posted after a cloud sign-in redirect; object: true when the sign-in succeeded; user info
    // "url": the redirect as it came (the sign-in reads its answer from it).
    static constexpr const char* kDropboxAuthorized = "rdNotificationDropboxAuthorized";
    static constexpr const char* kUrl = "url";
    static constexpr const char* kStateKey = "state";

    static void setExpectedSignInState(const QString& state);
    // nullopt: not ours (ignored); else whether the sign-in succeeded.
    static std::optional<bool> cloudSignInResult(const QString& u);
    // A redirect handed over from outside: when cloudSignInResult takes it, posts
    // kDropboxAuthorized with the redirect and answers as it does.
    static std::optional<bool> takeRedirect(const QString& u);
};
