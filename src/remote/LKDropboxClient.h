#pragma once
// A small client of the cloud service's HTTP API (v2) over libcurl: the calls the cloud-folder
// agent and the sign-in need, each a blocking request made on the caller's thread.
// The access token lives only in memory; the refresh token only in the keyring (TokenStore). An
// expired access token is refreshed once per call; a refresh that the service refuses unlinks
// the client for good. After a failure of the network or the service every call is refused for a
// back-off time (growing, with jitter, reset by the next success); a 429 waits for Retry-After.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

class LKDropboxClient {
public:
    // The keyring key of the refresh token.
    static constexpr const char* kRefreshTokenKey = "cloudRefreshToken";
    // Bounds on what the service may send: one answer kept in memory, a download without a bound
    // of its own, and a listing of the app folder (entries, and pages to get them).
    static constexpr qint64 kMaxAnswerBytes = 8 * 1024 * 1024;
    static constexpr qint64 kMaxDownloadBytes = 256 * 1024 * 1024;
    static constexpr int kMaxListedEntries = 20000;
    static constexpr int kMaxListPages = 1000;

    struct Settings {
        QString apiBase;     // e.g. https://api.dropboxapi.com
        QString contentBase; // e.g. https://content.dropboxapi.com
        QString appKey;      // the client id; there is no application secret
        int timeoutMs = 60000;
        std::chrono::milliseconds backoffFirst{5000};
        std::chrono::milliseconds backoffMax{600000};
    };
    // The settings of the defaults (base URLs and application key).
    static Settings settingsFromDefaults();

    // Where the refresh token is kept; the default is the keyring.
    struct TokenStore {
        std::function<QString()> load;
        std::function<bool(const QString&)> save;
        std::function<void()> clear;
    };
    static TokenStore keyringTokenStore();
    // A token held in memory only: the last requests of an account whose keyring entry is gone.
    static TokenStore heldTokenStore(const QString& token);

    enum class Status {
        Ok,
        Conflict,    // upload: the file's revision is not the one given
        NotFound,    // the path does not exist
        Offline,     // no answer, or refused while backing off
        RateLimited, // 429; retryAfter says how long
        ServerError, // 5xx
        Unlinked,    // the account's token is refused; no request is made any more
        Rejected,    // any other answer: the request itself is wrong
    };
    struct Result {
        Status status = Status::Offline;
        int httpCode = 0;
        QByteArray body;
        QString error; // the service's error summary, or the transport's
        bool sent = true; // false: refused here while backing off
        bool ok() const { return status == Status::Ok; }
    };

    struct Entry {
        QString name;
        QString rev;
        double modified = 0; // seconds since 2001
        qint64 size = 0;
        bool isFolder = false;
    };

    LKDropboxClient(Settings settings, TokenStore tokens);

    // The wait after the given number of failures in a row: first, doubling up to max, then a
    // random part of it between a half and all, so that hosts that failed together spread out.
    static std::chrono::milliseconds backoffFor(int failures, std::chrono::milliseconds first,
                                                std::chrono::milliseconds max, double jitter);
    static double randomJitter();

    // Access to the account, after a sign-in or with a refresh token of an earlier one.
    void setAccessToken(const QString& token);
    bool isLinked() const;
    bool isUnlinked() const;

    // The app folder's root, paged through list_folder and list_folder/continue; the client keeps
    // a map of the folder and its cursor, so a later call asks only for changes. nullopt on failure
    // (lastResult tells why).
    std::optional<QList<Entry>> listRoot();
    // Uploads in update mode with the parent revision (add mode when empty); a different revision
    // in the cloud is Conflict. On Ok, the new entry.
    Result upload(const QString& localPath, const QString& name, const QString& parentRev, Entry* uploaded);
    // Deletes "/" + name; NotFound when it is already gone.
    Result remove(const QString& name);
    // Downloads "/" + name through a temporary file renamed onto localPath; at most maxBytes.
    Result download(const QString& name, const QString& localPath, qint64 maxBytes, QString* rev = nullptr);
    // The account's id and display name.
    Result currentAccount(QString* accountId, QString* displayName);
    // Revokes the access token and forgets both tokens (keyring included).
    Result revokeAndForget();

    // The sign-in's code exchange (PKCE): stores the refresh token, keeps the access token.
    Result exchangeCode(const QString& code, const QString& verifier, const QString& redirectUri);

    // Ends the request under way at once and refuses new ones until resumed (closing).
    void cancel(bool on);
    // A shorter time limit for the requests from now on (the last words at quit); 0: the setting.
    void limitTimeout(int ms);

    Result lastResult() const;
    // When the back-off lets the next request go.
    std::chrono::steady_clock::time_point notBefore() const;

private:
    struct Call {
        QString url;
        QByteArray apiArg;   // Dropbox-API-Arg header; empty: none
        QByteArray body;
        QByteArray contentType;
        bool authorized = true;
        QString downloadTo;  // write the body there instead of keeping it
        qint64 maxBytes = 0;
        QByteArray* resultHeader = nullptr; // the Dropbox-API-Result header
    };
    Result perform(const Call& call);
    Result send(const Call& call, const QString& token, int* retryAfterSeconds);
    Result authorizedCall(const Call& call);
    bool refresh();
    bool gateOpen(Result* refused);
    void noteOutcome(const Result& r, int retryAfterSeconds);
    Result remember(const Result& r);

    Settings s_;
    TokenStore tokens_;
    mutable std::mutex lock_;
    QString accessToken_;
    bool unlinked_ = false;
    std::atomic<bool> cancelled_{false};
    std::atomic<int> timeoutLimitMs_{0};
    std::chrono::steady_clock::time_point notBefore_{};
    int failures_ = 0;
    Result last_;
    // the folder as the last listings left it: lower-case name -> entry
    QHash<QString, Entry> folder_;
    QList<QString> order_;
    QString cursor_;
};
