/*
 * Exercises platform::Semaphore as a counting semaphore: timed waits that fail without a count,
 * counts set by the constructor and raised by signal(), hand-offs between threads, and destruction
 * by a waiter just after it wakes. Parameterised rows check how the initial count and the signals
 * add up. The thread tests bound every wait with a long timeout, so a lost wake-up fails the test
 * instead of hanging it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Dispatch.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
// Only limits how long a broken wake-up can stall a test; a working semaphore returns long before
// it.
constexpr auto kGenerousSemaphoreWait = 30s;

TEST(Semaphore, WaitForTimesOutWithoutSignal) {
    Semaphore semaphore;
    const auto before = std::chrono::steady_clock::now();
    // A fresh semaphore holds no count, so the timed wait must fail, and it must not return before
    // its 20 ms have passed.
    EXPECT_FALSE(semaphore.waitFor(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
    // Zero and negative timeouts only poll; with nothing to take they fail at once.
    EXPECT_FALSE(semaphore.waitFor(0ns));
    EXPECT_FALSE(semaphore.waitFor(-1s));
}

struct Counting {
    long initial;
    int signals;
    int successfulWaits;  // waits that succeed before one times out
};

class SemaphoreCounting : public ::testing::TestWithParam<Counting> {};

TEST_P(SemaphoreCounting, EachSignalReleasesOneWait) {
    const auto& c = GetParam();
    Semaphore semaphore(c.initial);
    for (int i = 0; i < c.signals; ++i) semaphore.signal();
    // Zero-timeout waits take counts that are already there; the final 1 ms wait proves no more
    // were left, e.g. {2, 3, 5}: 2 initial plus 3 signals gives exactly 5.
    for (int i = 0; i < c.successfulWaits; ++i) EXPECT_TRUE(semaphore.waitFor(0ns)) << "wait " << i;
    EXPECT_FALSE(semaphore.waitFor(1ms));
}

INSTANTIATE_TEST_SUITE_P(Values, SemaphoreCounting,
                         ::testing::Values(Counting{0, 0, 0}, Counting{0, 1, 1}, Counting{2, 0, 2},
                                           Counting{2, 3, 5},
                                           // A negative start needs that many signals first.
                                           Counting{-2, 2, 0}, Counting{-2, 3, 1}),
                         [](const auto& info) {
                             const auto& c = info.param;
                             // Test names may hold only letters, digits and underscores, so a
                             // negative start is spelled out, e.g. {-2, 3, 1} becomes
                             // "minus2_signals3".
                             return (c.initial < 0 ? "minus" + std::to_string(-c.initial)
                                                   : std::to_string(c.initial)) +
                                    "_signals" + std::to_string(c.signals);
                         });

TEST(Semaphore, SignalFromAnotherThreadWakesTimedAndPlainWaits) {
    Semaphore ready, reply;
    std::thread signaller([&] {
        // The two reply signals come only after the main thread's ready signal; one is taken by a
        // timed wait and one by a plain wait.
        ready.wait();
        reply.signal();
        reply.signal();
    });
    ready.signal();
    EXPECT_TRUE(reply.waitFor(kGenerousSemaphoreWait));
    reply.wait();
    signaller.join();
}

TEST(Semaphore, UnboundedTimeoutDoesNotOverflow) {
    Semaphore semaphore(1);
    // A count is present, so the wait returns at once; the maximum duration tests that the
    // deadline arithmetic does not wrap into the past.
    EXPECT_TRUE(semaphore.waitFor(std::chrono::nanoseconds::max()));
}

TEST(Semaphore, ManyWaitersEachGetOneSignal) {
    constexpr int kWaiters = 8;
    Semaphore semaphore, finished;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            EXPECT_TRUE(semaphore.waitFor(kGenerousSemaphoreWait));
            finished.signal();
        });
    }
    for (int i = 0; i < kWaiters; ++i) semaphore.signal();
    for (int i = 0; i < kWaiters; ++i) EXPECT_TRUE(finished.waitFor(kGenerousSemaphoreWait));
    for (auto& w : waiters) w.join();
    // Eight signals for eight waiters leave no count behind.
    EXPECT_FALSE(semaphore.waitFor(0ns));
}

// A waiter commonly destroys the semaphore as soon as its wait returns, while the
// signalling thread may still be inside signal().
TEST(Semaphore, WaiterMayDestroyRightAfterWaking) {
    for (int round = 0; round < 200; ++round) {
        auto semaphore = std::make_unique<Semaphore>();
        std::thread signaller([s = semaphore.get()] { s->signal(); });
        // Resetting right after wait returns, while signal() may still be running, repeated over
        // 200 rounds, gives the race many chances to show.
        semaphore->wait();
        semaphore.reset();
        signaller.join();
    }
}

}  // namespace
}  // namespace platform
