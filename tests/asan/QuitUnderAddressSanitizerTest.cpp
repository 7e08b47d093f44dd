// The quit, built with AddressSanitizer: a pauser that ends after the controller is gone must call
// nothing on it (the call would be reported here, in the fake operator's instrumented code).
#include "controller/ControllerFixture.h"

// The controller's background threads and a queue left to the end of the process are not leaks.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

TEST_F(ControllerTest, APauserThatEndsAfterTheQuitCallsNothingOnTheGoneController)
{
    LKCentralController::Options o = options();
    o.pauseWaitBound = std::chrono::milliseconds(300);
    cc_ = std::make_unique<LKCentralController>(o);
    ASSERT_TRUE(cc_->addTaskWithStringUrl(link(1)));
    TaskPtr t = cc_->taskListCopy()[0];
    std::shared_ptr<FakeOperator> op = operatorOf(t);
    ASSERT_TRUE(op);
    op->stuckUntilReleased = true;
    // the pauser never ends before it is released: the quit returns by its bound
    cc_->appWillTerminate(QVariant(), false);
    cc_->waitForBackgroundWork();
    cc_.reset();
    EXPECT_EQ(t->status(), TaskStatusActiveAtLastQuit);
    op->release();
    EXPECT_TRUE(spinUntil([&] { return op->pauseReturned.load(); }, 5000));
}
