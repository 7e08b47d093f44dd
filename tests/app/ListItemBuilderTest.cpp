// The list pages' items, filter and orders, straight from the item builder (no window).
#include "LKListItemBuilder.h"
#include "LKPageCall.h"
#include "core/LKStringUtil.h"
#include "remote/LKRemoteTask.h"

#include <QJsonDocument>
#include <gtest/gtest.h>
#include <map>

namespace {
// Checks LKListItemBuilder on hand-made local tasks and remote records, so that what a row holds
// and where it stands can be tested as plain data. Small helpers make the input, and the builder
// under test is given a panel, a filter keyword and a width. Local items are written into a page
// call and read back from its script, while remote items come back as JSON directly. Lists of
// tasks go through one filter-and-sort call; remote records go through a filter-and-sort step
// whose result is then passed on to the grouping. Most cases sit in tables, with the expected
// keys, texts or order beside the input.
TaskPtr task(const QString& name, qint64 status, double createdOn, qint64 size = 1000, qint64 downloaded = 0)
{
    TaskPtr t = Task::initWithURL(QStringLiteral("http://127.0.0.1/") + name, nullptr);
    t->setName(name);
    t->setStatus(status);
    t->setCreatedOn(createdOn);
    t->setFilesize(size);
    t->setDownloaded(downloaded);
    return t;
}

// Turns a result into its names, so that one comparison checks both which tasks are in and their
// order. Each pointer is dereferenced, so the list must hold no null.
QStringList names(const std::vector<TaskPtr>& list)
{
    QStringList out;
    for (const TaskPtr& t : list)
        out << t->name();
    return out;
}

// The item as the page function receives it.
QJsonObject localItem(const LKListItemBuilder& b, const TaskPtr& t, bool withName, bool hidden)
{
    // The builder writes the item as an argument of this call. Parsing the finished script gives
    // back that first argument, so the tests see the item after it has been written out as script
    // text and not an object from before that step.
    LKPageCall call(u"updateItems");
    b.localItem(call, t, withName, hidden);
    return LKPageCall::argumentsOf(std::move(call).script()).at(0).toObject();
}

// The host goes into both the serial and the link, so records of the same name on two hosts still
// have different links. Size and icon stay as the record type sets them; a test that looks at
// those sets them itself.
LKRemoteRecord record(const char* host, const char* name, double created, const char* status = "queue")
{
    LKRemoteRecord r;
    r.dhsn = QLatin1String(host);
    r.name = QLatin1String(name);
    r.URL = QStringLiteral("http://127.0.0.1/") + QLatin1String(host) + QLatin1Char('/') + QLatin1String(name);
    r.creationTS = created;
    r.status = QLatin1String(status);
    return r;
}
} // namespace

// A failed item carries its cause, in the words of its notice; an item that runs again carries none.
TEST(ListItemBuilder, AFailedItemSaysWhy)
{
    const TaskPtr t = task(QStringLiteral("gone.bin"), TaskStatusActive, 1);
    t->setLastError(LKError(QStringLiteral("The server answered 404.")));
    t->setStatus(TaskStatusError);
    const LKListItemBuilder b(PanelAll, QString(), 300);
    EXPECT_EQ(localItem(b, t, true, true).value(QStringLiteral("cause")).toString(), QStringLiteral("The server answered 404."));
    // The test does not take the error off the task: changing the status has to be enough for the
    // cause to go from the item.
    t->setStatus(TaskStatusActive);
    EXPECT_FALSE(localItem(b, t, true, true).contains(QStringLiteral("cause")));
}

// The page draws each key it is given: the search panel gets only what a hit shows, a finished
// transfer its time, a transfer of unknown size no bar.
TEST(ListItemBuilder, LocalItemKeysByPanelAndState)
{
    // Key sets are compared whole, so a key too many fails just as a missing one does. These five
    // are expected in every case, the search hit included.
    const QStringList common{"hidden", "icon", "id", "state", "type"};
    const QStringList list{"created", "eta", "noted", "rate", "sizeDetail", "sizeRemain", "sizeTotal"};
    struct Case {
        const char* what;
        int panel;
        qint64 status, size;
        bool withName;
        QStringList more; // besides the common keys
    } cases[] = {
        {"running", PanelAll, TaskStatusActive, 1000, true, list + QStringList{"metre", "name"}},
        {"finished", PanelFinished, TaskStatusFinished, 1000, true, list + QStringList{"metre", "name", "timestamp"}},
        {"size not known yet", PanelDownloading, TaskStatusPause, -2, true, list + QStringList{"name"}},
        {"without its name", PanelAll, TaskStatusPause, 1000, false, list + QStringList{"metre"}},
        {"search hit", PanelSearch, TaskStatusSearchResult, 1000, true, {"name", "sizeTotal"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TaskPtr t = task(QStringLiteral("f.bin"), c.status, 1, c.size, 250);
        // With 250 of 1000 bytes there is progress to draw, so a missing metre comes from the
        // panel or from the size of -2, not from a transfer that has not begun.
        const QJsonObject d = localItem(LKListItemBuilder(c.panel, QString(), 300), t, c.withName, true);
        QStringList want = common + c.more;
        // QJsonObject gives its keys in sorted order, so the joined list has to be sorted before
        // the two can be equal.
        want.sort();
        EXPECT_EQ(d.keys(), want);
        EXPECT_EQ(d.value(QStringLiteral("id")).toString(), t->uiid());
        EXPECT_EQ(d.value(QStringLiteral("state")).toString(), t->statusString());
        EXPECT_TRUE(d.value(QStringLiteral("hidden")).toBool());
        // Whether the metre belongs here was settled by the key comparison above; this only keeps
        // the items without one out of the animation check.
        if (d.contains(QStringLiteral("metre"))) {
            EXPECT_EQ(d.value(QStringLiteral("metre")).toObject().value(QStringLiteral("noAnim")).toBool(), c.status != TaskStatusActive);
        }
    }
}

// The bar's width is text for the style, while cmp keeps the number behind it. For -5 and 10 the
// percentage is 100 * 10 / -5 = -200: cmp keeps -200, but the width stops at 0. Sizes -2 and 0
// give no metre at all, and -1 gives a fixed width with cmp -1000. One byte of three reads
// 33.333332% because the value has float precision; in double precision the text would end in
// 333333.
TEST(ListItemBuilder, MetreRules)
{
    struct Case {
        qint64 size, downloaded;
        bool noAnimation;
        const char* width; // nullptr: the bar stays as it is
        double cmp;
    } cases[] = {
        {-1, 10, false, "61.800000%", -1000},
        {-2, 10, false, nullptr, 0},
        {0, 10, false, nullptr, 0},
        {-5, 10, false, "0.000000%", -200},
        {1000, 250, false, "25.000000%", 25},
        {1000, 1000, true, "100.000000%", 100},
        {3, 1, true, "33.333332%", double(100.0f / 3.0f)},
    };
    for (const Case& c : cases) {
        const std::optional<LKListItemBuilder::Metre> m = LKListItemBuilder::metreFor(c.size, c.downloaded, c.noAnimation);
        if (!c.width) {
            EXPECT_FALSE(m) << c.size;
            continue;
        }
        // An assertion and not an expectation, because the lines below dereference the optional.
        ASSERT_TRUE(m) << c.size;
        EXPECT_EQ(m->width, QLatin1String(c.width)) << c.size;
        // Compared as floats, within a few units in the last place, since a third of 100 has no
        // exact value.
        EXPECT_FLOAT_EQ(float(m->cmp), float(c.cmp)) << c.size;
        EXPECT_EQ(m->noAnim, c.noAnimation);
    }
}

// The keyword may stand anywhere in the name. An empty keyword passes even an empty name, but a
// keyword of one letter does not.
TEST(ListItemBuilder, FilterIgnoresCaseAndAnEmptyOnePassesAll)
{
    struct Case {
        const char* keyword;
        const char* name;
        bool passes;
    } cases[] = {
        {"", "anything", true},     {"", "", true},           {"movie", "Holiday MOVIE.mkv", true},
        {"MoV", "movie", true},     {"movie", "notes.txt", false}, {"x", "", false},
        {"é", "CAFÉ.txt", true},
    };
    // The literals are read as UTF-8 so that é is one character. Its match with É shows that case
    // is ignored beyond ASCII too. The width is 0 because no item is built here.
    for (const Case& c : cases)
        EXPECT_EQ(LKListItemBuilder(PanelAll, QString::fromUtf8(c.keyword), 0).matchesFilter(QString::fromUtf8(c.name)), c.passes)
            << c.keyword << " / " << c.name;
}

// The list panels: live transfers the filter passes, newest first; the search panel: every hit,
// the most available first, whatever the filter holds. Equal keys keep the order they came in.
TEST(ListItemBuilder, ListsFilteredAndSorted)
{
    // Its name passes the filter and its time of 50 is the newest of all, so it would head both
    // lists below if the deleted mark were ignored.
    TaskPtr gone = task(QStringLiteral("movie gone"), TaskStatusPause, 50);
    gone->markDeleted();
    // The statuses run from 0 to 3 on purpose: the finished panel's list below still holds all of
    // the live transfers, so the builder does not sort out by state. Movie a and MOVIE c share the
    // time 10, which shows that ties keep their order. The null entry has to be skipped.
    const std::vector<TaskPtr> tasks{task(QStringLiteral("Movie a"), 3, 10), task(QStringLiteral("notes"), 3, 40),
                                     task(QStringLiteral("movie b"), 2, 30), nullptr, gone,
                                     task(QStringLiteral("MOVIE c"), 1, 10), task(QStringLiteral("movie d"), 0, 20)};
    EXPECT_EQ(names(LKListItemBuilder(PanelAll, QStringLiteral("movie"), 0).tasksFilteredAndSorted(tasks)),
              (QStringList{"movie b", "movie d", "Movie a", "MOVIE c"}));
    EXPECT_EQ(names(LKListItemBuilder(PanelFinished, QString(), 0).tasksFilteredAndSorted(tasks)),
              (QStringList{"notes", "movie b", "movie d", "Movie a", "MOVIE c"}));

    // All hits share one creation time, so only the availability can order them: 9, 5, then the
    // two with 2 as they came. The keyword used below matches none of the names, yet all four must
    // come back.
    std::vector<TaskPtr> hits;
    for (const auto& [name, availability] : std::vector<std::pair<const char*, qint64>>{{"h1", 2}, {"h2", 9}, {"h3", 2}, {"h4", 5}}) {
        hits.push_back(task(QLatin1String(name), TaskStatusSearchResult, 1));
        hits.back()->setAvailability(availability);
    }
    EXPECT_EQ(names(LKListItemBuilder(PanelSearch, QStringLiteral("no such"), 0).tasksFilteredAndSorted(hits)),
              (QStringList{"h2", "h4", "h1", "h3"}));
}

TEST(ListItemBuilder, RemoteNamesAndLabels)
{
    // The shown name is the record's own name, else the last part of the link's path, else the
    // whole link. A path that ends in a slash has no last part, and neither has the magnet link,
    // so both are shown in full.
    struct Name {
        const char* name;
        const char* url;
        const char* shown;
    } shownNames[] = {
        {"given.iso", "http://127.0.0.1/other.iso", "given.iso"},
        {"", "http://127.0.0.1/f.iso", "f.iso"},
        {"", "http://127.0.0.1/dir/", "http://127.0.0.1/dir/"},
        {"", "magnet:?xt=urn:btih:0123", "magnet:?xt=urn:btih:0123"},
        {"", "", ""},
    };
    for (const Name& c : shownNames)
        EXPECT_EQ(LKListItemBuilder::remoteShownName(QLatin1String(c.name), QLatin1String(c.url)), QLatin1String(c.shown)) << c.url;

    // The lookup is exact: Active with a capital is as unknown as an empty status or one that is
    // not in the table.
    const std::map<QString, QString> labels{
        {"active", "Downloading"}, {"error", "Error"}, {"finished", "Finished"}, {"x-init", "Requesting"},
        {"x-rejected", "Rejected by Remote"}, {"pause", "Paused"}, {"queue", "In Queue"},
        {"x-missing", "Removed on Remote Computer"}, {"unknown", "Unknown"}, {"", "Unknown"}, {"Active", "Unknown"},
    };
    for (const auto& [status, label] : labels)
        EXPECT_EQ(LKListItemBuilder::remoteStatusLabel(status), label) << status.toStdString();
}

TEST(ListItemBuilder, RemoteItem)
{
    // A size of 0 is read by the status: a finished transfer shows it as a real size, an active
    // one as Unknown. A negative size is Unknown as well.
    struct Case {
        const char* status;
        qint64 size;
        QString sizeText;
    } cases[] = {
        {"active", 2500000, LKStringUtil::byteToHumanReadable(2500000)},
        {"finished", 0, LKStringUtil::byteToHumanReadable(0)}, // an empty file is done
        {"active", 0, QStringLiteral("Unknown")},
        {"queue", -1, QStringLiteral("Unknown")},
    };
    for (const Case& c : cases) {
        LKRemoteRecord r = record("SER:#1", "", 1, c.status);
        // Replaces the link the helper made with one that ends in a slash; with the empty name
        // this forces the fall back to the whole link.
        r.URL = QStringLiteral("http://127.0.0.1/dir/");
        r.filesize = c.size;
        r.iconPath = QStringLiteral("lkicon://http");
        const QJsonObject d = LKListItemBuilder(PanelRemote, QString(), 1000).remoteItem(r);
        // the id the controller's updates name the item by
        EXPECT_EQ(d.value(QStringLiteral("id")).toString(), LKRemoteTask::remoteUiid(r.dhsn, r.URL));
        EXPECT_EQ(d.value(QStringLiteral("state")).toString(), QLatin1String(c.status));
        EXPECT_EQ(d.value(QStringLiteral("name")).toString(), r.URL); // no name, no last part: the link
        EXPECT_EQ(d.value(QStringLiteral("url")).toString(), r.URL);
        EXPECT_EQ(d.value(QStringLiteral("icon")).toString(), r.iconPath);
        EXPECT_EQ(d.value(QStringLiteral("sizeText")).toString(), c.sizeText) << c.status << " " << c.size;
        // A remote item's rate field carries the label of its status, not a speed.
        EXPECT_EQ(d.value(QStringLiteral("rate")).toString(), LKListItemBuilder::remoteStatusLabel(r.status));
    }
    // the shown name fits the name column, shortened in the middle
    const LKRemoteRecord r = record("H", "a rather long name of a remote transfer that will not fit.iso", 1);
    EXPECT_EQ(LKListItemBuilder(PanelRemote, QString(), 2000).remoteItem(r).value(QStringLiteral("shownName")).toString(), r.name);
    // The same name fits whole at a width of 2000, so only the width of 80 can be what shortens
    // it. The first and last letters must survive on either side of the ellipsis.
    const QString narrow = LKListItemBuilder(PanelRemote, QString(), 80).remoteItem(r).value(QStringLiteral("shownName")).toString();
    EXPECT_LT(narrow.size(), r.name.size());
    EXPECT_TRUE(narrow.contains(QChar(0x2026))) << narrow.toStdString();
    EXPECT_TRUE(narrow.startsWith(QLatin1Char('a')) && narrow.endsWith(QLatin1String("o"))) << narrow.toStdString();
}

// One group a host, hosts by serial, newest request first within a host, equal times in the
// order they came; the filter applies to the names the rows show.
TEST(ListItemBuilder, RemoteGroups)
{
    // B comes first and A's records are out of order, so neither the hosts nor the rows can come
    // out right by keeping the input order. a1 and a3 share the time 10 and must stay in that
    // order behind a2 (30) and notes (20).
    const std::vector<LKRemoteRecord> records{record("B", "b movie", 10), record("A", "a1 movie", 10), record("A", "a2 movie", 30),
                                              record("A", "notes", 20), record("A", "a3 movie", 10)};
    QStringList asked;
    // Notes each serial it is asked for, so that the number and order of the lookups can be
    // checked as well as the names.
    auto hostName = [&](const QString& serial) {
        asked << serial;
        return QStringLiteral("Host ") + serial;
    };
    // Flattens the groups to text such as A=Host A:a2 movie,notes;B=Host B:b movie, so one
    // comparison covers groups, host names, rows and order. It reads the full name, not the
    // shortened one, so the width has no effect on it.
    auto shape = [](const QJsonArray& groups) {
        QStringList out;
        for (const QJsonValue& g : groups) {
            QStringList items;
            for (const QJsonValue& i : g.toObject().value(QStringLiteral("items")).toArray())
                items << i.toObject().value(QStringLiteral("name")).toString();
            out << g.toObject().value(QStringLiteral("serial")).toString() + "=" + g.toObject().value(QStringLiteral("hostName")).toString()
                    + ":" + items.join(QLatin1Char(','));
        }
        return out.join(QLatin1Char(';'));
    };
    const LKListItemBuilder all(PanelRemote, QString(), 300);
    EXPECT_EQ(shape(all.remoteGroups(all.remoteRecordsFilteredAndSorted(records), hostName)),
              QStringLiteral("A=Host A:a2 movie,notes,a1 movie,a3 movie;B=Host B:b movie"));
    // Has to stand before the other groupings, because they use the same lookup and add to the
    // same list.
    EXPECT_EQ(asked, (QStringList{"A", "B"})); // once a group

    const LKListItemBuilder filtered(PanelRemote, QStringLiteral("MOVIE"), 300);
    EXPECT_EQ(shape(filtered.remoteGroups(filtered.remoteRecordsFilteredAndSorted(records), hostName)),
              QStringLiteral("A=Host A:a2 movie,a1 movie,a3 movie;B=Host B:b movie"));

    // a record without a name is found by the link's last part it shows
    LKRemoteRecord unnamed = record("C", "", 5);
    // The link the helper makes for an empty name ends in a slash and would be shown whole,
    // without the keyword in it. This one has a last part, which matches MOVIE in another case.
    unnamed.URL = QStringLiteral("http://127.0.0.1/files/Holiday.Movie.mkv");
    std::vector<LKRemoteRecord> withUnnamed = records;
    withUnnamed.push_back(unnamed);
    EXPECT_EQ(shape(filtered.remoteGroups(filtered.remoteRecordsFilteredAndSorted(withUnnamed), hostName)),
              QStringLiteral("A=Host A:a2 movie,a1 movie,a3 movie;B=Host B:b movie;C=Host C:Holiday.Movie.mkv"));

    const LKListItemBuilder none(PanelRemote, QStringLiteral("nothing like it"), 300);
    EXPECT_TRUE(none.remoteRecordsFilteredAndSorted(records).empty());
    // No records make no groups, not a group without rows.
    EXPECT_TRUE(none.remoteGroups({}, hostName).isEmpty());
}
