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

const Change kChanges[] = {
    {"a start (never back as one that was never started)",
     [](LKCentralController& cc, const TaskPtr& t) { cc.bgStartTask(t); },
     [](const TaskPtr& t) { return t->status() == TaskStatusPrepare || t->status() == TaskStatusActive; }},
    {"a start that has to wait for a free slot",
     [](LKCentralController& cc, const TaskPtr& t) {
         Defaults::standard().setInteger(1, K::MaxConcurrentTasks);
         const QString other = QStringLiteral("http://127.0.0.1:9/other.bin");
         cc.addTaskWithStringUrl(other);
         cc.bgStartTask(cc.checkExistenceWithURL(other));
         cc.bgStartTask(t);
     },
     [](const TaskPtr& t) { return t->status() == TaskStatusInQueue; }},
    {"a removal (never back after it)",
     [](LKCentralController& cc, const TaskPtr& t) { cc.bgRemoveTask(t, false, 0); },
     nullptr},
    {"a removal of every transfer at once",
     [](LKCentralController& cc, const TaskPtr&) { cc.bgRemoveAll(false); },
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
