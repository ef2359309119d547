// The synchronous main-queue dispatch: true only once the work has run to its end; false when
// the queue did not start it in time, and then the work never runs, however late the queue
// gets to it.
#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "standin/core_graphics.hpp"
#include "standin/fake/core_graphics.hpp"

namespace {

namespace cg = standin::cg;
using std::chrono::milliseconds;

// A limit no start comes near, however loaded the machine.
constexpr milliseconds kGenerousLimit{60'000};

TEST(MainQueueDispatch, WorkAnsweredFalseNeverRunsWhenTheQueueGetsToItLater) {
    std::deque<std::function<void()>> queue;  // nothing services it while the caller waits
    bool ran = false;
    {
        std::function<void()> work = [&] { ran = true; };
        EXPECT_FALSE(cg::dispatch_sync_within([&](std::function<void()> task) { queue.push_back(std::move(task)); },
                                              work, milliseconds(0)));
    }  // the caller's work is gone; the queued task must not reach it
    ASSERT_EQ(queue.size(), 1u);
    queue.front()();
    EXPECT_FALSE(ran);
}

TEST(MainQueueDispatch, ServicedQueueRunsTheWorkOnItsThread) {
    std::thread::id ran_on;
    std::thread servicer;
    const bool done = cg::dispatch_sync_within(
        [&](std::function<void()> task) { servicer = std::thread(std::move(task)); },
        [&] { ran_on = std::this_thread::get_id(); }, kGenerousLimit);
    const std::thread::id servicer_id = servicer.get_id();
    servicer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(ran_on, servicer_id);
}

TEST(MainQueueDispatch, StartedWorkIsWaitedForPastTheLimit) {
    // The queue has started the work before the caller begins to wait (the enqueue returns
    // only then), and the work outlasts the limit many times over.
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::thread servicer;
    const bool done = cg::dispatch_sync_within(
        [&](std::function<void()> task) {
            servicer = std::thread(std::move(task));
            while (!started) std::this_thread::yield();
        },
        [&] {
            started = true;
            std::this_thread::sleep_for(milliseconds(100));
            finished = true;
        },
        milliseconds(1));
    EXPECT_TRUE(done);
    EXPECT_TRUE(finished);
    servicer.join();
}

TEST(MainQueueDispatch, PlatformQueueThatNothingServicesAnswersFalse) {
    // The test's main thread never services the main queue: a dispatch from another thread
    // gives up (at once or after the start limit) and its work never runs.
    cg::CoreGraphics& platform = cg::platform_core_graphics();
    EXPECT_TRUE(platform.is_main_thread());
    std::atomic<int> runs{0};
    bool off_main = true;
    bool dispatched = true;
    std::thread([&] {
        off_main = !platform.is_main_thread();
        dispatched = platform.dispatch_sync_main([&] { ++runs; });
    }).join();
    EXPECT_TRUE(off_main);
    EXPECT_FALSE(dispatched);
    EXPECT_EQ(runs, 0);
    // Nor does a later dispatch let the earlier work through.
    std::thread([&] { dispatched = platform.dispatch_sync_main([&] { runs += 10; }); }).join();
    EXPECT_FALSE(dispatched);
    EXPECT_EQ(runs, 0);
}

TEST(MainQueueDispatch, FakeQueueThatIsNotServicedDropsTheLateWork) {
    standin::fake::ScopedCoreGraphics g;
    g->set_main_queue_serviced(false);
    bool ran = false;
    bool dispatched = true;
    std::thread([&] { dispatched = cg::core_graphics().dispatch_sync_main([&] { ran = true; }); }).join();
    EXPECT_FALSE(dispatched);
    EXPECT_EQ(g->pending_main_tasks(), 1u);
    // The main queue runs after all: the work answered false stays undone.
    g->set_main_queue_serviced(true);
    g->run_main_queue();
    EXPECT_EQ(g->pending_main_tasks(), 0u);
    EXPECT_FALSE(ran);
    // Serviced, a dispatch runs its work.
    std::thread([&] { dispatched = cg::core_graphics().dispatch_sync_main([&] { ran = true; }); }).join();
    EXPECT_TRUE(dispatched);
    EXPECT_TRUE(ran);
}

}  // namespace
