#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "dnsproxy/ReplyDeadlines.hpp"
#include "fakes/ne/IoRunner.hpp"

namespace {

using dnsproxy::ReplyDeadlines;
using Clock = ReplyDeadlines::Clock;
using namespace std::chrono_literals;

class TestWaiter final : public ReplyDeadlines::Waiter {
public:
    TestWaiter(platform::ne::Queue queue, int name, std::vector<int>* order)
        : deadlines_(ReplyDeadlines::of(queue)), name_(name), order_(order) {}
    ~TestWaiter() { deadlines_.cancel(*this); }

    void arm(Clock::duration length) { armAt(Clock::now(), length); }
    void armAt(Clock::time_point base, Clock::duration length) {
        due = base + length;
        deadlines_.arm(*this, due, length);
    }
    void cancel() { deadlines_.cancel(*this); }

    Clock::time_point due;
    Clock::time_point expiredAt;
    int expirations = 0;
    // Run as the expiry is told, before it is recorded.
    std::function<void()> whenTold;

private:
    void deadlineExpired() override {
        if (whenTold) whenTold();
        expiredAt = Clock::now();
        if (order_) order_->push_back(name_);
        ++expirations;
    }

    ReplyDeadlines& deadlines_;
    int name_;
    std::vector<int>* order_;
};

TEST(ReplyDeadlinesTest, ExpireInOrderOfTheirTimeNotOfArmingAndNeverEarly) {
    asio::io_context io;
    const platform::ne::Queue queue = io.get_executor();
    std::vector<int> order;
    struct Case {
        int name;
        Clock::duration length;
    };
    // Lengths of every kind, armed out of order: the list must sort them.
    const Case cases[] = {{3, 60ms}, {1, 20ms}, {4, 80ms}, {2, 40ms}, {5, 100ms}};
    std::vector<std::shared_ptr<TestWaiter>> waiters;
    const auto base = Clock::now();  // one base: the order cannot depend on when each was armed
    for (const auto& c : cases) {
        waiters.push_back(std::make_shared<TestWaiter>(queue, c.name, &order));
        waiters.back()->armAt(base, c.length);
    }
    EXPECT_EQ(ReplyDeadlines::of(queue).size(), 5u);
    ASSERT_TRUE(fakes::runUntil(io, [&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    for (const auto& waiter : waiters) {
        EXPECT_GE(waiter->expiredAt, waiter->due);
        EXPECT_EQ(waiter->expirations, 1);
    }
    EXPECT_EQ(ReplyDeadlines::of(queue).size(), 0u);
}

TEST(ReplyDeadlinesTest, CancelledAndRearmedDeadlines) {
    asio::io_context io;
    const platform::ne::Queue queue = io.get_executor();
    auto& deadlines = ReplyDeadlines::of(queue);

    // Cancelled: nothing expires.
    auto cancelled = std::make_shared<TestWaiter>(queue, 1, nullptr);
    cancelled->arm(10ms);
    cancelled->cancel();
    EXPECT_FALSE(deadlines.expiry(*cancelled));

    // Re-armed later: expires once, at the later time.
    auto rearmed = std::make_shared<TestWaiter>(queue, 2, nullptr);
    rearmed->arm(10ms);
    rearmed->arm(60ms);
    // A waiter that is dropped while armed leaves the list.
    {
        auto dropped = std::make_shared<TestWaiter>(queue, 3, nullptr);
        dropped->arm(5ms);
    }
    EXPECT_EQ(deadlines.size(), 1u);
    ASSERT_TRUE(fakes::runUntil(io, [&] { return rearmed->expirations == 1; }));
    EXPECT_GE(rearmed->expiredAt, rearmed->due);
    fakes::drain(io);
    EXPECT_EQ(rearmed->expirations, 1);
    EXPECT_EQ(cancelled->expirations, 0);
}

TEST(ReplyDeadlinesTest, AnExpiryMayArmAndCancelOthersOfItsOwnTurn) {
    asio::io_context io;
    const platform::ne::Queue queue = io.get_executor();
    auto& deadlines = ReplyDeadlines::of(queue);
    std::vector<int> order;
    auto teller = std::make_shared<TestWaiter>(queue, 1, &order);
    auto cancelled = std::make_shared<TestWaiter>(queue, 2, &order);
    auto moved = std::make_shared<TestWaiter>(queue, 3, &order);
    auto armed = std::make_shared<TestWaiter>(queue, 4, &order);
    // One base: all three expire in one turn of the timer, the teller first.
    const auto base = Clock::now();
    teller->armAt(base, 10ms);
    cancelled->armAt(base, 10ms);
    moved->armAt(base, 10ms);
    teller->whenTold = [&] {
        // Expired but not yet told: neither is told for the passed deadline.
        cancelled->cancel();
        moved->arm(30ms);
        armed->arm(20ms);
        teller->cancel();  // itself, already told: nothing to wait for
    };
    ASSERT_TRUE(fakes::runUntil(io, [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 4, 3}));
    EXPECT_EQ(cancelled->expirations, 0);
    EXPECT_GE(moved->expiredAt, moved->due);
    EXPECT_EQ(deadlines.size(), 0u);
}

// A waiter told may end another of its turn (a flow that ends with both its
// upstream connections): the one ended is not told, and nothing touches it.
TEST(ReplyDeadlinesTest, AnExpiryMayEndAnotherWaiterOfItsOwnTurn) {
    asio::io_context io;
    const platform::ne::Queue queue = io.get_executor();
    std::vector<int> order;
    auto teller = std::make_shared<TestWaiter>(queue, 1, &order);
    auto ended = std::make_shared<TestWaiter>(queue, 2, &order);
    auto last = std::make_shared<TestWaiter>(queue, 3, &order);
    const auto base = Clock::now();
    teller->armAt(base, 10ms);
    ended->armAt(base, 10ms);
    last->armAt(base, 10ms);
    teller->whenTold = [&] { ended.reset(); };
    ASSERT_TRUE(fakes::runUntil(io, [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(ReplyDeadlines::of(queue).size(), 0u);
}

// Each loop's deadlines are its own: loops on threads of their own arm, cancel and
// expire theirs side by side, with no lock between them.
TEST(ReplyDeadlinesTest, EachLoopArmsAndCancelsItsOwnWhileOthersRun) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> met{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            asio::io_context io;
            const platform::ne::Queue queue = io.get_executor();
            std::vector<std::shared_ptr<TestWaiter>> kept;
            for (int i = 0; i < kPerThread; ++i) {
                auto waiter = std::make_shared<TestWaiter>(queue, i, nullptr);
                // Those cancelled or moved are first armed far out, so that no first
                // deadline can pass before its cancel or re-arm.
                if (i % 3 == 0) {
                    waiter->arm(std::chrono::hours(1));
                    waiter->cancel();
                } else if (i % 3 == 1) {
                    waiter->arm(std::chrono::hours(1));
                    waiter->arm(std::chrono::microseconds(500));
                } else {
                    waiter->arm(std::chrono::microseconds(100 + (i % 7) * 300));
                }
                kept.push_back(std::move(waiter));
            }
            const auto expected = [&] {
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    if (kept[i]->expirations != (i % 3 == 0 ? 0 : 1)) return false;
                }
                return true;
            };
            if (fakes::runUntil(io, expected, std::chrono::milliseconds(10000)) &&
                ReplyDeadlines::of(queue).size() == 0) {
                ++met;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(met.load(), kThreads);
}

}  // namespace
