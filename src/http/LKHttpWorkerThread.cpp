#include "http/LKHttpWorkerThread.h"

#include "core/LKSpeedGovernor.h"
#include "platform/LKCurl.h"
#include "core/LKHttpSettings.h"
#include "platform/CrashCapture.h"
#include "platform/RefTime.h"

#include <QDateTime>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace {
std::mutex gTimingsLock;
LKRetryTimings gTimings;

size_t curlWorkerHeader(char* ptr, size_t size, size_t nmemb, void* data)
{
    return static_cast<LKHttpWorkerThread*>(data)->curlHeaderFunction(ptr, size, nmemb);
}

size_t curlWorkerWrite(char* ptr, size_t size, size_t nmemb, void* data)
{
    return static_cast<LKHttpWorkerThread*>(data)->curlWriteFunction(ptr, size, nmemb);
}

bool workerAbort(void* data)
{
    return static_cast<LKHttpWorkerThread*>(data)->shouldAbort();
}

// The limit last announced, for workers that start between two announcements.
std::atomic<qint64> gLastBRPS{0};

// The receive buffer of the thread's last worker, kept for its next one: a buffer made afresh
// for every worker had its pages faulted in anew, which cost small files more than copying
// their bodies into it. One worker runs on a thread at a time.
thread_local std::vector<char> tReceiveBuffer;

struct BorrowedBuffer {
    std::vector<char>& mine;
    explicit BorrowedBuffer(std::vector<char>& into) : mine(into)
    {
        mine.swap(tReceiveBuffer);
        mine.clear();
    }
    ~BorrowedBuffer()
    {
        mine.clear();
        mine.swap(tReceiveBuffer);
    }
};

bool startsWithCI(const QByteArray& line, const char* prefix)
{
    return line.size() >= qsizetype(qstrlen(prefix)) && qstrnicmp(line.constData(), prefix, qstrlen(prefix)) == 0;
}

QString withoutWeakMark(const QString& etag)
{
    return etag.startsWith(QLatin1String("W/")) ? etag.mid(2) : etag;
}
} // namespace

QByteArray LKValidators::ifRange() const
{
    // A weak ETag never matches in If-Range; the date then stands for the file.
    if (!etag.isEmpty() && !etag.startsWith(QLatin1String("W/")))
        return etag.toLatin1();
    return lastModified.toLatin1();
}

bool LKValidators::differsFrom(const QString& answerEtag, const QString& answerLastModified) const
{
    // Only what both name is compared: an answer without a value says nothing against it.
    if (!etag.isEmpty() && !answerEtag.isEmpty() && withoutWeakMark(etag) != withoutWeakMark(answerEtag))
        return true;
    return !lastModified.isEmpty() && !answerLastModified.isEmpty() && lastModified != answerLastModified;
}

double LKHttpWorkerThread::steadyNow()
{
    return Clock::steadySeconds();
}

void LKHttpWorkerThread::setRetryTimings(const LKRetryTimings& timings)
{
    std::lock_guard g(gTimingsLock);
    gTimings = timings;
}

LKRetryTimings LKHttpWorkerThread::retryTimings()
{
    std::lock_guard g(gTimingsLock);
    return gTimings;
}

LKHttpWorkerThread::LKHttpWorkerThread(LKByteRange range, std::shared_ptr<LKHTTPWorkerThreadDelegate> d,
                                       const QString& url, int thread, const QString& referer,
                                       const QString& cookie, bool canIgnoreOperatorsContentLength)
    : url_(url), referer_(referer), cookie_(cookie), range_(range), thread_(thread),
      cycleStartsAt_(steadyNow()), ignoreLength_(canIgnoreOperatorsContentLength), delegate_(std::move(d)),
      highWater_(qint64(range.location))
{
    observeLimit();
}

void LKHttpWorkerThread::observeLimit()
{
    static NotificationRegistration registration(QString::fromLatin1(LKSpeedGovernor::kBRPSChangedNotification),
                                                 [](const Notification& n) { gLastBRPS.store(n.object.toLongLong()); });
}

LKHttpWorkerThread::~LKHttpWorkerThread() = default;

void LKHttpWorkerThread::setCredentials(const QString& user, const QString& password, bool anyAuthMethod)
{
    user_ = user;
    password_ = password;
    anyAuth_ = anyAuthMethod;
}

void LKHttpWorkerThread::setBRPS(const Notification& note)
{
    newBRPS_.store(note.object.toLongLong());
}

void LKHttpWorkerThread::main()
{
    CrashCapture::exceptionBoundary([this] { run(); });
}

void LKHttpWorkerThread::run()
{
    sessionWritten_ = 0;
    const BorrowedBuffer buffer(receivedData_);
    // Room for a full buffer and one more piece from libcurl: the buffer never moves.
    receivedData_.reserve(size_t(kBufferCapacity + kReceiveBufferSize));
    newBRPS_.store(gLastBRPS.load());
    timings_ = retryTimings();
    NotificationRegistration limit(QString::fromLatin1(LKSpeedGovernor::kBRPSChangedNotification),
                                   [this](const Notification& n) { setBRPS(n); });
    delegate_->addToSpeedGovernor();
    const bool ftp = LKCurl::isFtp(url_);

    // After a failed attempt: answers whether to try again (after a pause when it brought nothing).
    const auto retryAfterFailure = [&](CURLcode r) {
        const bool progress = attemptProgress_;
        if (delegate_->shouldStopAtError(int(r), thread_, progress, httpCode_ == 503 || httpCode_ == 429) != 0)
            return false;
        if (progress) {
            streak_ = 0;
            return true;
        }
        ++streak_;
        if (range_.length == 0 && (askedRange_ || encoded_))
            unknownFromZero_ = true;
        // A connection that stopped in the middle of an honoured answer stalled: its range is
        // asked for again from where it stood. Neither another connection nor the whole file
        // from 0 would fare better with that server, and the latter throws the written bytes away.
        const bool stalled = (r == CURLE_OPERATION_TIMEDOUT || r == CURLE_ABORTED_BY_CALLBACK) && fits_
            && (ftp || (httpCode_ >= 200 && httpCode_ <= 299));
        if (range_.length > 0 && !noRangeHeader_ && !stalled) {
            const qint64 at = qint64(range_.location) + sessionWritten_;
            if (streak_ >= kParkAfter && delegate_->parkRange(thread_, at, qint64(range_.length) - sessionWritten_))
                return false;
            if (streak_ >= kWholeFileAfter) {
                if (const qint64 length = delegate_->becomeOneStream(thread_); length > 0) {
                    range_ = LKByteRange{0, quint64(length)};
                    sessionWritten_ = 0;
                    thread_ = 0;
                    noRangeHeader_ = true;
                }
            }
        }
        pauseBeforeRetry();
        return !isCancelled();
    };

    // One request for the rest of the range; the callbacks run meanwhile.
    const auto overTheNetwork = [&](CURL* curl, const QByteArray& rangeText, LKCurl::OutsideOnly* outside) {
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &curlWorkerHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curlWorkerWrite);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(pieceSize()));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, timings_.stallTime));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
        LKCurl::setAbortTest(curl, &workerAbort, this);
        errorText_.fill(0);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText_.data());
        if (outsideOnly_)
            LKCurl::allowOutsideServersOnly(curl, outside);
        const QByteArray ua = delegate_->userAgent().toUtf8();
        const QByteArray referer = referer_.toUtf8(), cookie = cookie_.toUtf8();
        const QByteArray user = user_.toUtf8(), password = password_.toUtf8();
        if (!rangeText.isEmpty())
            curl_easy_setopt(curl, CURLOPT_RANGE, rangeText.constData());
        curl_slist* headers = nullptr;
        if (!ftp) {
            // The file as it is stored, never a compressed rendering of it; a body that comes
            // encoded all the same is decoded as a browser would, unless it is kept as sent.
            curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
            if (keepEncoded_)
                curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
            // A range of another file than the one begun is answered with the whole file.
            if (const QByteArray v = validators_.ifRange(); !rangeText.isEmpty() && !v.isEmpty()) {
                headers = curl_slist_append(headers, QByteArray("If-Range: " + v).constData());
                curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            }
            // An error answer is a failed attempt, never data for the file.
            curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
            if (!LKCurl::containsHost(url_, LKHttpSettings::kSourceForgeHost))
                curl_easy_setopt(curl, CURLOPT_USERAGENT, ua.constData());
            if (!referer.isEmpty())
                curl_easy_setopt(curl, CURLOPT_REFERER, referer.constData());
            if (!cookie.isEmpty())
                curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.constData());
            if (!user.isEmpty())
                curl_easy_setopt(curl, CURLOPT_HTTPAUTH, anyAuth_ ? CURLAUTH_ANY : CURLAUTH_BASIC);
        }
        if (!user.isEmpty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
        }
        const CURLcode r = curl_easy_perform(curl);
        LKCurl::release(curl);
        curl_slist_free_all(headers);
        return r;
    };

    while (true) {
        // The probe brought the range, or its start: the first attempt is what it kept, without a
        // request.
        const bool prefetched = !prefetched_.isEmpty() && range_.location == 0 && sessionWritten_ == 0
            && prefetched_.size() <= qint64(range_.length);
        if (!prefetched)
            prefetched_.clear();
        CURL* curl = prefetched ? nullptr : LKCurl::makeHandle(url_, true);
        if (!prefetched && !curl)
            break;
        bufferPointer_ = 0;
        writeRefused_ = false;
        lengthRefused_ = false;
        fits_ = true;
        attemptProgress_ = false;
        httpCode_ = 0;
        rangeStart_ = rangeTotal_ = -1;
        retryAfter_ = -1;
        // Without a length there is no resume state: a retry asks for the rest, and starts the
        // body again (over an emptied file) unless the answer proves it honours the Range.
        // An encoded body is never asked for from the middle: its offsets are not the file's.
        if (range_.length == 0 && sessionWritten_ > 0 && (ftp || unknownFromZero_ || encoded_)) {
            delegate_->restartUnknownLength();
            sessionWritten_ = 0;
            unknownFromZero_ = false;
        }
        QByteArray rangeText;
        if (range_.length > 0 && !noRangeHeader_)
            rangeText = QByteArray::number(qint64(range_.location) + sessionWritten_) + '-'
                + QByteArray::number(qint64(range_.location + range_.length) - 1);
        else if (range_.length == 0 && sessionWritten_ > 0 && !encoded_)
            rangeText = QByteArray::number(sessionWritten_) + '-';
        askedRange_ = !rangeText.isEmpty() && !prefetched;
        changed_ = false;
        answerEtag_.clear();
        answerLastModified_.clear();
        lastHandOverAt_ = steadyNow();
        bytesPS_ = 0;
        contentLength_ = -2;
        cycleStartsAt_ = steadyNow();
        lastByteAt_ = cycleStartsAt_;
        stalledOut_ = false;
        LKCurl::OutsideOnly outside;
        CURLcode r = CURLE_OK;
        if (prefetched)
            r = takePrefetched() ? CURLE_OK : CURLE_WRITE_ERROR; // what libcurl makes of a piece not taken
        else
            r = overTheNetwork(curl, rangeText, &outside);
        if (r == CURLE_ABORTED_BY_CALLBACK && stalledOut_ && !isCancelled())
            r = CURLE_OPERATION_TIMEDOUT;
        if (changed_)
            break; // the operator starts the transfer over

        const qint64 got = sessionWritten_ + bufferPointer_ + qint64(receivedData_.size());
        if (prefetched && r == CURLE_OK && !isCancelled() && got < qint64(range_.length)) {
            // Only the start came with the probe: it is written, and the rest is asked for as
            // after an attempt that ended short, but without counting a failure.
            const int w = receivedData_.empty() ? 0 : handOver(false);
            sessionWritten_ += bufferPointer_;
            bufferPointer_ = 0;
            if (w != 0)
                break;
            continue;
        }
        if (r == CURLE_OK && !isCancelled() && range_.length > 0 && got < qint64(range_.length) && fits_ && !writeRefused_)
            r = CURLE_PARTIAL_FILE; // an honoured answer that ended short: go on from where it ended
        if (r != CURLE_OK && outside.refused) {
            receivedData_.clear();
            delegate_->shouldStopAtError(kAddressRefused, thread_, false, false);
            break;
        }
        if (r != CURLE_OK) {
            if ((!fits_ || writeRefused_) && !lengthRefused_ && range_.location != 0) {
                delegate_->notifyServerDoesntSupportRange(thread_, QString::asprintf("%lld-%lld", qint64(range_.location), qint64(range_.length)));
                receivedData_.clear();
                break;
            }
            if (isCancelled()) {
                if (!receivedData_.empty())
                    handOver(false);
                break;
            }
            int w = 0;
            if (!receivedData_.empty())
                w = handOver(false);
            sessionWritten_ += bufferPointer_;
            bufferPointer_ = 0;
            receivedData_.clear();
            if (w != 0)
                break;
            if (r == CURLE_RECV_ERROR && std::strstr(errorText_.data(), "chunked-encoding")) {
                // The server's framing is broken: asking again brings the same.
                delegate_->shouldStopAtError(kMalformedBody, thread_, false, false);
                break;
            }
            if (!retryAfterFailure(r))
                break;
            continue;
        }
        if (isCancelled())
            break;
        if (range_.length == 0) {
            handOver(true);
            break;
        }
        if (bufferPointer_ + sessionWritten_ < qint64(range_.length)) {
            delegate_->notifyServerDoesntSupportRange(thread_, QString::asprintf("%lld-%lld", qint64(range_.location), qint64(range_.length)));
            receivedData_.clear();
        }
        break;
    }
    limit.reset();
    delegate_->removeFromSpeedGovernor(thread_);
}

double LKHttpWorkerThread::retryAfterSeconds(const QByteArray& headerValue)
{
    const QByteArray value = headerValue.trimmed();
    bool ok = false;
    const double seconds = value.toDouble(&ok);
    if (ok)
        return seconds >= 0 ? seconds : -1;
    const QDateTime at = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
    return at.isValid() ? std::max<double>(0, double(QDateTime::currentDateTimeUtc().secsTo(at))) : -1;
}

double LKHttpWorkerThread::pauseFor(int failures, double retryAfter, const LKRetryTimings& timings)
{
    double pause = std::min(timings.firstPause * std::pow(2.0, std::min(failures - 1, 30)), timings.maxPause);
    if (retryAfter >= 0)
        pause = std::max(pause, std::min(retryAfter, timings.maxRetryAfter));
    return pause;
}

qint64 LKHttpWorkerThread::announcedLimit()
{
    return gLastBRPS.load();
}

qint64 LKHttpWorkerThread::pieceSize() const
{
    // Large pieces cost less per byte; under a small limit, smaller ones keep the pace even.
    const qint64 limit = newBRPS_.load();
    return limit > 0 ? std::clamp<qint64>(limit / 8, kMinReceiveBufferSize, kReceiveBufferSize) : kReceiveBufferSize;
}

bool LKHttpWorkerThread::takePrefetched()
{
    const QByteArray body = std::exchange(prefetched_, QByteArray());
    // What the answer's header lines told the probe: the whole file, from 0, of the range's length.
    httpCode_ = 200;
    contentLength_ = qint64(range_.length);
    delegate_->threadStarted(thread_);
    const qsizetype piece = qsizetype(pieceSize());
    for (qsizetype at = 0; at < body.size(); at += piece) {
        const size_t n = size_t(std::min(piece, body.size() - at));
        if (curlWriteFunction(body.constData() + at, 1, n) != n)
            return false;
    }
    return true;
}

void LKHttpWorkerThread::pauseBeforeRetry()
{
    const double pause = pauseFor(streak_, retryAfter_, timings_);
    Clock::sleepFor(pause, [this] { return isCancelled() || delegate_->noProgressBoundPassed(); });
}

bool LKHttpWorkerThread::shouldAbort()
{
    if (isCancelled() || delegate_->noProgressBoundPassed())
        return true;
    // libcurl's own low-speed check averages over several seconds: a burst before the stall
    // would hide it for that long.
    if (timings_.stallTime > 0 && steadyNow() - lastByteAt_ > double(timings_.stallTime)) {
        stalledOut_ = true;
        return true;
    }
    return false;
}

int LKHttpWorkerThread::handOver(bool endFlag)
{
    const qint64 offset = qint64(range_.location) + sessionWritten_ + bufferPointer_;
    const int w = delegate_->writeWith(QByteArray::fromRawData(receivedData_.data(), qsizetype(receivedData_.size())), offset, endFlag);
    bufferPointer_ += qint64(receivedData_.size());
    receivedData_.clear();
    lastHandOverAt_ = steadyNow();
    return w;
}

void LKHttpWorkerThread::resetToOneStream(qint64 length, bool mayChangeLength)
{
    if (!delegate_->resetSize(length, mayChangeLength)) {
        lengthRefused_ = true;
        fits_ = false;
        return;
    }
    range_ = LKByteRange{0, quint64(length)};
    sessionWritten_ = 0;
    bufferPointer_ = 0;
    fits_ = true;
}

void LKHttpWorkerThread::judgeAnswer()
{
    const qint64 sw = sessionWritten_;
    if (range_.length == 0) {
        // A retry of unknown length asked for the rest; anything but that rest starts at 0.
        if (askedRange_ && !(httpCode_ == 206 && (rangeStart_ == sw || rangeStart_ < 0))) {
            delegate_->restartUnknownLength();
            sessionWritten_ = 0;
        }
        return;
    }
    const qint64 want = qint64(range_.location) + sw;
    const qint64 rest = qint64(range_.length) - sw;
    const qint64 count = contentLength_ >= 0 ? contentLength_ : -1;
    const bool firstOfNewStream = ignoreLength_ && sw == 0 && range_.location == 0;
    if (httpCode_ != 0) {
        QString why;
        if (validators_.differsFrom(answerEtag_, answerLastModified_))
            why = QStringLiteral("ETag %1, Last-Modified %2 instead of %3, %4")
                      .arg(answerEtag_, answerLastModified_, validators_.etag, validators_.lastModified);
        else if (httpCode_ == 206 && rangeTotal_ > 0 && validators_.length > 0 && rangeTotal_ != validators_.length && !firstOfNewStream)
            why = QStringLiteral("%1 bytes instead of %2").arg(rangeTotal_).arg(validators_.length);
        if (!why.isEmpty()) {
            changed_ = true;
            fits_ = false;
            delegate_->fileChanged(thread_, why);
            return;
        }
    }
    if (httpCode_ == 0) {
        // FTP: only the first answer of a new transfer may say how long the file is.
        if (firstOfNewStream && count > 0 && count != qint64(range_.length))
            resetToOneStream(count, true);
        return;
    }
    if (httpCode_ == 206) {
        const qint64 start = rangeStart_ >= 0 ? rangeStart_ : want;
        if (firstOfNewStream && start == 0 && rangeTotal_ > 0 && rangeTotal_ != qint64(range_.length))
            resetToOneStream(rangeTotal_, true);
        else
            fits_ = start == want && count <= rest;
        if (fits_)
            delegate_->threadStarted(thread_);
        return;
    }
    // Any other 2xx answer is the whole file from byte 0.
    if (want == 0 && (count < 0 || count == rest))
        return;
    if (firstOfNewStream && count > 0) {
        resetToOneStream(count, true);
        return;
    }
    if (thread_ == 0 && count > 0) {
        // The server sends the whole file: one stream from 0, over the length already known.
        resetToOneStream(count, false);
        return;
    }
    fits_ = false;
}

size_t LKHttpWorkerThread::curlHeaderFunction(const char* ptr, size_t size, size_t nmemb)
{
    const size_t n = size * nmemb;
    lastByteAt_ = steadyNow();
    const QByteArray line(ptr, qsizetype(n));
    if (line.startsWith("HTTP/")) {
        // A new answer (a login round may bring several): only a 2xx one carries the file.
        const QList<QByteArray> parts = line.simplified().split(' ');
        httpCode_ = parts.size() > 1 ? parts.at(1).toLong() : 0;
        contentLength_ = -2;
        rangeStart_ = rangeTotal_ = -1;
        retryAfter_ = -1;
        answerEtag_.clear();
        answerLastModified_.clear();
        return n;
    }
    if (startsWithCI(line, "ETag:")) {
        answerEtag_ = QString::fromLatin1(line.mid(5).trimmed());
        return n;
    }
    if (startsWithCI(line, "Last-Modified:")) {
        answerLastModified_ = QString::fromLatin1(line.mid(14).trimmed());
        return n;
    }
    if (startsWithCI(line, "Retry-After:")) {
        retryAfter_ = retryAfterSeconds(line.mid(12));
        return n;
    }
    if (httpCode_ != 0 && (httpCode_ < 200 || httpCode_ > 299))
        return n;
    if (httpCode_ != 0 && (line == "\r\n" || line == "\n")) {
        judgeAnswer();
        return n;
    }
    if (startsWithCI(line, "Content-Range:")) {
        // bytes first-last/total
        const QByteArray value = line.mid(14).trimmed();
        const qsizetype dash = value.indexOf('-'), slash = value.indexOf('/');
        if (value.startsWith("bytes ") && dash > 6 && slash > dash) {
            bool ok = false;
            const qint64 first = value.mid(6, dash - 6).trimmed().toLongLong(&ok);
            if (ok)
                rangeStart_ = first;
            const qint64 total = value.mid(slash + 1).trimmed().toLongLong(&ok);
            if (ok)
                rangeTotal_ = total;
        }
        return n;
    }
    qsizetype skip = 0;
    if (startsWithCI(line, "Content-Length: "))
        skip = 16;
    else if (startsWithCI(line, "Length: "))
        skip = 8;
    else
        return n;
    bool ok = false;
    const qint64 value = line.mid(skip).trimmed().toLongLong(&ok);
    if (!ok)
        return n;
    contentLength_ = value;
    if (httpCode_ == 0)
        judgeAnswer();
    return n;
}

void LKHttpWorkerThread::noteArrival(qint64 position, double now)
{
    if (position > highWater_) {
        highWater_ = position;
        attemptProgress_ = true;
    } else if (streak_ != 0) {
        // Bytes fetched once more after attempts that brought nothing new are no progress.
        return;
    }
    if (now - lastNoteAt_ >= 0.25) {
        lastNoteAt_ = now;
        delegate_->noteProgress();
    }
}

size_t LKHttpWorkerThread::curlWriteFunction(const char* ptr, size_t size, size_t nmemb)
{
    const qint64 chunk = qint64(size * nmemb);
    if (isCancelled())
        return 0;
    if (!fits_ || lengthRefused_ || changed_)
        return 0;
    if (httpCode_ != 0 && (httpCode_ < 200 || httpCode_ > 299))
        return 0;
    // An answer without a length that runs past the range would overwrite the next one.
    if (range_.length > 0 && sessionWritten_ + bufferPointer_ + qint64(receivedData_.size()) + chunk > qint64(range_.length)) {
        writeRefused_ = true;
        return 0;
    }

    const double now = steadyNow();
    lastByteAt_ = now;
    if (brps_ == 0 && newBRPS_.load() > 0) {
        // A limit announced while none is in force holds at once, from this piece on: what came
        // before it is not charged to it (that would stop the connection for a long while).
        brps_ = newBRPS_.load();
        bytesPS_ = 0;
        cycleStartsAt_ = now;
    }
    if (now - cycleStartsAt_ >= 1.0) {
        brps_ = newBRPS_.load();
        delegate_->reportThreadSpeed(currSpeed(), thread_);
        bytesPS_ = 0;
        cycleStartsAt_ = now;
    }
    bytesPS_ += chunk;
    if (brps_ > 0) {
        // Paced through the cycle: what has come never runs ahead of the limit. Waiting only once
        // a second's worth was in let the share of a range's last, partial second come at once,
        // and the connection ended up to a second early, over the limit. The target is absolute,
        // so a sleep that overruns is made up by the pieces after it.
        const double until = cycleStartsAt_ + double(bytesPS_) / double(brps_);
        for (double left = until - steadyNow(); left > 0 && !isCancelled(); left = until - steadyNow())
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.1)));
    }

    receivedData_.insert(receivedData_.end(), ptr, ptr + chunk);
    const qint64 buffered = qint64(receivedData_.size());
    noteArrival(qint64(range_.location) + sessionWritten_ + bufferPointer_ + buffered, now);
    if ((buffered > kBufferCapacity || buffered + bufferPointer_ + sessionWritten_ == qint64(range_.length)
         || now - lastHandOverAt_ >= kHandOverEvery)
        && !isCancelled()) {
        if (handOver(false) != 0)
            return 0;
    }
    delegate_->updateProgressWith(thread_, chunk);
    return size_t(chunk);
}

qint64 LKHttpWorkerThread::currSpeed() const
{
    const double elapsed = steadyNow() - cycleStartsAt_;
    if (elapsed < 0.9 && brps_ <= 0)
        return bytesPS_;
    qint64 speed = elapsed > 0 ? qint64(std::llround(double(bytesPS_) / elapsed)) : bytesPS_;
    if (brps_ >= 1 && brps_ < speed)
        speed = brps_;
    return speed;
}
