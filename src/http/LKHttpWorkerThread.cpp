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
#include <mutex>
#include <thread>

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

bool startsWithCI(const QByteArray& line, const char* prefix)
{
    return line.size() >= qsizetype(qstrlen(prefix)) && qstrnicmp(line.constData(), prefix, qstrlen(prefix)) == 0;
}
} // namespace

double LKHttpWorkerThread::steadyNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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
                                       const QString& cookie, bool canIgnoreOpratorsContentLength)
    : _url(url), _referer(referer), _cookie(cookie), _range(range), _thread(thread),
      _cycleStartsAt(steadyNow()), _ignoreLength(canIgnoreOpratorsContentLength), delegate(std::move(d)),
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
    _newBRPS.store(note.object.toLongLong());
}

void LKHttpWorkerThread::main()
{
    CrashCapture::exceptionBoundary([this] { run(); });
}

void LKHttpWorkerThread::run()
{
    _sessionWritten = 0;
    _receivedData.clear();
    // Room for a full buffer and one more piece from libcurl: the buffer never moves.
    _receivedData.reserve(size_t(kBufferCapacity + kReceiveBufferSize));
    _newBRPS.store(gLastBRPS.load());
    timings_ = retryTimings();
    NotificationRegistration limit(QString::fromLatin1(LKSpeedGovernor::kBRPSChangedNotification),
                                   [this](const Notification& n) { setBRPS(n); });
    delegate->addToSpeedGovernor();
    const bool ftp = LKCurl::isFtp(_url);

    // After a failed attempt: answers whether to try again (after a pause when it brought nothing).
    const auto retryAfterFailure = [&](CURLcode r) {
        const bool progress = attemptProgress_;
        if (delegate->shouldStopAtError(int(r), _thread, progress, httpCode_ == 503 || httpCode_ == 429) != 0)
            return false;
        if (progress) {
            streak_ = 0;
            return true;
        }
        ++streak_;
        if (_range.length == 0 && askedRange_)
            unknownFromZero_ = true;
        if (_range.length > 0 && !noRangeHeader_) {
            const qint64 at = qint64(_range.location) + _sessionWritten;
            if (streak_ >= kParkAfter && delegate->parkRange(_thread, at, qint64(_range.length) - _sessionWritten))
                return false;
            if (streak_ >= kWholeFileAfter) {
                if (const qint64 length = delegate->becomeOneStream(_thread); length > 0) {
                    _range = LKByteRange{0, quint64(length)};
                    _sessionWritten = 0;
                    _thread = 0;
                    noRangeHeader_ = true;
                }
            }
        }
        pauseBeforeRetry();
        return !isCancelled();
    };

    while (true) {
        CURL* curl = LKCurl::makeHandle(_url);
        if (!curl)
            break;
        _bufferPointer = 0;
        writeRefused_ = false;
        lengthRefused_ = false;
        fits_ = true;
        attemptProgress_ = false;
        httpCode_ = 0;
        rangeStart_ = rangeTotal_ = -1;
        retryAfter_ = -1;
        // Without a length there is no resume state: a retry asks for the rest, and starts the
        // body again (over an emptied file) unless the answer proves it honours the Range.
        if (_range.length == 0 && _sessionWritten > 0 && (ftp || unknownFromZero_)) {
            delegate->restartUnknownLength();
            _sessionWritten = 0;
            unknownFromZero_ = false;
        }
        QByteArray rangeText;
        if (_range.length > 0 && !noRangeHeader_)
            rangeText = QByteArray::number(qint64(_range.location) + _sessionWritten) + '-'
                + QByteArray::number(qint64(_range.location + _range.length) - 1);
        else if (_range.length == 0 && _sessionWritten > 0)
            rangeText = QByteArray::number(_sessionWritten) + '-';
        askedRange_ = !rangeText.isEmpty();
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &curlWorkerHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curlWorkerWrite);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        // Large pieces cost less per byte; under a small limit, smaller ones keep the pace even.
        const qint64 limit = _newBRPS.load();
        const qint64 pieces = limit > 0 ? std::clamp<qint64>(limit / 8, kMinReceiveBufferSize, kReceiveBufferSize) : kReceiveBufferSize;
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(pieces));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 10L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
        LKCurl::setAbortTest(curl, &workerAbort, this);
        const QByteArray ua = delegate->UserAgent().toUtf8();
        const QByteArray referer = _referer.toUtf8(), cookie = _cookie.toUtf8();
        const QByteArray user = user_.toUtf8(), password = password_.toUtf8();
        if (!rangeText.isEmpty())
            curl_easy_setopt(curl, CURLOPT_RANGE, rangeText.constData());
        if (!ftp) {
            // An error answer is a failed attempt, never data for the file.
            curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
            if (!LKCurl::containsHost(_url, LKHttpSettings::kSourceForgeHost))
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
        _bytesPS = 0;
        _contentLength = -2;
        _cycleStartsAt = steadyNow();
        CURLcode r = curl_easy_perform(curl);
        curl_easy_cleanup(curl);

        const qint64 got = _sessionWritten + _bufferPointer + qint64(_receivedData.size());
        if (r == CURLE_OK && !isCancelled() && _range.length > 0 && got < qint64(_range.length) && fits_ && !writeRefused_)
            r = CURLE_PARTIAL_FILE; // an honoured answer that ended short: go on from where it ended
        if (r != CURLE_OK) {
            if ((!fits_ || writeRefused_) && !lengthRefused_ && _range.location != 0) {
                delegate->notifyServerDoesntSupportRange(_thread, QString::asprintf("%lld-%lld", qint64(_range.location), qint64(_range.length)));
                _receivedData.clear();
                break;
            }
            if (isCancelled()) {
                if (!_receivedData.empty())
                    handOver(false);
                break;
            }
            int w = 0;
            if (!_receivedData.empty())
                w = handOver(false);
            _sessionWritten += _bufferPointer;
            _bufferPointer = 0;
            _receivedData.clear();
            if (w != 0)
                break;
            if (!retryAfterFailure(r))
                break;
            continue;
        }
        if (isCancelled())
            break;
        if (_range.length == 0) {
            handOver(true);
            break;
        }
        if (_bufferPointer + _sessionWritten < qint64(_range.length)) {
            delegate->notifyServerDoesntSupportRange(_thread, QString::asprintf("%lld-%lld", qint64(_range.location), qint64(_range.length)));
            _receivedData.clear();
        }
        break;
    }
    limit.reset();
    delegate->removeFromSpeedGovernor(_thread);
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

void LKHttpWorkerThread::pauseBeforeRetry()
{
    const double pause = pauseFor(streak_, retryAfter_, timings_);
    const double until = steadyNow() + pause;
    for (double left = pause; left > 0 && !isCancelled() && !delegate->noProgressBoundPassed(); left = until - steadyNow())
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.05)));
}

bool LKHttpWorkerThread::shouldAbort() const
{
    return isCancelled() || delegate->noProgressBoundPassed();
}

int LKHttpWorkerThread::handOver(bool endFlag)
{
    const qint64 offset = qint64(_range.location) + _sessionWritten + _bufferPointer;
    const int w = delegate->writeWith(QByteArray::fromRawData(_receivedData.data(), qsizetype(_receivedData.size())), offset, endFlag);
    _bufferPointer += qint64(_receivedData.size());
    _receivedData.clear();
    return w;
}

void LKHttpWorkerThread::resetToOneStream(qint64 length, bool mayChangeLength)
{
    if (!delegate->resetSize(length, mayChangeLength)) {
        lengthRefused_ = true;
        fits_ = false;
        return;
    }
    _range = LKByteRange{0, quint64(length)};
    _sessionWritten = 0;
    _bufferPointer = 0;
    fits_ = true;
}

void LKHttpWorkerThread::judgeAnswer()
{
    const qint64 sw = _sessionWritten;
    if (_range.length == 0) {
        // A retry of unknown length asked for the rest; anything but that rest starts at 0.
        if (askedRange_ && !(httpCode_ == 206 && (rangeStart_ == sw || rangeStart_ < 0))) {
            delegate->restartUnknownLength();
            _sessionWritten = 0;
        }
        return;
    }
    const qint64 want = qint64(_range.location) + sw;
    const qint64 rest = qint64(_range.length) - sw;
    const qint64 count = _contentLength >= 0 ? _contentLength : -1;
    const bool firstOfNewStream = _ignoreLength && sw == 0 && _range.location == 0;
    if (httpCode_ == 0) {
        // FTP: only the first answer of a new transfer may say how long the file is.
        if (firstOfNewStream && count > 0 && count != qint64(_range.length))
            resetToOneStream(count, true);
        return;
    }
    if (httpCode_ == 206) {
        const qint64 start = rangeStart_ >= 0 ? rangeStart_ : want;
        if (firstOfNewStream && start == 0 && rangeTotal_ > 0 && rangeTotal_ != qint64(_range.length))
            resetToOneStream(rangeTotal_, true);
        else
            fits_ = start == want && count <= rest;
        if (fits_)
            delegate->threadStarted(_thread);
        return;
    }
    // Any other 2xx answer is the whole file from byte 0.
    if (want == 0 && (count < 0 || count == rest))
        return;
    if (firstOfNewStream && count > 0) {
        resetToOneStream(count, true);
        return;
    }
    if (_thread == 0 && count > 0) {
        // The server sends the whole file: one stream from 0, over the length already known.
        resetToOneStream(count, false);
        return;
    }
    fits_ = false;
}

size_t LKHttpWorkerThread::curlHeaderFunction(const char* ptr, size_t size, size_t nmemb)
{
    const size_t n = size * nmemb;
    const QByteArray line(ptr, qsizetype(n));
    if (line.startsWith("HTTP/")) {
        // A new answer (a login round may bring several): only a 2xx one carries the file.
        const QList<QByteArray> parts = line.simplified().split(' ');
        httpCode_ = parts.size() > 1 ? parts.at(1).toLong() : 0;
        _contentLength = -2;
        rangeStart_ = rangeTotal_ = -1;
        retryAfter_ = -1;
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
    _contentLength = value;
    if (httpCode_ == 0)
        judgeAnswer();
    return n;
}

bool LKHttpWorkerThread::serverSupportsRange() const
{
    return fits_;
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
        delegate->noteProgress();
    }
}

size_t LKHttpWorkerThread::curlWriteFunction(const char* ptr, size_t size, size_t nmemb)
{
    const qint64 chunk = qint64(size * nmemb);
    if (isCancelled())
        return 0;
    if (!fits_ || lengthRefused_)
        return 0;
    if (httpCode_ != 0 && (httpCode_ < 200 || httpCode_ > 299))
        return 0;
    // An answer without a length that runs past the range would overwrite the next one.
    if (_range.length > 0 && _sessionWritten + _bufferPointer + qint64(_receivedData.size()) + chunk > qint64(_range.length)) {
        writeRefused_ = true;
        return 0;
    }

    const double now = steadyNow();
    if (_brps == 0 && _newBRPS.load() > 0)
        _brps = _newBRPS.load(); // a limit announced while none is in force holds at once
    if (now - _cycleStartsAt >= 1.0) {
        _brps = _newBRPS.load();
        delegate->reportThreadSpeed(currSpeed(), _thread);
        _bytesPS = chunk;
        _cycleStartsAt = now;
    } else {
        _bytesPS += chunk;
        if (_brps > 0 && _bytesPS > _brps) {
            delegate->reportThreadSpeed(currSpeed(), _thread);
            // The cycle lasts as long as its bytes take at the limit, so pieces larger than what
            // is left of a second don't add up to more than the limit.
            const double until = _cycleStartsAt + double(_bytesPS) / double(_brps);
            for (double left = until - steadyNow(); left > 0 && !isCancelled(); left = until - steadyNow())
                std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.1)));
            _brps = _newBRPS.load();
            _bytesPS = 0;
            _cycleStartsAt = steadyNow();
        }
    }

    _receivedData.insert(_receivedData.end(), ptr, ptr + chunk);
    const qint64 buffered = qint64(_receivedData.size());
    noteArrival(qint64(_range.location) + _sessionWritten + _bufferPointer + buffered, now);
    if ((buffered > kBufferCapacity || buffered + _bufferPointer + _sessionWritten == qint64(_range.length))
        && !isCancelled()) {
        if (handOver(false) != 0)
            return 0;
    }
    delegate->updateProgressWith(_thread, chunk);
    return size_t(chunk);
}

qint64 LKHttpWorkerThread::currSpeed() const
{
    const double elapsed = steadyNow() - _cycleStartsAt;
    if (elapsed < 0.9 && _brps <= 0)
        return _bytesPS;
    qint64 speed = elapsed > 0 ? qint64(std::llround(double(_bytesPS) / elapsed)) : _bytesPS;
    if (_brps >= 1 && _brps < speed)
        speed = _brps;
    return speed;
}
