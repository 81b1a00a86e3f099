/*
 * Checks that UiDispatcher::post runs actions on the thread running these tests, whatever thread
 * posts them, never before their delay, in posting order when delays are equal, and still after an
 * action throws. Checks too that workers from start_worker or a WorkerGroup are joined, and told
 * to stop, only by their own group, and that an exception in a worker reaches standard error. Each
 * wait goes through wait_until, which lets the event loop turn so that posted actions get their
 * turn.
 */
#include "base/ui_dispatcher.h"
#include "base/workers.h"
#include "support/captured_output.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvelle {
namespace {

using test::wait_until;
using namespace std::chrono_literals;

TEST(UiDispatcher, RunsActionsFromManyThreadsOnTheUiThread) {
    constexpr int kThreads = 8;
    constexpr int kPostsEach = 200;
    // Plain, not atomic: only posted actions touch these, so the final count matches only if every
    // action ran on the UI thread.
    int ran = 0;  // touched on the UI thread only
    bool all_on_ui_thread = true;
    QThread* ui_thread = QThread::currentThread();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPostsEach; ++i) {
                UiDispatcher::post(0, [&] {
                    all_on_ui_thread &= QThread::currentThread() == ui_thread;
                    ++ran;
                });
            }
        });
    }
    // Joining only means all 8 × 200 = 1600 posts are made; they run while wait_until turns the
    // loop.
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(wait_until([&] { return ran == kThreads * kPostsEach; }, 10s)) << ran;
    EXPECT_TRUE(all_on_ui_thread);
}

TEST(UiDispatcher, WaitsAtLeastTheDelayAndKeepsOrderOfEqualDelays) {
    std::vector<int> order;
    QElapsedTimer timer;
    timer.start();
    qint64 delayed_at = -1;
    // Posted first with 150 ms, it must still run after the two zero-delay actions, which keep
    // their posting order.
    UiDispatcher::post(150, [&] {
        delayed_at = timer.elapsed();
        order.push_back(3);
    });
    UiDispatcher::post(0, [&] { order.push_back(1); });
    UiDispatcher::post(0, [&] { order.push_back(2); });
    ASSERT_TRUE(wait_until([&] { return order.size() == 3; }, 5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // The timer started before the post, so 150 or more means the whole delay passed.
    EXPECT_GE(delayed_at, 150);
}

// The clipboard watcher re-arms itself with 2000 ms. Several posts made a
// little apart, so their deadlines fall at different points between the
// toolkit's timer ticks; not one may run before its delay is over.
TEST(UiDispatcher, NeverRunsALongDelayEarly) {
    // In nanoseconds, the unit nsecsElapsed gives, so the comparison keeps sub-millisecond error.
    constexpr qint64 kDelayNs = 2000LL * 1000 * 1000;
    constexpr int kPosts = 12;
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> posted_at(kPosts, -1);
    std::vector<qint64> ran_at(kPosts, -1);
    int ran = 0;
    for (int i = 0; i < kPosts; ++i) {
        posted_at[i] = clock.nsecsElapsed();
        UiDispatcher::post(2000, [&, i] {
            ran_at[i] = clock.nsecsElapsed();
            ++ran;
        });
        // Gaps of 17, 30, 43, … ms (about 1062 ms over twelve posts) put each deadline at a
        // different offset from the timer ticks.
        wait_until([] { return false; }, std::chrono::milliseconds(17 + 13 * i));
    }
    ASSERT_TRUE(wait_until([&] { return ran == kPosts; }, 15s)) << ran;
    for (int i = 0; i < kPosts; ++i) {
        // posted_at is read before post, so the measured interval is, if anything, slightly longer
        // than the real one.
        EXPECT_GE(ran_at[i] - posted_at[i], kDelayNs)
            << "post " << i << " ran " << (kDelayNs - (ran_at[i] - posted_at[i])) / 1000000.0
            << " ms early";
    }
}

TEST(UiDispatcher, AnErrorInAnActionIsReportedAndTheLoopGoesOn) {
    bool later_ran = false;
    bool ok = false;
    const std::string errors = test::captured_stderr([&] {
        // Posted first, the throwing action comes before the 10 ms one, which runs only if the
        // loop survived the exception.
        UiDispatcher::post(0, [] { throw std::runtime_error("boom in handler"); });
        UiDispatcher::post(10, [&] { later_ran = true; });
        ok = wait_until([&] { return later_ran; }, 5s);
    });
    EXPECT_TRUE(ok);
    EXPECT_NE(errors.find("boom in handler"), std::string::npos) << errors;
}

TEST(Workers, JoinWaitsForEveryWorkerInFlight) {
    std::atomic<int> finished{0};
    for (int i = 0; i < 5; ++i) {
        start_worker([&finished] {
            std::this_thread::sleep_for(100ms);
            finished.fetch_add(1);
        });
    }
    // Read right away, while the 100 ms sleeps are still going.
    EXPECT_GT(workers_in_flight(), 0);
    join_workers();
    EXPECT_EQ(finished.load(), 5);
    EXPECT_EQ(workers_in_flight(), 0);
}

// Two groups side by side, as two windows' tests or two programs' parts
// would have them: joining one neither waits for the other's workers nor
// tells them to stop, and neither touches the program's own group.
TEST(Workers, AGroupJoinsAndStopsOnlyItsOwnWorkers) {
    WorkerGroup waiting;
    WorkerGroup joined;
    std::atomic<bool> release{false};
    std::atomic<bool> waiting_saw_stop{false};
    std::atomic<bool> joined_saw_stop{false};
    waiting.start([&] {
        while (!release.load()) {
            // Records any stop signal this worker sees while it is held back.
            if (workers_stopping()) {
                waiting_saw_stop = true;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    joined.start([&] {
        // Ends early only on a stop signal; otherwise it runs for about ten seconds.
        for (int i = 0; i < 10000 && !workers_stopping(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        joined_saw_stop = workers_stopping();
    });
    // Workers started through a WorkerGroup are not counted in the program's own group.
    EXPECT_EQ(workers_in_flight(), 0);

    // Must signal stop to its own worker and wait for it; the other group's worker is still
    // running.
    joined.join_all();
    EXPECT_TRUE(joined_saw_stop.load());
    EXPECT_EQ(joined.in_flight(), 0);
    EXPECT_EQ(waiting.in_flight(), 1);

    release = true;
    ASSERT_TRUE(wait_until([&] { return waiting.in_flight() == 0; }, 10s));
    // Released by the flag alone, this worker never saw the other group's stop.
    EXPECT_FALSE(waiting_saw_stop.load());
}

TEST(Workers, AnErrorInAWorkerIsReportedAndDoesNotEndTheProcess) {
    const std::string errors = test::captured_stderr([] {
        start_worker([] { throw std::runtime_error("worker boom"); });
        // Returns even though the worker threw; the message is in the captured output.
        join_workers();
    });
    EXPECT_NE(errors.find("worker boom"), std::string::npos) << errors;
}

}  // namespace
}  // namespace orvelle
