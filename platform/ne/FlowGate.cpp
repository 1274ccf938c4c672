/*
 * Admits flows against one host-wide cap and picks which flow gives way at it. enter() runs on the
 * flow's own loop: it takes a free place by compare-and-swap on live, else displaces a flow of its
 * own line chosen by victimOn, else borrows beyond the cap from a line lenderFor picks and posts
 * giveUpOwed there. link and unlink keep each line and both weight tables in step, and publish
 * copies a line's summary into atomics other loops read.
 */
#include "platform/ne/FlowGate.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <random>

#include "platform/ne/HostUDPFlow.hpp"
#include "platform/ne/IoLoop.hpp"

namespace platform::ne {

namespace {

// splitmix64's finaliser: every bit of the input moves about half of the output's.
std::uint64_t mixClientBits(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

std::uint64_t drawClientSeed() {
    std::random_device device;
    // Two draws of the device fill the seed's high and low halves, so the hash differs from one
    // start to the next.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Counters in each of the two tables: twice the cap (a client per flow at most), within
// bounds (a power of two).
std::uint32_t clientCounters(std::size_t max) {
    // Doubles from 1024 while below twice the cap, stopping at 1<<18: a cap of 100 keeps 1024, a
    // cap of 1000 gives 2048, any cap from 131072 up gives 262144.
    std::uint32_t size = 1024;
    while (size < (1u << 18) && size < 2 * max) size *= 2;
    return size;
}

}  // namespace

std::shared_ptr<FlowGate> FlowGate::make(std::size_t max, Duration jostle, const std::vector<IoLoop*>& loops,
                                         platform::ClockPtr clock) {
    auto gate = std::make_shared<FlowGate>(max, jostle, loops, std::move(clock));
    // The weak self-reference lets posted work find out whether the gate still exists when it
    // runs, without keeping it alive.
    gate->self_ = gate;
    return gate;
}

FlowGate::FlowGate(std::size_t max, Duration jostleTime, const std::vector<IoLoop*>& loops,
                   platform::ClockPtr clock)
    : maxLive(max),
      jostle(jostleTime),
      clock_(std::move(clock)),
      overdraft_(std::max<std::size_t>(1, max / 64)),
      seed_(drawClientSeed()),
      mask_(clientCounters(max) - 1),
      weights_(std::make_unique<std::atomic<std::uint32_t>[]>(2 * (std::size_t{mask_} + 1))),
      lines_(loops.size()) {
    for (std::size_t i = 0; i < loops.size(); ++i) lines_[i].loop = loops[i];
}

bool FlowGate::Line::inThread() const { return loop->inThread() || loop->context().stopped(); }

FlowGate::Counters FlowGate::counters(const asio::ip::udp::endpoint& client) const {
    const auto address = client.address();
    std::uint64_t hash = seed_ ^ client.port();
    if (address.is_v4()) {
        // The port sits in the low bits and the IPv4 address is shifted 16 up, so they do not
        // overlap before mixing.
        hash = mixClientBits(hash ^ (std::uint64_t{address.to_v4().to_uint()} << 16));
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        std::memcpy(&high, bytes.data(), sizeof high);
        std::memcpy(&low, bytes.data() + sizeof high, sizeof low);
        hash = mixClientBits(mixClientBits(hash ^ high) ^ low ^ address.to_v6().scope_id());
    }
    // The low 32 bits index the first table and the high 32 the second, so two clients share both
    // counters only if both halves collide.
    return Counters{static_cast<std::uint32_t>(hash) & mask_, static_cast<std::uint32_t>(hash >> 32) & mask_};
}

std::uint32_t FlowGate::weight(Counters counters) const {
    // The lesser count keeps a light client that collides with a heavy one in a single table
    // weighing light.
    return std::min(weights_[counters.first].load(std::memory_order_relaxed),
                    weights_[mask_ + 1 + counters.second].load(std::memory_order_relaxed));
}

FlowGate::Entry FlowGate::enter(HostUDPFlow& flow, Duration now, std::optional<HostFlowRef>& displaced) {
    Line& line = lines_.at(flow.place_.line);
    assert(line.inThread() && line.loop == &flow.loop_);
    if (maxLive == 0) return Entry::refused;
    if (takePlace(maxLive)) {
        link(line, flow, now);
        return Entry::freePlace;
    }
    const std::uint32_t newcomer = weight(counters(flow.client_));
    if (HostUDPFlow* victim = victimOn(line, newcomer, now)) {
        // The newcomer takes its place: the count stays.
        unlink(line, *victim);
        displaced = HostFlowRef{&victim->loop_, victim->slots_, victim->slot_};
        link(line, flow, now);
        return Entry::tookPlace;
    }
    Line* lender = lenderFor(line, newcomer, now);
    // A failed takePlace leaves live unchanged; no lender means no room is tried at all.
    if (!lender || !takePlace(maxLive + overdraft_)) return Entry::refused;
    // One post waits per lender however many places it owes.
    if (lender->owed.fetch_add(1, std::memory_order_acq_rel) == 0) {
        // A gate gone before the post runs ends nothing; owed stays non-zero until giveUpOwed
        // swaps it to 0.
        lender->loop->post([gate = self_, lender] {
            if (const auto alive = gate.lock()) alive->giveUpOwed(*lender);
        });
    }
    link(line, flow, now);
    return Entry::borrowed;
}

void FlowGate::leave(HostUDPFlow& flow) {
    if (!flow.place_.held) return;
    Line& line = lines_[flow.place_.line];
    assert(line.inThread());
    unlink(line, flow);
    release();
}

bool FlowGate::takePlace(std::size_t limit) {
    auto current = live.load();
    // compare_exchange_weak reloads current on failure, so the limit is checked again on each
    // retry.
    while (current < limit) {
        if (live.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
}

void FlowGate::release() {
    // Against watch() and the watcher's look at the count that follows it (both in one
    // total order): either this sees the watch, or the watcher sees this count.
    if (live.fetch_sub(1) == 1 && watched_.load() && emptied_) emptied_();
}

HostUDPFlow* FlowGate::victimOn(const Line& line, std::uint32_t newcomer, Duration now) const {
    HostUDPFlow* heaviest = nullptr;
    std::uint32_t heaviestWeight = 0;
    HostUDPFlow* waited = nullptr;
    std::uint32_t waitedWeight = 0;
    std::size_t weighed = 0;
    // Only the kSample oldest flows are weighed; strict comparisons keep the oldest among equal
    // weights.
    for (HostUDPFlow* flow = line.oldest; flow && weighed < kSample; flow = flow->place_.newer, ++weighed) {
        const std::uint32_t weight = this->weight(flow->place_.counters);
        if (!heaviest || weight > heaviestWeight) {
            heaviest = flow;
            heaviestWeight = weight;
        }
        // The line is in the order the flows came: those that waited come first.
        if (now - flow->place_.arrived >= jostle && (!waited || weight > waitedWeight)) {
            waited = flow;
            waitedWeight = weight;
        }
    }
    // With kHeavy 4, a newcomer weighing 2 displaces a client weighing 4, one weighing 3 does not
    // and falls back to the waited pick, which may be null.
    if (heaviest && heaviestWeight >= kHeavy && heaviestWeight >= newcomer + 2) return heaviest;
    return waited;
}

FlowGate::Line* FlowGate::lenderFor(const Line& line, std::uint32_t newcomer, Duration now) {
    Line* lender = nullptr;
    std::size_t lenderHolds = 0;
    for (auto& other : lines_) {
        if (&other == &line) continue;
        const auto held = other.held.load(std::memory_order_relaxed);
        // The qualifying line holding the most flows wins; a line holding none never exceeds 0 and
        // is skipped.
        if (held <= lenderHolds) continue;
        const auto heaviest = other.heaviest.load(std::memory_order_relaxed);
        const auto oldest = other.oldestArrived.load(std::memory_order_relaxed);
        const bool heavy = heaviest >= kHeavy && heaviest >= newcomer + 2;
        // kEmpty is tested first so an empty line's marker never enters the subtraction.
        const bool waited = oldest != kEmpty && now.count() - oldest >= jostle.count();
        if (!heavy && !waited) continue;
        lender = &other;
        lenderHolds = held;
    }
    return lender;
}

void FlowGate::giveUpOwed(Line& line) {
    assert(line.inThread());
    // Swapping owed to 0 before the work lets a request arriving meanwhile post afresh.
    auto owed = line.owed.exchange(0, std::memory_order_acq_rel);
    const auto now = clock_->monotonic();
    for (; owed > 0; --owed) {
        // Looked for again each time: what the last one's end set off may have ended more.
        HostUDPFlow* victim = victimOn(line, 0, now);
        // Requests left once nothing qualifies are dropped; the borrowed places stay counted until
        // flows leave.
        if (!victim) return;
        unlink(line, *victim);
        endedForOtherLoops.fetch_add(1, std::memory_order_relaxed);
        release();
        // unlink already cleared held, so the leave() this end reaches returns at once and the
        // place is not released twice.
        victim->endByHost();
    }
}

void FlowGate::link(Line& line, HostUDPFlow& flow, Duration now) {
    auto& place = flow.place_;
    place.held = true;
    place.arrived = now;
    place.older = line.newest;
    place.newer = nullptr;
    (line.newest ? line.newest->place_.newer : line.oldest) = &flow;
    line.newest = &flow;
    ++line.count;
    place.counters = counters(flow.client_);
    weights_[place.counters.first].fetch_add(1, std::memory_order_relaxed);
    weights_[mask_ + 1 + place.counters.second].fetch_add(1, std::memory_order_relaxed);
    publish(line);
}

void FlowGate::unlink(Line& line, HostUDPFlow& flow) {
    auto& place = flow.place_;
    (place.older ? place.older->place_.newer : line.oldest) = place.newer;
    (place.newer ? place.newer->place_.older : line.newest) = place.older;
    --line.count;
    weights_[place.counters.first].fetch_sub(1, std::memory_order_relaxed);
    weights_[mask_ + 1 + place.counters.second].fetch_sub(1, std::memory_order_relaxed);
    // Resetting the place clears held and the neighbours, but the loop index must survive for a
    // later leave().
    const std::size_t home = place.line;
    place = Place{};
    place.line = home;
    publish(line);
}

void FlowGate::publish(Line& line) {
    line.held.store(line.count, std::memory_order_relaxed);
    line.oldestArrived.store(line.oldest ? line.oldest->place_.arrived.count() : kEmpty,
                             std::memory_order_relaxed);
    // Only a loop short of places reads it, near the cap: below half of it, no weighing.
    std::uint32_t heaviest = 0;
    // Below half the cap heaviest is published as 0, so lenderFor can choose that line only for a
    // flow past the jostle time.
    if (2 * live.load(std::memory_order_relaxed) >= maxLive) {
        std::size_t weighed = 0;
        for (HostUDPFlow* flow = line.oldest; flow && weighed < kSample; flow = flow->place_.newer, ++weighed)
            heaviest = std::max(heaviest, weight(flow->place_.counters));
    }
    line.heaviest.store(heaviest, std::memory_order_relaxed);
}

}  // namespace platform::ne
