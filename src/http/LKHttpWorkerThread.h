#pragma once
// Fetches one byte range of one transfer over one connection, attempt after attempt, hands what
// arrives to its operator for writing, and keeps under the per-connection limit that the speed
// governor announces.
#include "http/LKHTTPWorkerThreadDelegate.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

struct LKByteRange {
    quint64 location = 0;
    quint64 length = 0; // 0: unknown, fetch to the end
};

// How failed attempts are retried; settable for tests.
struct LKRetryTimings {
    double firstPause = 1.0;      // seconds before retrying an attempt that brought nothing new
    double maxPause = 60.0;       // the pause doubles up to this
    double maxRetryAfter = 300.0; // a server's Retry-After is kept up to this
    // A transfer that brings nothing new for this long fails (its file stays for a later run);
    // the probe gives up on a server it cannot reach or that does not answer after this long.
    double noProgressBound = 120.0;
    // Seconds without a byte after which one attempt counts as stalled and is made again.
    long stallTime = 10;
    double answerBound = 60.0; // seconds one probe request may wait for the server's answer
    // Seconds the probe may spend on the body of a file one connection fetches anyway, from its
    // first byte: past them the rest of the body is left to the range worker.
    double probeBodyBound = 0.5;
};

// What the transfer's first answer said about the file: a later answer that says otherwise is
// another file, whose bytes must not be stitched to these.
struct LKValidators {
    QString etag;         // as sent, quotes included; empty when none
    QString lastModified; // the header's text; empty when none
    qint64 length = -1;   // the whole file's length; -1 unknown
    // The If-Range value: a strong ETag, else the date; empty when there is none to send.
    QByteArray ifRange() const;
    // Whether an answer carrying these values is another file than ours.
    bool differsFrom(const QString& answerEtag, const QString& answerLastModified) const;
};

class LKHttpWorkerThread : public Operation {
public:
    static void setRetryTimings(const LKRetryTimings& timings);
    static LKRetryTimings retryTimings();
    // The engine's clock for pauses and bounds, in seconds: the steady time (Clock::steady).
    static double steadyNow();
    // A Retry-After value (seconds or a date) in seconds from now; -1 when it is neither.
    static double retryAfterSeconds(const QByteArray& headerValue);
    // The pause before the next try after that many failures in a row without progress.
    static double pauseFor(int failures, double retryAfter, const LKRetryTimings& timings);
    // Failed attempts without progress in a row before a worker gives its range up to another
    // worker's connection, and before the only one left asks for the whole file instead.
    static constexpr int kParkAfter = 2;
    static constexpr int kWholeFileAfter = 3;

    // What a worker gathers before it hands data over: small enough to stay in the processor's
    // cache between the receive and the write and to cost a crash little, large enough that the
    // lock is seldom taken.
    static constexpr qint64 kBufferCapacity = 262144;
    // What arrives slowly is handed over at least this often, so a crash loses little of it.
    static constexpr double kHandOverEvery = 0.25;
    // libcurl's receive buffer: large for the cost per byte, smaller under a small limit
    static constexpr qint64 kReceiveBufferSize = 65536;
    static constexpr qint64 kMinReceiveBufferSize = 10000;

    LKHttpWorkerThread(LKByteRange range, std::shared_ptr<LKHTTPWorkerThreadDelegate> delegate,
                       const QString& url, int thread, const QString& referer, const QString& cookie,
                       bool canIgnoreOperatorsContentLength);
    ~LKHttpWorkerThread() override;

    // Login for the request (HTTP basic or any method, FTP user); not part of the link.
    void setCredentials(const QString& user, const QString& password, bool anyAuthMethod);
    // Every connection must reach a server outside this machine and its local network; an attempt
    // that meets another is reported as kAddressRefused and not tried again.
    void setOutsideServersOnly(bool on) { outsideOnly_ = on; }
    static constexpr int kAddressRefused = -1000;
    // An answer whose chunked body libcurl cannot read: reported as this, and not tried again.
    static constexpr int kMalformedBody = -1001;
    // Every ranged request asks for the file these name (If-Range) and checks that its answer is it.
    void setValidators(const LKValidators& validators) { validators_ = validators; }
    // The body comes with a content coding: decoded (or, keepEncoded, as sent) and never ranged.
    void setEncodedBody(bool keepEncoded) { encoded_ = true; keepEncoded_ = keepEncoded; }
    // The range, or its start, as the probe's answer brought it (a 200 answer of the range's
    // length, from offset 0): the first attempt takes it instead of asking the server, and a
    // second asks for the rest.
    void setPrefetched(QByteArray body) { prefetched_ = std::move(body); }
    // The per-connection limit the speed governor announced last, bytes per second; 0 for none.
    static qint64 announcedLimit();
    void main() override;
    // Starts keeping the limit last announced, which a worker starts with.
    static void observeLimit();
    void setBRPS(const Notification& note);

    size_t curlHeaderFunction(const char* ptr, size_t size, size_t nmemb);
    size_t curlWriteFunction(const char* ptr, size_t size, size_t nmemb);
    // libcurl's progress callback: ends an attempt once the worker is cancelled, the transfer has
    // brought nothing new for too long, or the connection has brought nothing for stallTime.
    bool shouldAbort();
    qint64 currSpeed() const;

    int thread() const { return thread_; }
    LKByteRange range() const { return range_; }

private:
    void run();
    void resetToOneStream(qint64 length, bool mayChangeLength);
    int handOver(bool endFlag);
    // Decides, once an answer's header lines are in, whether its body belongs where asked.
    void judgeAnswer();
    void noteArrival(qint64 position, double now);
    void pauseBeforeRetry();
    // The first attempt over the prefetched body: its bytes go through the write callback as
    // libcurl's pieces would. False when the callback took less (cancelled, or the write refused).
    bool takePrefetched();
    // The size of libcurl's pieces under the limit in force.
    qint64 pieceSize() const;

    QString url_;
    QString referer_;
    QString cookie_;
    LKByteRange range_;
    qint64 sessionWritten_ = 0;
    qint64 bufferPointer_ = 0;
    int thread_ = 0;
    qint64 contentLength_ = -2;
    qint64 brps_ = 0;
    std::atomic<qint64> newBRPS_{0};
    qint64 bytesPS_ = 0;
    double cycleStartsAt_ = 0; // steady-clock seconds
    std::vector<char> receivedData_;
    bool ignoreLength_ = false;
    std::shared_ptr<LKHTTPWorkerThreadDelegate> delegate_;

    QString user_, password_;
    bool outsideOnly_ = false;
    bool anyAuth_ = false;
    long httpCode_ = 0;     // status of the answer being read; only 2xx answers carry data
    bool writeRefused_ = false;
    bool fits_ = true;          // the answer's body belongs at the asked offset
    bool lengthRefused_ = false; // the answer is the whole file, of another length
    qint64 rangeStart_ = -1, rangeTotal_ = -1; // of a 206 answer's Content-Range; -1 unknown
    double retryAfter_ = -1;    // seconds the server asked to wait; -1 none
    bool askedRange_ = false;   // the attempt carried a Range
    bool noRangeHeader_ = false; // one stream over the whole file: ask for it without a Range
    bool unknownFromZero_ = false; // an unknown-length retry starts the body again at 0
    qint64 highWater_ = 0;      // file offset after the furthest byte this worker received
    bool attemptProgress_ = false;
    int streak_ = 0;            // failed attempts without progress in a row
    double lastNoteAt_ = 0;
    double lastHandOverAt_ = 0; // steady-clock seconds
    double lastByteAt_ = 0;     // steady-clock seconds of the attempt's start or its last byte
    bool stalledOut_ = false;   // the attempt was ended because nothing came for stallTime
    std::array<char, 256> errorText_{}; // libcurl's words for the attempt's failure (CURL_ERROR_SIZE)
    LKRetryTimings timings_;
    LKValidators validators_;
    QString answerEtag_, answerLastModified_; // of the answer being read
    bool encoded_ = false, keepEncoded_ = false;
    bool changed_ = false; // the answer is another file: the attempt ends, the worker too
    QByteArray prefetched_;
};
