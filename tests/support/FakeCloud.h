#pragma once
// The fake of the cloud service's API (servers/fake_cloud.py) on a free 127.0.0.1 port, stopped
// with its object, and the calls that steer it.
#include "HttpTestServers.h"

#include <QJsonObject>
#include <QString>

#include "remote/LKDropboxClient.h"

namespace testhttp {

class FakeCloud {
public:
    bool start(int pageLimit = 3);
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(process_.port()); }
    // POSTs one control object (see the script); true when the fake took it.
    bool control(const QJsonObject& c);
    QJsonObject state();
    // Requests of the API path seen so far.
    int requestsTo(const QString& path);
    int requestCount();
    // A client of this account with a token of its own (as after a sign-in), fast back-off.
    LKDropboxClient::Settings settings() const;
    // Signs in through the fake's authorize page without a browser; the refresh token goes to
    // the given store. Answers the client's result.
    LKDropboxClient::Result signIn(LKDropboxClient& client);
    // A plain GET, as a browser makes it (no redirect followed); the status and Location.
    static QByteArray get(const QString& url, long* status = nullptr, QByteArray* location = nullptr);
    // A file that another client wrote.
    bool put(const QString& name, const QByteArray& data, double unixModified = 0);

private:
    ServerProcess process_;
};

// An in-memory refresh-token store, so that each client in a test has its own.
struct MemoryTokens {
    QString token;
    LKDropboxClient::TokenStore store();
};

} // namespace testhttp
