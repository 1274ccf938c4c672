#include "dnsproxy/ReplyDeadlines.hpp"

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <cassert>
#include <vector>

namespace dnsproxy {

asio::execution_context::id ReplyDeadlines::id;

ReplyDeadlines::ReplyDeadlines(asio::execution_context& context)
    : asio::execution_context::service(context),
      loop_(asio::use_service<platform::ne::IoLoop>(context)),
      timer_(loop_, [this] { onTimer(); }) {}

ReplyDeadlines::~ReplyDeadlines() = default;

ReplyDeadlines& ReplyDeadlines::of(const platform::ne::Queue& queue) {
    return platform::ne::serviceOf<ReplyDeadlines>(queue);
}

void ReplyDeadlines::unlink(Waiter& waiter) {
    if (!waiter.linked_) return;
    (waiter.prev_ ? waiter.prev_->next_ : head_) = waiter.next_;
    (waiter.next_ ? waiter.next_->prev_ : tail_) = waiter.prev_;
    waiter.prev_ = waiter.next_ = nullptr;
    waiter.linked_ = false;
    --size_;
}

void ReplyDeadlines::forget(Waiter& waiter) {
    unlink(waiter);
    if (!std::exchange(waiter.due_, false)) return;
    std::replace(due_.begin(), due_.end(), &waiter, static_cast<Waiter*>(nullptr));
}

void ReplyDeadlines::arm(Waiter& waiter, Clock::time_point when, Clock::duration length) {
    assert(inThread());
    if (shutDown_) return;
    // A re-arm supersedes an expiry not yet told.
    forget(waiter);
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
    schedule(head_->when_);
}

void ReplyDeadlines::cancel(Waiter& waiter) {
    // A waiter that is neither armed nor due is its own business alone.
    if (!waiter.linked_ && !waiter.due_) return;
    assert(inThread());
    forget(waiter);
}

std::optional<ReplyDeadlines::Clock::time_point> ReplyDeadlines::expiry(const Waiter& waiter) const {
    if (!waiter.linked_) return std::nullopt;
    return waiter.when_;
}

std::size_t ReplyDeadlines::size() const { return size_; }

void ReplyDeadlines::schedule(Clock::time_point at) {
    // A wait that ends early enough stays: re-arming the timer is what this saves.
    if (timerWaiting_ && timerAt_ <= at + slack_) return;
    timerWaiting_ = true;
    timerAt_ = at;
    timer_.at(at);  // in place of an earlier one
}

void ReplyDeadlines::onTimer() {
    assert(inThread());
    if (shutDown_) return;
    timerWaiting_ = false;
    const auto now = Clock::now();
    while (head_ && head_->when_ <= now) {
        Waiter& expired = *head_;
        unlink(expired);
        expired.due_ = true;
        due_.push_back(&expired);
    }
    if (head_) {
        const auto next = head_->when_ + slack_;
        schedule(next > now ? next : now);
    }
    // By index: a waiter told may arm, cancel or end others of this turn.
    for (std::size_t i = 0; i < due_.size(); ++i) {
        Waiter* const waiter = std::exchange(due_[i], nullptr);
        if (!waiter) continue;  // cancelled or re-armed since it expired
        waiter->due_ = false;
        waiter->deadlineExpired();
    }
    due_.clear();
}

void ReplyDeadlines::shutdown() {
    shutDown_ = true;
    for (Waiter* const waiter : due_) {
        if (waiter) waiter->due_ = false;
    }
    due_.clear();
    while (head_) unlink(*head_);
}

}  // namespace dnsproxy
