#include "dnsproxy/ReplyDeadlines.hpp"

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <vector>

namespace dnsproxy {

asio::execution_context::id ReplyDeadlines::id;

ReplyDeadlines::ReplyDeadlines(asio::execution_context& context)
    : asio::execution_context::service(context),
      timer_(asio::use_service<platform::ne::IoLoop>(context), [this] { onTimer(); }) {}

ReplyDeadlines::~ReplyDeadlines() = default;

ReplyDeadlines& ReplyDeadlines::of(const platform::ne::Queue& queue) {
    return platform::ne::serviceOf<ReplyDeadlines>(queue);
}

void ReplyDeadlines::unlinkLocked(Waiter& waiter) {
    if (!waiter.linked_) return;
    (waiter.prev_ ? waiter.prev_->next_ : head_) = waiter.next_;
    (waiter.next_ ? waiter.next_->prev_ : tail_) = waiter.prev_;
    waiter.prev_ = waiter.next_ = nullptr;
    waiter.linked_ = false;
    --size_;
}

void ReplyDeadlines::forgetLocked(Waiter& waiter) {
    unlinkLocked(waiter);
    if (!std::exchange(waiter.due_, false)) return;
    std::replace(due_.begin(), due_.end(), &waiter, static_cast<Waiter*>(nullptr));
}

void ReplyDeadlines::arm(Waiter& waiter, Clock::time_point when, Clock::duration length,
                         std::shared_ptr<void> owner) {
    std::shared_ptr<void> previous;
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return;
        // A re-arm supersedes an expiry not yet told.
        forgetLocked(waiter);
        previous = std::move(waiter.owner_);
        waiter.owner_ = std::move(owner);
        waiter.when_ = when;
        // Deadlines of one length arrive in order: the place is almost always the end.
        Waiter* after = tail_;
        while (after && after->when_ > when) after = after->prev_;
        waiter.prev_ = after;
        waiter.next_ = after ? after->next_ : head_;
        (waiter.next_ ? waiter.next_->prev_ : tail_) = &waiter;
        (after ? after->next_ : head_) = &waiter;
        waiter.linked_ = true;
        ++size_;
        slack_ = std::min(slack_, length / 16);
        scheduleLocked(head_->when_);
    }
    // Dropped outside the lock: it may be the last hold on a waiter, whose end cancels.
}

void ReplyDeadlines::cancel(Waiter& waiter) {
    std::shared_ptr<void> owner;
    {
        std::unique_lock lock(mutex_);
        forgetLocked(waiter);
        owner = std::move(waiter.owner_);
        // A waiter that ends once this returns is not to be told on the timer's thread
        // meanwhile; one that cancels from its own deadlineExpired is not waited for.
        if (tellingThread_ != std::this_thread::get_id()) {
            told_.wait(lock, [&] { return telling_ != &waiter; });
        }
    }
}

std::optional<ReplyDeadlines::Clock::time_point> ReplyDeadlines::expiry(const Waiter& waiter) const {
    std::lock_guard lock(mutex_);
    if (!waiter.linked_) return std::nullopt;
    return waiter.when_;
}

std::size_t ReplyDeadlines::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

void ReplyDeadlines::scheduleLocked(Clock::time_point at) {
    // A wait that ends early enough stays: re-arming the timer is what this saves.
    if (timerWaiting_ && timerAt_ <= at + slack_) return;
    timerWaiting_ = true;
    timerAt_ = at;
    timer_.at(at);  // in place of an earlier one
}

void ReplyDeadlines::onTimer() {
    std::unique_lock lock(mutex_);
    if (shutDown_) return;
    timerWaiting_ = false;
    const auto now = Clock::now();
    while (head_ && head_->when_ <= now) {
        Waiter& expired = *head_;
        unlinkLocked(expired);
        expired.due_ = true;
        due_.push_back(&expired);
    }
    if (head_) {
        const auto next = head_->when_ + slack_;
        scheduleLocked(next > now ? next : now);
    }
    tellingThread_ = std::this_thread::get_id();
    for (std::size_t i = 0; i < due_.size(); ++i) {
        Waiter* const waiter = std::exchange(due_[i], nullptr);
        if (!waiter) continue;  // cancelled or re-armed since it expired
        waiter->due_ = false;
        // Its owner travels with the posted work, so it is not let go under the lock.
        auto owner = std::move(waiter->owner_);
        telling_ = waiter;
        lock.unlock();
        waiter->deadlineExpired(std::move(owner));
        lock.lock();
        telling_ = nullptr;
        told_.notify_all();
    }
    due_.clear();
    tellingThread_ = {};
}

void ReplyDeadlines::shutdown() {
    std::vector<std::shared_ptr<void>> owners;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        for (Waiter* const waiter : due_) {
            if (!waiter) continue;
            waiter->due_ = false;
            owners.push_back(std::move(waiter->owner_));
        }
        due_.clear();
        while (head_) {
            Waiter& waiter = *head_;
            unlinkLocked(waiter);
            owners.push_back(std::move(waiter.owner_));
        }
    }
    // Dropped outside the lock: the waiters they hold cancel as they go.
}

}  // namespace dnsproxy
