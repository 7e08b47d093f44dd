// A change that a restart must know is in the store file the moment the command that made it
// returns: what a kill -9 right then would leave is read here through a second connection.
#include "ControllerFixture.h"

#include <functional>

namespace {
struct Change {
    const char* what;
    std::function<void(LKCentralController&, const TaskPtr&)> act;
    // the stored record after it; null when no record may be stored
    std::function<bool(const TaskPtr&)> storedAs;
};

void PrintTo(const Change& c, std::ostream* os)
{
    *os << c.what;
}

// One transfer may run, and another one does.
void takeTheOnlySlot(LKCentralController& cc)
{
    Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
    const QString other = QStringLiteral("http://127.0.0.1:9/other.bin");
    cc.addTaskWithStringUrl(other);
    cc.commands().bgStartTask(cc.checkExistenceWithURL(other));
}

const Change kChanges[] = {
    {"a start (never back as one that was never started)",
     [](LKCentralController& cc, const TaskPtr& t) { cc.commands().bgStartTask(t); },
     [](const TaskPtr& t) { return t->status() == TaskStatusPrepare || t->status() == TaskStatusActive; }},
    {"a start that has to wait for a free slot",
     [](LKCentralController& cc, const TaskPtr& t) {
         takeTheOnlySlot(cc);
         cc.commands().bgStartTask(t);
     },
     [](const TaskPtr& t) { return t->status() == TaskStatusInQueue; }},
    {"a pause (never run again by the next start)",
     [](LKCentralController& cc, const TaskPtr& t) {
         cc.commands().bgStartTask(t);
         cc.commands().bgPauseTask(t);
     },
     [](const TaskPtr& t) { return t->status() == TaskStatusPause; }},
    {"a pause of every transfer at once",
     [](LKCentralController& cc, const TaskPtr& t) {
         cc.commands().bgStartTask(t);
         cc.commands().bgPauseAllTasks({});
     },
     [](const TaskPtr& t) { return t->status() == TaskStatusPause; }},
    {"a pause of a waiting transfer",
     [](LKCentralController& cc, const TaskPtr& t) {
         takeTheOnlySlot(cc);
         cc.commands().bgStartTask(t);
         cc.commands().bgPauseAllTasks({});
     },
     [](const TaskPtr& t) { return t->status() == TaskStatusPause; }},
    {"a resume of every transfer that has to wait for a free slot",
     [](LKCentralController& cc, const TaskPtr& t) {
         cc.commands().bgStartTask(t);
         cc.commands().bgPauseTask(t);
         takeTheOnlySlot(cc);
         cc.commands().bgResumeAllTasks({});
     },
     [](const TaskPtr& t) { return t->status() == TaskStatusInQueue; }},
    {"a removal (never back after it)",
     [](LKCentralController& cc, const TaskPtr& t) { cc.commands().bgRemoveTask(t, false, 0); },
     nullptr},
    {"a removal of every transfer at once",
     [](LKCentralController& cc, const TaskPtr&) { cc.commands().bgRemoveAll(false); },
     nullptr},
};
} // namespace

class DurableChange : public ControllerTest, public ::testing::WithParamInterface<Change> {};

TEST_P(DurableChange, IsStoredBeforeTheCommandReturns)
{
    const Change& c = GetParam();
    Defaults::standard().setBool(true, K::ManualStartDownload);
    LKCentralController& cc = make();
    cc.initAfterMainWindowDidLoad();
    ASSERT_TRUE(cc.addTaskWithStringUrl(link(1)));
    TaskPtr t = cc.checkExistenceWithURL(link(1));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->status(), TaskStatusInit);
    c.act(cc, t);

    auto store = LKCoreDataAgent::create(storePath_, std::chrono::hours(1));
    ASSERT_TRUE(store);
    TaskPtr stored;
    for (const TaskPtr& r : store->loadFetchedManagedObject())
        if (r->urlString() == link(1))
            stored = r;
    if (!c.storedAs) {
        EXPECT_FALSE(stored) << "status " << stored->status();
        return;
    }
    ASSERT_TRUE(stored);
    EXPECT_TRUE(c.storedAs(stored)) << "stored with status " << stored->status();
}

INSTANTIATE_TEST_SUITE_P(Commands, DurableChange, ::testing::ValuesIn(kChanges));

// A hand-over of many links is stored as a whole before any of its links is started: a kill -9
// at the first start finds every link of it once, none lost, none twice.
TEST_F(ControllerTest, AHandedOverBatchIsStoredBeforeAnyOfItStarts)
{
    constexpr int kLinks = 6;
    QStringList batch;
    for (int i = 1; i <= kLinks; ++i)
        batch << link(i);
    std::mutex seenLock;
    std::optional<QMap<QString, int>> storedAtFirstStart;
    LKCentralController::Options o = options();
    const auto makeOperator = o.makeHttpOperator;
    o.makeHttpOperator = [&](const TaskPtr& t, LKHTTPOperatorDelegate* delegate) {
        {
            std::lock_guard<std::mutex> g(seenLock);
            if (!storedAtFirstStart) {
                // what a kill -9 right now would leave, read through a second connection
                QMap<QString, int> stored;
                if (auto store = LKCoreDataAgent::create(storePath_, std::chrono::hours(1)))
                    for (const TaskPtr& r : store->loadFetchedManagedObject())
                        ++stored[r->urlString()];
                storedAtFirstStart = stored;
            }
        }
        return makeOperator(t, delegate);
    };
    cc_ = std::make_unique<LKCentralController>(o);
    cc_->initAfterMainWindowDidLoad();
    cc_->bgAddNewTasks({.links = batch.join(QLatin1Char('\n'))});

    std::lock_guard<std::mutex> g(seenLock);
    ASSERT_TRUE(storedAtFirstStart) << "no link of the batch was started";
    for (const QString& l : batch)
        EXPECT_EQ(storedAtFirstStart->value(l), 1) << qPrintable(l) << " when the first link started";
}
