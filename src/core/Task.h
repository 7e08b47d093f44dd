#pragma once
// The record of one transfer. Twelve attributes are stored; everything else is rebuilt from the
// link by handleUrlSet. Fields are guarded by the record's own lock and readers get copies; every
// stored attribute and "rate" can be observed by key (old and new value, on the changing thread).
#include "core/TaskStatus.h"
#include "platform/KeyObservable.h"
#include "platform/LKError.h"
#include "platform/RefTime.h"

#include <QString>
#include <QUrl>
#include <memory>
#include <mutex>
#include <optional>

class LKManagedObjectContext;
class LKContextAnchor;

class Task : public KeyObservable, public std::enable_shared_from_this<Task> {
public:
    // observable keys
    static constexpr const char* kUrlString = "urlString";
    static constexpr const char* kRedirectedTrueUrl = "redirectedTrueUrl";
    static constexpr const char* kName = "name";
    static constexpr const char* kPath = "path";
    static constexpr const char* kReferer = "referer";
    static constexpr const char* kCookies = "cookies";
    static constexpr const char* kUser = "user";
    static constexpr const char* kCreatedOn = "createdOn";
    static constexpr const char* kFinishOn = "finishOn";
    static constexpr const char* kStatus = "status";
    static constexpr const char* kFilesize = "filesize";
    static constexpr const char* kDownloaded = "downloaded";
    static constexpr const char* kRate = "rate";
    // posted on the main thread with the uiid when a task's icon file changes
    static constexpr const char* kUpdateIconNotification = "mUpdateIconForTaskInMainThread";

    // Inserts a new record into context (may be null: a free-standing record), sets urlString and
    // runs handleUrlSet.
    static std::shared_ptr<Task> initWithURL(const QString& url, LKManagedObjectContext* context);
    // A record as loaded from the store; the store calls awakeFromFetch on it.
    static std::shared_ptr<Task> makeFetched(LKManagedObjectContext* context, qint64 objectId);

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() override;

    // After a load: a record without a link deletes itself (answer false), else handleUrlSet.
    bool awakeFromFetch();
    void handleUrlSet();

    // stored attributes
    QString urlString() const;
    void setUrlString(const QString& v);
    QString redirectedTrueUrl() const;
    void setRedirectedTrueUrl(const QString& v);
    QString name() const;
    void setName(const QString& v);
    bool hasName() const; // a name is set (possibly empty)
    QString path() const;
    void setPath(const QString& v);
    QString referer() const;
    void setReferer(const QString& v);
    QString cookies() const;
    void setCookies(const QString& v);
    QString user() const;
    void setUser(const QString& v);
    RefTime createdOn() const;
    void setCreatedOn(RefTime v);
    RefTime finishOn() const;
    void setFinishOn(RefTime v);
    qint64 status() const;
    void setStatus(qint64 v);
    qint64 filesize() const;
    void setFilesize(qint64 v);
    qint64 downloaded() const;
    void setDownloaded(qint64 v);

    // Safe from any thread also after deletion: "", "" and 0 then, and the setters do nothing.
    QString uri() const;
    QString t_name() const;
    qint64 t_filesize() const;
    void setT_name(const QString& v);

    // Target folder; may store the default folder into path.
    QString folder();
    QString fullPath();
    bool resetFolder();
    // The first HTTP folder when something exists there, else the second.
    static QString defaultHttpFolder();

    QString timeLeftString() const;
    QString statusString() const;
    QString typeString() const;
    static QString statusStringFor(qint64 status);
    QUrl httpURL() const;
    TaskType type() const;
    bool isEd2k() const { return type() == TaskTypeEd2k; }
    bool isTorrent() const { return type() == TaskTypeBt; }
    bool isP2P() const { const TaskType t = type(); return t == TaskTypeEd2k || t == TaskTypeBt; }
    QString p2pTaskHash() const;
    QString uiid() const;
    QString iconPath() const;
    bool isMultiFiles() const;
    QString sizeTotal() const;
    QString sizeLeft() const;
    QString sizeDetail() const;
    QString sessionPassword() const;

    void updateSizes(bool force);
    void setIsMultiFiles(bool v);
    void updateSessionPassword(const QString& v);

    QString origin() const;
    void setOrigin(const QString& v);
    qint64 rate() const;
    void setRate(qint64 v);
    qint64 availability() const;
    void setAvailability(qint64 v);
    bool isRemote() const;
    void setIsRemote(bool v);
    // Added from a link the desktop opened (a web page, another program): each of its connections
    // may reach only servers outside this machine and its network until the user starts it
    // himself. Stored, so that a restart resumes it with the same limit.
    bool fromDesktop() const;
    void setFromDesktop(bool v);
    bool isHttpTorrentFile() const;
    void setIsHttpTorrentFile(bool v);
    bool isLocalTorrentFile() const;
    void setIsLocalTorrentFile(bool v);
    bool shouldResumeAfterPause() const;
    void setShouldResumeAfterPause(bool v);
    bool willStartOnMlnetConnected() const;
    void setWillStartOnMlnetConnected(bool v);
    // Made by this run of the program (not loaded, not re-added with an old creation time): no
    // earlier run can have left files for it. Not stored.
    bool madeInThisRun() const;
    void setMadeInThisRun(bool v);

    bool isEqualToURL(const QString& link) const;

    // What the browser that handed the transfer over knew: the file's name as it chose it (which
    // the server's answer does not replace) and its User-Agent, sent in its place. Not stored.
    QString browserName() const;
    QString browserUserAgent() const;
    void setFromBrowser(const QString& name, const QString& userAgent);

    // Why the transfer failed: set by whoever fails it, before the error status; kept while the
    // status is an error (any other status forgets it). Not stored.
    std::optional<LKError> lastError() const;
    void setLastError(const LKError& error);
    // Why a transfer does not move ("No P2P core installed", "No source", an HTTP server being
    // tried again, ...), shown on its row in place of the rate; empty when nothing is known. Not
    // stored.
    QString p2pNote() const;
    void setP2PNote(const QString& note);
    // A P2P transfer the core runs with no source to fetch from: it holds no queue slot. Not
    // stored.
    bool withoutSource() const;
    void setWithoutSource(bool v);

    // store bookkeeping
    // Whether the record belongs to a context that still exists.
    bool hasContext() const;
    // Deletes the record from its context (its row goes at the next save); nothing without one.
    void deleteFromContext();
    qint64 objectId() const;
    void setObjectId(qint64 id);
    bool isDeleted() const;
    void markDeleted();

    // What a walk over records reads of each, under one lock.
    struct ListState {
        bool deleted;
        TaskType type;
        qint64 status;
        RefTime createdOn;
        bool isP2P() const { return type == TaskTypeEd2k || type == TaskTypeBt; }
    };
    ListState listState() const;

    // What an index of a list keeps of each of its records: the state the list's walks ask about,
    // the link and hash the duplicate check looks up, and the id the window names it by.
    struct ListKeys {
        bool deleted = false;
        TaskType type = TaskTypeOther;
        qint64 status = 0;
        RefTime createdOn = 0;
        QString url, hash, uiid;
        bool isP2P() const { return type == TaskTypeEd2k || type == TaskTypeBt; }
    };
    // An index kept in step with its records: told each change of a record's keys under the
    // record's own lock, from the changing thread, so that it never misses or reorders one. It
    // takes no lock but its own and calls nothing of the record.
    class ListIndex {
    public:
        virtual ~ListIndex() = default;
        virtual void joined(const Task& task, const ListKeys& keys) = 0;
        virtual void keysChanged(const Task& task, const ListKeys& keys) = 0;
        virtual void left(const Task& task) = 0;
    };
    // The record joins index (leaving the one it was in); null: it leaves.
    void setListIndex(ListIndex* index);

private:
    explicit Task(LKManagedObjectContext* context);
    template <typename T>
    void setStored(T Task::*field, const T& value, const char* key, bool fromOutside = false);
    void refreshIcon();
    void updateSizesLocked(bool force);
    void changed();
    // with mutex_ held: the index hears the keys as they are now
    ListKeys listKeysLocked() const;
    void tellListIndexLocked();

    mutable std::recursive_mutex mutex_;
    ListIndex* listIndex_ = nullptr;
    const std::shared_ptr<LKContextAnchor> context_; // null for a free-standing record
    qint64 objectId_ = 0;
    bool deleted_ = false;

    // stored
    QString urlString_, redirectedTrueUrl_, name_, path_, referer_, cookies_, user_;
    bool hasName_ = false;
    RefTime createdOn_ = 0, finishOn_ = 0;
    qint64 status_ = 0, filesize_ = 0, downloaded_ = 0;

    // transient
    TaskType type_ = TaskTypeOther;
    QString hash_, uiid_;
    bool isMultiFiles_ = false;
    QString iconPath_;
    QString sizeTotal_, sizeLeft_, sizeDetail_;
    double sizeStringsUpdateAt_ = 0;
    QString sessionPassword_;
    bool shouldResumeAfterPause_ = false, isHttpTorrentFile_ = false, isLocalTorrentFile_ = false;
    bool isRemote_ = false, willStartOnMlnetConnected_ = false, madeInThisRun_ = false, fromDesktop_ = false;
    qint64 availability_ = 0, rate_ = 0;
    QString origin_;
    std::optional<LKError> lastError_;
    QString browserName_, browserUserAgent_;
    QString p2pNote_;
    bool withoutSource_ = false;

    friend class LKCoreDataAgent;
};

using TaskPtr = std::shared_ptr<Task>;
