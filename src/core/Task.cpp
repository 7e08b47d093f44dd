/*
 * Holds the record of one download and derives its kind, hash, name, size texts and icon from the
 * link and the stored values. A new record comes through initWithURL, a stored one through
 * makeFetched and later awakeFromFetch; both roads end in handleUrlSet, which reads the link.
 * Stored attributes are written by setStored: the field changes under mutex_, then, with the lock
 * released, the context and the observers are told. Methods ending in Locked expect the caller to
 * hold mutex_. Once markDeleted has run, stored attributes no longer change.
 */
#include "core/Task.h"

#include "core/LKDefaultsKeys.h"
#include "core/LKImageUtil.h"
#include "platform/LKLog.h"
#include "core/LKManagedObjectContext.h"
#include "core/LKPathUtil.h"
#include "core/LKStringUtil.h"
#include "core/LKCommonUtil.h"
#include "core/LKURLUtil.h"
#include "platform/Bencode.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <type_traits>

namespace {
QString tr(const char* text)
{
    return QCoreApplication::translate("Task", text);
}

QString percentDecoded(const QString& s)
{
    // Unlike LKURLUtil::percentDecode this reports no failure, so a link with a bad escape still
    // yields a name.
    return QUrl::fromPercentEncoding(s.toUtf8());
}

QString lastPathComponent(const QString& path)
{
    // Trailing slashes are dropped first, so "/a/b//" gives "b". A path of slashes alone gives
    // "/", which handleUrlSet tests for.
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (p == QLatin1String("/"))
        return p;
    return p.section(QLatin1Char('/'), -1);
}
} // namespace

std::shared_ptr<Task> Task::initWithURL(const QString& url, LKManagedObjectContext* context)
{
    std::shared_ptr<Task> t(new Task(context));
    // The field is written directly, so no change is reported for the first link. The context gets
    // the record before handleUrlSet, whose setters report their changes to it.
    t->urlString_ = url;
    if (context)
        context->insertObject(t);
    t->handleUrlSet();
    return t;
}

std::shared_ptr<Task> Task::makeFetched(LKManagedObjectContext* context, qint64 objectId)
{
    // Only the id is set here. The link must be filled in before awakeFromFetch, which deletes a
    // record without one.
    std::shared_ptr<Task> t(new Task(context));
    t->objectId_ = objectId;
    return t;
}

// The record holds the context's anchor instead of the context pointer and reaches the context
// through with(), or asks isAttached().
Task::Task(LKManagedObjectContext* context) : context_(context ? context->anchor() : nullptr) {}
Task::~Task()
{
    // The index must hear of the end of the record, or it would go on listing one that no longer
    // exists.
    if (listIndex_)
        listIndex_->left(*this);
}

bool Task::hasContext() const
{
    return context_ && context_->isAttached();
}

void Task::deleteFromContext()
{
    if (context_) {
        // The shared pointer keeps the record alive while the context drops it. shared_from_this
        // needs an owner, so this must not be called from the constructor or destructor.
        const TaskPtr self = shared_from_this();
        context_->with([&self](LKManagedObjectContext* c) { c->deleteObject(self); });
    }
}

bool Task::awakeFromFetch()
{
    // A record without a link can't be run or named; false tells the caller that it has been
    // deleted.
    if (urlString().isEmpty()) {
        deleteFromContext();
        return false;
    }
    handleUrlSet();
    return true;
}

void Task::handleUrlSet()
{
    {
        std::lock_guard lock(mutex_);
        // An id the record already has is kept, so it stays the same when the link is read again.
        // A new one is a UUID without dashes: 32 upper-case hex digits.
        if (uiid_.isEmpty())
            uiid_ = QUuid::createUuid().toString(QUuid::WithoutBraces).remove(QLatin1Char('-')).toUpper();
        willStartOnMlnetConnected_ = false;
        isRemote_ = false;
        shouldResumeAfterPause_ = false;
    }
    const QString url = urlString();
    // Read before the link is taken apart, so that a name the record already has isn't replaced by
    // the one in an ed2k link.
    const bool noName = !hasName() || name().isEmpty();

    if (url.startsWith(QLatin1String(LKURLUtil::kEd2kPrefix), Qt::CaseInsensitive)) {
        {
            std::lock_guard lock(mutex_);
            type_ = TaskTypeEd2k;
            hash_ = LKURLUtil::getEd2kComponent(url, 2, true);
            // Brings an empty hash field and a missing one to the same null value.
            if (hash_.isEmpty())
                hash_.clear();
        }
        if (noName)
            setName(LKPathUtil::safeFileName(percentDecoded(LKURLUtil::getEd2kComponent(url, 0, false)).trimmed()));
        const QString size = LKURLUtil::getEd2kComponent(url, 1, false);
        qsizetype digits = 0;
        // Only leading ASCII digits count, since isDigit also accepts digits of other scripts:
        // "700x" gives 700. No digits, or a number too large for 64 bits, gives 0.
        while (digits < size.size() && size.at(digits).isDigit() && size.at(digits).unicode() < 128)
            ++digits;
        setFilesize(size.left(digits).toLongLong());
    } else {
        // the scheme as written: an upper-case "HTTP" is not type http
        const QString scheme = QUrl(url).isValid() ? url.section(QLatin1Char(':'), 0, 0) : QString();
        TaskType t = TaskTypeOther;
        if (scheme == QLatin1String("http"))
            t = TaskTypeHttp;
        else if (scheme == QLatin1String("https"))
            t = TaskTypeHttps;
        else if (scheme == QLatin1String("ftp"))
            t = TaskTypeFtp;
        if (t != TaskTypeOther) {
            std::lock_guard lock(mutex_);
            type_ = t;
        } else if (url.startsWith(QLatin1String(LKURLUtil::kMagnetPrefix), Qt::CaseInsensitive)) {
            {
                std::lock_guard lock(mutex_);
                type_ = TaskTypeBt;
                hash_ = LKURLUtil::magnetInfoHash(url);
            }
            // makeMagnetURLFromTorrentData adds this marker, which carries the fact over after a
            // torrent file has been replaced by its magnet link.
            if (url.contains(QLatin1String("&x.multifiles=true")))
                setIsMultiFiles(true);
            // The first piece is the hash itself, as the 20 characters of the prefix are cut off.
            // The name is tested again for each piece, so the first usable "dn=" wins and a name
            // from earlier is kept.
            for (const QString& piece : url.mid(20).split(QLatin1Char('&'))) {
                if (piece.startsWith(QLatin1String("dn=")) && (!hasName() || name().isEmpty()))
                    setName(LKPathUtil::safeFileName(percentDecoded(piece.mid(3))));
            }
            // -2 stands for a size not known yet, for which updateSizesLocked shows empty texts. A
            // size already stored is kept.
            if (filesize() == 0)
                setFilesize(-2);
        } else if (LKURLUtil::isLocalTorrentFile(url)) {
            {
                std::lock_guard lock(mutex_);
                type_ = TaskTypeBt;
            }
            // Holds until the torrent's own lengths are read below, and stays if they give no
            // positive size.
            setFilesize(-2);
            QByteArray data = LKCommonUtil::readTorrentFile(url);
            // If the file yields no data and the host setting is exactly this address, copies are
            // looked for in five subfolders, first under the link's file name and then under the
            // record's name.
            if (data.isEmpty() && Defaults::standard().stringForKey(LKDefaultsKey::MlnetHost) == QLatin1String("0.0.0.0")) {
                const QString torrents = LKPathUtil::mlnetTorrentsFolder();
                const QString last = QFileInfo(url).fileName();
                for (const char* sub : {"downloads", "incoming", "old", "seeded", "tracked"}) {
                    const QString dir = torrents + QLatin1Char('/') + QLatin1String(sub) + QLatin1Char('/');
                    for (const QString& candidate : {dir + last, dir + name() + QStringLiteral(".torrent")}) {
                        if (QFileInfo(candidate).isFile()) {
                            data = LKCommonUtil::readTorrentFile(candidate);
                            // Leaves only the inner loop. The test after it ends the search once
                            // data was read; an unreadable copy lets it go on with the next
                            // folder.
                            break;
                        }
                    }
                    if (!data.isEmpty())
                        break;
                }
            }
            const QString hash = data.isEmpty() ? QString() : LKCommonUtil::getHashOfTorrentWithData(data);
            if (hash.isEmpty()) {
                // Unreadable or not a torrent: keep the link so the record is not lost.
                setStatus(TaskStatusTorrentUnreadable);
            } else {
                {
                    std::lock_guard lock(mutex_);
                    hash_ = hash;
                }
                const auto root = Bencode::decode(data);
                const BValue* info = root ? root->find("info") : nullptr;
                const BValue* files = info ? info->find("files") : nullptr;
                if (files && files->isList()) {
                    qint64 sum = 0;
                    // Entries without a positive integer length add nothing: lengths of 700, 0 and
                    // 300 give 1000.
                    for (const BValue& f : files->toList())
                        if (const BValue* len = f.find("length"); len && len->isInteger() && len->toInteger() > 0)
                            sum += len->toInteger();
                    if (sum > 0)
                        setFilesize(sum);
                } else if (const BValue* len = info ? info->find("length") : nullptr; len && len->toInteger() > 0) {
                    setFilesize(len->toInteger());
                }
                if (const BValue* n = info ? info->find("name") : nullptr; n && n->isBytes()) {
                    // The name inside the torrent replaces one the record already has, unlike the
                    // "dn=" of a magnet link. If cleaning leaves nothing, the old name stays.
                    const QString cleaned = LKPathUtil::safeFileName(QString::fromUtf8(n->toBytes()).trimmed());
                    if (!cleaned.isEmpty())
                        setName(cleaned);
                }
                if (files && files->isList() && !files->toList().empty())
                    setIsMultiFiles(true);
                // From now on the record is a magnet record, and the next load takes the magnet
                // branch above. The hash was found in the same data, so the link isn't null.
                // setStored doesn't call handleUrlSet again.
                setUrlString(LKURLUtil::makeMagnetURLFromTorrentData(data));
            }
        } else {
            std::lock_guard lock(mutex_);
            type_ = TaskTypeOther;
        }

        const TaskType type = this->type();
        // Without any other name the hash in upper case serves as one; without a hash the record
        // stays unnamed here.
        if ((type == TaskTypeBt || type == TaskTypeOther) && (!hasName() || name().isEmpty())) {
            const QString h = p2pTaskHash();
            if (!h.isEmpty())
                setName(h.toUpper());
        }
        // Asks hasName alone, so a name that was once set, even to an empty text, isn't replaced
        // from the link. The last path part is taken while still encoded, so an escaped slash in
        // it doesn't split the name.
        if (type != TaskTypeBt && !hasName()) {
            const QUrl u(urlString());
            // room for the unfinished data's extension, or the first run cannot make its file
            QString n = LKPathUtil::safeFileNameWithRoomForTemp(percentDecoded(lastPathComponent(u.path(QUrl::FullyEncoded))).trimmed());
            // A link to a bare host or its root has no file name, so host and path make one with
            // underscores for slashes: host "h" with path "/" gives "h_".
            if (n.isEmpty() || n == QLatin1String("/") || lastPathComponent(u.path()) == QLatin1String("/") || u.path().isEmpty()) {
                QString p = u.path();
                if (p.isEmpty())
                    p = QStringLiteral("/");
                n = LKPathUtil::safeFileNameWithRoomForTemp(u.host() + p.replace(QLatin1Char('/'), QLatin1Char('_')));
            }
            // With neither host nor name nothing is set, and hasName stays as it was.
            if (!u.host().isEmpty() || !n.isEmpty())
                setName(n);
        }
    }

    {
        // the kind and the hash come from the link
        std::lock_guard lock(mutex_);
        // type_ and hash_ were written above without setStored, so the index hasn't heard of them
        // yet.
        tellListIndexLocked();
    }
    // Forced, because the limit of one update a second could otherwise leave the texts of the
    // earlier values.
    updateSizes(true);
    refreshIcon();
}

// --- stored attributes ---------------------------------------------------------------------

template <typename T>
void Task::setStored(T Task::*field, const T& value, const char* key, bool)
{
    // The old value is read under the same lock as the write, so observers get the value that this
    // very write replaced.
    T old;
    {
        std::lock_guard lock(mutex_);
        // A write to a deleted record is dropped whole: no change is reported to the context and
        // no observer is told.
        if (deleted_)
            return;
        old = this->*field;
        this->*field = value;
        // Keys are compared by address, so callers must pass the class's own constants and not
        // merely an equal text.
        if (key == kName)
            hasName_ = true;
        if (key == kStatus) {
            sizeStringsUpdateAt_ = 0; // the first size update after a status change always runs
            // A status below the error range means that the transfer has left its failure behind,
            // so the old error goes with it.
            if (status_ < TaskStatusError)
                lastError_.reset();
        }
        // These stored attributes are among the keys the index holds. Telling it under the lock
        // keeps its view in the order of the writes.
        if (key == kStatus || key == kCreatedOn || key == kUrlString)
            tellListIndexLocked();
    }
    // Runs after the lock is released, since the context and the observers may read the record
    // through getters that take mutex_.
    changed();
    const QLatin1String k(key);
    bool iconMayChange = k == QLatin1String(kName);
    // The comparison with an error status has a meaning only for integer fields, and for text
    // fields it wouldn't compile.
    if constexpr (std::is_same_v<T, qint64>) {
        // Of the status, the icon knows only whether it is a failure: the other changes of a
        // transfer's life keep the icon it has.
        if (k == QLatin1String(kStatus))
            iconMayChange = (old >= TaskStatusError) != (value >= TaskStatusError);
    }
    // The icon comes before the observers, so one that asks for iconPath in its callback gets the
    // new one.
    if (iconMayChange)
        refreshIcon();
    didChangeValueForKey(k, QVariant::fromValue(old), QVariant::fromValue(value));
}

void Task::changed()
{
    if (context_)
        context_->with([this](LKManagedObjectContext* c) { c->objectChanged(this); });
}

// Each getter returns a copy made under the lock. Two getters called in a row may see different
// moments; where values must fit together, take them under one lock, as listState does.
#define LK_TASK_GETTER(Type, getter, field) \
    Type Task::getter() const               \
    {                                       \
        std::lock_guard lock(mutex_);       \
        return field;                       \
    }

LK_TASK_GETTER(QString, urlString, urlString_)
LK_TASK_GETTER(QString, redirectedTrueUrl, redirectedTrueUrl_)
LK_TASK_GETTER(QString, name, name_)
LK_TASK_GETTER(bool, hasName, hasName_)
LK_TASK_GETTER(QString, path, path_)
LK_TASK_GETTER(QString, referer, referer_)
LK_TASK_GETTER(QString, cookies, cookies_)
LK_TASK_GETTER(QString, user, user_)
LK_TASK_GETTER(RefTime, createdOn, createdOn_)
LK_TASK_GETTER(RefTime, finishOn, finishOn_)
LK_TASK_GETTER(qint64, status, status_)
LK_TASK_GETTER(qint64, filesize, filesize_)
LK_TASK_GETTER(qint64, downloaded, downloaded_)
LK_TASK_GETTER(TaskType, type, type_)
LK_TASK_GETTER(QString, p2pTaskHash, hash_)
LK_TASK_GETTER(QString, uiid, uiid_)
LK_TASK_GETTER(QString, iconPath, iconPath_)
LK_TASK_GETTER(bool, isMultiFiles, isMultiFiles_)
LK_TASK_GETTER(QString, sizeTotal, sizeTotal_)
LK_TASK_GETTER(QString, sizeLeft, sizeLeft_)
LK_TASK_GETTER(QString, sizeDetail, sizeDetail_)
LK_TASK_GETTER(QString, sessionPassword, sessionPassword_)
LK_TASK_GETTER(QString, origin, origin_)
LK_TASK_GETTER(qint64, rate, rate_)
LK_TASK_GETTER(qint64, availability, availability_)
LK_TASK_GETTER(bool, isRemote, isRemote_)
LK_TASK_GETTER(bool, fromDesktop, fromDesktop_)
LK_TASK_GETTER(bool, isHttpTorrentFile, isHttpTorrentFile_)
LK_TASK_GETTER(bool, isLocalTorrentFile, isLocalTorrentFile_)
LK_TASK_GETTER(bool, shouldResumeAfterPause, shouldResumeAfterPause_)
LK_TASK_GETTER(bool, willStartOnMlnetConnected, willStartOnMlnetConnected_)
LK_TASK_GETTER(bool, madeInThisRun, madeInThisRun_)
LK_TASK_GETTER(qint64, objectId, objectId_)
LK_TASK_GETTER(bool, isDeleted, deleted_)
#undef LK_TASK_GETTER

Task::ListState Task::listState() const
{
    // One lock for all four values, so a list never pairs a new status with an old deleted flag.
    std::lock_guard lock(mutex_);
    return ListState{deleted_, type_, status_, createdOn_};
}

Task::ListKeys Task::listKeysLocked() const
{
    return ListKeys{deleted_, type_, status_, createdOn_, urlString_, hash_, uiid_};
}

void Task::tellListIndexLocked()
{
    // The index is called with mutex_ held and gets the keys as an argument, so it has no need of
    // the getters, which take the same lock.
    if (listIndex_)
        listIndex_->keysChanged(*this, listKeysLocked());
}

void Task::setListIndex(ListIndex* index)
{
    std::lock_guard lock(mutex_);
    // Setting the same index again does nothing; otherwise the record would leave and join for no
    // change.
    if (listIndex_ == index)
        return;
    // The old index is left before the new one is joined, so the record is in one index at a time.
    if (listIndex_)
        listIndex_->left(*this);
    listIndex_ = index;
    if (listIndex_)
        listIndex_->joined(*this, listKeysLocked());
}

void Task::setUrlString(const QString& v) { setStored(&Task::urlString_, v, kUrlString); }
void Task::setRedirectedTrueUrl(const QString& v) { setStored(&Task::redirectedTrueUrl_, v, kRedirectedTrueUrl); }
// Every name a record gets (from its link, a server, the P2P core, a rename) is what the list,
// the notices and the disk show: one cleaning for all of them.
void Task::setName(const QString& v) { setStored(&Task::name_, LKStringUtil::cleanText(v), kName); }
void Task::setPath(const QString& v) { setStored(&Task::path_, v, kPath); }
void Task::setReferer(const QString& v) { setStored(&Task::referer_, v, kReferer); }
void Task::setCookies(const QString& v) { setStored(&Task::cookies_, v, kCookies); }
void Task::setUser(const QString& v) { setStored(&Task::user_, v, kUser); }
void Task::setCreatedOn(RefTime v) { setStored(&Task::createdOn_, v, kCreatedOn); }
void Task::setFinishOn(RefTime v) { setStored(&Task::finishOn_, v, kFinishOn); }
void Task::setStatus(qint64 v) { setStored(&Task::status_, v, kStatus); }
void Task::setFilesize(qint64 v) { setStored(&Task::filesize_, v, kFilesize); }
void Task::setDownloaded(qint64 v) { setStored(&Task::downloaded_, v, kDownloaded); }

// Tells the observers but not the context: a speed is a passing value, and its frequent updates
// don't count as changes of the stored record. Observers are told even when the value is the same.
void Task::setRate(qint64 v)
{
    qint64 old;
    {
        std::lock_guard lock(mutex_);
        if (deleted_)
            return;
        old = rate_;
        rate_ = v;
    }
    didChangeValueForKey(QLatin1String(kRate), old, v);
}

QString Task::browserName() const
{
    std::lock_guard lock(mutex_);
    return browserName_;
}

QString Task::browserUserAgent() const
{
    std::lock_guard lock(mutex_);
    return browserUserAgent_;
}

void Task::setFromBrowser(const QString& name, const QString& userAgent)
{
    // Name and user agent change under one lock, so they are written as a pair.
    std::lock_guard lock(mutex_);
    browserName_ = name;
    browserUserAgent_ = userAgent;
}

std::optional<LKError> Task::lastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

void Task::setLastError(const LKError& error)
{
    std::lock_guard lock(mutex_);
    // setStored clears this at the next status below TaskStatusError. A change to an error status
    // leaves it, so a failing transfer may set error and status in either order.
    if (!deleted_)
        lastError_ = error;
}

QString Task::p2pNote() const
{
    std::lock_guard lock(mutex_);
    return p2pNote_;
}

void Task::setP2PNote(const QString& note)
{
    std::lock_guard lock(mutex_);
    if (!deleted_)
        p2pNote_ = note;
}

bool Task::withoutSource() const
{
    std::lock_guard lock(mutex_);
    return withoutSource_;
}

void Task::setWithoutSource(bool v)
{
    std::lock_guard lock(mutex_);
    withoutSource_ = v;
}

void Task::setObjectId(qint64 id)
{
    std::lock_guard lock(mutex_);
    objectId_ = id;
}

void Task::markDeleted()
{
    std::lock_guard lock(mutex_);
    // Nothing here takes this back. Shared pointers may keep the object alive, so setStored and
    // setRate ignore later writes, and uri, t_name and t_filesize answer with empty values or 0.
    deleted_ = true;
    tellListIndexLocked();
}

// These setters tell neither the context nor the observers and don't look at deleted_. A value
// that must be stored or watched needs setStored instead.
#define LK_TASK_SETTER(setter, Type, field) \
    void Task::setter(Type v)               \
    {                                       \
        std::lock_guard lock(mutex_);       \
        field = v;                          \
    }
LK_TASK_SETTER(setOrigin, const QString&, origin_)
LK_TASK_SETTER(setAvailability, qint64, availability_)
LK_TASK_SETTER(setIsRemote, bool, isRemote_)
LK_TASK_SETTER(setFromDesktop, bool, fromDesktop_)
LK_TASK_SETTER(setIsHttpTorrentFile, bool, isHttpTorrentFile_)
LK_TASK_SETTER(setIsLocalTorrentFile, bool, isLocalTorrentFile_)
LK_TASK_SETTER(setShouldResumeAfterPause, bool, shouldResumeAfterPause_)
LK_TASK_SETTER(setWillStartOnMlnetConnected, bool, willStartOnMlnetConnected_)
LK_TASK_SETTER(setMadeInThisRun, bool, madeInThisRun_)
LK_TASK_SETTER(updateSessionPassword, const QString&, sessionPassword_)
#undef LK_TASK_SETTER

QString Task::uri() const
{
    std::lock_guard lock(mutex_);
    // Callers may still hold a record that was deleted, and get an empty text instead of its old
    // link.
    return deleted_ ? QString(QLatin1String("")) : urlString_;
}

QString Task::t_name() const
{
    std::lock_guard lock(mutex_);
    return deleted_ ? QString(QLatin1String("")) : name_;
}

qint64 Task::t_filesize() const
{
    std::lock_guard lock(mutex_);
    return deleted_ ? 0 : filesize_;
}

void Task::setT_name(const QString& v)
{
    // The test and the write take the lock separately; a deletion between them is caught by
    // setStored, which tests again.
    if (!isDeleted())
        setName(v);
}

// --- derived values --------------------------------------------------------------------------

QString Task::statusStringFor(qint64 s)
{
    switch (s) {
    case 0: return QStringLiteral("init");
    case 1: return QStringLiteral("active");
    case 2: return QStringLiteral("pause");
    case 3: return QStringLiteral("finished");
    case 4: return QStringLiteral("prepare");
    case 5: return QStringLiteral("post-process");
    case 6: return QStringLiteral("inqueue");
    case 7: return QStringLiteral("active");
    case 8: return QStringLiteral("unused");
    case 9: return QStringLiteral("unused2");
    case 999: return QStringLiteral("search-result");
    // Values from 1000 up are failures, whatever their exact number; other values without a case
    // of their own, negative ones too, read as "init".
    default: return s >= 1000 ? QStringLiteral("error") : QStringLiteral("init");
    }
}

QString Task::statusString() const
{
    return statusStringFor(status());
}

QString Task::typeString() const
{
    switch (type()) {
    case TaskTypeEd2k: return QStringLiteral("ed2k");
    case TaskTypeBt: return QStringLiteral("bt");
    // Covers http, https, ftp and links of no known type alike.
    default: return QStringLiteral("http");
    }
}

QUrl Task::httpURL() const
{
    if (isP2P())
        return QUrl();
    const QUrl u(urlString());
    return u.isValid() ? u : QUrl();
}

QString Task::timeLeftString() const
{
    std::lock_guard lock(mutex_);
    // The positive rate prevents a division by zero, and the positive size leaves out the markers
    // -1 and -2. With 10000000 bytes in all, 4000000 done and a rate of 50000, 120 seconds remain:
    // "2 m 0 s".
    if ((status_ == 1 || status_ == 4) && rate_ > 0 && filesize_ > 0)
        return LKStringUtil::durationToHumanReadable((filesize_ - downloaded_) / rate_);
    return QString(QLatin1String(""));
}

void Task::updateSizes(bool force)
{
    std::lock_guard lock(mutex_);
    updateSizesLocked(force);
}

void Task::updateSizesLocked(bool force)
{
    const double now = Clock::now();
    // Without force the texts change at most once a second. setStored puts the stamp to 0 on a
    // status change, so the next update passes.
    if (!force && now - sizeStringsUpdateAt_ < 1.0)
        return;
    sizeStringsUpdateAt_ = now;
    const auto H = &LKStringUtil::byteToHumanReadable;
    // The order matters: the status cases come first and win over the size, and the markers -1 and
    // -2 must be gone before the subtraction in the last branch.
    if (status_ == 6) {
        sizeTotal_ = sizeLeft_ = sizeDetail_ = tr("Waiting...");
    } else if (status_ == 999) {
        sizeTotal_ = sizeLeft_ = sizeDetail_ = H(filesize_);
    } else if (status_ == 4 || status_ == 0) {
        sizeTotal_ = sizeLeft_ = sizeDetail_ = QString(QLatin1String(""));
    } else if (filesize_ == -1) {
        // The total is unknown while bytes arrive, so the detail text reads like "5 MB/?".
        sizeTotal_ = sizeLeft_ = tr("Unknown");
        sizeDetail_ = QStringLiteral("%1/?").arg(H(downloaded_));
    } else if (filesize_ == -2) {
        sizeTotal_ = sizeLeft_ = sizeDetail_ = QString(QLatin1String(""));
    } else {
        sizeTotal_ = H(filesize_);
        sizeLeft_ = H(filesize_ - downloaded_);
        if (filesize_ < 1) {
            sizeDetail_ = QString(QLatin1String(""));
        } else {
            QString done = H(downloaded_);
            const QString total = sizeTotal_;
            const QString doneUnit = done.section(QLatin1Char(' '), 1);
            // The unit is shown once if both sides share it: "1.5 MB" of "4 MB" gives "1.5/4 MB",
            // while "500 KB" of "4 MB" stays "500 KB/4 MB".
            if (!doneUnit.isEmpty() && doneUnit == total.section(QLatin1Char(' '), 1))
                done = done.section(QLatin1Char(' '), 0, 0);
            sizeDetail_ = QStringLiteral("%1/%2").arg(done, total);
        }
    }
}

void Task::setIsMultiFiles(bool v)
{
    {
        std::lock_guard lock(mutex_);
        isMultiFiles_ = v;
    }
    // The icon depends on this flag. The lock is released first because refreshIcon takes it
    // again.
    refreshIcon();
}

void Task::refreshIcon()
{
    QString old, url, name, uiid;
    qint64 status;
    bool multi;
    {
        // Takes a snapshot of all that the icon depends on, so that updateIconPath can work
        // without the lock and other threads aren't held up.
        std::lock_guard lock(mutex_);
        if (deleted_)
            return;
        old = iconPath_;
        url = urlString_;
        name = name_;
        status = status_;
        multi = isMultiFiles_;
        uiid = uiid_;
    }
    bool updated = false;
    const QString path = LKImageUtil::updateIconPath(old, url, name, status, multi, &updated);
    {
        std::lock_guard lock(mutex_);
        iconPath_ = path;
    }
    if (updated) {
        // The lambda holds a copy of the id and not the record, which may be gone by the time the
        // main thread runs it.
        MainThread::run([uiid] {
            NotificationCenter::defaultCenter().post(QLatin1String(kUpdateIconNotification), uiid);
        });
    }
}

// --- folders ---------------------------------------------------------------------------------

QString Task::folder()
{
    Defaults& d = Defaults::standard();
    const bool p2p = isP2P();
    QString p = path();
    // A record without a path gets the present default and stores it, so a later change of the
    // default folder doesn't move this download.
    if (p.isEmpty()) {
        p = p2p ? d.stringForKey(LKDefaultsKey::P2PDownloadPath) : defaultHttpFolder();
        setPath(p);
    }
    // If the path names a file, its parent folder is the answer. If it doesn't exist, the default
    // is returned but not stored, so the record's own folder counts again once it is back.
    const QFileInfo fi(p);
    if (fi.isDir())
        return p;
    if (fi.exists())
        return fi.absolutePath();
    return p2p ? d.stringForKey(LKDefaultsKey::P2PDownloadPath) : defaultHttpFolder();
}

QString Task::fullPath()
{
    // The name never leads out of the folder, nor names the folder itself.
    QString n = LKPathUtil::safeFileName(name());
    // An empty name would make the path end in the folder itself, so a single underscore stands
    // in.
    if (n.isEmpty())
        n = QStringLiteral("_");
    return folder() + QLatin1Char('/') + n;
}

bool Task::resetFolder()
{
    Defaults& d = Defaults::standard();
    const QString p = path();
    const QString first = d.stringForKey(LKDefaultsKey::HttpDownloadPath);
    const QString second = d.stringForKey(LKDefaultsKey::HttpDownloadPath2);
    // A record already in one of the three configured folders stays there, and false tells the
    // caller that nothing changed.
    if (p == first || p == second || p == d.stringForKey(LKDefaultsKey::P2PDownloadPath))
        return false;
    setPath(defaultHttpFolder());
    return true;
}

QString Task::defaultHttpFolder()
{
    const Defaults& d = Defaults::standard();
    const QString first = d.stringForKey(LKDefaultsKey::HttpDownloadPath);
    // The first folder is used only while it exists; the second is returned without such a test,
    // so callers can't rely on its existence.
    return !first.isEmpty() && QFileInfo::exists(first) ? first : d.stringForKey(LKDefaultsKey::HttpDownloadPath2);
}

// --- equality --------------------------------------------------------------------------------

bool Task::isEqualToURL(const QString& link) const
{
    // Two ed2k links are equal if their hashes are, whatever their names and sizes. Both hashes
    // are in lower case, so the case in the link doesn't matter, and a link without a hash field
    // equals nothing.
    if (isEd2k() && LKURLUtil::hasEd2kPrefix(link)) {
        const QString h = LKURLUtil::getEd2kComponent(link, 2, true);
        return !h.isNull() && h == p2pTaskHash();
    }
    const QString mine = urlString();
    const QLatin1String magnet(LKURLUtil::kMagnetPrefix);
    if (mine.startsWith(magnet) && link.startsWith(magnet))
        return mine == link;
    return mine == link;
}
