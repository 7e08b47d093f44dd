#include "LKListItemBuilder.h"

#include "LKWebViewCommandReceiver.h"
#include "core/LKStringUtil.h"
#include "remote/LKRemoteTask.h"

#include <QCoreApplication>
#include <QHash>
#include <QUrl>
#include <algorithm>

namespace {
// The window's texts, in the window's translation context.
QString tr2(const char* text) { return QCoreApplication::translate("LKMainWindowController", text); }

bool isLive(const TaskPtr& t) { return t && !t->isDeleted(); }
} // namespace

LKListItemBuilder::LKListItemBuilder(int panel, QString filterKeyword, int nameWidth)
    : panel_(panel), filterKeyword_(std::move(filterKeyword)), nameWidth_(nameWidth)
{
}

QJsonObject LKListItemBuilder::metreFor(qint64 size, qint64 downloaded, bool noAnimation)
{
    QJsonObject m;
    if (size == -2 || size == 0)
        return m; // the bar stays as it is
    double pct = 0;
    float ratio = 0;
    if (size == -1)
        pct = 61.8;
    else if (size > 0)
        pct = double(float(downloaded) * 100.0f / float(size)); // single precision, as the page always drew it
    if (size != 0)
        ratio = float(downloaded) * 100.0f / float(size);
    m.insert(QStringLiteral("width"), QString::asprintf("%f%%", pct));
    m.insert(QStringLiteral("cmp"), double(ratio));
    m.insert(QStringLiteral("noAnim"), noAnimation);
    return m;
}

QJsonObject LKListItemBuilder::localItem(const TaskPtr& t, bool withName, bool hidden) const
{
    QJsonObject d;
    d.insert(QStringLiteral("id"), t->uiid());
    d.insert(QStringLiteral("state"), t->statusString());
    d.insert(QStringLiteral("type"), t->typeString());
    d.insert(QStringLiteral("icon"), t->iconPath());
    d.insert(QStringLiteral("hidden"), hidden);
    if (withName)
        d.insert(QStringLiteral("name"), t->name());
    if (panel_ == PanelSearch) {
        d.insert(QStringLiteral("sizeTotal"), t->sizeTotal());
        return d;
    }
    const qint64 status = t->status();
    d.insert(QStringLiteral("eta"), t->timeLeftString());
    d.insert(QStringLiteral("sizeRemain"), t->sizeLeft());
    d.insert(QStringLiteral("sizeDetail"), t->sizeDetail());
    d.insert(QStringLiteral("sizeTotal"), t->sizeTotal());
    d.insert(QStringLiteral("rate"), LKStringUtil::speedToHumanReadable(t->rate()));
    if (status == TaskStatusFinished)
        d.insert(QStringLiteral("timestamp"), LKStringUtil::timeToHumanReadable(t->finishOn()));
    const QJsonObject metre = metreFor(t->filesize(), t->downloaded(), status != TaskStatusActive);
    if (!metre.isEmpty())
        d.insert(QStringLiteral("metre"), metre);
    return d;
}

bool LKListItemBuilder::matchesFilter(const QString& name) const
{
    return filterKeyword_.isEmpty() || name.contains(filterKeyword_, Qt::CaseInsensitive);
}

std::vector<TaskPtr> LKListItemBuilder::tasksFilteredAndSorted(std::vector<TaskPtr> list) const
{
    if (panel_ == PanelSearch) {
        std::stable_sort(list.begin(), list.end(),
                         [](const TaskPtr& a, const TaskPtr& b) { return a->availability() > b->availability(); });
        return list;
    }
    std::vector<TaskPtr> out;
    for (const TaskPtr& t : list)
        if (isLive(t) && matchesFilter(t->name()))
            out.push_back(t);
    std::stable_sort(out.begin(), out.end(),
                     [](const TaskPtr& a, const TaskPtr& b) { return a->createdOn() > b->createdOn(); });
    return out;
}

QString LKListItemBuilder::remoteStatusLabel(const QString& status)
{
    static const QHash<QString, const char*> labels = {
        {QStringLiteral("active"), "Downloading"}, {QStringLiteral("error"), "Error"},
        {QStringLiteral("finished"), "Finished"}, {QStringLiteral("x-init"), "Requesting"},
        {QStringLiteral("x-rejected"), "Rejected by Remote"}, {QStringLiteral("pause"), "Paused"},
        {QStringLiteral("queue"), "In Queue"}, {QStringLiteral("x-missing"), "Removed on Remote Computer"},
    };
    return tr2(labels.value(status, "Unknown"));
}

QString LKListItemBuilder::remoteShownName(const QString& name, const QString& url)
{
    if (!name.isEmpty())
        return name;
    QString last = url.section(QLatin1Char('/'), -1);
    if (last.isEmpty())
        last = QUrl(url).fileName();
    if (last.isEmpty() || last == QLatin1String("/"))
        return url;
    return last;
}

void LKListItemBuilder::sortRemoteRecords(std::vector<LKRemoteRecord>& records)
{
    std::stable_sort(records.begin(), records.end(), [](const LKRemoteRecord& a, const LKRemoteRecord& b) {
        if (a.dhsn != b.dhsn)
            return a.dhsn < b.dhsn;
        return a.creationTS > b.creationTS; // strict: equal times keep their order
    });
}

QJsonObject LKListItemBuilder::remoteItem(const LKRemoteRecord& r) const
{
    const QString name = remoteShownName(r.name, r.URL);
    QJsonObject d;
    d.insert(QStringLiteral("id"), LKRemoteTask::remoteUiid(r.dhsn, r.URL));
    d.insert(QStringLiteral("state"), r.status);
    d.insert(QStringLiteral("name"), name);
    d.insert(QStringLiteral("shownName"),
             LKWebViewCommandReceiver::stringByTruncateMiddle(name, nameWidth_, LKWebViewCommandReceiver::nameFont()));
    d.insert(QStringLiteral("url"), r.URL);
    d.insert(QStringLiteral("icon"), r.iconPath);
    const bool sizeKnown = r.filesize > 0 || (r.filesize == 0 && r.status == QLatin1String("finished"));
    d.insert(QStringLiteral("sizeText"), sizeKnown ? LKStringUtil::byteToHumanReadable(r.filesize) : tr2("Unknown"));
    d.insert(QStringLiteral("rate"), remoteStatusLabel(r.status));
    return d;
}

std::vector<LKRemoteRecord> LKListItemBuilder::remoteRecordsFilteredAndSorted(std::vector<LKRemoteRecord> records) const
{
    std::vector<LKRemoteRecord> out;
    // what the row shows: a record without a name shows its link's last part
    for (LKRemoteRecord& r : records)
        if (matchesFilter(remoteShownName(r.name, r.URL)))
            out.push_back(std::move(r));
    sortRemoteRecords(out);
    return out;
}

QJsonArray LKListItemBuilder::remoteGroups(const std::vector<LKRemoteRecord>& sorted,
                                           const std::function<QString(const QString& serial)>& hostName) const
{
    QJsonArray groups;
    QJsonObject group;
    QJsonArray groupItems;
    QString serial;
    bool started = false;
    for (const LKRemoteRecord& r : sorted) {
        if (!started || r.dhsn != serial) {
            if (started) {
                group.insert(QStringLiteral("items"), groupItems);
                groups.append(group);
            }
            started = true;
            serial = r.dhsn;
            group = QJsonObject{{QStringLiteral("serial"), serial}, {QStringLiteral("hostName"), hostName(serial)}};
            groupItems = QJsonArray();
        }
        groupItems.append(remoteItem(r));
    }
    if (started) {
        group.insert(QStringLiteral("items"), groupItems);
        groups.append(group);
    }
    return groups;
}
