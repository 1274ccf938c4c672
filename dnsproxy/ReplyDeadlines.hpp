#pragma once
// The reply deadlines of the upstream connections of one io_context, on one timer.
// Every query has a deadline and nearly every one is met, so a timer of its own per
// query would be armed and cancelled (two timer-queue updates, each under the
// reactor's lock, and often a timerfd update) for nothing. Here a deadline is a
// link in a list kept in order of expiry; arming and cancelling are list
// operations, and the one timer wakes only for the earliest deadline, or a little
// after it: deadlines may pass up to 1/16 of their length late.
//
// Threads: the io_context's one thread alone (its loop's), which is also the thread
// of every waiter, so nothing here takes a lock (debug builds check the thread). A
// waiter cancels its deadline before it dies, and dies before the io_context. An
// expiry is told in the timer's turn, directly: a waiter may arm and cancel (itself
// or another) from deadlineExpired, and a waiter cancelled or re-armed after its
// deadline passed but before it was told is not told.
#include <asio/execution_context.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ne/IoLoop.hpp"
#include "platform/ne/Queue.hpp"

namespace dnsproxy {

class ReplyDeadlines final : public asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;

    class Waiter {
    public:
        Waiter() = default;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

    protected:
        ~Waiter() = default;  // the derived class cancels first, while it is whole
        // On the loop's thread, once the deadline has passed.
        virtual void deadlineExpired() = 0;

    private:
        friend class ReplyDeadlines;
        Waiter* prev_ = nullptr;
        Waiter* next_ = nullptr;
        bool linked_ = false;
        bool due_ = false;  // expired, not yet told
        Clock::time_point when_{};
    };

    using key_type = ReplyDeadlines;
    static asio::execution_context::id id;

    explicit ReplyDeadlines(asio::execution_context& context);
    ~ReplyDeadlines() override;

    // The service of the io_context behind `queue`.
    static ReplyDeadlines& of(const platform::ne::Queue& queue);

    // (Re)arms `waiter` to expire at `when` (`length` from now).
    void arm(Waiter& waiter, Clock::time_point when, Clock::duration length);
    void cancel(Waiter& waiter);
    // When `waiter` expires; nullopt when it is not armed.
    std::optional<Clock::time_point> expiry(const Waiter& waiter) const;
    // Armed deadlines (tests).
    std::size_t size() const;

private:
    void shutdown() override;
    void unlink(Waiter& waiter);
    // Unlinked, and no longer due if it had expired.
    void forget(Waiter& waiter);
    void schedule(Clock::time_point at);
    void onTimer();
    // The loop's thread, or any once the loop has stopped (its last flows end with
    // their owner, after the threads have gone).
    bool inThread() const { return loop_.inThread() || shutDown_ || loop_.context().stopped(); }

    platform::ne::IoLoop& loop_;
    Waiter* head_ = nullptr;  // earliest first
    Waiter* tail_ = nullptr;
    std::size_t size_ = 0;
    Clock::duration slack_ = Clock::duration::max();
    platform::ne::IoLoop::Timer timer_;  // on the io thread's list
    bool timerWaiting_ = false;
    Clock::time_point timerAt_{};
    bool shutDown_ = false;
    // The expired waiters of the timer's current turn, told one by one; one forgotten
    // meanwhile is a null here.
    std::vector<Waiter*> due_;
};

}  // namespace dnsproxy
