/*
 * Turns task records and remote records into the data that the list page shows. For local tasks,
 * tasksFilteredAndSorted() picks and orders them and localItem() writes each one into an
 * LKPageCall. Remote records pass through remoteRecordsFilteredAndSorted() and then
 * remoteGroups(), which builds its rows with remoteItem() and relies on the order made before.
 * Panel, filter word, name width and start of day are set at construction, so the rows of one
 * builder follow the same settings.
 */
#include "LKListItemBuilder.h"

#include "LKPageCall.h"
#include "LKWebViewCommandReceiver.h"
#include "core/LKStringUtil.h"
#include "remote/LKRemoteTask.h"

#include <QCoreApplication>
#include <QHash>
#include <QUrl>
#include <algorithm>
#include <charconv>

using namespace Qt::Literals::StringLiterals;

namespace {
// The window's texts, in the window's translation context.
QString tr2(const char* text) { return QCoreApplication::translate("LKMainWindowController", text); }

bool isLive(const TaskPtr& t) { return t && !t->isDeleted(); }
} // namespace

// Takes the start of today once, so rows built around midnight still agree on which day is today.
LKListItemBuilder::LKListItemBuilder(int panel, QString filterKeyword, int nameWidth)
    : LKListItemBuilder(panel, std::move(filterKeyword), nameWidth, LKStringUtil::startOfToday())
{
}

LKListItemBuilder::LKListItemBuilder(int panel, QString filterKeyword, int nameWidth, RefTime startOfToday)
    : panel_(panel), filterKeyword_(std::move(filterKeyword)), nameWidth_(nameWidth), startOfToday_(startOfToday)
{
}

// Gives the bar's width as text and the bare ratio as a number: 50 of 200 bytes yields
// "25.000000%" and 25. For size -1 the width is fixed at 61.8 percent, while the ratio is divided
// by -1 and so comes out zero or negative.
std::optional<LKListItemBuilder::Metre> LKListItemBuilder::metreFor(qint64 size, qint64 downloaded, bool noAnimation)
{
    if (size == -2 || size == 0)
        return std::nullopt; // the bar stays as it is
    double pct = 0;
    if (size == -1)
        pct = 61.8;
    else if (size > 0)
        pct = double(float(downloaded) * 100.0f / float(size)); // single precision, as the page always drew it
    const float ratio = float(downloaded) * 100.0f / float(size);
    // "%f%%" in any locale
    char width[352]; // room for the widest double in fixed notation
    // One byte is held back for the '%'. to_chars writes no terminating zero, so the length is
    // taken from the end pointer.
    char* end = std::to_chars(width, width + sizeof width - 1, pct, std::chars_format::fixed, 6).ptr;
    *end++ = '%';
    return Metre{QString::fromLatin1(width, end - width), double(ratio), noAnimation};
}

void LKListItemBuilder::localItem(LKPageCall& into, const TaskPtr& t, bool withName, bool hidden) const
{
    into.beginObject();
    into.key("id"_L1).string(t->uiid());
    into.key("state"_L1).string(t->statusString());
    into.key("type"_L1).string(t->typeString());
    into.key("icon"_L1).string(t->iconPath());
    into.key("hidden"_L1).boolean(hidden);
    if (withName)
        into.key("name"_L1).string(t->name());
    // The search panel needs only the size besides the common keys; this early return has to close
    // the object itself.
    if (panel_ == PanelSearch) {
        into.key("sizeTotal"_L1).string(t->sizeTotal());
        into.endObject();
        return;
    }
    // Read once, so that the choices below agree even if the task changes state meanwhile.
    const qint64 status = t->status();
    into.key("created"_L1).number(t->createdOn());
    into.key("eta"_L1).string(t->timeLeftString());
    into.key("sizeRemain"_L1).string(t->sizeLeft());
    into.key("sizeDetail"_L1).string(t->sizeDetail());
    into.key("sizeTotal"_L1).string(t->sizeTotal());
    // The note takes the place of the speed in the "rate" field; a finished task has no note.
    const QString note = status == TaskStatusFinished ? QString() : t->p2pNote();
    into.key("rate"_L1).string(note.isEmpty() ? LKStringUtil::speedToHumanReadable(t->rate()) : note);
    // the rate part shows for a running item; a note shows whatever the state
    into.key("noted"_L1).boolean(!note.isEmpty());
    if (status == TaskStatusFinished)
        into.key("timestamp"_L1).string(LKStringUtil::timeToHumanReadable(t->finishOn(), startOfToday_));
    // a failed item says why, in the words of its notice
    if (status >= TaskStatusError)
        if (const std::optional<LKError> error = t->lastError(); error && !error->text().isEmpty())
            into.key("cause"_L1).string(error->text());
    // Without a value the "metre" key is left out altogether. Animation is switched off for a task
    // that is not active.
    if (const std::optional<Metre> m = metreFor(t->filesize(), t->downloaded(), status != TaskStatusActive)) {
        into.key("metre"_L1).beginObject();
        into.key("width"_L1).string(m->width);
        into.key("cmp"_L1).number(m->cmp);
        into.key("noAnim"_L1).boolean(m->noAnim);
        into.endObject();
    }
    into.endObject();
}

bool LKListItemBuilder::matchesFilter(const QString& name) const
{
    return filterKeyword_.isEmpty() || name.contains(filterKeyword_, Qt::CaseInsensitive);
}

// The search panel sorts by availability, highest first, and applies neither the filter nor the
// test for deleted tasks. Other panels drop null, deleted and non-matching tasks and put the
// newest first.
std::vector<TaskPtr> LKListItemBuilder::tasksFilteredAndSorted(std::vector<TaskPtr> list) const
{
    if (panel_ == PanelSearch) {
        std::stable_sort(list.begin(), list.end(),
                         [](const TaskPtr& a, const TaskPtr& b) { return a->availability() > b->availability(); });
        return list;
    }
    // each key read once: a record's reads take its lock
    std::vector<std::pair<RefTime, TaskPtr>> keyed;
    keyed.reserve(list.size());
    // std::move(t) is a mere cast until the pair is built, so createdOn() still reads from a
    // filled pointer.
    for (TaskPtr& t : list)
        if (isLive(t) && (filterKeyword_.isEmpty() || matchesFilter(t->name())))
            keyed.emplace_back(t->createdOn(), std::move(t));
    // Compares the times only; comparing whole pairs would order equal times by pointer. The
    // stable sort keeps those in the order they came.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<TaskPtr> out;
    out.reserve(keyed.size());
    for (auto& [created, t] : keyed)
        out.push_back(std::move(t));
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
    // The table holds source texts and the translation happens at each call, so a translator
    // installed later still takes effect. A status outside the table reads "Unknown".
    return tr2(labels.value(status, "Unknown"));
}

QString LKListItemBuilder::remoteShownName(const QString& name, const QString& url)
{
    // whatever another machine or the cloud named it, the row reads as the name is
    const QString clean = LKStringUtil::cleanText(name);
    if (!clean.isEmpty())
        return clean;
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
    // The name shortened in the middle to nameWidth_ goes beside the full one, which stays under
    // "name".
    d.insert(QStringLiteral("shownName"),
             LKWebViewCommandReceiver::stringByTruncateMiddle(name, nameWidth_, LKWebViewCommandReceiver::nameFont()));
    d.insert(QStringLiteral("url"), r.URL);
    d.insert(QStringLiteral("icon"), r.iconPath);
    // Zero counts as a known size only for a finished record; a zero in another state, or a
    // negative size, reads "Unknown".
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

// Walks the records once and starts a new group at each change of serial, so they must come sorted
// by dhsn: A, A, B gives two groups, but A, B, A would give three. hostName is asked once for each
// group.
QJsonArray LKListItemBuilder::remoteGroups(const std::vector<LKRemoteRecord>& sorted,
                                           const std::function<QString(const QString& serial)>& hostName) const
{
    QJsonArray groups;
    QJsonObject group;
    QJsonArray groupItems;
    QString serial;
    // The serial alone cannot tell that no group is open: a first record with an empty dhsn would
    // equal the initial value and start none.
    bool started = false;
    for (const LKRemoteRecord& r : sorted) {
        if (!started || r.dhsn != serial) {
            if (started) {
                // The object stores the array as it is now, so the items go in only when the group
                // is complete.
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
    // The loop closes a group only when the next one begins, so the last is closed here. With no
    // records the result is an empty array.
    if (started) {
        group.insert(QStringLiteral("items"), groupItems);
        groups.append(group);
    }
    return groups;
}
