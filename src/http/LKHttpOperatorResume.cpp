// The temporary ".lkspdl" file and its resume state: which link and length it belongs to
// (".taskinfo") and where each slot stands (".taskprogress").
#include "platform/LKLog.h"
#include "http/LKDiagnosticLog.h"
#include "http/LKHttpOperator.h"
#include "http/LKHttpWorkerThread.h"
#include "http/LKResumeAttributes.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
// The link as the resume state names it. The file may be copied anywhere: no password, and the
// query (which may hold a token) only as its digest, enough to tell links apart.
QString linkForState(const QString& link)
{
    QUrl url(link);
    if (url.password().isEmpty() && !url.hasQuery())
        return link;
    url.setPassword(QString());
    if (url.hasQuery()) {
        const QByteArray digest = QCryptographicHash::hash(url.query(QUrl::FullyEncoded).toUtf8(), QCryptographicHash::Sha256);
        url.setQuery(QStringLiteral("sha256=") + QString::fromLatin1(digest.toHex()));
    }
    return url.toString(QUrl::FullyEncoded);
}
} // namespace

std::optional<std::vector<qint64>> LKHttpOperator::parseProgressValue(const QByteArray& value)
{
    if (value.isEmpty())
        return std::nullopt;
    const QList<QByteArray> parts = value.split(':');
    if (parts.size() > kMaxThreads)
        return std::nullopt;
    std::vector<qint64> offsets;
    for (const QByteArray& p : parts) {
        if (p.isEmpty() || p.size() > 19)
            return std::nullopt;
        for (char ch : p)
            if (ch < '0' || ch > '9')
                return std::nullopt;
        offsets.push_back(p.toLongLong());
    }
    return offsets;
}

QVariant LKHttpOperator::metaForFile(const QString& path, const QString& key)
{
    const auto value = LKResumeAttributes::getByPath(path, kTaskInfoAttribute, 16384);
    if (!value)
        return QVariant();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*value, &error);
    if (!doc.isObject())
        return QVariant();
    if (key.isEmpty())
        return doc.object().toVariantMap();
    return doc.object().value(key).toVariant();
}

QVariant LKHttpOperator::jsonToDictionary(const QByteArray& data)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        diag("EE jsonToDictionary error: %s", qPrintable(error.errorString()));
        return QVariant();
    }
    return doc.toVariant();
}

namespace {
// What every ".taskinfo" says of its record.
QJsonObject recordInfo(Task& task)
{
    QJsonObject o;
    o.insert(QStringLiteral("url"), linkForState(task.urlString()));
    o.insert(QStringLiteral("path"), task.path());
    o.insert(QStringLiteral("name"), task.t_name());
    o.insert(QStringLiteral("createdOn"), double(task.createdOn()));
    o.insert(QStringLiteral("status"), task.status());
    o.insert(QStringLiteral("filesize"), task.filesize());
    o.insert(QStringLiteral("downloaded"), task.downloaded());
    o.insert(QStringLiteral("user"), task.user());
    return o;
}
} // namespace

QByteArray LKHttpOperator::taskToJSON()
{
    if (!taskUsable())
        return QByteArray();
    QJsonObject o = recordInfo(*task_);
    // What the server said the file is: a resume asks for that file only.
    if (!validators_.etag.isEmpty())
        o.insert(QLatin1String(kInfoEtag), validators_.etag);
    if (!validators_.lastModified.isEmpty())
        o.insert(QLatin1String(kInfoLastModified), validators_.lastModified);
    if (nameSettled_)
        o.insert(QLatin1String(kInfoNamed), true);
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

void LKHttpOperator::keepGivenName(const TaskPtr& task)
{
    if (!task || task->isDeleted() || task->t_name().isEmpty())
        return;
    const QString path = task->fullPath() + QLatin1Char('.') + QLatin1String(kTempExtension);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return; // taken meanwhile: the start numbers the name as usual
    QJsonObject o = recordInfo(*task);
    o.insert(QLatin1String(kInfoNamed), true);
    if (const LKResult<void> stored = LKResumeAttributes::set(fd, path, kTaskInfoAttribute, QJsonDocument(o).toJson()); !stored)
        consoleLog(stored.error().withContext(QStringLiteral("%1: the name given cannot be kept with it").arg(path)));
    ::close(fd);
}

void LKHttpOperator::writeXattr()
{
    if (fileHandle_ < 0)
        return;
    const QByteArray json = taskToJSON();
    if (json.isEmpty())
        return;
    if (const LKResult<void> stored = LKResumeAttributes::set(fileHandle_, tempPath_, kTaskInfoAttribute, json); !stored) {
        diag("EE setxattr error %d", stored.error().code());
        consoleLog(stored.error().withContext(QStringLiteral("%1: the resume state cannot be stored").arg(tempPath_)));
    }
}

bool LKHttpOperator::belongsToTask(const QVariantMap& info) const
{
    const QString url = info.value(QStringLiteral("url")).toString();
    return !url.isEmpty()
        && (url == linkForState(task_->urlString()) || url == task_->urlString()
            || url == task_->httpURL().toString(QUrl::FullyEncoded));
}

bool LKHttpOperator::recoverOwnFiles()
{
    const QString name = task_->t_name();
    // Its own: of its link and made for this very record (two records may share a link).
    const RefTime createdOn = task_->createdOn();
    const auto own = [this, createdOn](const QString& path) {
        const QVariantMap info = metaForFile(path, QString()).toMap();
        const QVariant made = info.value(QStringLiteral("createdOn"));
        return belongsToTask(info) && made.isValid() && std::abs(made.toDouble() - double(createdOn)) < 0.001;
    };
    if (name.isEmpty())
        return false;
    // Each look at the record's path asks the file system about its folder: once is enough here.
    const QString temp = tempFilename();
    if (QFileInfo::exists(temp) && own(temp))
        return false; // its own unfinished file where the record says: resumed as usual
    // Only the final move puts a file with resume state under a final name: it is complete.
    const QString final = temp.chopped(qsizetype(1 + qstrlen(kTempExtension)));
    if (QFileInfo(final).isFile() && own(final)) {
        finishFromDisk(final);
        return true;
    }
    // A move done whose name the store never learned: the unfinished file under another name, or
    // the finished one under a numbered name. Only an earlier run, ended by a crash, leaves such
    // a file: within a run the record knows every name it gave its files, so a record made in
    // this run has none to look for (the folder is not read for every new transfer).
    if (task_->madeInThisRun())
        return false;
    const QString folder = task_->folder();
    const QString ext = QFileInfo(name).suffix();
    const QString base = ext.isEmpty() ? name : name.left(name.size() - ext.size() - 1);
    const QRegularExpression numbered(QStringLiteral("^%1 \\d+%2$").arg(QRegularExpression::escape(base),
        ext.isEmpty() ? QString() : QRegularExpression::escape(QLatin1Char('.') + ext)));
    const QString tempSuffix = QLatin1Char('.') + QLatin1String(kTempExtension);
    QFileInfoList temps;
    QString finished;
    // names first, unsorted: a folder of many files is read once, and only the few candidates are
    // looked at further (sorting the whole folder by time costs a clock reading per comparison)
    const QDir dir(folder);
    for (const QString& n : dir.entryList(QDir::Files | QDir::Hidden, QDir::Unsorted)) {
        if (n.endsWith(tempSuffix) && n.size() > tempSuffix.size()) {
            if (own(dir.filePath(n)))
                temps << QFileInfo(dir.filePath(n));
        } else if (finished.isEmpty() && numbered.match(n).hasMatch() && own(dir.filePath(n))) {
            finished = n;
        }
    }
    // newest first
    std::sort(temps.begin(), temps.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.lastModified() > b.lastModified();
    });
    // The newest unfinished file is the one to go on with; older ones of this link are left over.
    for (qsizetype i = finished.isEmpty() ? 1 : 0; i < temps.size(); ++i) {
        consoleLog(QStringLiteral("%1: a left-over unfinished file of this transfer goes").arg(temps[i].filePath()));
        QFile::remove(temps[i].filePath());
        LKResumeAttributes::removeSideFiles(temps[i].filePath());
    }
    if (!finished.isEmpty()) {
        renameTaskWithoutMove(finished);
        finishFromDisk(task_->fullPath());
        return true;
    }
    if (!temps.isEmpty()) {
        const QString found = temps.first().fileName();
        consoleLog(QStringLiteral("%1: the transfer goes on with its unfinished file").arg(temps.first().filePath()));
        renameTaskWithoutMove(found.left(found.size() - tempSuffix.size()));
    }
    return false;
}

std::optional<std::vector<qint64>> LKHttpOperator::prepareTempFile()
{
    nameFromLinkIfNone();
    const QString path = tempFilename();
    bool resume = false;
    if (QFileInfo::exists(path)) {
        const QVariantMap info = metaForFile(path, QString()).toMap();
        const bool belongs = belongsToTask(info);
        if (belongs && info.value(QLatin1String(kInfoNamed)).toBool())
            nameSettled_ = true;
        const QVariant size = info.value(QStringLiteral("filesize"));
        if (belongs && size.isValid() && size.toLongLong() > 0 && task_->filesize() <= 0) {
            // The probe's length reached the file but not the store before the program stopped.
            task_->setFilesize(size.toLongLong());
        }
        if (size.isValid() && size.toLongLong() != task_->filesize()) {
            diag("EE there are two lengths: db[%lld] xattr[%lld]", task_->filesize(), size.toLongLong());
            if (belongs) {
                // This transfer's own file of another state: it goes, and the name stays.
                consoleLog(QStringLiteral("%1: the unfinished file says %2 bytes, the transfer %3: it starts over from 0")
                               .arg(path).arg(size.toLongLong()).arg(task_->filesize()));
                QFile::remove(path);
                LKResumeAttributes::removeSideFiles(path);
            }
        } else {
            resume = belongs;
        }
        if (resume) {
            validators_.etag = info.value(QLatin1String(kInfoEtag)).toString();
            validators_.lastModified = info.value(QLatin1String(kInfoLastModified)).toString();
            validators_.length = task_->filesize();
        }
    }
    if (!createTempFile(resume))
        return std::nullopt;
    if (!resume)
        return std::nullopt;
    auto offsets = reloadProgressInfo();
    if (!offsets) {
        closeFile(false);
        if (task_->hasName()) {
            QFile::remove(tempPath_);
            LKResumeAttributes::removeSideFiles(tempPath_);
        }
        createTempFile(false);
    }
    return offsets;
}

bool LKHttpOperator::createTempFile(bool resume)
{
    QString path = tempFilename();
    int fd = -1;
    int openError = 0;
    if (resume) {
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        openError = errno;
    } else {
        // Making the file is what takes the name: a file already there (another transfer's, made
        // a moment ago perhaps) is left alone and the next free name tried.
        bool madeFolder = false;
        for (int tries = 0; fd < 0 && tries < 10000; ++tries) {
            if (tries > 0)
                path = tempFilename();
            fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            openError = errno;
            if (fd >= 0)
                break;
            if (openError == EEXIST) {
                renameTaskWithoutMove(generateNumberedNewName(task_->t_name(), task_->folder()));
                continue;
            }
            const QString folder = task_->folder();
            const QFileInfo fi(folder);
            if (openError == ENOENT && !madeFolder) {
                // Made here, or by another transfer of the same batch between the failed open and
                // this look: either way the file is tried once more.
                madeFolder = true;
                if (!fi.isDir() && !QDir().mkpath(folder))
                    diag("EE create folder error: [%s] %s", qPrintable(folder), std::strerror(errno));
                continue;
            }
            if (madeFolder)
                diag("EE create file error2: [%s]", qPrintable(path));
            else if (!fi.isDir())
                diag("EE create file error: [%s]", qPrintable(path));
            break;
        }
    }
    if (fd < 0) {
        diag("EE can't obtain file handle: [%lld]", task_->status());
        const QString cause = QCoreApplication::translate("LKHttpOperator", "The file \"%1\" cannot be made: %2.")
                                  .arg(path, QString::fromLocal8Bit(std::strerror(openError)));
        fail(TaskStatusError, LKError(cause));
        return false;
    }
    std::lock_guard g(lock_);
    {
        std::lock_guard guard(fileLock_);
        fileHandle_ = fd;
    }
    tempPath_ = path;
    sideFilesBeside_.store(resume || LKResumeAttributes::mayHaveSideFiles(path));
    if (!resume)
        writeXattr();
    else
        ::fsync(fd); // a file just made holds nothing yet to synchronise
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        consoleLog(LKError::fromErrno(errno).withContext(QStringLiteral("%1 is locked by another program").arg(path)));
    return true;
}

std::optional<std::vector<qint64>> LKHttpOperator::reloadProgressInfo()
{
    std::lock_guard g(lock_);
    const auto value = LKResumeAttributes::get(fileHandle_, tempPath_, kTaskProgressAttribute, 1024);
    if (!value) {
        diag("error retrieve xattr %d @ reloadProgressInfo", value.error().code());
        return std::nullopt;
    }
    auto offsets = parseProgressValue(*value);
    const qint64 length = task_->filesize();
    if (!offsets || length < 1)
        return std::nullopt;
    // Every offset must lie within its own slot, or the state is not this file's.
    const qint64 n = qint64(offsets->size());
    const qint64 segment = length / n;
    for (qint64 i = 0; i < n; ++i) {
        const qint64 start = i * segment, end = i == n - 1 ? length : (i + 1) * segment;
        if ((*offsets)[size_t(i)] < start || (*offsets)[size_t(i)] > end)
            return std::nullopt;
    }
    threadCount_ = n;
    return offsets;
}

void LKHttpOperator::resumeWithOffsets(const std::vector<qint64>& offsets)
{
    const qint64 n = qint64(offsets.size());
    if (n == 0) {
        fail(TaskStatusError, LKError(QCoreApplication::translate("LKHttpOperator", "The saved state of the unfinished file names no ranges.")));
        return;
    }
    // Outside lock_, as every status this operator sets: the status observers start other transfers.
    task_->setStatus(TaskStatusActive);
    std::vector<std::shared_ptr<LKHttpWorkerThread>> workers;
    {
        std::lock_guard g(lock_);
        contentLength_ = task_->filesize();
        diag("-- resume task @@ %s @@--", qPrintable(LKDiagnosticLog::dateText()));
        diag("II original content length: %lld", contentLength_);
        diag("II redirected true URL: %s", qPrintable(LKDiagnosticLog::safeLink(task_->redirectedTrueUrl())));
        threadCount_ = n;
        const qint64 segment = contentLength_ / n;
        written_ = 0;
        writtenRanges_.clear();
        for (qint64 i = 0; i < n; ++i) {
            const qint64 start = i * segment;
            const qint64 length = i == n - 1 ? contentLength_ - start : segment;
            const qint64 done = std::max<qint64>(0, offsets[size_t(i)] - start);
            threadStartPosition_[size_t(i)] = offsets[size_t(i)];
            written_ = addWrittenRange(start, start + std::min(done, length));
            downloaded_ = written_;
            threadDownloaded_[size_t(i)] = done;
            diag("II thread[%d]: [%lld] bytes done already before resuming", int(i + 1), done);
            if (done < length)
                workers.push_back(makeWorker(LKByteRange{quint64(start + done), quint64(length - done)}, int(i), false));
        }
        task_->setDownloaded(downloaded_);
        diag("II total already written: %lld", written_);
    }
    if (workers.empty()) {
        // Every range was on disk already (stopped right before the final move).
        bool finish = false;
        {
            std::lock_guard g(lock_);
            finish = claimFinishLocked();
        }
        if (finish)
            finishTransfer();
        return;
    }
    queueWorkers(std::move(workers));
}

