#pragma once
// A stand-in for the main window that records the controller's events, in the order it got them,
// with their arguments. Receives them while it lives.
#include "core/LKMainWindowEvents.h"
#include "core/LKMessageChannel.h"
#include "platform/MainThread.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <gtest/gtest.h>
#include <functional>
#include <mutex>
#include <optional>

struct WindowCall {
    QString name;       // the event, e.g. "updateSingleTask"
    TaskPtr task;
    QString text;       // the replaced uiid, the reason of an empty search, the host's name
    bool flag = false;  // useOldCreationTime, searchFinished, the core living
    QStringList uiids;
    LKTopButtonStatuses statuses;
    LKRemoteRecord remote;
    bool onMainThread = false;
};

class RecordingWindow : public LKMainWindowEvents {
public:
    RecordingWindow() { receiver_.emplace(*this); }
    // From now on nothing more reaches this one, not even what was queued before.
    void stopReceiving() { receiver_.reset(); }

    // The calls of this event so far; a name that is no event fails the test.
    QList<WindowCall> named(const char* name) const
    {
        if (!kNames().contains(QLatin1String(name)))
            ADD_FAILURE() << "no such event: " << name;
        std::lock_guard<std::mutex> g(lock_);
        QList<WindowCall> out;
        for (const WindowCall& c : calls_)
            if (c.name == QLatin1String(name))
                out << c;
        return out;
    }
    QList<WindowCall> all() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    int size() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return int(calls_.size());
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.clear();
    }
    // Run on each call as it arrives (on the receiving thread).
    std::function<void(const WindowCall&)> onCall;

    void updateSingleTask(const TaskPtr& task) override { record(make("updateSingleTask", task)); }
    void transferAdded(const TaskPtr& task, const QString& replaceUiid, bool useOldCreationTime) override
    {
        record(make("transferAdded", task, replaceUiid, useOldCreationTime));
    }
    void updateTransfersVisibility(const TaskPtr& task) override { record(make("updateTransfersVisibility", task)); }
    void removeTransferFromUI(const TaskPtr& task) override { record(make("removeTransferFromUI", task)); }
    void taskFinishedAndUpdateDockTile() override { record(make("taskFinishedAndUpdateDockTile")); }
    void openTaskFailed(const TaskPtr& task) override { record(make("openTaskFailed", task)); }
    void removeAllFinishedWithResult(const QStringList& removedUiids) override
    {
        WindowCall c = make("removeAllFinishedWithResult");
        c.uiids = removedUiids;
        record(c);
    }
    void updateTopButtonStatuses(const LKTopButtonStatuses& statuses) override
    {
        WindowCall c = make("updateTopButtonStatuses");
        c.statuses = statuses;
        record(c);
    }
    void refreshSearchResultList(bool searchFinished) override
    {
        record(make("refreshSearchResultList", nullptr, {}, searchFinished));
    }
    void showEmptySearchResultList(const QString& reason) override
    {
        record(make("showEmptySearchResultList", nullptr, reason));
    }
    void MLNETLivingDying(bool living) override { record(make("MLNETLivingDying", nullptr, {}, living)); }
    void askP2PModuleUpgrade() override { record(make("askP2PModuleUpgrade")); }
    void remoteTransferAdded(const LKRemoteRecord& record, const QString& hostName) override
    {
        WindowCall c = make("remoteTransferAdded", nullptr, hostName);
        c.remote = record;
        this->record(c);
    }

    static const QStringList& kNames()
    {
        static const QStringList names = {
            "updateSingleTask", "transferAdded", "updateTransfersVisibility", "removeTransferFromUI",
            "taskFinishedAndUpdateDockTile", "openTaskFailed", "removeAllFinishedWithResult",
            "updateTopButtonStatuses", "refreshSearchResultList", "showEmptySearchResultList", "MLNETLivingDying",
            "askP2PModuleUpgrade", "remoteTransferAdded"};
        return names;
    }

private:
    static WindowCall make(const char* name, const TaskPtr& task = nullptr, const QString& text = {}, bool flag = false)
    {
        WindowCall c;
        c.name = QLatin1String(name);
        c.task = task;
        c.text = text;
        c.flag = flag;
        return c;
    }
    void record(WindowCall c)
    {
        c.onMainThread = MainThread::isMainThread();
        {
            std::lock_guard<std::mutex> g(lock_);
            calls_ << c;
        }
        if (onCall)
            onCall(c);
    }
    mutable std::mutex lock_;
    QList<WindowCall> calls_;
    std::optional<LKMessageChannel::Receiver> receiver_;
};
