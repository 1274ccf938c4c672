// An io thread's loop, on this run's backend (the ring, or Asio's epoll in the
// KIV_NE_IO_URING=0 run), run for real on a thread of its own: the ways work reaches
// it, and that a turn never lets one kind of work starve the others.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ne/IoLoop.hpp"
#include "platform/ne/LoopHeartbeat.hpp"
#include "platform/ne/Ring.hpp"
#include "platform/ne/UdpIo.hpp"

// What the calling thread takes from the heap while it counts (under a sanitizer,
// through its allocator's hooks).
namespace loopAllocations {
thread_local bool counting = false;
thread_local std::size_t count = 0;
void counted() {
    if (counting) ++count;
}
}  // namespace loopAllocations

#if defined(KIV_SANITIZE) || defined(KIV_TSAN)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
namespace {
void countMalloc(const volatile void* /*block*/, std::size_t /*bytes*/) { loopAllocations::counted(); }
[[maybe_unused]] const bool hooked = [] {
    __sanitizer_install_malloc_and_free_hooks(&countMalloc, nullptr);
    return true;
}();
}  // namespace
#else
// NOLINTNEXTLINE(cppcoreguidelines-no-malloc): the library's operator delete frees with free()
void* operator new(std::size_t bytes) {
    loopAllocations::counted();
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
}
#endif

namespace {

using platform::ne::IoLoop;
using namespace std::chrono_literals;

// The loop of a fresh io_context, run on its own thread until the test ends.
class RunningLoop {
public:
    RunningLoop() : work_(asio::make_work_guard(io_)) {
        platform::ne::Ring::enable(io_);
        thread_ = std::thread([this] { loop().run(heartbeat_); });
        // Its first turn has taken the thread.
        std::promise<void> started;
        loop().post([&] { started.set_value(); });
        started.get_future().wait();
    }
    // stop() from another thread ends the loop idle in its wait; work posted after it is
    // dropped with the io_context, not run.
    ~RunningLoop() {
        while (!heartbeat_.inWait()) std::this_thread::yield();
        work_.reset();
        loop().stop();
        thread_.join();
        EXPECT_FALSE(heartbeat_.inWait());
    }
    IoLoop& loop() { return IoLoop::of(io_); }
    asio::io_context& io() { return io_; }
    // Runs `work` on the loop's thread and waits for it.
    template <typename Work>
    void onLoop(Work&& work) {
        std::promise<void> done;
        loop().post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    platform::ne::LoopHeartbeat heartbeat_;
    std::thread thread_;
};

// An upstream connection's socket on the loop's own I/O, answered by a peer on
// loopback: each reply read arms the next wait and has the peer send again, as a
// query's reply does. Counts the loop thread's allocations over the last `counted`.
class EchoedReads final : public platform::ne::UpstreamUser {
public:
    EchoedReads(RunningLoop& running, int warm, int counted, std::function<void(const char*)> done)
        : running_(running), left_(warm + counted), counted_(counted), done_(std::move(done)) {}

    void start() {
        auto& loop = running_.loop();
        queue_ = loop.queue();
        const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
        asio::error_code ec;
        port_.socket.emplace(platform::ne::UpstreamSocket::open(any.protocol(), ec));
        peer_.emplace(loop.context(), any);
        port_.socket->connect(peer_->local_endpoint(), ec);
        peer_->connect(port_.socket->local_endpoint(ec));
        port_.generation = 1;
        port_.users = &loop.udp().upstreamUsers();
        port_.user = port_.users->insert(this);
        port_.queue = &queue_;
        next();
    }

    platform::ne::UpstreamPort& upstreamPort() override { return port_; }
    void upstreamReadable(std::uint64_t /*generation*/, int error) override {
        std::array<std::uint8_t, 16> reply{};
        if (error != 0 ||
            ::recv(port_.socket->native_handle(), reply.data(), reply.size(), MSG_DONTWAIT) != 1) {
            finish("failed");
            return;
        }
        if (arming_) {
            finish("inline");
            return;
        }
        if (--left_ == 0) {
            finish(loopAllocations::count == 0 ? "none" : "allocated");
            return;
        }
        next();
    }
    void upstreamWritable(std::uint64_t /*generation*/) override {}
    void upstreamSendFailed(std::uint64_t /*generation*/, int /*error*/) override {}

private:
    void next() {
        if (left_ == counted_) {
            loopAllocations::count = 0;
            loopAllocations::counting = true;
        }
        // The reply is there before the wait is armed: its completion still waits for a later turn.
        const std::uint8_t byte = 1;
        ::send(peer_->native_handle(), &byte, 1, MSG_DONTWAIT);
        arming_ = true;
        running_.loop().udp().waitReadable(port_);
        arming_ = false;
    }
    void finish(const char* what) {
        loopAllocations::counting = false;
        running_.loop().udp().end(port_, false, AF_INET, 0);
        port_.users->erase(port_.user);
        peer_.reset();
        done_(what);
    }

    RunningLoop& running_;
    int left_;
    int counted_;
    bool arming_ = false;
    std::function<void(const char*)> done_;
    platform::ne::Queue queue_;
    platform::ne::UpstreamPort port_;
    std::optional<asio::ip::udp::socket> peer_;
};

// What each row makes reach the loop; `expected` is the order the loop ran it in.
struct LoopWorkRow {
    const char* name;
    void (*make)(RunningLoop& running, std::vector<std::string>& ran, std::mutex& mutex,
                 std::promise<void>& finished);
    std::string expected;
};

void record(std::vector<std::string>& ran, std::mutex& mutex, const char* what) {
    std::lock_guard lock(mutex);
    ran.emplace_back(what);
}

std::string joined(const std::vector<std::string>& ran) {
    std::string text;
    for (const auto& item : ran) text += (text.empty() ? "" : " ") + item;
    return text;
}

class LoopWork : public ::testing::TestWithParam<LoopWorkRow> {};

TEST_P(LoopWork, RunsInOrderAndWakesTheLoop) {
    // The loop goes first: work it still runs after a failed wait finds these alive.
    std::vector<std::string> ran;
    std::mutex mutex;
    std::promise<void> finished;
    RunningLoop running;
    GetParam().make(running, ran, mutex, finished);
    // Waited for by the work's own end: a loop that is not woken never ends it.
    ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready) << joined(ran);
    std::lock_guard lock(mutex);
    EXPECT_EQ(joined(ran), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoopWork,
    ::testing::Values(
        // From another thread while the loop waits: the post alone wakes it.
        LoopWorkRow{"PostedFromAnotherThread",
                    [](RunningLoop& running, auto& ran, auto& mutex, auto& finished) {
                        for (const char* what : {"a", "b", "c"}) {
                            running.loop().post([&, what] {
                                record(ran, mutex, what);
                                if (std::string(what) == "c") finished.set_value();
                            });
                        }
                    },
                    "a b c"},
        // From the loop's own thread: in posting order, after the work that posted it.
        LoopWorkRow{"PostedFromItsOwnThread",
                    [](RunningLoop& running, auto& ran, auto& mutex, auto& finished) {
                        running.loop().post([&] {
                            running.loop().post([&] {
                                record(ran, mutex, "second");
                                finished.set_value();
                            });
                            record(ran, mutex, "first");
                        });
                    },
                    "first second"},
        // What a turn's work posts runs at that turn's end, a few rounds deep (one a
        // round), before the loop waits again: the loop's one "later" queue. (The first
        // task may itself run in the first of those rounds: three more still fit.)
        LoopWorkRow{"PostedDuringATurnRunsAtItsEnd",
                    [](RunningLoop& running, auto& ran, auto& mutex, auto& finished) {
                        running.loop().post([&] {
                            auto& loop = running.loop();
                            static std::uint64_t first;
                            first = loop.turns();
                            static std::function<void(int)> chain;
                            chain = [&](int depth) {
                                record(ran, mutex, loop.turns() == first ? "same" : "later");
                                if (depth == 3) {
                                    finished.set_value();
                                    return;
                                }
                                loop.post([depth] { chain(depth + 1); });
                            };
                            loop.post([] { chain(1); });
                        });
                    },
                    "same same same"},
        // Through the queue flows are given, as an Asio executor. The queue is found again
        // as the loop's own: the services its work looks up come from its io_context, and a
        // strand over it is not mistaken for it.
        LoopWorkRow{"PostedThroughItsQueue",
                    [](RunningLoop& running, auto& ran, auto& mutex, auto& finished) {
                        auto& loop = running.loop();
                        EXPECT_EQ(platform::ne::ownContextOf(loop.queue()), &running.io());
                        EXPECT_EQ(&IoLoop::of(loop.queue()), &loop);
                        const auto strand = platform::ne::makeQueue(loop.queue());
                        EXPECT_EQ(platform::ne::ownContextOf(strand), nullptr);
                        EXPECT_EQ(&IoLoop::of(strand), &loop);
                        EXPECT_EQ(loop.waitsItself(), platform::ne::Ring::of(running.io()) != nullptr);
                        asio::post(loop.queue(), [&] { record(ran, mutex, "queued"); });
                        asio::post(running.loop().queue(), [&] { finished.set_value(); });
                    },
                    "queued"},
        // Timers fire by their time, not their arming; a cancelled one never does, and
        // a re-armed one only at its new time.
        LoopWorkRow{"TimersInTheirOrder",
                    [](RunningLoop& running, auto& ran, auto& mutex, auto& finished) {
                        running.onLoop([&] {
                            auto& loop = running.loop();
                            const auto now = IoLoop::Clock::now();
                            static std::vector<std::unique_ptr<IoLoop::Timer>> timers;
                            timers.clear();
                            const auto make = [&](const char* what, bool last = false) {
                                timers.push_back(std::make_unique<IoLoop::Timer>(loop, [&, what, last] {
                                    record(ran, mutex, what);
                                    if (last) finished.set_value();
                                }));
                                return timers.back().get();
                            };
                            make("late", true)->at(now + 30ms);
                            make("early")->at(now + 5ms);
                            make("cancelled")->at(now + 10ms);
                            timers.back()->cancel();
                            auto* moved = make("moved");
                            moved->at(now + 1ms);
                            moved->at(now + 20ms);
                        });
                    },
                    "early moved late"},
        // A task that posts itself every turn, as a loop of completions might: a due
        // timer and another thread's post still get their turn.
        LoopWorkRow{"ARepostingTaskStarvesNothing",
                    [](RunningLoop& running, auto& ran, auto& mutex, auto& finished) {
                        static std::atomic<bool> spinning;
                        spinning = true;
                        static std::function<void()> again;
                        again = [&running] {
                            if (spinning) running.loop().post([] { again(); });
                        };
                        static std::unique_ptr<IoLoop::Timer> timer;
                        running.onLoop([&] {
                            again();
                            timer = std::make_unique<IoLoop::Timer>(running.loop(), [&] {
                                record(ran, mutex, "timer");
                                running.loop().post([&] {
                                    record(ran, mutex, "posted");
                                    spinning = false;
                                    finished.set_value();
                                });
                            });
                            timer->at(IoLoop::Clock::now() + 2ms);
                        });
                    },
                    "timer posted"},
        // Another thread posts while a turn runs, after the turn took what was posted: the
        // wake-up it wrote is read by this very turn, yet the wait that ends the turn
        // returns at once for the post. (Run from a turn its own thread asked for, when
        // the loop's read of its wake-ups is in the kernel; the turn goes on once the
        // kernel has finished that read, which it does as the thread enters it.)
        LoopWorkRow{"PostedFromAnotherThreadDuringATurn",
                    [](RunningLoop& running, auto& ran, auto& mutex, auto& finished) {
                        running.loop().post([&] {
                            running.loop().post([&] {
                                record(ran, mutex, "turn");
                                std::thread([&] {
                                    running.loop().post([&] {
                                        record(ran, mutex, "posted");
                                        finished.set_value();
                                    });
                                }).join();
                                // Bounded in time, not in yields: on a loaded computer each
                                // yield may give the core away for a whole slice.
                                const auto* ring = platform::ne::Ring::of(running.io());
                                const auto until = std::chrono::steady_clock::now() + 50ms;
                                while (ring && !ring->hasWork() && std::chrono::steady_clock::now() < until)
                                    ::sched_yield();
                            });
                        });
                    },
                    "turn posted"},
        // A query's work posts as it goes (its states, its flow's next step), straight
        // to the loop and through its queue: once the loop's thread has posted as much
        // before, a post takes nothing from the heap.
        LoopWorkRow{"PostsOfItsWorkAllocateNothingOnceWarm",
                    [](RunningLoop& running, auto& ran, auto& mutex, auto& finished) {
                        static std::function<void(int, bool)> chain;
                        chain = [&](int left, bool counted) {
                            if (left == 0) {
                                loopAllocations::counting = false;
                                if (!counted) {
                                    running.loop().post([] { chain(200, true); });
                                    return;
                                }
                                record(ran, mutex, loopAllocations::count == 0 ? "none" : "allocated");
                                finished.set_value();
                                return;
                            }
                            if (counted && left == 200) {
                                loopAllocations::count = 0;
                                loopAllocations::counting = true;
                            }
                            // Two at once, of two sizes, one through the queue.
                            auto& loop = running.loop();
                            std::array<std::byte, 48> state{};
                            loop.post([state] { (void)state; });
                            platform::ne::postTo(loop.queue(), [left, counted] { chain(left - 1, counted); });
                        };
                        running.loop().post([] { chain(200, false); });
                    },
                    "none"},
        // An upstream socket's replies, each read on the loop's thread in a later turn
        // than its wait was armed: once warm, neither the waits nor their completions
        // take anything from the heap.
        LoopWorkRow{"UpstreamReadsAllocateNothingOnceWarm",
                    [](RunningLoop& running, auto& ran, auto& mutex, auto& finished) {
                        static std::unique_ptr<EchoedReads> reads;
                        reads = std::make_unique<EchoedReads>(running, 200, 200, [&](const char* what) {
                            record(ran, mutex, what);
                            finished.set_value();
                        });
                        running.loop().post([] { reads->start(); });
                    },
                    "none"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
