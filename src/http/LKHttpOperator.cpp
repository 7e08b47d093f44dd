#include "http/LKHttpOperator.h"

#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "platform/LKLog.h"
#include "core/LKPathUtil.h"
#include "core/LKURLUtil.h"
#include "platform/LKCurl.h"
#include "http/LKDiagnosticLog.h"
#include "http/LKHttpWorkerThread.h"
#include "http/LKResumeAttributes.h"
#include "platform/CrashCapture.h"
#include "platform/RefTime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// How often a transfer started over because the server's file changed, by uiid: a server whose
// validators change at every answer would have it start over for ever.
std::mutex gChangeRestartsLock;
QHash<QString, int> gChangeRestarts;
constexpr int kMaxChangeRestarts = 3;

QString errorText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

LKError moveError(int err, const QString& from, const QString& to)
{
    return LKError::fromErrno(err).withContext(QStringLiteral("moving %1 to %2").arg(from, to));
}

// Moves without ever replacing what lies at to; a name already taken fails with EEXIST.
LKResult<void> moveNoReplace(const QString& from, const QString& to)
{
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return moveError(err, from, to);
    // File systems without the flag: a hard link fails on an existing name, as we want.
    if (::link(a.constData(), b.constData()) != 0)
        return moveError(errno, from, to);
    ::unlink(a.constData());
    return {};
}
} // namespace

// --- life cycle --------------------------------------------------------------------------------

std::shared_ptr<LKHttpOperator> LKHttpOperator::initWithTask(const TaskPtr& task, LKHTTPOperatorDelegate* delegate)
{
    return std::shared_ptr<LKHttpOperator>(new LKHttpOperator(task, delegate));
}

LKHttpOperator::LKHttpOperator(const TaskPtr& task, LKHTTPOperatorDelegate* d)
    : ua_(task && !task->browserUserAgent().isEmpty() ? task->browserUserAgent() : QString::fromLatin1(kBrowserUserAgent)),
      delegate_(d), task_(task),
      workersQ_(std::make_unique<OperationQueue>(OperationQueue::kNoLimit))
{
    LKHttpWorkerThread::observeLimit();
    noProgressBound_ = LKHttpWorkerThread::retryTimings().noProgressBound;
    lastProgressAt_.store(LKHttpWorkerThread::steadyNow());
    debug_ = diagnosticsEnabled();
    if (debug_ && task_) {
        const QString path = LKDiagnosticLog::pathForTask(*task_);
        QDir().mkpath(QFileInfo(path).absolutePath());
        userDiagFile_ = std::fopen(QFile::encodeName(path).constData(), "a");
    }
    // The summary's texts cost more than the rest of the set-up: made only for a diagnostics file.
    if (!userDiagFile_)
        return;
    diag("== transfer init & task summary @@ %s @@ ==", qPrintable(LKDiagnosticLog::dateText()));
    if (task_)
        diag("\turl[ %s ]\n\tstatus:%lld\n\tfilesize:%lld\n\tdownloaded:%lld \n\tname:%s\n\tcreated on:%s",
             qPrintable(LKDiagnosticLog::safeLink(task_->uri())), task_->status(), task_->filesize(),
             task_->downloaded(), qPrintable(task_->t_name()),
             qPrintable(Clock::toDateTime(task_->createdOn()).toString(Qt::ISODate)));
}

LKHttpOperator::~LKHttpOperator()
{
    workersQ_.reset();
    if (fileHandle_ >= 0) {
        ::flock(fileHandle_, LOCK_UN);
        ::close(fileHandle_);
    }
    closeDiagnostics();
}

void LKHttpOperator::detachDelegate()
{
    std::lock_guard g(delegateLock_);
    delegate_ = nullptr;
}

void LKHttpOperator::closeDiagnostics()
{
    std::lock_guard g(diagLock_);
    if (userDiagFile_)
        std::fclose(userDiagFile_);
    userDiagFile_ = nullptr;
}

void LKHttpOperator::diag(const char* format, ...)
{
    std::lock_guard g(diagLock_);
    if (!userDiagFile_)
        return;
    va_list args;
    va_start(args, format);
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    appendDiagnosticLine(userDiagFile_, "%s", text);
}

bool LKHttpOperator::diagnosticsEnabled()
{
    return LKAppUtil::endUserDiagnosticEnabled();
}

bool LKHttpOperator::taskUsable() const
{
    return task_ && !task_->isDeleted();
}

bool LKHttpOperator::shouldStop()
{
    if (isCancelled() || !taskUsable() || pausing_.load())
        return true;
    const qint64 s = task_->status();
    return s == TaskStatusPause || s == TaskStatusInit || s >= TaskStatusError;
}

QString LKHttpOperator::tempFilename() const
{
    return task_ ? task_->fullPath() + QLatin1Char('.') + QLatin1String(kTempExtension) : QString();
}

void LKHttpOperator::main()
{
    CrashCapture::exceptionBoundary([this] { run(); });
}

void LKHttpOperator::run()
{
    auto keep = self();
    pausing_.store(false);
    resumeAfterPausing_.store(false);
    redir_.clear();
    {
        std::lock_guard g(lock_);
        downloaded_ = written_ = 0;
        writtenRanges_.clear();
        lastSpeedUpdateAt_ = 0;
        rename_.clear();
        ua_ = task_->browserUserAgent().isEmpty() ? QString::fromLatin1(kBrowserUserAgent) : task_->browserUserAgent();
        contentLength_ = -2;
        threadStartPosition_.fill(0);
        threadDownloaded_.fill(0);
        threadStatus_.fill(0);
        threadSpeed_.fill(0);
        threadCancelled_.fill(0);
    }
    if (!taskUsable()) {
        mainReturned_.store(true);
        return;
    }
    if (task_->status() >= TaskStatusError)
        task_->setStatus(TaskStatusInit);
    // A transfer run for another machine reaches only servers outside this one and its network,
    // whatever its links' names resolve to and wherever they lead.
    // So does one a web page or another program handed over through the desktop, until the user
    // starts it himself.
    outsideOnly_ = (task_->isRemote() && !Defaults::standard().boolForKey(LKDefaultsKey::RemoteAllowLocalNetwork))
        || task_->fromDesktop();
    if (recoverOwnFiles()) {
        mainReturned_.store(true);
        return;
    }
    // The login dialog asks for the server of the link after redirections.
    loginLink_ = task_->redirectedTrueUrl().isEmpty() ? task_->uri() : task_->redirectedTrueUrl();

    const auto offsets = prepareTempFile();
    if (task_->status() >= TaskStatusError) {
        mainReturned_.store(true);
        return;
    }
    if (offsets)
        resumeWithOffsets(*offsets);
    else if (LKURLUtil::isVideoPage(task_->uri(), false))
        startGetYoutubeURL(task_->uri(), true);
    else
        startNewTransfer(QString());
    mainReturned_.store(true);
}

void LKHttpOperator::pauseTask()
{
    auto keep = self();
    if (taskUsable()) {
        task_->setRate(0);
        {
            std::lock_guard g(progressLock_);
            task_->setDownloaded(downloaded_);
        }
        task_->setStatus(TaskStatusPause);
    }
    resumeAfterPausing_.store(false);
    if (!mainReturned_.load())
        cancel();
    if (pausing_.exchange(true))
        return;
    const QString uiid = task_ ? task_->uiid() : QString();
    workersQ_->cancelAllOperations();
    workersQ_->waitUntilAllOperationsAreFinished();
    if (taskUsable())
        diag("II pause task: %s | %s", qPrintable(task_->t_name()), qPrintable(LKDiagnosticLog::safeLink(task_->uri())));
    closeFile(false);
    if (resumeAfterPausing_.load()) {
        pausing_.store(false);
        cancel();
        if (taskUsable())
            task_->setShouldResumeAfterPause(true);
        tellDelegate([this](LKHTTPOperatorDelegate* d) { d->restartTask(task_); });
    } else {
        tellDelegate([&uiid](LKHTTPOperatorDelegate* d) { d->pausingOperatorFinished(uiid); });
        pausing_.store(false);
    }
}

void LKHttpOperator::removeTask(const QString& path)
{
    auto keep = self();
    const auto removePath = [&path] {
        if (path.isEmpty() || QFileInfo(path).isDir())
            return;
        QFile::remove(path);
        LKResumeAttributes::removeSideFiles(path);
    };
    if (pausing_.load()) {
        resumeAfterPausing_.store(false);
        removePath();
        return;
    }
    pausing_.store(true);
    cancel();
    closeFile(true);
    workersQ_->cancelAllOperations();
    removePath();
}

void LKHttpOperator::closeFile(bool truncate)
{
    std::lock_guard g(lock_);
    if (fileHandle_ < 0)
        return;
    if (truncate && ::ftruncate(fileHandle_, 0) != 0)
        consoleLog(LKError::fromErrno(errno).withContext(QStringLiteral("%1: emptying the removed transfer's file failed").arg(tempPath_)));
    closeHandleLocked();
}

// --- workers ----------------------------------------------------------------------------------

std::shared_ptr<LKHttpWorkerThread> LKHttpOperator::makeWorker(const LKByteRange& range, int slot, bool ignoreLength)
{
    const QString link = task_->redirectedTrueUrl().isEmpty() ? task_->uri() : task_->redirectedTrueUrl();
    // What the user gave for one server is not sent to another the link may have led to.
    const bool same = sameHostAsTask(link);
    auto worker = std::make_shared<LKHttpWorkerThread>(range, std::static_pointer_cast<LKHTTPWorkerThreadDelegate>(self()), link, slot,
                                                       same ? task_->referer() : QString(),
                                                       same ? task_->cookies() : QString(), ignoreLength);
    const Credentials c = credentialsFor(link);
    if (!c.user.isEmpty())
        worker->setCredentials(c.user, c.password, !c.basicOnly);
    worker->setValidators(validators_);
    worker->setOutsideServersOnly(outsideOnly_);
    if (encodedBody_)
        worker->setEncodedBody(keepEncoded_);
    return worker;
}

void LKHttpOperator::queueWorkers(std::vector<std::shared_ptr<LKHttpWorkerThread>> workers)
{
    {
        std::lock_guard g(lock_);
        // A pause or removal that came while they were made has already waited for the workers.
        if (pausing_.load() || isCancelled())
            return;
        runningWorkers_ += int(workers.size());
    }
    lastProgressAt_.store(LKHttpWorkerThread::steadyNow());
    for (auto it = workers.rbegin(); it != workers.rend(); ++it)
        workersQ_->addOperation(*it);
}

void LKHttpOperator::addToSpeedGovernor()
{
    tellDelegate([](LKHTTPOperatorDelegate* d) { d->addToSpeedGovernor(); });
}

void LKHttpOperator::removeFromSpeedGovernor(int thread)
{
    tellDelegate([](LKHTTPOperatorDelegate* d) { d->removeFromSpeedGovernor(); });
    {
        std::lock_guard g(lock_);
        if (--runningWorkers_ <= 0 && failed_)
            closeHandleLocked();
        std::lock_guard p(progressLock_);
        if (thread >= 0 && thread < kMaxThreads)
            threadSpeed_[size_t(thread)] = 0;
        updateSpeed();
    }
    startWaitingRange(thread);
}

void LKHttpOperator::startWaitingRange(int endingThread)
{
    std::shared_ptr<LKHttpWorkerThread> worker;
    {
        std::lock_guard g(lock_);
        if (retryThreads_.empty() || isCancelled() || pausing_.load() || failed_ || finished_ || !taskUsable())
            return;
        // A range waits for another slot's worker to end; when none is left to end, it starts now.
        auto it = retryThreads_.begin();
        if (runningWorkers_ > 0) {
            if (retryThreads_.count(endingThread))
                return;
        }
        const int slot = it->first;
        const QStringList parts = it->second.split(QLatin1Char('-'));
        retryThreads_.erase(it);
        if (parts.size() != 2)
            return;
        const LKByteRange range{parts.at(0).toULongLong(), parts.at(1).toULongLong()};
        threadStartPosition_[size_t(slot)] = qint64(range.location);
        threadCancelled_[size_t(slot)] = 0;
        worker = makeWorker(range, slot, false);
        ++runningWorkers_;
    }
    workersQ_->addOperation(worker);
}

QString LKHttpOperator::userAgent()
{
    std::lock_guard g(lock_);
    return ua_;
}

// --- writing and progress ----------------------------------------------------------------------

int LKHttpOperator::writeWith(const QByteArray& data, qint64 offset, bool sizeUnknownTaskFinished)
{
    if (!taskUsable() || isCancelled())
        return WriteTransferGone;
    const int answer = pausing_.load() ? WritePausing : WriteDone;
    // One write at a time, under a lock of its own: progress reports never wait for the disk.
    qint64 done = 0;
    int writeError = 0;
    {
        std::lock_guard fd(fileLock_);
        if (fileHandle_ < 0)
            return WriteTransferGone;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(fileHandle_, data.constData() + done, size_t(data.size() - done), offset + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                writeError = n < 0 ? errno : ENOSPC;
                break;
            }
            done += n;
        }
    }
    QString failure;
    bool finish = false;
    {
        std::lock_guard g(lock_);
        if (fileHandle_ < 0)
            return WriteTransferGone;
        if (failed_) {
            // What a worker held when the transfer failed: on disk and in the resume state.
            if (done == data.size())
                storeProgressLocked(offset, data.size());
            return WriteTransferGone;
        }
        if (done != data.size()) {
            // Disk full or the like: nothing of this piece counts, the resume state stays as it was.
            failure = QCoreApplication::translate("LKHttpOperator", "Writing \"%1\" failed: %2.")
                          .arg(QFileInfo(tempPath_).fileName(), errorText(writeError));
            stopForFailureLocked();
        } else {
            storeProgressLocked(offset, data.size());
            finish = writingFinishedWith(offset, data.size(), sizeUnknownTaskFinished);
        }
    }
    if (!failure.isEmpty()) {
        failTransfer(failure);
        return WriteTransferGone;
    }
    if (finish)
        finishTransfer();
    return answer;
}

void LKHttpOperator::storeProgressLocked(qint64 offset, qint64 size)
{
    if (contentLength_ >= 1) {
        bool slotDone = false;
        if (const auto text = generateProgressXattrValue(offset, size, &slotDone)) {
            // Stored once every few MiB (each store is a journalled change of the file), and
            // always when a range completes, an attempt ends (a piece shorter than a worker's
            // buffer) or a pause hands the last pieces over.
            unstoredProgress_ += size;
            const double now = LKHttpWorkerThread::steadyNow();
            if (unstoredProgress_ >= kProgressStoreInterval || slotDone || pausing_.load()
                || size <= LKHttpWorkerThread::kBufferCapacity || now - progressStoredAt_ >= kProgressStoreEvery) {
                unstoredProgress_ = 0;
                progressStoredAt_ = now;
                keepFileIfFolderRemovedLocked();
                // Not beside a write: both take the file's inode lock, and the kernel spins on it.
                std::lock_guard fd(fileLock_);
                const LKResult<void> stored = LKResumeAttributes::set(fileHandle_, tempPath_, kTaskProgressAttribute, *text);
                if (!stored && !progressStoreFailed_) {
                    // once: the transfer goes on, only a resume after a stop would start over
                    progressStoreFailed_ = true;
                    consoleLog(stored.error().withContext(QStringLiteral("%1: the resume state cannot be stored").arg(tempPath_)));
                }
            }
        }
    }
}

void LKHttpOperator::storeProgressNowLocked()
{
    if (contentLength_ < 1 || threadCount_ < 1 || fileHandle_ < 0)
        return;
    QByteArray text;
    for (qint64 i = 0; i < threadCount_; ++i) {
        if (i)
            text += ':';
        text += QByteArray::number(threadStartPosition_[size_t(i)]);
    }
    progressStoredAt_ = LKHttpWorkerThread::steadyNow();
    std::lock_guard fd(fileLock_);
    if (const LKResult<void> stored = LKResumeAttributes::set(fileHandle_, tempPath_, kTaskProgressAttribute, text); !stored)
        consoleLog(stored.error().withContext(QStringLiteral("%1: the resume state cannot be stored").arg(tempPath_)));
}

void LKHttpOperator::keepFileIfFolderRemovedLocked()
{
    std::lock_guard fd(fileLock_);
    struct stat st {};
    if (fileHandle_ < 0 || tempPath_.isEmpty() || ::fstat(fileHandle_, &st) != 0 || st.st_nlink > 0)
        return;
    // Only a file taken away from a folder that is still there is the user's doing: the finish
    // says it cannot move it. A download folder removed under the transfer is made again, and
    // what the open file holds goes back into it.
    const QString folder = QFileInfo(tempPath_).absolutePath();
    if (QFileInfo::exists(folder) || !QDir().mkpath(folder))
        return;
    const int out = ::open(QFile::encodeName(tempPath_).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    bool copied = ::ftruncate(out, st.st_size) == 0;
    std::vector<char> buffer(size_t(1) << 20);
    for (off_t at = 0; copied && at < st.st_size;) {
        const ssize_t n = ::pread(fileHandle_, buffer.data(), std::min<size_t>(buffer.size(), size_t(st.st_size - at)), at);
        if (n < 0 && errno == EINTR)
            continue;
        copied = n > 0 && ::pwrite(out, buffer.data(), size_t(n), at) == n;
        at += n > 0 ? n : 0;
    }
    if (!copied) {
        ::close(out);
        ::unlink(QFile::encodeName(tempPath_).constData());
        return;
    }
    ::flock(out, LOCK_EX | LOCK_NB);
    ::flock(fileHandle_, LOCK_UN);
    ::close(fileHandle_);
    fileHandle_ = out;
    writeXattr();
    consoleLog(QStringLiteral("%1: the download folder was removed; it is made again with the %2 bytes written so far").arg(tempPath_).arg(written_));
}

void LKHttpOperator::closeHandleLocked()
{
    std::lock_guard fd(fileLock_);
    if (fileHandle_ < 0)
        return;
    ::flock(fileHandle_, LOCK_UN);
    ::close(fileHandle_);
    fileHandle_ = -1;
}

void LKHttpOperator::fail(qint64 status, const LKError& error)
{
    diag("EE %s", qPrintable(error.text()));
    consoleLog(QStringLiteral("%1: %2").arg(taskUsable() ? task_->t_name() : QStringLiteral("(removed)"), error.text()));
    if (!taskUsable())
        return;
    task_->setLastError(error);
    task_->setRate(0);
    task_->setStatus(status);
    tellDelegate([&](LKHTTPOperatorDelegate* d) { d->transferFailed(task_, error); });
}

void LKHttpOperator::stopForFailureLocked(bool afterWorkers)
{
    failed_ = true;
    workersQ_->cancelAllOperations();
    // The other workers hand over what they hold as they end: the file closes with the last one.
    if (!afterWorkers || runningWorkers_ <= 0)
        closeHandleLocked();
}

void LKHttpOperator::failTransfer(const QString& cause)
{
    fail(TaskStatusError, LKError(cause));
}

std::optional<QByteArray> LKHttpOperator::generateProgressXattrValue(qint64 offset, qint64 length, bool* slotDone)
{
    if (contentLength_ <= 0)
        return std::nullopt;
    if (threadCount_ < 1) {
        diag("EE threadCount_ shouldn't be(low) ZERO");
        return std::nullopt;
    }
    const qint64 segment = contentLength_ / threadCount_;
    qint64 slot = segment > 0 ? offset / segment : 0;
    if (slot >= threadCount_)
        slot = threadCount_ - 1;
    if (threadStartPosition_[size_t(slot)] != offset) {
        diag("EE thread progress not found curr[%lld +%lld], existing {%lld} {%lld} {%lld} {%lld} {%lld}", offset, length,
             threadStartPosition_[0], threadStartPosition_[1], threadStartPosition_[2], threadStartPosition_[3],
             threadStartPosition_[4]);
        return std::nullopt;
    }
    threadStartPosition_[size_t(slot)] = offset + length;
    if (slotDone)
        *slotDone = offset + length >= (slot == threadCount_ - 1 ? contentLength_ : (slot + 1) * segment);
    QByteArray text;
    for (qint64 i = 0; i < threadCount_; ++i) {
        if (i)
            text += ':';
        text += QByteArray::number(threadStartPosition_[size_t(i)]);
    }
    return text;
}

qint64 LKHttpOperator::addWrittenRange(qint64 start, qint64 end)
{
    if (end > start) {
        // Merge with every interval that touches [start, end).
        auto it = writtenRanges_.upper_bound(start);
        if (it != writtenRanges_.begin()) {
            auto prev = std::prev(it);
            if (prev->second >= start)
                it = prev;
        }
        while (it != writtenRanges_.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            it = writtenRanges_.erase(it);
        }
        writtenRanges_.emplace(start, end);
    }
    qint64 total = 0;
    for (const auto& [a, b] : writtenRanges_)
        total += b - a;
    return total;
}

bool LKHttpOperator::writingFinishedWith(qint64 location, qint64 length, bool sizeUnknownEnd)
{
    written_ = addWrittenRange(location, location + length);
    if (finished_)
        return false;
    if (sizeUnknownEnd && taskUsable())
        task_->setFilesize(written_);
    if (sizeUnknownEnd || (contentLength_ > 0 && written_ == contentLength_))
        return claimFinishLocked();
    return false;
}

bool LKHttpOperator::claimFinishLocked()
{
    if (finished_.exchange(true))
        return false;
    diag("II writing [%lld] bytes done :)", written_);
    keepFileIfFolderRemovedLocked();
    closeHandleLocked();
    return true;
}

void LKHttpOperator::finishTransfer()
{
    qint64 written = 0;
    {
        std::lock_guard g(lock_);
        written = written_;
    }
    if (!taskUsable()) {
        closeDiagnostics();
        return;
    }
    followTempPath();
    const QString from = tempPath_;
    QString to = task_->fullPath();
    LKResult<void> moved = moveNoReplace(from, to);
    if (!moved) {
        diag("EE final rename error [%s] | [%s] -- {%s}", qPrintable(errorText(moved.error().code())), qPrintable(from), qPrintable(to));
        // The name is taken: the first free numbered one, claimed by the move itself, so that a
        // name another transfer takes meanwhile is passed over.
        const QString name = task_->t_name(), folder = task_->folder();
        for (qint64 n = 2; !moved && moved.error().code() == EEXIST && n < 10000; ++n) {
            const QString candidate = LKPathUtil::numberedFileName(name, n);
            if (QFileInfo::exists(folder + QLatin1Char('/') + candidate + QLatin1Char('.') + QLatin1String(kTempExtension)))
                continue; // another transfer's unfinished file of that name
            to = folder + QLatin1Char('/') + candidate;
            moved = moveNoReplace(from, to);
            if (moved)
                renameTaskWithoutMove(candidate);
        }
        if (!moved) {
            diag("EE FINAL rename error %s | [%s] -- {%s}", qPrintable(errorText(moved.error().code())), qPrintable(from), qPrintable(to));
            consoleLog(moved.error().withContext(QStringLiteral("the finished file keeps its temporary name")));
        }
    }
    if (moved) {
        // The resume state goes along (side files too) until the store says finished.
        if (mayHaveSideFiles())
            LKResumeAttributes::moveSideFiles(from, to);
        markFinished(to, written);
    } else {
        task_->setRate(0);
        task_->setDownloaded(written);
        if (task_->filesize() == -1)
            task_->setFilesize(written);
        // The data stays under the temporary name; a finished status would point at nothing.
        fail(TaskStatusError, LKError(QCoreApplication::translate("LKHttpOperator", "The finished file cannot be moved to \"%1\": %2.")
                                          .arg(to, errorText(moved.error().code()))));
    }
    closeDiagnostics();
}

bool LKHttpOperator::mayHaveSideFiles() const
{
    return sideFilesBeside_.load() || LKResumeAttributes::sideFilesWritten();
}

void LKHttpOperator::markFinished(const QString& path, qint64 written)
{
    task_->setRate(0);
    task_->setDownloaded(written);
    if (task_->filesize() <= 0)
        task_->setFilesize(written);
    task_->setFinishOn(Clock::now());
    task_->setStatus(TaskStatusFinished);
    // Until the store says finished, the resume state is what tells a restart whose file it is.
    storeNow();
    LKResumeAttributes::removeAll(path, mayHaveSideFiles());
    tellDelegate([this](LKHTTPOperatorDelegate* d) { d->transferFinished(task_); });
}

void LKHttpOperator::finishFromDisk(const QString& path)
{
    const qint64 size = QFileInfo(path).size();
    diag("II finished before the program stopped: %s", qPrintable(path));
    consoleLog(QStringLiteral("%1: the transfer was complete on disk before the program stopped").arg(path));
    markFinished(path, size);
    closeDiagnostics();
}

void LKHttpOperator::storeNow()
{
    if (taskUsable())
        tellDelegate([this](LKHTTPOperatorDelegate* d) { d->storeRecordNow(task_); });
}

void LKHttpOperator::followTempPath()
{
    // The owner moves the temporary file along with a rename; without one, the move is ours.
    if (tempPath_.isEmpty() || tempFilename() == tempPath_)
        return;
    if (QFileInfo::exists(tempPath_)) {
        const QString oldName = QFileInfo(tempPath_).completeBaseName();
        // A name taken by another file gives a numbered one; a failed move gives the old one back.
        if (const LKResult<void> moved = renameFrom(oldName, task_->t_name(), task_); !moved)
            consoleLog(moved.error().withContext(QStringLiteral("%1: the temporary file stays").arg(tempPath_)));
        if (QFileInfo::exists(tempPath_))
            return;
    }
    tempPath_ = tempFilename();
}

void LKHttpOperator::updateProgressWith(int thread, qint64 bytes)
{
    if (!taskUsable() || isCancelled() || pausing_.load() || finished_.load() || thread < 0 || thread >= kMaxThreads)
        return;
    std::lock_guard g(progressLock_);
    threadDownloaded_[size_t(thread)] += bytes;
    qint64 sum = 0;
    for (qint64 v : threadDownloaded_)
        sum += v;
    // A range fetched twice is received twice, but the file holds it once.
    const qint64 size = task_->filesize();
    if (size > 0 && sum > size)
        sum = size;
    if (sum > downloaded_) {
        downloaded_ = sum;
        task_->setDownloaded(sum);
    }
}

void LKHttpOperator::reportThreadSpeed(qint64 bytesPerSecond, int thread)
{
    if (!taskUsable() || isCancelled() || pausing_.load() || thread < 0 || thread >= kMaxThreads)
        return;
    std::lock_guard g(progressLock_);
    threadSpeed_[size_t(thread)] = bytesPerSecond;
    if (Clock::now() - lastSpeedUpdateAt_ >= 0.8)
        updateSpeed();
}

void LKHttpOperator::updateSpeed()
{
    if (!taskUsable())
        return;
    qint64 sum = 0;
    for (qint64 i = 0; i < threadCount_ && i < kMaxThreads; ++i)
        sum += threadSpeed_[size_t(i)];
    task_->setRate(sum);
    lastSpeedUpdateAt_ = Clock::now();
}

int LKHttpOperator::shouldStopAtError(int curlCode, int thread, bool madeProgress, bool serverBusy)
{
    QString failure;
    const int answer = decideAtError(curlCode, thread, madeProgress, serverBusy, &failure);
    if (answer == TransferFailed && curlCode == LKHttpWorkerThread::kAddressRefused)
        refuseAddress(QString());
    else if (answer == TransferFailed)
        failTransfer(failure);
    return answer;
}

QString LKHttpOperator::addressRefusedText(const QString& address, bool fromDesktop)
{
    const QString where = address.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(address);
    if (fromDesktop)
        return QCoreApplication::translate("LKHttpOperator", "The server%1 is on this machine or its local network; a link opened by "
                                                             "a web page or another program goes there only when you start it.").arg(where);
    return QCoreApplication::translate("LKHttpOperator", "The server%1 is on this machine or its local network; a transfer for another "
                                                         "machine does not go there.").arg(where);
}

QString LKHttpOperator::videoPageFromDesktopText()
{
    return QCoreApplication::translate("LKHttpOperator", "The link leads to a video page; a link opened by a web page or another program "
                                                         "goes to the video helper only when you start it.");
}

void LKHttpOperator::refuseAddress(const QString& address)
{
    const bool desktop = taskUsable() && task_->fromDesktop();
    const LKError error(addressRefusedText(address, desktop));
    if (!desktop || !taskUsable()) {
        fail(TaskStatusError, error);
        return;
    }
    stopForTheUsersStart(error);
}

void LKHttpOperator::stopForTheUsersStart(const LKError& error)
{
    if (!taskUsable())
        return;
    diag("EE %s", qPrintable(error.text()));
    consoleLog(QStringLiteral("%1: %2").arg(task_->t_name(), error.text()));
    task_->setLastError(error);
    task_->setRate(0);
    task_->setStatus(TaskStatusError);
    tellDelegate([&](LKHTTPOperatorDelegate* d) { d->transferReachedLocalNetwork(task_, error); });
}

QString LKHttpOperator::failureText(int curlCode) const
{
    const QString at = contentLength_ > 0 ? QCoreApplication::translate("LKHttpOperator", "%1 of %2 bytes").arg(written_).arg(contentLength_)
                                          : QCoreApplication::translate("LKHttpOperator", "%1 bytes").arg(written_);
    switch (curlCode) {
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return QCoreApplication::translate("LKHttpOperator", "The server closed the connection at %1.").arg(at);
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK: {
        // How far it got, with what the other connections hold and write as they end; never
        // rounded up to a whole file that is not there.
        qint64 got = written_;
        {
            std::lock_guard p(progressLock_);
            got = std::max(got, downloaded_);
        }
        const QString share = contentLength_ > 0
            ? QCoreApplication::translate("LKHttpOperator", "%1 % (%2 of %3 bytes)")
                  .arg(QString::number(std::floor(1000.0 * double(got) / double(contentLength_)) / 10.0, 'f', 1))
                  .arg(got).arg(contentLength_)
            : QCoreApplication::translate("LKHttpOperator", "%1 bytes").arg(got);
        return QCoreApplication::translate("LKHttpOperator", "No data from the server for %1 s, at %2.").arg(QString::number(noProgressBound_), share);
    }
    case CURLE_COULDNT_CONNECT:
        return QCoreApplication::translate("LKHttpOperator", "The server refuses connections, at %1.").arg(at);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QCoreApplication::translate("LKHttpOperator", "The server's name cannot be resolved, at %1.").arg(at);
    default:
        return QCoreApplication::translate("LKHttpOperator", "%1, at %2.").arg(QString::fromUtf8(curl_easy_strerror(CURLcode(curlCode))), at);
    }
}

int LKHttpOperator::decideAtError(int curlCode, int thread, bool madeProgress, bool serverBusy, QString* failure)
{
    std::lock_guard g(lock_);
    if (pausing_.load() || !taskUsable() || task_->status() != TaskStatusActive || isCancelled() || failed_)
        return StopQuietly;
    if (curlCode == LKHttpWorkerThread::kAddressRefused) {
        *failure = addressRefusedText(QString(), task_->fromDesktop());
        stopForFailureLocked(true);
        return TransferFailed;
    }
    if (curlCode == LKHttpWorkerThread::kMalformedBody) {
        qint64 got = written_;
        {
            std::lock_guard p(progressLock_);
            got = std::max(got, downloaded_);
        }
        *failure = QCoreApplication::translate("LKHttpOperator", "The server's chunked body is malformed after %1 bytes.").arg(got);
        stopForFailureLocked(true);
        return TransferFailed;
    }
    const QString last = QString::fromUtf8(curl_easy_strerror(CURLcode(curlCode)));
    // An attempt ended by the bound itself says nothing of what the server did.
    if (curlCode != CURLE_ABORTED_BY_CALLBACK)
        lastFailure_ = curlCode;
    if (noProgressBoundPassed()) {
        // Resumable: the file and its state stay for the next run.
        *failure = failureText(lastFailure_ ? lastFailure_ : curlCode);
        stopForFailureLocked(true);
        return TransferFailed;
    }
    // An attempt that moved the file forward is no sign of a hopeless server, nor is a server
    // that asks to come back later, nor one that cannot be reached for a while: the growing
    // pauses and the no-progress bound deal with those. A server that answers with an error
    // again and again is believed.
    if (madeProgress || serverBusy || curlCode != CURLE_HTTP_RETURNED_ERROR)
        return TryAgain;
    const double now = Clock::now();
    errors_.emplace(now, curlCode);
    if (errors_.size() >= 10)
        errors_.erase(errors_.begin(), errors_.lower_bound(now - 120.0));
    if (errors_.size() >= 11) {
        *failure = QCoreApplication::translate("LKHttpOperator", "11 attempts failed within 120 seconds (last: %1 on connection %2), at %3 of %4 bytes.")
                       .arg(last).arg(thread + 1).arg(written_).arg(contentLength_);
        stopForFailureLocked(true);
        return TransferFailed;
    }
    return TryAgain;
}

void LKHttpOperator::noteProgress()
{
    lastProgressAt_.store(LKHttpWorkerThread::steadyNow(), std::memory_order_relaxed);
}

bool LKHttpOperator::noProgressBoundPassed()
{
    return noProgressBound_ > 0 && !finished_.load()
        && LKHttpWorkerThread::steadyNow() - lastProgressAt_.load(std::memory_order_relaxed) > noProgressBound_;
}

bool LKHttpOperator::parkRange(int thread, qint64 location, qint64 length)
{
    std::lock_guard g(lock_);
    if (isCancelled() || pausing_.load() || failed_ || finished_ || runningWorkers_ <= 1 || thread < 0 || thread >= kMaxThreads
        || length < 1)
        return false;
    diag("II range %lld-%lld waits for a free connection", location, location + length - 1);
    retryThreads_[thread] = QString::asprintf("%lld-%lld", location, length);
    return true;
}

qint64 LKHttpOperator::becomeOneStream(int thread)
{
    std::lock_guard g(lock_);
    if (isCancelled() || pausing_.load() || failed_ || finished_ || !taskUsable() || contentLength_ < 1 || runningWorkers_ > 1)
        return 0;
    diag("II ranges keep failing on connection %d: one stream over the whole file now", thread + 1);
    std::lock_guard p(progressLock_);
    // What is written stays counted: the stream writes the same bytes again and fills the gaps.
    threadCount_ = 1;
    retryThreads_.clear();
    threadStartPosition_.fill(0);
    threadDownloaded_.fill(0);
    threadCancelled_.fill(0);
    return contentLength_;
}

void LKHttpOperator::fileChanged(int thread, const QString& why)
{
    {
        std::lock_guard g(lock_);
        if (restarting_ || failed_ || finished_ || pausing_.load() || isCancelled() || !taskUsable())
            return;
        restarting_ = true;
        pausing_.store(true); // nothing more of the other file reaches ours
        workersQ_->cancelAllOperations();
    }
    int restarts = 0;
    {
        std::lock_guard g(gChangeRestartsLock);
        restarts = ++gChangeRestarts[task_->uiid()];
    }
    const QString what = QStringLiteral("%1: the file on the server changed (%2, connection %3): the transfer starts over from 0")
                             .arg(task_->t_name(), why).arg(thread + 1);
    diag("II %s", qPrintable(what));
    consoleLog(what);
    closeFile(false);
    if (!tempPath_.isEmpty()) {
        QFile::remove(tempPath_);
        LKResumeAttributes::removeSideFiles(tempPath_);
    }
    if (restarts > kMaxChangeRestarts) {
        failTransfer(QCoreApplication::translate("LKHttpOperator", "The file on the server changed at every try (%1 times).").arg(restarts));
        return;
    }
    tellDelegate([this](LKHTTPOperatorDelegate* d) { d->restartTask(task_); });
}

void LKHttpOperator::restartUnknownLength()
{
    std::lock_guard g(lock_);
    if (isCancelled() || pausing_.load() || !taskUsable() || failed_)
        return;
    diag("II the answer starts again at byte 0");
    {
        std::lock_guard fd(fileLock_);
        if (fileHandle_ >= 0 && ::ftruncate(fileHandle_, 0) != 0)
            consoleLog(LKError::fromErrno(errno).withContext(QStringLiteral("%1: emptying the temporary file failed").arg(tempPath_)));
    }
    std::lock_guard p(progressLock_);
    writtenRanges_.clear();
    written_ = 0;
    downloaded_ = 0;
    threadDownloaded_.fill(0);
}

void LKHttpOperator::threadStarted(int thread)
{
    std::lock_guard g(lock_);
    if (thread >= 0 && thread < kMaxThreads)
        threadStatus_[size_t(thread)] = 1;
}

void LKHttpOperator::notifyServerDoesntSupportRange(int thread, const QString& range)
{
    if (!taskUsable() || isCancelled() || pausing_.load() || thread < 0 || thread >= kMaxThreads)
        return;
    bool restart = false;
    QString failure;
    {
        std::lock_guard g(lock_);
        threadCancelled_[size_t(thread)] = 1;
        // A range the server keeps refusing would be tried for ever.
        if (++refusals_[size_t(thread)] > kMaxRefusals) {
            retryThreads_.clear();
            failure = QCoreApplication::translate("LKHttpOperator", "The server refused the range %1 %2 times.").arg(range).arg(kMaxRefusals + 1);
            stopForFailureLocked();
        } else {
            qint64 marks = 0;
            for (qint64 v : threadCancelled_)
                marks += v;
            if (marks != kMaxThreads) {
                // Once slot 0 has turned into one stream over the whole file, the range is in it.
                // Until then it waits to be asked again: slot 0's answer may still be on its way.
                if (threadCount_ <= 1)
                    return;
                retryThreads_[thread] = range;
                return;
            }
            restart = true;
            pausing_.store(true); // no more writes from the workers still running
            workersQ_->cancelAllOperations();
        }
    }
    if (!failure.isEmpty()) {
        failTransfer(failure);
        return;
    }
    if (restart) {
        {
            std::lock_guard g(lock_);
            if (fileHandle_ >= 0)
                ::fsync(fileHandle_);
        }
        closeFile(false);
        if (task_->hasName() && !tempPath_.isEmpty()) {
            QFile::remove(tempPath_);
            LKResumeAttributes::removeSideFiles(tempPath_);
        }
        tellDelegate([this](LKHTTPOperatorDelegate* d) { d->restartTask(task_); });
    }
}

bool LKHttpOperator::resetSize(qint64 length, bool mayChangeLength)
{
    std::lock_guard g(lock_);
    if (isCancelled() || pausing_.load() || !taskUsable() || length < 1 || failed_)
        return false;
    if (!mayChangeLength && length != contentLength_) {
        diag("EE the server sends a file of %lld bytes, not %lld", length, contentLength_);
        return false;
    }
    diag("II server does not support resume or threading, single thread downloading now.");
    std::lock_guard p(progressLock_);
    threadCount_ = 1;
    retryThreads_.clear(); // the one stream covers them
    downloaded_ = written_ = 0;
    writtenRanges_.clear();
    task_->setFilesize(length);
    contentLength_ = length;
    threadStartPosition_.fill(0);
    threadDownloaded_.fill(0);
    writeXattr();
    if (fileHandle_ >= 0) {
        if (::ftruncate(fileHandle_, length) != 0)
            consoleLog(LKError::fromErrno(errno).withContext(
                QStringLiteral("%1: sizing the temporary file to %2 failed").arg(tempPath_, QString::number(length))));
        ::fsync(fileHandle_);
    }
    return true;
}

// --- numbered names and renames ----------------------------------------------------------------

QString LKHttpOperator::generateNumberedNewName(const QString& name, const QString& folder)
{
    return LKPathUtil::freeFileName(name, folder);
}

LKResult<void> LKHttpOperator::renameFrom(const QString& oldName, const QString& newName, const TaskPtr& task)
{
    // The user's rename and the operator's own following of it (after its probe, as it finishes)
    // may move the same file at once: one move at a time, so that the second finds the file gone
    // and leaves the name as the first set it.
    static std::mutex renameLock;
    std::lock_guard g(renameLock);
    if (!task || newName != task->t_name())
        return LKError(QStringLiteral("New name does not match Task record"));
    const QString folder = task->folder();
    const QString temp = QLatin1Char('.') + QLatin1String(kTempExtension);
    const QString oldPath = folder + QLatin1Char('/') + LKPathUtil::safeFileName(oldName) + temp;
    if (!QFileInfo::exists(oldPath))
        return LKError(QStringLiteral("Old file does not exist"));
    QString newPath = task->fullPath() + temp;
    LKResult<void> moved = moveNoReplace(oldPath, newPath);
    for (qint64 n = 2; !moved && moved.error().code() == EEXIST && n < 10000; ++n) {
        const QString candidate = LKPathUtil::numberedFileName(newName, n);
        if (QFileInfo::exists(folder + QLatin1Char('/') + candidate))
            continue; // a finished file of that name
        newPath = folder + QLatin1Char('/') + candidate + temp;
        moved = moveNoReplace(oldPath, newPath);
        if (moved)
            task->setT_name(candidate);
    }
    if (!moved) {
        task->setT_name(oldName);
        return moved;
    }
    LKResumeAttributes::moveSideFiles(oldPath, newPath);
    // A name given so is the user's: no later probe of this transfer replaces it.
    QVariantMap info = metaForFile(newPath, QString()).toMap();
    if (!info.isEmpty() && !info.value(QLatin1String(kInfoNamed)).toBool()) {
        info.insert(QLatin1String(kInfoNamed), true);
        const int fd = ::open(QFile::encodeName(newPath).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(info)).toJson(QJsonDocument::Indented);
            if (const LKResult<void> stored = LKResumeAttributes::set(fd, newPath, kTaskInfoAttribute, json); !stored)
                consoleLog(stored.error().withContext(QStringLiteral("%1: the name given cannot be kept with it").arg(newPath)));
            ::close(fd);
        }
    }
    return {};
}

void LKHttpOperator::renameTaskWithoutMove(const QString& name)
{
    const QString before = task_->t_name();
    numberedFrom_ = before;
    task_->setT_name(name);
    if (name != before) {
        // The file carries the name already: the store learns it before anything goes on.
        storeNow();
        tellDelegate([&](LKHTTPOperatorDelegate* d) { d->transferRenamed(task_, before, name); });
    }
}

bool LKHttpOperator::claimName(const QString& wanted)
{
    const QString folder = task_->folder();
    const QString temp = QLatin1Char('.') + QLatin1String(kTempExtension);
    if (tempPath_.isEmpty() || !QFileInfo::exists(tempPath_)) {
        const QString keep = numberedFrom_;
        renameTaskWithoutMove(wanted);
        numberedFrom_ = keep;
        return true;
    }
    for (qint64 n = 1; n < 10000; ++n) {
        const QString candidate = n == 1 ? wanted : LKPathUtil::numberedFileName(wanted, n);
        const QString candidateTemp = folder + QLatin1Char('/') + candidate + temp;
        if (candidateTemp != tempPath_) {
            if (QFileInfo::exists(folder + QLatin1Char('/') + candidate))
                continue; // a finished file of that name
            const LKResult<void> moved = moveNoReplace(tempPath_, candidateTemp);
            if (!moved && moved.error().code() == EEXIST)
                continue; // another transfer's, perhaps taken a moment ago
            if (!moved) {
                consoleLog(moved.error().withContext(QStringLiteral("%1: the file keeps its name").arg(tempPath_)));
                return false;
            }
            LKResumeAttributes::moveSideFiles(tempPath_, candidateTemp);
            std::lock_guard g(lock_);
            tempPath_ = candidateTemp;
        }
        // The file is there already: what observes the name has no file to move.
        const QString keep = numberedFrom_;
        renameTaskWithoutMove(candidate);
        numberedFrom_ = keep;
        return true;
    }
    return false;
}
