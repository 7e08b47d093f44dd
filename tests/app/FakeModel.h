/*
 * Answers the window's questions from public containers that a test fills, and turns most of its
 * commands into one line of text appended to calls, in the order they came. Commands leave the
 * task, result and remote lists alone, so a test looks for their effect in calls or in the page,
 * not in tasks. Two commands also or only set a plain field, which the test reads directly. Tests
 * compare whole recorded lines, so the wording and spacing of each line are part of the contract.
 */
#pragma once
// A controller stand-in for the window: lists the test fills in, and a record of every command.
#include "LKMainWindowModel.h"

#include <QStringList>
#include <map>

// Records what the window asks of the controller.
class FakeModel : public LKMainWindowModel {
public:
    std::vector<TaskPtr> tasks, results;
    std::vector<LKRemoteRecord> remotes;
    std::map<QString, QString> hosts;
    QStringList calls; // "start <uiid>", "remove <uiid> <data> <continue>", ...
    bool mlnetRunning = false;
    bool dontContinue = false;
    // Stays -1 until the window passes on an answer; that answer is kept here and not written to
    // calls.
    qint64 upgradeAnswer = -1;

    void initAfterMainWindowDidLoad() override { calls << QStringLiteral("initAfterMainWindowDidLoad"); }
    std::vector<TaskPtr> taskList() override { return tasks; }
    std::vector<TaskPtr> resultList() override { return results; }
    std::vector<LKRemoteRecord> remoteList() override { return remotes; }
    // The count() check comes first because operator[] would add an empty entry for an unknown
    // serial.
    QString hostName(const QString& serial) override { return hosts.count(serial) ? hosts[serial] : QString(); }
    void bgStartTask(const TaskPtr& t) override { calls << QStringLiteral("start ") + t->uiid(); }
    void bgPauseTask(const TaskPtr& t) override { calls << QStringLiteral("pause ") + t->uiid(); }
    // Ids are joined with commas, as in "pauseAll a,b"; an empty list leaves "pauseAll " with its
    // trailing space.
    void bgPauseAllTasks(const QStringList& only) override { calls << QStringLiteral("pauseAll ") + only.join(QLatin1Char(',')); }
    void bgResumeAllTasks(const QStringList& only) override { calls << QStringLiteral("resumeAll ") + only.join(QLatin1Char(',')); }
    void bgOpenTask(const TaskPtr& t, int mode) override { calls << QStringLiteral("open %1 %2").arg(t->uiid()).arg(mode); }
    void bgRemoveTask(const TaskPtr& t, bool data, int cont) override
    {
        calls << QStringLiteral("remove %1 %2 %3").arg(t->uiid()).arg(int(data)).arg(cont);
    }
    void bgRemoveAll(bool onlyFinished) override { calls << QStringLiteral("removeAll %1").arg(int(onlyFinished)); }
    void bgRedownloadTask(const TaskPtr& t) override { calls << QStringLiteral("redownload ") + t->uiid(); }
    // Both strings go into one arg() call, so a "%2" inside the id is not mistaken for the place
    // of the name.
    void bgRenameTask(const TaskPtr& t, const QString& name) override { calls << QStringLiteral("rename %1 %2").arg(t->uiid(), name); }
    void bgUpdateTopButtonsStatus() override { calls << QStringLiteral("updateTopButtons"); }
    void bgAddNewTasks(const QString& link) override { calls << QStringLiteral("add ") + link; }
    void setDontContinueQueue(bool v) override
    {
        dontContinue = v;
        calls << QStringLiteral("dontContinueQueue %1").arg(int(v));
    }
    bool dontContinueQueue() override { return dontContinue; }
    void pauseStartRemoveRemoteTask(const QString& id, LKRemoteProtocol::RemoteAction action) override
    {
        // Indexed by the action's number, 0 giving "toggle" and 3 "disconnect", so the order must
        // match RemoteAction and a new action needs an entry here.
        static const char* const names[] = {"toggle", "start", "pause", "disconnect"};
        calls << QStringLiteral("remote %1 [%2]").arg(id, QLatin1String(names[int(action)]));
    }
    void pauseStartAllRemoteTasks(bool start) override { calls << QStringLiteral("remoteAll %1").arg(int(start)); }
    QString getRemoteURL(const QString& digest) override { return QStringLiteral("http://remote/") + digest; }
    void setMlnetUpgradeDialogResult(qint64 a) override { upgradeAnswer = a; }
    bool mlnetIsRunning() override { return mlnetRunning; }
    void bgDonkeySearch(const QString& keywords, qint64 min, qint64 max, const QString& type) override
    {
        // The brackets keep empty text visible: no keywords and no type read as "search [] 0 0
        // []".
        calls << QStringLiteral("search [%1] %2 %3 [%4]").arg(keywords).arg(min).arg(max).arg(type);
    }
    void stopMlnetSearch() override { calls << QStringLiteral("stopMlnetSearch"); }
    QString waitingToSearch() override { return QString(); }
    // True even with empty lists, so whatever the window makes depend on these two answers does
    // not follow tasks.
    bool finishedCountGreaterThanZero(bool) override { return true; }
    bool transferCountGreaterThanZero(bool) override { return true; }

    QStringList callsStartingWith(const QString& prefix) const
    {
        // The match is purely textual: "remove" also finds "removeAll 1", while "remove " with a
        // space does not.
        QStringList out;
        for (const QString& c : calls)
            if (c.startsWith(prefix))
                out << c;
        return out;
    }
};

