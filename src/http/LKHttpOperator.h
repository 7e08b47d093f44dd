#pragma once
// One run of one HTTP, HTTPS or FTP transfer: resume from the ".lkspdl" file or probe the server,
// split the file over up to five range workers, write their data under one lock with the resume
// state in the file's attributes, and finish under the final (or a numbered) name.
//
// Made with initWithTask; the owner queues it on an OperationQueue (or calls main() on a thread of
// its own). main() returns once the workers are queued; the operator lives on as their delegate
// for as long as the owner or a worker holds it.
#include "core/LKPathUtil.h"
#include "core/Task.h"
#include "core/LKHTTPOperatorDelegate.h"
#include "http/LKHTTPWorkerThreadDelegate.h"
#include "http/LKHttpWorkerThread.h"
#include "platform/LKError.h"
#include "platform/OperationQueue.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <vector>


class LKHttpOperator : public Operation, public LKHTTPWorkerThreadDelegate {
public:
    static constexpr int kMaxThreads = 5;
    // The longest file fetched over one connection.
    static constexpr qint64 kOneConnectionLength = 499999;
    static constexpr const char* kTempExtension = LKPathUtil::kTempExtension;
    // Extended attribute names of the temporary file (and the suffixes of its side files).
    static constexpr const char* kTaskInfoAttribute = "user.org.larkspan.taskinfo";
    static constexpr const char* kTaskProgressAttribute = "user.org.larkspan.taskprogress";
    // Keys of ".taskinfo" beside those every version writes: the server's validators.
    static constexpr const char* kInfoEtag = "etag";
    static constexpr const char* kInfoLastModified = "lastModified";
    // Set once the transfer's name is settled (the first probe named it, or the user did): a later
    // probe of the same transfer keeps it.
    static constexpr const char* kInfoNamed = "named";
    static constexpr const char* kErrorDomainSuffix = ".err";
    static constexpr const char* kErrorKey = "lksp-err";
    // The browser identities sent (a transfer the browser handed over sends the browser's own).
    static constexpr const char* kBrowserUserAgent =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/536.26.14 (KHTML, like Gecko) "
        "Version/6.0.1 Safari/536.26.14";
    static constexpr const char* kChromeUserAgent =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.4 (KHTML, like Gecko) "
        "Chrome/22.0.1229.79 Safari/537.4";

    // delegate may be null (nothing is reported then); otherwise it must outlive the operator, or
    // detach itself first.
    static std::shared_ptr<LKHttpOperator> initWithTask(const TaskPtr& task, LKHTTPOperatorDelegate* delegate);
    ~LKHttpOperator() override;

    void main() override;
    // Blocks until every worker has ended.
    void pauseTask();
    // Reports nothing more to the delegate; waits for a report under way.
    void detachDelegate();
    void removeTask(const QString& path);
    // Moves an unfinished transfer's temporary file along with a rename; a failure says why.
    static LKResult<void> renameFrom(const QString& oldName, const QString& newName, const TaskPtr& task);
    static QString generateNumberedNewName(const QString& name, const QString& folder);
    // The user named a transfer that has no file yet: it gets an empty one of its own under that
    // name, marked so that its probe keeps the name (also after a crash).
    static void keepGivenName(const TaskPtr& task);
    bool isPausing() const { return pausing_.load(); }
    bool resumeAfterPausing() const { return resumeAfterPausing_.load(); }
    void setResumeAfterPausing(bool v) { resumeAfterPausing_.store(v); }
    QString tempFilename() const;
    TaskPtr task() const { return task_; }

    // An extra certificate-authority file that every HTTPS request trusts (tests, private CAs);
    // empty for the system's store only.

    // LKHTTPWorkerThreadDelegate
    int writeWith(const QByteArray& data, qint64 offset, bool sizeUnknownTaskFinished) override;
    void addToSpeedGovernor() override;
    void removeFromSpeedGovernor(int thread) override;
    void reportThreadSpeed(qint64 bytesPerSecond, int thread) override;
    int shouldStopAtError(int curlCode, int thread, bool madeProgress, bool serverBusy) override;
    void threadStarted(int thread) override;
    void updateProgressWith(int thread, qint64 bytes) override;
    void notifyServerDoesntSupportRange(int thread, const QString& range) override;
    bool resetSize(qint64 length, bool mayChangeLength) override;
    void restartUnknownLength() override;
    void noteProgress() override;
    bool noProgressBoundPassed() override;
    bool parkRange(int thread, qint64 location, qint64 length) override;
    qint64 becomeOneStream(int thread) override;
    void fileChanged(int thread, const QString& why) override;
    QString userAgent() override;

    // libcurl's header callback of an HTTP probe
    size_t curlHeaderFunction(const char* ptr, size_t size, size_t nmemb);
    // libcurl's write callback of an HTTP probe that may keep its answer's body
    size_t curlBodyFunction(const char* ptr, size_t size, size_t nmemb);

    // Resume values (exposed for tests): the offsets of a ".taskprogress" text, or nothing when
    // it is empty, malformed or names more than five slots.
    static std::optional<std::vector<qint64>> parseProgressValue(const QByteArray& value);
    // The file name a Content-Disposition value gives, or "" (not yet cleaned); decoded tells
    // whether it came percent-decoded (an extended "filename*" value).
    static QString fileNameFromContentDisposition(const QString& value, bool* decoded = nullptr);

private:
    LKHttpOperator(const TaskPtr& task, LKHTTPOperatorDelegate* delegate);
    std::shared_ptr<LKHttpOperator> self() { return std::static_pointer_cast<LKHttpOperator>(shared_from_this()); }

    void run();
    template <typename F>
    void tellDelegate(F&& call)
    {
        std::lock_guard g(delegateLock_);
        if (delegate_)
            call(delegate_);
    }
    bool shouldStop();
    bool taskUsable() const;
    static bool diagnosticsEnabled();
    void diag(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void closeDiagnostics();

    // probe and split
    void startNewTransfer(const QString& link);
    // Sets the options of one probe request; store keeps the texts libcurl points at.
    void prepareCURL(void* curl, const QString& link, QList<QByteArray>* store);
    // False when the transfer failed (its file cannot fit).
    bool postProcessNewTransfer(const QString& link);
    // tries: the attempts made, in seconds since the first
    void handleCurlErrorWhileInit(int code, long httpCode, qint64 tries, double seconds);
    void queueWorkers(std::vector<std::shared_ptr<LKHttpWorkerThread>> workers);
    std::shared_ptr<LKHttpWorkerThread> makeWorker(const LKByteRange& range, int slot, bool ignoreLength);

    // video pages
    QString startGetYoutubeURL(const QString& page, bool init);

    // resume state
    std::optional<std::vector<qint64>> prepareTempFile();
    // Whether a resume state (".taskinfo") names this transfer's link.
    bool belongsToTask(const QVariantMap& info) const;
    // Before a run: finds the transfer's own file under a name its record never learned (a move
    // done before a crash, its store not yet) and takes that name; a file already moved to its
    // final name is finished from what is on disk. True when the transfer is finished so.
    bool recoverOwnFiles();
    void finishFromDisk(const QString& path);
    bool createTempFile(bool resume);
    std::optional<std::vector<qint64>> reloadProgressInfo();
    static QVariant metaForFile(const QString& path, const QString& key);
    QVariant jsonToDictionary(const QByteArray& data);
    QByteArray taskToJSON();
    void writeXattr();
    void resumeWithOffsets(const std::vector<qint64>& offsets);
    void closeFile(bool truncate);
    // Under lock_, not fileLock_: when the download folder was removed under the open file, makes
    // it again with the file's bytes and goes on in the new file.
    void keepFileIfFolderRemovedLocked();
    // Under lock_: waits for writes under way, then unlocks and closes the file.
    void closeHandleLocked();

    // writing and finishing
    // A decision is taken under lock_; the status (and name) it leads to is set after lock_ is
    // released, so the task's observers, which start and stop other transfers, never run under it.
    std::optional<QByteArray> generateProgressXattrValue(qint64 offset, qint64 length, bool* slotDone = nullptr);
    // Under lock_: stores the resume state of a piece written at offset (not after every piece).
    void storeProgressLocked(qint64 offset, qint64 size);
    // Under lock_: true when the piece completed the file; finishTransfer() follows then.
    bool writingFinishedWith(qint64 location, qint64 length, bool sizeUnknownEnd);
    qint64 addWrittenRange(qint64 start, qint64 end);
    // Under lock_: true for the one caller that finishes; the file is closed then.
    bool claimFinishLocked();
    // Not under lock_: the final move and status.
    void finishTransfer();
    // The file lies at path under the task's name: the finished status, in the store before the
    // file loses its resume state and before it is announced.
    void markFinished(const QString& path, qint64 written);
    // The record as it is now reaches the store before this returns (through the delegate).
    void storeNow();
    // Keeps tempPath_ on the open file's name after the task was renamed.
    void followTempPath();
    // Whether the finish has to look for side files (see sideFilesBeside_).
    bool mayHaveSideFiles() const;
    // Gives the task the name without moving a file (it is moved already, or the temporary path
    // is taken by another transfer's file) and tells the delegate.
    void renameTaskWithoutMove(const QString& name);
    // Moves the open temporary file to the first free name from wanted on (taken atomically: a
    // name another transfer takes meanwhile is skipped), then gives the task that name. False
    // when no move was possible; the task keeps its name then.
    bool claimName(const QString& wanted);
    // A transfer without a name yet gets one from its link, so that its file is its own.
    void nameFromLinkIfNone();
    // Under lock_: the resume state of where every slot stands now.
    void storeProgressNowLocked();
    // Why the server's certificate was refused, from the verification result libcurl gives.
    static QString certificateProblemText(long verifyResult);
    // What the workers say when an attempt fails, for the failure's cause.
    QString failureText(int curlCode) const;
    // The cause of a transfer stopped at an address of this machine or its network: one for
    // another machine, or one from the desktop.
    static QString addressRefusedText(const QString& address, bool fromDesktop = false);
    // Not under lock_, once the connection to address (may be empty) was refused: the error
    // status, and the report that says why.
    void refuseAddress(const QString& address);
    // Not under lock_: a transfer from the desktop goes no further without the user's start (the
    // error says why); the controller offers its link in the new-transfer window.
    void stopForTheUsersStart(const LKError& error);
    // Why a transfer from the desktop does not go to the video helper by itself: the helper's
    // connections are not checked.
    static QString videoPageFromDesktopText();
    void updateSpeed();
    // Under lock_: no worker goes on and the file is closed (afterWorkers: once every worker has
    // handed over what it holds and ended); failTransfer() follows.
    void stopForFailureLocked(bool afterWorkers = false);
    // Not under lock_: the failure's report and status. cause: for the log and the user's notice.
    void failTransfer(const QString& cause);
    // Not under lock_: logs the error once, keeps it on the task, sets the error status and tells
    // the delegate.
    void fail(qint64 status, const LKError& error);
    // shouldStopAtError's decision, under lock_; failure gets the cause of a TransferFailed.
    int decideAtError(int curlCode, int thread, bool madeProgress, bool serverBusy, QString* failure);
    void startWaitingRange(int endingThread);

    // credentials for the current link (never written into the link itself)
    struct Credentials {
        QString user, password;
        bool basicOnly = false;
    };
    Credentials credentialsFor(const QString& link);
    bool sameHostAsTask(const QString& link) const;
    // The transfer fetches the P2P module archive (its address is set and is the task's link).
    bool isModuleLink() const;
    static QString productUserAgent();
    // A limit on the download speed holds, or is about to (set while nothing runs).
    static bool speedLimited();

    std::array<qint64, kMaxThreads> threadStartPosition_{};
    std::array<qint64, kMaxThreads> threadDownloaded_{};
    std::array<qint64, kMaxThreads> threadStatus_{};
    std::array<qint64, kMaxThreads> threadSpeed_{};
    std::array<qint64, kMaxThreads> threadCancelled_{};
    qint64 contentLength_ = -2;
    qint64 threadCount_ = 0;
    qint64 downloaded_ = 0;
    qint64 written_ = 0;
    double lastSpeedUpdateAt_ = 0;
    bool isHTML_ = false;
    std::atomic<bool> pausing_{false};
    std::atomic<bool> resumeAfterPausing_{false};
    QString redir_;
    QString rename_;
    bool renameDecoded_ = false; // rename_ came decoded (an extended file name, a video title)
    QString renameExt_;
    QString contentType_; // of the probe's answer, lower case, without parameters
    QString youtubeMsg_;
    QString videoHelperError_; // the helper's "ERROR:" line for a page it could not resolve
    std::multimap<double, int> errors_;
    std::map<int, QString> retryThreads_;
    int fileHandle_ = -1;
    QString ua_;
    LKHTTPOperatorDelegate* delegate_ = nullptr;
    TaskPtr task_;
    std::unique_ptr<OperationQueue> workersQ_;
    bool debug_ = false;
    FILE* userDiagFile_ = nullptr;

    std::recursive_mutex lock_;
    std::recursive_mutex delegateLock_; // held by every report to the delegate
    // Held by a write into the file and by whoever closes it (with lock_ first).
    std::mutex fileLock_;
    // The received counts and speeds (taken after lock_ when both are needed).
    mutable std::mutex progressLock_;
    std::mutex diagLock_;
    // Bytes written in this run (plus those found done on resume), as disjoint [start, end)
    // intervals: the finish is decided by coverage, so a range written twice counts once.
    std::map<qint64, qint64> writtenRanges_;
    int runningWorkers_ = 0;
    // Written bytes whose progress is not stored yet; the stored state lags at most this much, and
    // at most this long (a crash then costs little of a slow download).
    static constexpr qint64 kProgressStoreInterval = 8388608;
    static constexpr double kProgressStoreEvery = 0.1;
    qint64 unstoredProgress_ = 0;
    double progressStoredAt_ = 0; // steady-clock seconds
    // The validators and length of the file this transfer began with (probe or resume state).
    LKValidators validators_;
    QString contentEncoding_; // of the probe's answer; "" or "identity" for none
    LKValidators probeValidators_; // of the probe's answer being read
    bool encodedBody_ = false, keepEncoded_ = false;
    bool restarting_ = false; // the server's file changed: the transfer starts over
    int lastFailure_ = 0; // libcurl's result of the last failed attempt, under lock_
    bool progressStoreFailed_ = false;
    static constexpr int kMaxRefusals = 3;
    std::array<int, kMaxThreads> refusals_{};
    std::atomic<bool> mainReturned_{false};
    std::atomic<bool> finished_{false};
    bool failed_ = false;
    int lastHttpCode_ = 0;
    double noProgressBound_ = 0;           // seconds; 0 for none
    std::atomic<double> lastProgressAt_{0}; // steady-clock seconds of the last new bytes
    QString probeLocation_;
    double probeRetryAfter_ = -1; // of the probe's last answer, seconds
    // The body of the probe's answer, kept while it may be the file of a one-connection transfer:
    // its worker then writes it (or the start of it that came) instead of asking the server again.
    QByteArray probeBody_;
    long probeStatus_ = 0;         // of the probe's current answer
    bool probeBodyBegun_ = false;  // the current answer's body has begun
    bool probeKeepsBody_ = false;  // and is being kept
    double probeBodyUntil_ = 0;    // steady-clock seconds: past this the body is left to the worker
    QString probeStatusLine_;
    QString tempPath_; // the temporary path of the open file
    // Side files may lie beside the temporary file: unknown until a new one is made, when the
    // folder is asked once; a finish that knows there are none leaves their names alone.
    std::atomic<bool> sideFilesBeside_{true};
    QString loginLink_; // the link whose server the typed password (if any) was given for
    bool nameSettled_ = false; // the name is not the probe's to choose (see kInfoNamed)
    QString numberedFrom_; // the name given up for a numbered one at the start of this run
    bool outsideOnly_ = false; // every connection of this run must reach an outside server
};
