#pragma once
// The cap on live flows (--max-flows): one count for the whole host, whichever loops
// hold the flows, so that a loop taking every query (at an everyday rate one does) may
// hold every place. Under overload the cap keeps answering about its size in queries
// per resolver round trip: a place is only ever taken from a flow whose answer is
// unlikely, or from a client holding far more than the newcomer's, never traded for a
// query that will fail too.
//
// Each client (address and port) is weighed by the live flows it holds on every loop:
// a count of its own, in a table of counters keyed by a hash drawn at start (two counts,
// the lesser taken, so that a client that shares one with a heavy client is seldom
// taken for one). At the cap, a newcomer whose client holds w flows:
// 1. takes the place of the flow whose client weighs most among the kSample that have
//    waited longest on its loop, when that client holds at least kHeavy and two more
//    than w: a stub resolver (a flow or two per port) never gives way to a client
//    holding hundreds, while the heavy one gives way until the two are level;
// 2. else takes the place of a flow that has waited at least the jostle time (among
//    those kSample, the one whose client weighs most, the oldest of equals): an answer
//    that has not come in that time is unlikely to (a resolver answers in milliseconds);
// 3. else, when another loop holds a flow that 1 or 2 would give up, is admitted beyond
//    the cap (by at most 1/64 of it for the whole host) and that loop is asked
//    to end one (it looks again on its own thread, and ends only what it would end for
//    a newcomer of a client holding nothing): the loops that took the places keep none
//    a newer loop needs;
// 4. else is what gives way: it is refused.
//
// Each loop keeps its own line of the flows it admitted, in the order they came,
// touched by that loop's thread alone (no lock; debug builds check it): a flow is
// admitted, ended and let go on its own loop. Other loops read only what each line
// publishes (relaxed atomics: how many it holds, when its oldest came, and near the
// cap the weight of the heaviest of its longest waiting) and ask it to give places up
// by a post, at most one waiting per loop.
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Clock.hpp"

namespace platform::ne {

class HostUDPFlow;
class IoLoop;
struct HostFlowRef;

class FlowGate {
public:
    using Duration = std::chrono::nanoseconds;
    // A client holding at least this many flows gives one up for a client holding two fewer.
    static constexpr std::uint32_t kHeavy = 4;
    // How many of a loop's longest waiting flows are weighed for a place.
    static constexpr std::size_t kSample = 16;

    enum class Entry {
        refused,    // the newcomer gives way
        freePlace,  // below the cap
        tookPlace,  // in place of a flow of its own loop, which the caller ends
        borrowed,   // beyond the cap, another loop asked to give a place up
    };

    // `loops`: the host's io loops in its order (line i is loop i's); `clock` times the
    // flows' waits, on its monotonic time.
    static std::shared_ptr<FlowGate> make(std::size_t max, Duration jostle, const std::vector<IoLoop*>& loops,
                                          platform::ClockPtr clock);
    FlowGate(std::size_t max, Duration jostle, const std::vector<IoLoop*>& loops, platform::ClockPtr clock);
    FlowGate(const FlowGate&) = delete;
    FlowGate& operator=(const FlowGate&) = delete;

    const std::size_t maxLive;
    const Duration jostle;
    // Flows that hold a place, on every loop.
    std::atomic<std::size_t> live{0};
    // Flows ended on their loop because another loop's newcomer was admitted beyond the cap.
    std::atomic<std::uint64_t> endedForOtherLoops{0};

    // Takes a place for `flow` (made on its loop's thread, there, having arrived at `now`
    // on the gate's clock). On tookPlace `displaced` names the flow whose place it took,
    // on this same loop: the caller ends it.
    Entry enter(HostUDPFlow& flow, Duration now, std::optional<HostFlowRef>& displaced);
    // Gives up `flow`'s place, when it still holds one (its loop's thread, or any once
    // that loop has stopped).
    void leave(HostUDPFlow& flow);
    // `told` runs, on the thread of the flow that leaves, when the last live flow has
    // left while the gate is watched (it must only post). Set once, before any flow
    // enters; what it captures must cope with being called after its owner has gone.
    void whenEmptied(std::function<void()> told) { emptied_ = std::move(told); }
    // From then on each time the live count falls to 0 tells whenEmptied's `told`
    // (any thread). Unwatched, a flow's end costs no post to anyone.
    void watch() { watched_.store(true); }

    // What a flow that holds a place carries: its neighbours in its loop's line, its
    // client's counters, when it came. The flow's loop's thread.
    struct Counters {
        std::uint32_t first = 0;
        std::uint32_t second = 0;
    };
    struct Place {
        std::size_t line = 0;
        bool held = false;
        Duration arrived{};
        HostUDPFlow* older = nullptr;
        HostUDPFlow* newer = nullptr;
        Counters counters;
    };

private:
    static constexpr std::int64_t kEmpty = INT64_MAX;

    // A cache line each for what the loop's thread alone touches and for what it
    // publishes: the loops link their flows side by side.
    struct alignas(64) Line {
        IoLoop* loop = nullptr;
        std::size_t count = 0;
        HostUDPFlow* oldest = nullptr;
        HostUDPFlow* newest = nullptr;
        bool inThread() const;
        // Published for the other loops.
        alignas(64) std::atomic<std::size_t> held{0};
        std::atomic<std::uint32_t> heaviest{0};  // near the cap: the weight victimOn sees first
        std::atomic<std::int64_t> oldestArrived{kEmpty};
        // Places other loops asked this one to give up; a post is waiting while non-zero.
        std::atomic<std::size_t> owed{0};
    };

    Counters counters(const asio::ip::udp::endpoint& client) const;
    std::uint32_t weight(Counters counters) const;
    bool takePlace(std::size_t limit);
    void release();
    // The flow that would give its place up for a newcomer whose client weighs `weight`.
    HostUDPFlow* victimOn(const Line& line, std::uint32_t newcomer, Duration now) const;
    // Another loop holding a flow it would give up for such a newcomer, by what it publishes.
    Line* lenderFor(const Line& line, std::uint32_t newcomer, Duration now);
    void link(Line& line, HostUDPFlow& flow, Duration now);
    void unlink(Line& line, HostUDPFlow& flow);
    void publish(Line& line);
    // On `line`'s loop: ends the flows other loops asked for.
    void giveUpOwed(Line& line);

    std::weak_ptr<FlowGate> self_;
    platform::ClockPtr clock_;
    std::size_t overdraft_;  // how far beyond the cap the loops may go while others give places up
    std::uint64_t seed_;
    // Two tables of counters, each entry counting the flows of the clients that hash to it.
    std::uint32_t mask_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> weights_;
    std::vector<Line> lines_;
    std::function<void()> emptied_;
    std::atomic<bool> watched_{false};
};

}  // namespace platform::ne
