#pragma once
// Fetches one byte range of one transfer over one connection, attempt after attempt, hands what
// arrives to its operator for writing, and keeps under the per-connection limit that the speed
// governor announces.
#include "http/LKHTTPWorkerThreadDelegate.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>
#include <vector>

struct LKByteRange {
    quint64 location = 0;
    quint64 length = 0; // 0: unknown, fetch to the end
};

class LKHttpWorkerThread : public Operation {
public:
    // What a worker gathers before it hands data over: small enough to stay in the processor's
    // cache between the receive and the write, large enough that the lock is seldom taken.
    static constexpr qint64 kBufferCapacity = 1048576;
    // libcurl's receive buffer: large for the cost per byte, smaller under a small limit
    static constexpr qint64 kReceiveBufferSize = 65536;
    static constexpr qint64 kMinReceiveBufferSize = 10000;

    LKHttpWorkerThread(LKByteRange range, std::shared_ptr<LKHTTPWorkerThreadDelegate> delegate,
                       const QString& url, int thread, const QString& referer, const QString& cookie,
                       bool canIgnoreOpratorsContentLength);
    ~LKHttpWorkerThread() override;

    // Login for the request (HTTP basic or any method, FTP user); not part of the link.
    void setCredentials(const QString& user, const QString& password, bool anyAuthMethod);
    void main() override;
    // Starts keeping the limit last announced, which a worker starts with.
    static void observeLimit();
    void setBRPS(const Notification& note);

    size_t curlHeaderFunction(const char* ptr, size_t size, size_t nmemb);
    size_t curlWriteFunction(const char* ptr, size_t size, size_t nmemb);
    // libcurl's progress callback: ends a stalled attempt once the worker is cancelled.
    bool shouldAbort() const { return isCancelled(); }
    qint64 currSpeed() const;
    bool serverSupportsRange() const;

    int thread() const { return _thread; }
    LKByteRange range() const { return _range; }

private:
    void run();
    void resetToOneStream();
    int handOver(bool endFlag);

    QString _url;
    QString _referer;
    QString _cookie;
    LKByteRange _range;
    qint64 _sessionWritten = 0;
    qint64 _bufferPointer = 0;
    int _thread = 0;
    qint64 _contentLength = -2;
    qint64 _brps = 0;
    std::atomic<qint64> _newBRPS{0};
    qint64 _bytesPS = 0;
    double _cycleStartsAt = 0; // steady-clock seconds
    std::vector<char> _receivedData;
    bool _ignoreLength = false;
    std::shared_ptr<LKHTTPWorkerThreadDelegate> delegate;

    QString user_, password_;
    bool anyAuth_ = false;
    long httpCode_ = 0;     // status of the answer being read; only 2xx answers carry data
    bool writeRefused_ = false;
};
