#pragma once
// The list pages' items made from records: a transfer's item, the remote panel's host groups, the
// filter and the order each list shows. It holds no widget: the window hands it what it shows (the
// panel, the filter text, the width of the name column), and tests drive it directly.
#include "LKMainWindowIds.h"
#include "LKMainWindowModel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class LKPageCall;

class LKListItemBuilder {
public:
    // nameWidth: the pixels the name column has for a remote item's shortened name.
    LKListItemBuilder(int panel, QString filterKeyword, int nameWidth);
    // With the start of today given (LKStringUtil::startOfToday reads the time zone each time).
    LKListItemBuilder(int panel, QString filterKeyword, int nameWidth, RefTime startOfToday);

    // The progress bar's part of an item: its width as the page's style has it, the share done
    // and whether it moves there without animation. None when the bar stays as it is (size not
    // known).
    struct Metre {
        QString width;
        double cmp;
        bool noAnim;
    };
    static std::optional<Metre> metreFor(qint64 size, qint64 downloaded, bool noAnimation);
    // Writes the item of one transfer as the page's updateItems and rebuildList take it.
    void localItem(LKPageCall& into, const TaskPtr& t, bool withName, bool hidden) const;
    // An empty filter passes every name; otherwise a part of the name, in any case.
    bool matchesFilter(const QString& name) const;
    // The search panel: every hit, most available first. The other panels: the live transfers
    // whose names pass the filter, newest first. Equal keys keep their order.
    std::vector<TaskPtr> tasksFilteredAndSorted(std::vector<TaskPtr> list) const;

    static QString remoteStatusLabel(const QString& status);
    // The name a remote item shows: its own, else the link's last part, else the link.
    static QString remoteShownName(const QString& name, const QString& url);
    // Host serial ascending, then request time newest first; equal keys keep their order.
    static void sortRemoteRecords(std::vector<LKRemoteRecord>& records);
    QJsonObject remoteItem(const LKRemoteRecord& r) const;
    // The records whose names pass the filter, in the remote panel's order.
    std::vector<LKRemoteRecord> remoteRecordsFilteredAndSorted(std::vector<LKRemoteRecord> records) const;
    // The page's rebuildRemote argument: one group a host (serial, shown name, items) for records
    // in the remote panel's order.
    QJsonArray remoteGroups(const std::vector<LKRemoteRecord>& sorted,
                            const std::function<QString(const QString& serial)>& hostName) const;

private:
    int panel_;
    QString filterKeyword_;
    int nameWidth_;
    RefTime startOfToday_;
};
