// Serial and concurrent queues: ordering, real concurrency, barriers, sync re-entrance.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Dispatch.hpp"
#include "platform/SystemLog.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Waits that should succeed at once are given far more time than they need; they
// only bound a test that would otherwise hang.
constexpr auto kGenerousQueueWait = 30s;

// Tracks how many items overlap and the most that ever did.
struct Overlap {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    // Counts this item in and raises most if the new count is higher. compare_exchange_weak
    // reloads seen on failure, so the loop retries while another thread races and stops once most
    // is at least n.
    void enter() {
        const int n = ++now;
        int seen = most.load();
        while (n > seen && !most.compare_exchange_weak(seen, n)) {
        }
    }
    void leave() { --now; }
};

enum class Kind { serial, concurrent, global };

// Builds the queue kind under test; the global kind ignores label and returns the shared utility
// queue, so its label is not the one passed in.
DispatchQueuePtr makeQueue(Kind kind, const std::string& label) {
    switch (kind) {
        case Kind::serial:
            return makeSerialQueue(label);
        case Kind::concurrent:
            return makeConcurrentQueue(label, 4);
        case Kind::global:
            return globalQueue(QoS::utility);
    }
    // Reached only for a value outside the enum; it keeps every path returning.
    return nullptr;
}

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
    switch (info.param) {
        case Kind::serial:
            return "serial";
        case Kind::concurrent:
            return "concurrent";
        case Kind::global:
            return "global";
    }
    return "unknown";
}

TEST(SerialQueue, KeepsPostingOrderOfEveryThreadAndRunsOneAtATime) {
    auto queue = makeSerialQueue("test.serial.order");
    EXPECT_TRUE(queue->isSerial());
    EXPECT_EQ(queue->label(), "test.serial.order");
    constexpr int kThreads = 8;
    constexpr int kItems = 500;
    // Each entry is (thread, item index), appended in the order the queue ran them.
    std::vector<std::pair<int, int>> seen;  // touched only by the queue's work
    Overlap overlap;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                queue->async([&, t, i] {
                    overlap.enter();
                    seen.emplace_back(t, i);
                    overlap.leave();
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    std::size_t count = 0;
    queue->sync([&] { count = seen.size(); });  // after everything posted before it
    ASSERT_EQ(count, static_cast<std::size_t>(kThreads * kItems));
    // A most of 1 means no two items were ever inside at the same time.
    EXPECT_EQ(overlap.most.load(), 1);
    std::vector<int> next(kThreads, 0);
    // Each thread's indices must appear as 0, 1, 2, … in order: posting order holds per poster
    // even though the posters interleave.
    for (const auto& [t, i] : seen) {
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
}

TEST(SerialQueue, SyncWaitsForEarlierAsyncWork) {
    auto queue = makeSerialQueue("test.serial.sync-order");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) queue->async([&, i] { order.push_back(i); });
    queue->sync([&] { order.push_back(100); });
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
}

class ConcurrentWidth : public ::testing::TestWithParam<unsigned> {};

TEST_P(ConcurrentWidth, RunsUpToWidthItemsAtOnce) {
    const unsigned width = GetParam();
    auto queue = makeConcurrentQueue("test.concurrent.width", width);
    EXPECT_FALSE(queue->isSerial());
    // Each item holds its place until all have started: every start is seen only if
    // the items really run side by side (one at a time, the second never starts
    // before the first gives up).
    Semaphore started, go, done;
    // Exactly width items are posted. If the queue ran fewer than width at once, one item could
    // not start while the others wait for go, and the started waits would time out.
    for (unsigned i = 0; i < width; ++i) {
        queue->async([&] {
            started.signal();
            EXPECT_TRUE(go.waitFor(kGenerousQueueWait));
            done.signal();
        });
    }
    for (unsigned i = 0; i < width; ++i) EXPECT_TRUE(started.waitFor(kGenerousQueueWait)) << "item " << i;
    for (unsigned i = 0; i < width; ++i) go.signal();
    for (unsigned i = 0; i < width; ++i) ASSERT_TRUE(done.waitFor(kGenerousQueueWait * 2));
}

TEST_P(ConcurrentWidth, NeverRunsMoreThanWidth) {
    const unsigned width = GetParam();
    auto queue = makeConcurrentQueue("test.concurrent.bound", width);
    Overlap overlap;
    constexpr int kItems = 400;
    Semaphore done;
    for (int i = 0; i < kItems; ++i) {
        queue->async([&] {
            overlap.enter();
            // The yield lets other workers enter while this one is inside, which makes overlaps
            // more likely.
            std::this_thread::yield();
            overlap.leave();
            done.signal();
        });
    }
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(done.waitFor(kGenerousQueueWait));
    // The upper bound is the real check; short yielding items may never overlap even on a wide
    // queue, so the lower bound is only 1.
    EXPECT_LE(overlap.most.load(), static_cast<int>(width));
    EXPECT_GE(overlap.most.load(), 1);
}

// Width 1 makes the overlap bound 1; the larger widths test real side-by-side running.
INSTANTIATE_TEST_SUITE_P(Widths, ConcurrentWidth, ::testing::Values(1u, 2u, 4u, 16u),
                         [](const auto& info) { return "width" + std::to_string(info.param); });

TEST(GlobalQueue, IsConcurrentAndSharedPerQoS) {
    EXPECT_EQ(globalQueue(QoS::utility), globalQueue(QoS::utility));
    EXPECT_NE(globalQueue(QoS::utility), globalQueue(QoS::background));
    EXPECT_EQ(globalQueue()->label(), "com.veltrix.kiv.root.default-qos");
    EXPECT_FALSE(globalQueue()->isSerial());
    // Two items that each wait for the other only finish if they run together.
    Semaphore first, second, done;
    globalQueue()->async([&] {
        second.signal();
        EXPECT_TRUE(first.waitFor(kGenerousQueueWait));
        done.signal();
    });
    globalQueue()->async([&] {
        first.signal();
        EXPECT_TRUE(second.waitFor(kGenerousQueueWait));
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(kGenerousQueueWait + 10s));
    ASSERT_TRUE(done.waitFor(kGenerousQueueWait + 10s));
}

// --- barriers -------------------------------------------------------------------

enum class BarrierCall { async, sync };

class Barrier : public ::testing::TestWithParam<BarrierCall> {};

TEST_P(Barrier, WaitsForEarlierWorkRunsAloneAndHoldsLaterWork) {
    const bool viaSync = GetParam() == BarrierCall::sync;
    auto queue = makeConcurrentQueue("test.barrier", 4);
    constexpr int kBefore = 3;
    constexpr int kAfter = 3;
    Semaphore started, release, finished;
    // earlierDone counts finished earlier items, barrierRunning and barrierDone track the
    // barrier's state, and violations counts any ordering breach seen from inside the work.
    std::atomic<int> earlierDone{0};
    std::atomic<bool> barrierRunning{false};
    std::atomic<bool> barrierDone{false};
    std::atomic<int> violations{0};

    for (int i = 0; i < kBefore; ++i) {
        queue->async([&] {
            started.signal();
            release.wait();
            // An earlier item still running once the barrier has started or ended is a breach.
            if (barrierRunning || barrierDone) ++violations;
            ++earlierDone;
            finished.signal();
        });
    }
    // All three earlier items are running and blocked on release before any barrier is posted.
    for (int i = 0; i < kBefore; ++i) ASSERT_TRUE(started.waitFor(kGenerousQueueWait));

    const auto barrier = [&] {
        barrierRunning = true;
        // The barrier must find all three earlier items finished when it starts.
        if (earlierDone.load() != kBefore) ++violations;
        std::this_thread::yield();
        barrierRunning = false;
        barrierDone = true;
    };
    std::thread syncCaller;
    if (viaSync) {
        // The caller blocks, so work after a barrierSync is trivially later; what is
        // checked is that it waits for the running items and runs alone. (Whether the
        // caller is queued before the release below is up to the scheduler; both
        // orders must pass.)
        syncCaller = std::thread([&] {
            queue->barrierSync(barrier);
            finished.signal();
        });
    } else {
        queue->barrierAsync(barrier);
        // Queued behind the barrier while a fourth place is free: only the barrier
        // keeps them from starting while the earlier items still run.
        for (int i = 0; i < kAfter; ++i) {
            queue->async([&] {
                if (!barrierDone || barrierRunning) ++violations;
                finished.signal();
            });
        }
    }
    for (int i = 0; i < kBefore; ++i) release.signal();
    // Signals to wait for: the three earlier items, plus either the sync caller's single signal or
    // the three later items.
    const int expected = kBefore + (viaSync ? 1 : kAfter);
    for (int i = 0; i < expected; ++i) ASSERT_TRUE(finished.waitFor(kGenerousQueueWait));
    // Joined only in the sync case; a default-constructed thread is not joinable.
    if (syncCaller.joinable()) syncCaller.join();
    EXPECT_TRUE(barrierDone);
    EXPECT_EQ(violations.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, Barrier, ::testing::Values(BarrierCall::async, BarrierCall::sync),
                         [](const auto& info) {
                             return info.param == BarrierCall::async ? "async" : "sync";
                         });

// Many items and barriers posted in a known order: every barrier starts after every
// item posted before it has ended, and every item posted after it starts after it ends.
TEST(Barrier, StampsAroundBarriersKeepOrderUnderLoad) {
    auto queue = makeConcurrentQueue("test.barrier.stress", 6);
    constexpr int kItems = 600;
    // clock gives every start and end a strictly increasing stamp, shared by all workers so stamps
    // compare across threads.
    std::atomic<long> clock{0};
    std::vector<long> start(kItems), end(kItems);
    std::vector<bool> isBarrier(kItems);
    for (int i = 0; i < kItems; ++i) {
        // Every 37th item is a barrier (0, 37, 74, …). Even ones such as 74 go through
        // barrierAsync, and odd ones such as 37 go through barrierSync, which blocks this loop
        // until that barrier has run.
        isBarrier[i] = i % 37 == 0;
        auto work = [&, i] {
            start[i] = ++clock;
            std::this_thread::yield();
            end[i] = ++clock;
        };
        if (isBarrier[i]) {
            if (i % 2 == 0)
                queue->barrierAsync(work);
            else
                queue->barrierSync(work);
        } else {
            queue->async(work);
        }
    }
    // start and end are plain vectors written by the work; this final barrierSync waits for all of
    // it, so reading them afterwards sees every stamp.
    queue->barrierSync([] {});  // everything before it has ended
    for (int b = 0; b < kItems; ++b) {
        if (!isBarrier[b]) continue;
        // Item 0 is itself a barrier, so for it this first loop is empty.
        for (int i = 0; i < b; ++i) ASSERT_LT(end[i], start[b]) << "item " << i << " barrier " << b;
        for (int i = b + 1; i < kItems; ++i) ASSERT_GT(start[i], end[b]) << "item " << i << " barrier " << b;
    }
}

TEST(Barrier, OnSerialAndGlobalQueuesIsPlainWork) {
    // Serial and global queues have no barrier semantics to check, but a barrier must still run
    // there, and barrierSync must run on that queue.
    for (const auto& queue : {makeSerialQueue("test.barrier.serial"), globalQueue(QoS::background)}) {
        Semaphore done;
        std::string label;
        queue->barrierAsync([&] { done.signal(); });
        ASSERT_TRUE(done.waitFor(kGenerousQueueWait));
        queue->barrierSync([&] { label = currentQueueLabel(); });
        EXPECT_EQ(label, queue->label());
    }
}

// --- sync ---------------------------------------------------------------------------

class SyncReentrance : public ::testing::TestWithParam<Kind> {};

TEST_P(SyncReentrance, SyncFromOwnWorkRunsInline) {
    auto queue = makeQueue(GetParam(), "test.sync.reentrant");
    Semaphore done;
    std::vector<std::string> labels;
    // Inside its own work, sync and barrierSync on the same queue would deadlock if they queued
    // behind the running item; they must instead run inline with the queue's label.
    queue->async([&] {
        queue->sync([&] {
            labels.push_back(currentQueueLabel());
            queue->sync([&] { labels.push_back(currentQueueLabel()); });
            queue->barrierSync([&] { labels.push_back(currentQueueLabel()); });
        });
        labels.push_back(currentQueueLabel());
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(kGenerousQueueWait));
    // Four labels in all: the two nested syncs, the barrierSync and the outer item itself.
    EXPECT_EQ(labels, std::vector<std::string>(4, queue->label()));
}

TEST_P(SyncReentrance, SyncBackIntoCallerQueueThroughAnotherQueue) {
    auto first = makeQueue(GetParam(), "test.sync.first");
    auto second = makeSerialQueue("test.sync.second");
    Semaphore done;
    std::vector<std::string> labels;
    first->async([&] {
        // The chain is first, then second, then first again. The inner sync targets a queue whose
        // work is blocked waiting on second, so it must run inline rather than queue behind that
        // work.
        second->sync([&] {
            labels.push_back(currentQueueLabel());
            first->sync([&] { labels.push_back(currentQueueLabel()); });
            labels.push_back(currentQueueLabel());
        });
        labels.push_back(currentQueueLabel());
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(kGenerousQueueWait));
    // Each block ran with its target's label, and the outer label comes back after every nested
    // sync.
    EXPECT_EQ(labels,
              (std::vector<std::string>{second->label(), first->label(), second->label(), first->label()}));
}

TEST_P(SyncReentrance, ExceptionReachesSyncCallerAndQueueGoesOn) {
    auto queue = makeQueue(GetParam(), "test.sync.throw");
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_THROW(queue->barrierSync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The throws must not leave the queue stuck: a later sync and barrierSync still run.
    int ran = 0;
    queue->sync([&] { ++ran; });
    queue->barrierSync([&] { ++ran; });
    EXPECT_EQ(ran, 2);
}

INSTANTIATE_TEST_SUITE_P(Queues, SyncReentrance,
                         ::testing::Values(Kind::serial, Kind::concurrent, Kind::global), kindName);

TEST(Sync, FromWorkOfAnotherQueueRunsWithTargetLabelAndPublishesResult) {
    auto caller = makeConcurrentQueue("test.sync.caller", 4);
    auto target = makeSerialQueue("test.sync.target");
    int state = 0;  // owned by `target`
    Semaphore done;
    constexpr int kCallers = 16;
    std::vector<std::string> labels(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        // Sixteen callers on a width-4 queue sync onto the serial target, so several block there
        // at once; state is touched only on target, so it needs no lock.
        caller->async([&, i] {
            target->sync([&, i] {
                ++state;
                labels[i] = currentQueueLabel();
            });
            done.signal();
        });
    }
    for (int i = 0; i < kCallers; ++i) ASSERT_TRUE(done.waitFor(kGenerousQueueWait));
    int seen = 0;
    // Read through target as well, so the count is ordered after all sixteen increments.
    target->sync([&] { seen = state; });
    EXPECT_EQ(seen, kCallers);
    for (const auto& label : labels) EXPECT_EQ(label, "test.sync.target");
}

TEST(Async, ExceptionIsLoggedAndQueueGoesOn) {
    std::mutex mutex;
    std::vector<LogRecord> records;
    // The capture callback can be called from a queue worker, so records is guarded by mutex.
    LogCapture capture([&](const LogRecord& r) {
        std::lock_guard lock(mutex);
        records.push_back(r);
    });
    auto queue = makeSerialQueue("test.async.throw");
    queue->async([] { throw std::runtime_error("boom"); });
    int after = 0;
    // A sync queued behind the throwing item shows the queue carried on after the throw.
    queue->sync([&] { ++after; });
    EXPECT_EQ(after, 1);
    std::lock_guard lock(mutex);
    const auto fault = std::find_if(records.begin(), records.end(), [](const LogRecord& r) {
        // The message carries the queue label and the exception's what() text.
        return r.message == "uncaught exception in work on queue test.async.throw: boom";
    });
    ASSERT_NE(fault, records.end());
    EXPECT_EQ(fault->type, LogType::fault);
    EXPECT_EQ(fault->category, "dispatch");
}

TEST(CurrentQueueLabel, EmptyOutsideWorkAndQueueLabelInside) {
    EXPECT_EQ(currentQueueLabel(), "");
    for (const auto& queue :
         {makeSerialQueue("test.label.serial"), makeConcurrentQueue("test.label.concurrent"),
          globalQueue(QoS::userInitiated)}) {
        Semaphore done;
        std::string inside;
        queue->async([&] {
            inside = currentQueueLabel();
            done.signal();
        });
        ASSERT_TRUE(done.waitFor(kGenerousQueueWait));
        EXPECT_EQ(inside, queue->label());
    }
    EXPECT_EQ(currentQueueLabel(), "");
}

TEST(QueueLifetime, DroppingLastHandleLetsQueuedWorkFinish) {
    Semaphore release, done;
    constexpr int kItems = 50;
    std::atomic<int> ran{0};
    {
        auto queue = makeSerialQueue("test.lifetime");
        // This first item blocks the queue, so the other 50 are still queued when the last handle
        // goes away at the end of this scope.
        queue->async([&] { release.wait(); });
        for (int i = 0; i < kItems; ++i) {
            queue->async([&] {
                ++ran;
                done.signal();
            });
        }
    }
    // Released only after the handle is gone, so every increment of ran happens with no handle
    // left.
    release.signal();
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(done.waitFor(kGenerousQueueWait));
    EXPECT_EQ(ran.load(), kItems);
}

TEST(QueueLifetime, WorkMayDropTheLastHandleOfItsOwnQueue) {
    Semaphore done;
    auto queue = makeConcurrentQueue("test.lifetime.self", 2);
    auto* raw = queue.get();
    // raw is taken before the move so the item can still be posted; the item then holds the only
    // handle, so the queue's end happens inside its own work.
    raw->async([&done, held = std::move(queue)]() mutable {
        held.reset();  // the handle's end must not wait for this very item
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(kGenerousQueueWait));
}

}  // namespace
}  // namespace platform
