#pragma once
// The loop of one io thread: its one wait, its posted work, its timers. One per
// io_context (a service of it), run by the one thread that serves that io_context's
// sockets and flows; whatever it owns is that thread's and takes no lock.
//
// The backend is chosen once per process, when the host enables the rings
// (Ring::enable: every io thread alike), and the loop's interface is the same
// on both:
// - ring: the ring is the thread's only wait (io_uring_submit_and_wait_timeout,
//   to the next timer). A turn runs the work posted before it began, the timers
//   due, the completions present when the reap began, and then, at its end, what
//   all of them posted (the loop's one queue: a few rounds, the rest next turn);
//   the entries they made go in with the wait that ends the turn. Work posted from
//   another thread wakes the wait through the ring (its read of an eventfd).
// - epoll: Asio's io_context is the loop (run_one); posts are the io_context's own,
//   and the timer list wakes it through one Asio timer.
//
// A ring loop that no thread runs yet (set-up on the main thread) forwards its posts
// and timers to Asio; run() or runFor() takes the thread for good, and its first turn
// runs what was forwarded. Whoever runs it, a turn is the same: work meant for the
// loop reaches it through its queue, never through the io_context's own.
//
// Once a ring loop has taken its thread, Asio's reactor runs for it no more (its
// first turn polls what was forwarded, once): a readiness wait there (the epoll
// I/O's async_wait) would never complete. None is made. The ring's UDP I/O hands a
// call to the epoll I/O only where the ring cannot serve it, and none of those waits:
// - from another thread: connections and flows are used on their loop's thread
//   alone (asserted); a listener's cancel is posted to the loop, a reply sent from
//   elsewhere goes out at once, and a connection ended elsewhere (its owner gone
//   once the loops stopped) gives its socket back at once (UpstreamSockets::give);
// - a ring that stops: only as the io_context shuts down, when no thread runs the
//   loop any more and whatever waits, on either backend, is destroyed unrun;
// - a wait for room: a send handed to the ring is done, so none is left to wait.
// The listeners and connections take the ring's I/O (udp()) when they are made, after
// the host set the rings up. Whatever needs a wait on a ring loop asks the ring.
#include <sys/eventfd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/BlockPool.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/ne/Queue.hpp"
#include "platform/ne/Ring.hpp"

namespace platform::ne {

class LoopHeartbeat;
class UdpIo;

class IoLoop final : public asio::execution_context::service {
public:
    using key_type = IoLoop;
    static asio::execution_context::id id;
    using Clock = std::chrono::steady_clock;
    using Task = asio::detail::executor_function;
    // What a post takes from the heap (the task, and on epoll Asio's operation around
    // it): the posting thread's pool, so that a query's posts reuse the blocks of the
    // last one. Asio's own recycling keeps two blocks a thread, which the sockets'
    // operations share.
    using TaskAllocator = platform::PoolAllocator<std::byte>;

    explicit IoLoop(asio::execution_context& context);
    ~IoLoop() override;
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    static IoLoop& of(asio::io_context& io) { return asio::use_service<IoLoop>(io); }
    static IoLoop& of(const Queue& queue);

    // The queue of this thread's work, whichever the backend and whenever the ring is
    // set up: what is posted to it reaches the loop (through Asio's queue where Asio
    // waits).
    Queue queue();
    asio::io_context& context() const { return io_; }
    // The thread's UDP I/O (platform/ne/UdpIo.hpp): Asio's reactor's, or the ring's
    // once the ring is set up (useRing), before the thread's sockets are made.
    UdpIo& udp() { return *udp_; }
    void useRing(Ring& ring);

    // Runs `task` in a later turn (any thread); dropped once the loop has shut down.
    void post(Task task);
    template <typename Function>
    void post(Function&& function) {
        post(Task(std::forward<Function>(function), TaskAllocator()));
    }

    // The thread's loop until stop(), beating `heartbeat` once per turn; at each
    // turn's end it also tells whether every waiting reader has a receive armed.
    void run(LoopHeartbeat& heartbeat);
    // One turn of run()'s loop, its wait bounded by `most` (tests, on the thread that
    // runs the loop from then on). Whether anything ran.
    bool runFor(std::chrono::nanoseconds most);
    // Ends run() after the turn under way (any thread).
    void stop();
    // Whether the loop's wait is its own (the ring): the heartbeat then says exactly
    // when it waits, and the watchdog never needs to wake it.
    bool waitsItself() const { return Ring::of(io_) != nullptr; }
    // The loop's thread, or anyone before a thread first ran it.
    bool inThread() const {
        const auto owner = owner_.load(std::memory_order_relaxed);
        return owner == std::thread::id() || owner == std::this_thread::get_id();
    }
    // Whether the caller runs inside this loop now: its thread once a ring loop took
    // it, else whoever runs the io_context at the moment.
    bool runningHere() const;
    std::uint64_t turns() const { return turns_; }
    // Made with the ring (Ring's set-up, on the thread that sets the host up): the
    // eventfd through which other threads' posts wake the ring's wait. False (errno
    // set) when it cannot be made: the ring is not used then.
    bool prepareWake();
    // The ring entries the loop holds for itself (its wake-up read): tests.
    std::size_t ownEntries() const { return wakeRead_ && wakeRead_->armed ? 1 : 0; }

    // One deadline on the loop's ordered list, armed at one time at most. Its
    // functions belong to the loop's thread; called from another they are posted
    // there. Destroy it on that thread or once the loop has stopped.
    class Timer {
    public:
        Timer(IoLoop& loop, std::function<void()> fire) : loop_(&loop), fire_(std::move(fire)) {}
        ~Timer() { unlink(); }
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;

        void at(Clock::time_point when);
        void cancel();
        bool armed() const { return armed_; }

    private:
        friend class IoLoop;
        void unlink();
        IoLoop* loop_;
        std::function<void()> fire_;
        bool armed_ = false;
        std::multimap<Clock::time_point, Timer*>::iterator place_;
    };

private:
    friend void postToLoop(IoLoop& loop, Task task);
    struct WakeRead : UringOperation {
        IoLoop* loop = nullptr;
        std::uint64_t value = 0;
        bool armed = false;
    };

    void shutdown() override;
    void claim() {
        if (owner_.load(std::memory_order_relaxed) == std::thread::id())
            owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    // Takes the thread for the ring; false on the epoll backend.
    bool drive();
    // The work of a turn: how many posts, timers and completions ran.
    std::size_t turn();
    // A turn, then the wait that ends it: for as long as it takes, or at most `most`.
    bool turnAndWait(std::optional<std::chrono::nanoseconds> most, LoopHeartbeat* heartbeat);
    // How long the wait may last: zero while work is ready, else to the next timer
    // (capped at `most`); nullopt for as long as it takes.
    std::optional<std::chrono::nanoseconds> waitLimit(std::optional<std::chrono::nanoseconds> most) const;
    // Rounds of the posted work at a turn's end, at most (a reader told again and
    // again without reading waits for the next turn).
    static constexpr int kRoundsAtTurnEnd = 4;
    std::size_t runPosts(int rounds);
    std::size_t runTimers();
    void timersChanged();
    void armAsioTimer();
    void armWakeRead();
    static void wakeReadDone(UringOperation& operation, const io_uring_cqe& cqe);
    void wake();

    asio::io_context& io_;
    std::atomic<std::thread::id> owner_{};
    Ring* ring_ = nullptr;  // once driven
    std::atomic<bool> driven_{false};
    std::atomic<bool> stopAsked_{false};
    std::atomic<bool> shutDown_{false};
    std::atomic<std::uint64_t> asioPosts_{0};  // forwarded to Asio
    std::uint64_t asioSeen_ = 0;
    std::vector<Task> local_;  // posted from the loop's thread
    std::vector<Task> running_;
    std::mutex remoteMutex_;
    std::vector<Task> remote_;  // remoteMutex_: posted from other threads
    // Set with remote_ filled (under remoteMutex_), cleared as a turn takes it: work is
    // waiting, and the eventfd was written for it.
    std::atomic<bool> wakeSignalled_{false};
    FileDescriptor wakeFd_;
    WakeRead* wakeRead_ = nullptr;  // in the ring's slot `wakeSlot_`, once driven
    UringSlot wakeSlot_;
    std::multimap<Clock::time_point, Timer*> timers_;
    // Wakes Asio's loop for the earliest timer where Asio waits (epoll, or a ring
    // loop no thread runs yet). Made with the loop, so that Asio's timer service
    // outlives it.
    asio::steady_timer asioTimer_;
    std::optional<Clock::time_point> asioTimerAt_;
    std::uint64_t turns_ = 0;
    std::unique_ptr<UdpIo> epollIo_;
    std::unique_ptr<UdpIo> ringIo_;
    UdpIo* udp_ = nullptr;
};

}  // namespace platform::ne
