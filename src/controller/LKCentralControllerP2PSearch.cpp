// The controller's P2P half: the eD2k search. One search at a time: it waits for the core and its
// first server, takes the results until they stop coming, and ends on its own when none come.
#include "controller/LKCentralControllerP2P.h"

#include "controller/LKCentralController.h"
#include "controller/LKCentralControllerSupport.h"
#include "controller/LKTransferList.h"
#include "core/LKCoreDataAgent.h"
#include "core/LKMessageChannel.h"
#include "core/LKP2PAgent.h"
#include "core/TaskStatus.h"
#include "platform/RefTime.h"

#include <chrono>
#include <thread>
#include <utility>

using namespace LKControllerSupport;

namespace {
// Each stored result restarts this span. With hits at 0, 3 and 7 seconds, the search closes at
// about 12.
constexpr double kSearchQuietSeconds = 5.0;
// The hit that arrives with 100 already stored is not kept; it closes the search instead.
constexpr int kMaxSearchResults = 100;
// how long a core may go without an eD2k server before a search says there is none to ask
constexpr double kNoServerGraceSeconds = 15.0;
} // namespace

// Starts a search at once when a server is connected. Otherwise it keeps the words and ranges for
// handleMLNETSearchReady, which calls back in here once the core has a server. Blank keywords
// change nothing, so a running search goes on.
void LKCentralControllerP2P::bgDonkeySearch(const QStringList& keywords, qint64 min, qint64 max, const QString& type)
{
    const QString words = keywords.join(QLatin1Char(' ')).trimmed();
    if (words.isEmpty())
        return;
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    // A core that is running but has been without a server for too long ends the search here, so
    // the user gets a reason instead of an endless wait.
    if (agent && !agent->mlnetServerConnected() && coreHasNoServerToAsk(*agent)) {
        endSearchWithoutAsking(tr(LKCentralController::kNoServerText));
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        // Must be cleared before startSearch, because handleNewSearchResult drops hits while it is
        // set.
        stopSearch_ = false;
        // The call from handleMLNETSearchReady passes here too: if the server has gone again by
        // then, the words go back to waiting and are not lost.
        if (!agent || !agent->mlnetServerConnected()) {
            // kept until the core reports its first server
            waitingToSearch_ = words;
            sMin_ = min;
            sMax_ = max;
            sType_ = type;
        } else {
            // Hits of the previous search would otherwise count towards the limit and appear among
            // the new ones.
            results_.clear();
            waitingToSearch_.clear();
        }
    }
    // The core is started after the lock is released; the stored words are picked up when it
    // reports a server.
    if (!agent) {
        startMLNETCore();
        return;
    }
    if (!agent->mlnetServerConnected())
        return;
    agent->startSearch(words, min, max, type);
    armSearchWatchdog();
}

// A negative value from the agent means no serverless span is being counted, so the answer is no.
// If the span began at 100, the answer is no at 112 and becomes yes at 115.
bool LKCentralControllerP2P::coreHasNoServerToAsk(const LKP2PAgent& agent)
{
    const double since = agent.noEd2kServerSince();
    return since >= 0 && Clock::now() - since >= kNoServerGraceSeconds;
}

// Setting the stop flag and emptying both the waiting words and the results leaves nothing for a
// late server report or a late hit to revive. The window is told after the lock is released.
void LKCentralControllerP2P::endSearchWithoutAsking(const QString& reason)
{
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        stopSearch_ = true;
        waitingToSearch_.clear();
        results_.clear();
    }
    LKMessageChannel::toWindow().showEmptySearchResultList(reason);
}

// Ends only a search that is still waiting for its first server. It does nothing when there is no
// core, when a server is connected, when the grace time has not run out, or when no words are
// stored.
void LKCentralControllerP2P::endWaitingSearchWithoutServer()
{
    std::shared_ptr<LKP2PAgent> agent = p2pAgent();
    if (!agent || agent->mlnetServerConnected() || !coreHasNoServerToAsk(*agent))
        return;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        if (waitingToSearch_.isEmpty())
            return;
    }
    endSearchWithoutAsking(tr(LKCentralController::kNoServerText));
}

// Moves the deadline, then starts a background loop only if none is running. The flag is read and
// set in one step under the lock, so two callers cannot both start a loop.
void LKCentralControllerP2P::armSearchWatchdog()
{
    bool running = false;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        searchDeadline_ = Clock::now() + kSearchQuietSeconds;
        running = std::exchange(waitingToKillSearch_, true);
    }
    if (running)
        return;
    // one watchdog per search; every result moves its deadline
    work_.performInBackground([this] {
        // Looks at the shared state about every 50 ms and holds the lock only for the look, so
        // arriving hits can move the deadline between passes.
        for (;;) {
            std::shared_ptr<LKP2PAgent> agent;
            qint64 count = 0;
            {
                std::lock_guard<std::recursive_mutex> g(list_.lock());
                // Whoever stopped the search has already closed it or told the window, so the loop
                // just gives up its flag. A new search that begins before this pass clears the
                // stop flag, and the same loop then serves it.
                if (stopSearch_) {
                    waitingToKillSearch_ = false;
                    return;
                }
                if (Clock::now() >= searchDeadline_) {
                    waitingToKillSearch_ = false;
                    // Set under the same lock as the count, so no hit can be added between
                    // counting and closing.
                    stopSearch_ = true;
                    count = qint64(results_.size());
                    agent = p2pAgent();
                } else {
                    // Minus one means the deadline has not passed; zero means it passed without a
                    // single result.
                    count = -1;
                }
            }
            if (count < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            // The agent and the window are called without the list lock, which other threads need
            // meanwhile.
            if (agent)
                agent->closeSearch();
            if (count > 0)
                LKMessageChannel::toWindow().refreshSearchResultList(true);
            else
                LKMessageChannel::toWindow().showEmptySearchResultList({});
            return;
        }
    });
}

void LKCentralControllerP2P::handleMLNETSearchReady()
{
    QString words, type;
    qint64 min = 0, max = 0;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        if (waitingToSearch_.isEmpty())
            return;
        // Taking the words out makes a second server report find nothing, so one request starts
        // one search.
        words = std::exchange(waitingToSearch_, QString());
        min = sMin_;
        max = sMax_;
        type = sType_;
    }
    // the agent's queue is where this runs: the search starts from another thread
    work_.performInBackground([this, words, min, max, type] { bgDonkeySearch(words.split(QLatin1Char(' ')), min, max, type); });
}

// Stores one hit and moves the deadline, or closes the search when the list is full. Hits that
// arrive after a stop are dropped.
void LKCentralControllerP2P::handleNewSearchResult(const LKP2PSearchHit& hit)
{
    std::shared_ptr<LKP2PAgent> closeWith;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        if (stopSearch_)
            return;
        if (int(results_.size()) >= kMaxSearchResults) {
            stopSearch_ = true;
            closeWith = p2pAgent();
        } else {
            // A hit without a link, or one that yields no record, is skipped and does not extend
            // the deadline.
            TaskPtr record = hit.link.isEmpty() ? nullptr : Task::initWithURL(hit.link, list_.store() ? list_.store()->resultsManagedObjectContext() : nullptr);
            if (!record)
                return;
            record->setName(hit.name);
            record->setFilesize(hit.size);
            record->setAvailability(hit.availability);
            record->setCreatedOn(Clock::now());
            record->setStatus(TaskStatusSearchResult);
            results_.push_back(record);
            searchDeadline_ = Clock::now() + kSearchQuietSeconds;
        }
    }
    // Being set also marks this as the final refresh, which the window is told through the flag
    // below.
    if (closeWith)
        closeWith->closeSearch();
    LKMessageChannel::toWindow().refreshSearchResultList(bool(closeWith));
}

void LKCentralControllerP2P::stopMlnetSearch()
{
    bool wasRunning = false;
    {
        std::lock_guard<std::recursive_mutex> g(list_.lock());
        // Read before the flag is set, so a second stop, or a stop after the watchdog has
        // finished, does not close the agent's search again.
        wasRunning = !stopSearch_;
        stopSearch_ = true;
        waitingToSearch_.clear();
        results_.clear();
    }
    if (!wasRunning)
        return;
    if (std::shared_ptr<LKP2PAgent> agent = p2pAgent())
        agent->closeSearch();
}

QString LKCentralControllerP2P::waitingToSearch() const
{
    // written by the search's background steps
    std::lock_guard<std::recursive_mutex> g(list_.lock());
    return waitingToSearch_;
}

std::vector<TaskPtr> LKCentralControllerP2P::resultListCopy() const
{
    // The copy lets the caller walk the list without the lock while new hits are appended; the
    // records themselves are shared.
    std::lock_guard<std::recursive_mutex> g(list_.lock());
    return results_;
}
