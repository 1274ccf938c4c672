#include "platform/ne/Ring.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/SystemLog.hpp"
#include "platform/ne/IoLoop.hpp"

namespace platform::ne {

namespace {

// An entry's user_data: its slot's generation above its index.
std::uint64_t userData(UringSlot slot) { return std::uint64_t{slot.generation} << 32 | slot.index; }

std::string uringErrorText(int error) { return std::strerror(error < 0 ? -error : error); }

}  // namespace

asio::execution_context::id Ring::id;

struct Ring::QuietTimer {
    explicit QuietTimer(Ring& ring) : timer(ring.loop_, [&ring] { ring.quietCheck(); }) {}
    IoLoop::Timer timer;
};

Ring::Ring(asio::execution_context& context)
    : asio::execution_context::service(context),
      // The thread's loop first, so that it outlives the ring: the ring's shutdown may
      // still post to it, and its wake-up read is the ring's until then.
      loop_(asio::use_service<IoLoop>(context)) {}

Ring::~Ring() {
    quiet_.reset();
    if (!ready_) return;
    if (bufferRing_) ::munmap(bufferRing_, bufferRingBytes_);
    io_uring_queue_exit(&ring_);
}

bool Ring::wanted() {
    const char* value = std::getenv("KIV_NE_IO_URING");
    return !value || std::string(value) != "0";
}

std::string Ring::probe() {
    io_uring_probe* probe = io_uring_get_probe();
    if (!probe) return "io_uring is not available";
    std::string missing;
    for (const auto& [op, name] :
         {std::pair{IORING_OP_RECVMSG, "recvmsg"}, std::pair{IORING_OP_SENDMSG, "sendmsg"},
          std::pair{IORING_OP_SEND, "send"}, std::pair{IORING_OP_RECV, "recv"},
          std::pair{IORING_OP_CONNECT, "connect"}, std::pair{IORING_OP_ASYNC_CANCEL, "cancel"},
          std::pair{IORING_OP_POLL_ADD, "poll"}, std::pair{IORING_OP_READ, "read"}}) {
        if (!io_uring_opcode_supported(probe, op))
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    io_uring_free_probe(probe);
    return missing.empty() ? std::string() : "io_uring lacks " + missing;
}

std::string Ring::enable(asio::io_context& io) {
    auto& loop = asio::use_service<Ring>(io);
    if (loop.ready_ || !loop.failure_.empty()) return loop.failure_;
    if (!wanted()) {
        loop.failure_ = "KIV_NE_IO_URING=0 asks for the epoll path";
    } else if (auto missing = probe(); !missing.empty()) {
        loop.failure_ = std::move(missing);
    } else if (std::string error; !loop.setUp(error)) {
        loop.failure_ = std::move(error);
    }
    return loop.failure_;
}

void useRings(const std::vector<asio::io_context*>& ios) {
    static std::once_flag said;
    for (auto* io : ios) {
        const auto why = Ring::enable(*io);
        if (why.empty()) continue;
        std::call_once(said, [&] {
            SystemLog("com.veltrix.kiv.KIVDNSProxy", "host")
                .notice("The UDP path runs on epoll, not io_uring: " + why);
        });
    }
}

Ring* Ring::of(asio::io_context& io) {
    if (!asio::has_service<Ring>(io)) return nullptr;
    auto& loop = asio::use_service<Ring>(io);
    return loop.ready_ && !loop.stopping_ ? &loop : nullptr;
}

Ring* Ring::of(const Queue& queue) {
    auto& context = asio::query(queue, asio::execution::context);
    if (!asio::has_service<Ring>(context)) return nullptr;
    auto& loop = asio::use_service<Ring>(context);
    return loop.ready_ && !loop.stopping_ ? &loop : nullptr;
}

bool Ring::setUp(std::string& error) {
    io_uring_params params{};
    // Room for the completions of a burst of multishot receives between two turns.
    // The ring is its thread's only wait, so the kernel need not interrupt the thread
    // to finish completions (COOP_TASKRUN): it does so when the thread enters the
    // ring, which the flag tells it to do when it has other work (TASKRUN_FLAG).
    // Kernels before 5.19 take the ring without them.
    const auto setUpRing = [&](unsigned flags) {
        params = io_uring_params{};
        params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | flags;
        params.cq_entries = kCompletionEntries;
        return io_uring_queue_init_params(kEntries, &ring_, &params);
    };
    int result = setUpRing(IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG);
    if (result == -EINVAL) result = setUpRing(0);
    if (result < 0) {
        error = "io_uring setup failed (" + uringErrorText(result) + ")";
        return false;
    }
    const auto fail = [&](const std::string& what, int result) {
        error = what + " (" + uringErrorText(result) + ")";
        if (bufferRing_) ::munmap(bufferRing_, bufferRingBytes_);
        bufferRing_ = nullptr;
        io_uring_queue_exit(&ring_);
        return false;
    };
    if (!(params.features & IORING_FEAT_NODROP)) return fail("io_uring may drop completions", EOPNOTSUPP);
    // The provided-buffer ring: the kernel picks a buffer for each datagram.
    bufferRingBytes_ = kBufferCount * sizeof(io_uring_buf);
    void* mapped =
        ::mmap(nullptr, bufferRingBytes_, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mapped == MAP_FAILED) return fail("cannot map io_uring's buffer ring", errno);
    bufferRing_ = static_cast<io_uring_buf_ring*>(mapped);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(bufferRing_);
    registration.ring_entries = kBufferCount;
    registration.bgid = kBufferGroup;
    if (const int result = io_uring_register_buf_ring(&ring_, &registration, 0); result < 0) {
        return fail("io_uring has no provided-buffer rings", result);
    }
    // Mapped, not allocated: a buffer's pages become resident only once a datagram
    // fills them, and each buffer begins on a page.
    bufferStride_ = MappedPages::roundUp(kBufferSize);
    buffers_ = MappedPages::map(kBufferCount * bufferStride_);
    if (!buffers_) return fail("cannot map io_uring's provided buffers", errno);
    io_uring_buf_ring_init(bufferRing_);
    // The lowest first: a quiet ring only ever touches the first few.
    spareBuffers_.reserve(kBufferCount);
    for (unsigned i = kBufferCount; i > 0; --i) spareBuffers_.push_back(static_cast<std::uint16_t>(i - 1));
    offer();
    if (!loop_.prepareWake()) return fail("cannot make the io loop's eventfd", errno);
    quiet_ = std::make_unique<QuietTimer>(*this);
    ready_ = true;
    loop_.useRing(*this);
    return true;
}

UringSlot Ring::hold(std::unique_ptr<UringOperation> operation, bool owned) {
    return slots_.insert(Slot{std::move(operation), 0, 0, owned});
}

UringOperation* Ring::held(UringSlot slot) {
    auto* held = slots_.get(slot);
    return held ? held->operation.get() : nullptr;
}

void Ring::letGo(UringSlot slot) {
    auto* held = slots_.get(slot);
    if (!held) return;
    held->owned = false;
    settle(slot);
}

void Ring::settle(UringSlot slot) {
    auto* held = slots_.get(slot);
    // Not while in use (its own completion runs): that settles it once done.
    if (!held || held->owned || held->inKernel > 0 || held->inUse > 0 || !held->operation) return;
    // A completion still on its way (one the kernel cannot have posted yet) finds
    // another generation.
    auto operation = std::move(held->operation);
    slots_.erase(slot);
    if (const auto ended = operation->ended; ended && !stopping_) ended(std::move(operation));
}

io_uring_sqe* Ring::rawEntry(std::uint64_t data) {
    // Behind what overflowed already, so that the kernel sees entries in the order
    // they were made (a linked pair stays together).
    io_uring_sqe* sqe = overflow_.empty() ? io_uring_get_sqe(&ring_) : nullptr;
    if (!sqe) {
        sqe = &overflow_.emplace_back();
        *sqe = io_uring_sqe{};
    }
    io_uring_sqe_set_data64(sqe, data);
    ++queued_;
    ++inFlight_;
    return sqe;
}

io_uring_sqe* Ring::entry(UringSlot slot) {
    if (auto* held = slots_.get(slot)) ++held->inKernel;
    return rawEntry(userData(slot));
}

void Ring::cancel(UringSlot slot) {
    if (const auto* held = slots_.get(slot); !held || held->inKernel == 0) return;
    io_uring_prep_cancel64(rawEntry(0), userData(slot), 0);
}

void Ring::submit() {
    if (queued_ == 0) return;
    for (;;) {
        // What overflowed moves into the room the last submission made; a linked
        // entry goes in only with the one it is linked to.
        while (!overflow_.empty()) {
            const bool linked = overflow_.front().flags & IOSQE_IO_LINK;
            if (io_uring_sq_space_left(&ring_) < (linked && overflow_.size() > 1 ? 2u : 1u)) break;
            *io_uring_get_sqe(&ring_) = overflow_.front();
            overflow_.pop_front();
            if (linked && !overflow_.empty()) {
                *io_uring_get_sqe(&ring_) = overflow_.front();
                overflow_.pop_front();
            }
        }
        ++counters_.submitCalls;
        const int submitted = io_uring_submit(&ring_);
        if (submitted > 0) counters_.submitted += static_cast<std::uint64_t>(submitted);
        // A kernel that takes none now (out of memory) gets the rest at the next submit.
        if (overflow_.empty() || submitted <= 0) break;
    }
    queued_ = overflow_.size();
}

void Ring::wait(std::optional<std::chrono::nanoseconds> limit) {
    if (limit && *limit <= std::chrono::nanoseconds::zero()) {
        if (queued_ > 0) {
            submit();
        } else if (IO_URING_READ_ONCE(*ring_.sq.kflags) & IORING_SQ_TASKRUN) {
            // Completions the kernel finishes only when this thread enters the ring.
            io_uring_get_events(&ring_);
        }
        return;
    }
    // What overflowed goes in first, as far as the kernel takes it; what the queue
    // holds then goes in with the wait.
    if (!overflow_.empty()) submit();
    __kernel_timespec timeout{};
    if (limit) {
        const auto ns = limit->count();
        timeout.tv_sec = ns / 1'000'000'000;
        timeout.tv_nsec = ns % 1'000'000'000;
    }
    const unsigned pending = io_uring_sq_ready(&ring_);
    ++counters_.submitCalls;
    io_uring_cqe* cqe = nullptr;
    const int result = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, limit ? &timeout : nullptr, nullptr);
    if (result >= 0 || result == -ETIME) counters_.submitted += pending - io_uring_sq_ready(&ring_);
    ++counters_.wakes;
    queued_ = overflow_.size() + io_uring_sq_ready(&ring_);
}

void Ring::later(UringSlot slot, SlotWork work) {
    if (stopping_) return;
    loop_.post([this, slot, work] {
        auto* operation = held(slot);
        if (!operation || stopping_) return;
        // Its own work may end its owner: the record stays through the call.
        const InUse inUse(*this, slot);
        work(*operation);
    });
}

void Ring::reap() {
    if (reaping_) return;
    reaping_ = true;
    unsigned taken = 0;  // buffers the kernel filled
    // Only the completions there when it began, so that the timers and the posts get
    // their turn however fast the kernel completes; the work they hand on runs at the
    // turn's end. What they queue goes in with the loop's wait, which returns at once
    // for what that completes at once: one system call a turn.
    for (unsigned ready = io_uring_cq_ready(&ring_); ready > 0; --ready) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_peek_cqe(&ring_, &cqe) != 0 || !cqe) break;
        // Copied and consumed first: the completion may queue more.
        const io_uring_cqe copy = *cqe;
        io_uring_cqe_seen(&ring_, cqe);
        ++counters_.completions;
        if (!(copy.flags & IORING_CQE_F_MORE) && inFlight_ > 0) --inFlight_;
        if (copy.flags & IORING_CQE_F_BUFFER) {
            ++buffersOut_;
            ++taken;
            ++takenTotal_;
            if (offered_ > 0) --offered_;
            const unsigned id = (copy.flags >> IORING_CQE_BUFFER_SHIFT) % kBufferCount;
            filled_[id] = copy.res > 0 ? static_cast<std::uint32_t>(copy.res) : 0;
            touched_.set(id);
            out_.set(id);
        }
        completeOne(copy);
    }
    if (taken > 0) review(taken);
    // The places the filled buffers left in the offer are filled from the spares now,
    // while their readers still hold them, and so is a wider offer the review set.
    offer();
    reaping_ = false;
    // More buffers resident than a quiet ring needs: the burst's end gives them back.
    if (taken > 0 && quiet_ && !quiet_->timer.armed() && widened() && !stopping_) {
        takenAtQuietLook_ = takenTotal_;
        quiet_->timer.at(IoLoop::Clock::now() + kQuietSpell);
    }
}

bool Ring::widened() const { return offerLimit_ > kLeastOffered || touched_.count() > kLeastOffered + 1; }

bool Ring::awaitingQuiet() const { return quiet_ && quiet_->timer.armed(); }

void Ring::quietCheck() {
    if (stopping_) return;
    if (!groupGone_ && takenTotal_ != takenAtQuietLook_) {
        // Not quiet yet: looked at again a spell later.
        takenAtQuietLook_ = takenTotal_;
        quiet_->timer.at(IoLoop::Clock::now() + kQuietSpell);
        return;
    }
    settleOffer();
}

void Ring::completeOne(const io_uring_cqe& cqe) {
    const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
    if (data == 0) return;  // nobody waits for it (a cancel)
    const UringSlot slot{static_cast<std::uint32_t>(data), static_cast<std::uint32_t>(data >> 32)};
    auto* operation = held(slot);
    if (!operation) {
        // Its slot is gone: nobody to tell, but a buffer it took is the ring's again.
        ++dropped_;
        if (cqe.flags & IORING_CQE_F_BUFFER) release(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        return;
    }
    if (auto* held = slots_.get(slot); !(cqe.flags & IORING_CQE_F_MORE) && held->inKernel > 0)
        --held->inKernel;
    const InUse inUse(*this, slot);
    if (operation->complete) operation->complete(*operation, cqe);
}

Ring::InUse::InUse(Ring& loop, UringSlot slot) : loop_(loop), slot_(slot) {
    if (auto* held = loop_.slots_.get(slot_)) ++held->inUse;
}

Ring::InUse::~InUse() {
    auto* held = loop_.slots_.get(slot_);
    if (!held) return;
    --held->inUse;
    loop_.settle(slot_);
}

void Ring::stopWaiting(UringSlot slot) {
    std::erase_if(starved_, [slot](const Starved& starved) { return starved.slot == slot; });
}

void Ring::dropPages(unsigned id, std::size_t from, std::size_t to) {
    counters_.bufferBytesReturned += MappedPages::giveBack(buffer(id), bufferStride_, from, to);
}

void Ring::release(unsigned id) {
    if (buffersOut_ > 0) --buffersOut_;
    out_.reset(id % kBufferCount);
    // Before the kernel has the buffer again: nothing writes it meanwhile, and a
    // later datagram finds fresh zeroed pages.
    if (const std::size_t filled = std::exchange(filled_[id % kBufferCount], 0);
        filled > kResidentBufferBytes)
        dropPages(id % kBufferCount, kResidentBufferBytes, filled);
    spareBuffers_.push_back(static_cast<std::uint16_t>(id % kBufferCount));
    offer();
    if (starved_.empty()) return;
    auto starved = std::move(starved_);
    starved_.clear();
    for (const auto& [slot, work] : starved) later(slot, work);
}

void Ring::offer() {
    if (!bufferRing_) return;
    const int mask = io_uring_buf_ring_mask(kBufferCount);
    int added = 0;
    while (offered_ < offerLimit_ && !spareBuffers_.empty()) {
        const std::uint16_t id = spareBuffers_.back();
        spareBuffers_.pop_back();
        io_uring_buf_ring_add(bufferRing_, buffer(id), kBufferSize, id, mask, added++);
        ++offered_;
    }
    if (added > 0) io_uring_buf_ring_advance(bufferRing_, added);
}

void Ring::review(unsigned taken) {
    busiest_ = std::max(busiest_, taken);
    sinceReview_ += taken;
    if (sinceReview_ < kOfferReview) return;
    // Twice what the busiest pass took, so a pass like it never runs the offer dry.
    offerLimit_ = std::clamp(std::bit_ceil(2 * busiest_), kLeastOffered, kBufferCount);
    busiest_ = 0;
    sinceReview_ = 0;
}

void Ring::whenBuffersReturn(UringSlot slot, SlotWork work) {
    if (stopping_) return;
    if (regrouping_) {
        // The group was gone for a moment, not its buffers: armed again at the end of
        // this turn, when the new offer is in place.
        later(slot, work);
        return;
    }
    if (groupGone_) {
        // Armed again once the group is back.
        stopWaiting(slot);
        starved_.push_back(Starved{slot, work});
        return;
    }
    // A receive armed again after the last one ran dry that took nothing before it ran
    // dry too: whatever the count of offered buffers says, it waits for one to come back.
    const bool tookSince = takenTotal_ != takenAtDry_;
    takenAtDry_ = takenTotal_;
    if (offered_ == 0 && !spareBuffers_.empty()) {
        // The offer ran dry while buffers were back: it widens, and the receive is
        // armed again in this turn, with buffers to take.
        offerLimit_ = std::min(2 * offerLimit_, kBufferCount);
        offer();
        later(slot, work);
        return;
    }
    if (offered_ > 0 && tookSince) {
        // Offered after the kernel found none.
        later(slot, work);
        return;
    }
    stopWaiting(slot);
    starved_.push_back(Starved{slot, work});
}

void Ring::settleOffer() {
    if (!bufferRing_ || stopping_ || reaping_) return;
    if (!groupGone_) {
        if (!widened()) return;
        // The offer is the kernel's until the group is gone: then no receive takes a
        // buffer of it, and a buffer one took before is reported by the reap that
        // follows (task work finished and overflowed completions flushed first). A
        // receive that finds the group gone meanwhile ends for want of a buffer, and is
        // armed again once the group is back.
        regrouping_ = true;
        if (io_uring_unregister_buf_ring(&ring_, kBufferGroup) != 0) {
            // The kernel keeps its offer: only the spares beyond the next few offered
            // give their pages back.
            regrouping_ = false;
            offerLimit_ = kLeastOffered;
            for (std::size_t i = 0; i + kLeastOffered < spareBuffers_.size(); ++i) {
                const unsigned id = spareBuffers_[i];
                if (!touched_.test(id)) continue;
                dropPages(id, 0, bufferStride_);
                touched_.reset(id);
            }
            return;
        }
        groupGone_ = true;
        io_uring_get_events(&ring_);
        reap();
        // Every buffer nobody holds is the ring's again: offered anew, the lowest first
        // as at the start; the few the offer holds keep their pages, the rest give
        // theirs back.
        spareBuffers_.clear();
        offered_ = 0;
        unsigned warm = 0;
        for (unsigned id = 0; id < kBufferCount; ++id) {
            if (out_.test(id)) continue;
            if (warm < kLeastOffered) {
                ++warm;
            } else if (touched_.test(id)) {
                dropPages(id, 0, bufferStride_);
                touched_.reset(id);
            }
        }
        for (unsigned id = kBufferCount; id > 0; --id) {
            if (!out_.test(id - 1)) spareBuffers_.push_back(static_cast<std::uint16_t>(id - 1));
        }
        offerLimit_ = kLeastOffered;
        busiest_ = 0;
        sinceReview_ = 0;
    }
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(bufferRing_);
    registration.ring_entries = kBufferCount;
    registration.bgid = kBufferGroup;
    io_uring_buf_ring_init(bufferRing_);
    offered_ = 0;
    if (const int result = io_uring_register_buf_ring(&ring_, &registration, 0); result < 0) {
        // Tried again a spell later; the receives that end meanwhile wait for it.
        regrouping_ = false;
        SystemLog("com.veltrix.kiv.KIVDNSProxy", "host")
            .error("Cannot offer io_uring's buffers again (" + uringErrorText(result) + ")");
        quiet_->timer.at(IoLoop::Clock::now() + kQuietSpell);
        return;
    }
    groupGone_ = false;
    offer();
    // What ended for want of the group while it was gone is armed again at the end of
    // this turn, and so is what waited for it.
    io_uring_get_events(&ring_);
    reap();
    regrouping_ = false;
    auto starved = std::move(starved_);
    starved_.clear();
    for (const auto& [slot, work] : starved) later(slot, work);
}

void Ring::shutdown() {
    if (!ready_ || stopping_) return;
    stopping_ = true;
    // Every operation still armed ends now, and its completion lets its holder go.
    io_uring_prep_cancel64(rawEntry(0), 0, IORING_ASYNC_CANCEL_ANY);
    // The cancels end every receive at once; what else is in the kernel's hands
    // (a send) ends as soon as it is done. Waited for by completion, not by the
    // clock, and for a bounded time: a record the kernel may still write is freed
    // only once it has reported.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    submit();
    reap();
    while (inFlight_ > 0) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        __kernel_timespec wait{ns / 1'000'000'000, ns % 1'000'000'000};
        submit();  // what the last reap queued (the overflow too)
        io_uring_cqe* cqe = nullptr;
        const int result = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &wait, nullptr);
        reap();
        if (result == -ETIME) break;
    }
    // The holders' own work lets them go (it sees the ring stopping).
    const auto atShutdown = shutdownWork_;
    for (auto* work : atShutdown) {
        // One may end another's holder, which forgets its work.
        if (std::find(shutdownWork_.begin(), shutdownWork_.end(), work) != shutdownWork_.end())
            work->run(*work);
    }
    starved_.clear();
    // What the kernel has not reported by now is kept until the ring itself goes, which
    // is after the io_context's socket service: its sockets cannot wait that long.
    slots_.forEach([](Slot& slot, UringSlot) {
        if (slot.operation) slot.operation->abandon();
    });
}

}  // namespace platform::ne
