#include "platform/ne/RingUdpIo.hpp"

#include <liburing.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/BlockPool.hpp"
#include "platform/Recycled.hpp"
#include "platform/ne/IoLoop.hpp"
#include "platform/ne/UpstreamSockets.hpp"

namespace platform::ne {

namespace {

class RingListenPort;

// The listener's receive on the ring: armed while a reader waits (re-armed when the
// kernel ends it, as it does when the provided buffers run out: once a buffer comes
// back, never at once). A reader that stops waiting (a host that leaves its socket
// unread for a while) stops the receive too, and what had arrived is copied out of
// the ring's buffers, which go back to the kernel for the thread's other sockets:
// what comes meanwhile waits in the socket's own buffer, as on the epoll path. The
// ring holds it, in a slot the listener owns, and until the kernel has reported its
// end: it outlives its listener that long. A reader that waits always has a receive
// armed or on its way: one stopped and waited on again before the kernel has
// reported its end is armed again at that end, and the loop counts itself alive only
// while that holds (UringReader).
struct Multishot : UringOperation {
    struct Arrived {
        unsigned buffer;
        std::size_t length;
    };
    Ring* ring;
    UringSlot slot;        // the ring's, which holds it
    RingListenPort* port;  // null once the listener is gone
    int fd;
    msghdr shape{};                // how much room for the source address and control messages
    bool armed = false;            // a receive in the kernel, until its last completion
    bool ending = false;           // ... and a cancel of it asked for
    bool awaitingBuffer = false;   // ended for want of a buffer: armed again when one is back
    bool cancelled = false;        // for good: never armed again
    bool paused = false;           // the reader stopped waiting: the receive ends
    bool telling = false;          // the reader's handler runs
    bool tellQueued = false;       // ... or is about to, at the end of this turn
    std::vector<Arrived> arrived;  // not handed over yet
    std::vector<unsigned> held;    // handed over by the last receive()
    // What arrived in a buffer while (or just before) the receive was stopped,
    // copied out of it, oldest first; and the copies the last receive() handed over.
    std::vector<Datagram> backlog;
    std::vector<Datagram> servedBacklog;
    std::function<void(const asio::error_code&)> handler;
    std::function<void()> onEnded;  // the cancel's, once the kernel's receive has ended
    struct Drop : UringAtShutdown {
        Multishot* owner = nullptr;
    };
    Drop drop;  // at the io_context's shutdown
    struct Watch : UringReader {
        const Multishot* owner = nullptr;
    };
    Watch watch;

    Multishot(Ring& owner, RingListenPort& listener, bool wantControl, int descriptor)
        : ring(&owner), port(&listener), fd(descriptor) {
        complete = &Multishot::completed;
        drop.owner = this;
        drop.run = &Multishot::dropped;
        watch.owner = this;
        watch.served = &Multishot::served;
        // Rounded up to 8: the kernel puts the control messages right behind the
        // address, and a cmsghdr wants that alignment.
        shape.msg_namelen = (sizeof(sockaddr_in6) + 7) & ~std::size_t{7};
        shape.msg_controllen = wantControl ? kPacketInfoRoom : 0;
        ring->atShutdown(drop);
        ring->watch(watch);
    }

    ~Multishot() {
        // Off every list of the ring (work queued for its slot finds the slot gone).
        ring->forget(drop);
        ring->stopWaiting(slot);
        ring->forget(watch);
    }
    Multishot(const Multishot&) = delete;
    Multishot& operator=(const Multishot&) = delete;

    // The io_context is going: the reader's handler (which may hold the listener)
    // goes, as a waiting handler would on the epoll path.
    static void dropped(UringAtShutdown& work) {
        auto& me = *static_cast<Drop&>(work).owner;
        me.ring->forget(work);
        auto handler = std::move(me.handler);
        me.handler = nullptr;
        me.onEnded = nullptr;
        handler = nullptr;  // may end the listener, and with it this record
    }

    // Nothing while a receive is armed: one that a cancel is ending is armed again at
    // its last completion, if the reader waits then.
    void arm() {
        if (armed || cancelled || paused || !port || ring->stopping()) return;
        armed = true;
        awaitingBuffer = false;
        io_uring_sqe* sqe = ring->entry(slot);
        io_uring_prep_recvmsg_multishot(sqe, fd, &shape, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = Ring::kBufferGroup;
    }

    // Ends the kernel's receive, if armed (its last completion still comes).
    void disarm() {
        if (!armed || ending || ring->stopping()) return;
        ending = true;
        ring->cancel(slot);
    }

    void giveBack() {
        for (const unsigned buffer : held) ring->release(buffer);
        held.clear();
        servedBacklog.clear();
    }

    // Copies what arrived out of the ring's buffers and gives the buffers back.
    void copyOut() {
        for (const auto& item : arrived) {
            const auto* data = ring->buffer(item.buffer);
            backlog.emplace_back(data, data + item.length);
            ring->release(item.buffer);
        }
        arrived.clear();
    }

    // The reader stopped waiting: the receive ends and the buffers go back.
    void pause() {
        if (paused || cancelled) return;
        paused = true;
        disarm();
        giveBack();
        copyOut();
    }

    // For good (the listener's cancel or end): nothing kept, never armed again.
    void stop() {
        cancelled = true;
        disarm();
        giveBack();
        for (const auto& item : arrived) ring->release(item.buffer);
        arrived.clear();
        backlog.clear();
        ring->stopWaiting(slot);
        awaitingBuffer = false;
    }

    // Whether the reader, if it waits, has a receive armed or on its way.
    static bool served(const UringReader& reader) {
        const auto& me = *static_cast<const Watch&>(reader).owner;
        if (!me.handler || me.cancelled || !me.port || me.ring->stopping()) return true;
        return me.armed || me.awaitingBuffer;
    }

    bool pending() const { return !arrived.empty() || !backlog.empty(); }

    // Tells the reader once, after the rest of this turn's completions, so that one
    // call takes them all.
    void notify() {
        if (tellQueued || !handler || !pending() || !port || cancelled) return;
        tellQueued = true;
        ring->later(slot, &Multishot::told);
    }

    // Armed again once a buffer comes back, after the kernel ended the receive for
    // want of one.
    static void rearmed(UringOperation& operation) {
        auto& me = static_cast<Multishot&>(operation);
        me.awaitingBuffer = false;
        if (me.ring->stopping() || !me.port) return;
        me.arm();
    }

    static void told(UringOperation& operation) {
        auto& me = static_cast<Multishot&>(operation);
        me.tellQueued = false;
        if (me.ring->stopping() || !me.port || !me.handler || !me.pending() || me.cancelled) return;
        // The handler may end the listener: the record stays through the call.
        const Ring::InUse inUse(*me.ring, me.slot);
        auto handler = std::move(me.handler);
        me.handler = nullptr;
        me.telling = true;
        handler(asio::error_code());
        me.telling = false;
        // A reader that did not wait again has stopped reading for now.
        if (!me.handler && me.port) me.pause();
    }

    static void completed(UringOperation& operation, const io_uring_cqe& cqe) {
        auto& me = static_cast<Multishot&>(operation);
        const bool more = cqe.flags & IORING_CQE_F_MORE;
        if (!more) {
            me.armed = false;
            me.ending = false;
        }
        if (!more && me.cancelled && me.onEnded && !me.ring->stopping()) {
            auto ended = std::move(me.onEnded);
            me.onEnded = nullptr;
            ended();
        }
        const bool usable = me.port && !me.ring->stopping() && !me.cancelled;
        if (cqe.flags & IORING_CQE_F_BUFFER) {
            const unsigned buffer = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
            if (cqe.res >= 0 && usable) {
                me.arrived.push_back(Arrived{buffer, static_cast<std::size_t>(cqe.res)});
                // Stopped, but the datagram came first: kept, and its buffer goes back.
                if (me.paused) me.copyOut();
            } else {
                me.ring->release(buffer);
            }
        }
        if (!usable) return;
        if (!more && !me.paused) {
            if (cqe.res == -ENOBUFS) {
                // Armed again by the reader's next wait, or else as soon as a buffer
                // is back; never at once, which would only end the same way.
                me.awaitingBuffer = true;
                me.ring->whenBuffersReturn(me.slot, &Multishot::rearmed);
            } else {
                // Also the end of a receive stopped for a reader that waits again
                // (stopped and waited on before the kernel reported the end of it):
                // nothing else would arm it.
                me.arm();
            }
        }
        me.notify();
    }
};

// The replies of one write through the ring: the writer hears once the last has
// been sent, with the first error.
struct ClientSendGroup {
    std::size_t pending = 0;
    int error = 0;
    UdpListenPort::SendDone done;
};

// Spare records kept per thread at most, and the largest datagram whose memory a
// spare keeps: a classic one, as the thread's recycled datagrams; a burst of large
// replies or queries does not stay pinned.
constexpr std::size_t kMaxSpareRecords = 256;
constexpr std::size_t kMaxSpareRecordBytes = kDatagramRoom;
static_assert(Recycled<Datagram>::kMaxCapacity == kDatagramRoom,
              "a query's buffer, made with kDatagramRoom, is one the thread keeps");

std::vector<std::unique_ptr<UringOperation>>& clientSendPool() {
    thread_local std::vector<std::unique_ptr<UringOperation>> pool;
    return pool;
}

// A reply on its way to a client through the ring: it owns the bytes and the
// header until the kernel has sent them, in a slot of the ring's. Kept per thread
// and reused.
struct ClientSend : UringOperation {
    msghdr header{};
    iovec vector{};
    sockaddr_storage destination{};
    PacketInfoRoom control{};
    Datagram data;
    // A write of one reply, nearly every write, is told from here; one of several
    // through the group its records share (from the thread's pool of blocks).
    UdpListenPort::SendDone done;
    std::shared_ptr<ClientSendGroup> group;
    Ring* ring = nullptr;

    ClientSend() {
        complete = &ClientSend::completed;
        ended = &ClientSend::spare;
    }

    static void completed(UringOperation& operation, const io_uring_cqe& cqe) {
        auto& me = static_cast<ClientSend&>(operation);
        auto done = std::move(me.done);
        me.done = nullptr;
        auto group = std::move(me.group);
        // A ring that shuts down tells no writer: they are going.
        if (me.ring->stopping()) return;
        if (done) {
            done(cqe.res < 0 ? -cqe.res : 0);
            return;
        }
        if (!group) return;
        if (cqe.res < 0 && group->error == 0) group->error = -cqe.res;
        if (--group->pending == 0 && group->done) group->done(group->error);
    }

    // Not while the ring shuts down: it may be reaped by another thread, whose pool
    // this is not.
    static void spare(std::unique_ptr<UringOperation> record) {
        auto& me = static_cast<ClientSend&>(*record);
        me.done = nullptr;
        me.group.reset();
        if (clientSendPool().size() >= kMaxSpareRecords) return;
        if (me.data.capacity() > kMaxSpareRecordBytes) Datagram().swap(me.data);
        clientSendPool().push_back(std::move(record));
    }
};

// A reply on its way to a client, set up in its record: the bytes (taken from
// `datagram`, which gets the record's earlier buffer), the header and the
// packet-info live there until the kernel has sent them.
void fillClientSend(ClientSend& send, Datagram& datagram, const asio::ip::udp::endpoint& destination,
                    const asio::ip::udp::endpoint& from, bool wildcard) {
    std::swap(send.data, datagram);
    send.vector = iovec{send.data.data(), send.data.size()};
    const auto length = std::min<std::size_t>(destination.size(), sizeof send.destination);
    std::memcpy(&send.destination, destination.data(), length);
    setReplyHeader(send.header, send.vector, send.control, destination, from, wildcard);
    // The record's own copy of the address, not the caller's.
    send.header.msg_name = &send.destination;
    send.header.msg_namelen = static_cast<socklen_t>(length);
}

class RingListenPort final : public UdpListenPort {
public:
    RingListenPort(IoLoop& loop, Ring& ring, FileDescriptor fd, const asio::ip::udp::endpoint& bound,
                   bool wantDestination, std::size_t batchSize)
        : loop_(loop),
          fd_(std::move(fd)),
          bound_(bound),
          wantDestination_(wantDestination),
          batchSize_(batchSize) {
        auto record = std::make_unique<Multishot>(ring, *this, wantDestination_, fd_.get());
        multishot_ = record.get();
        multishot_->slot = ring.hold(std::move(record), true);
    }

    ~RingListenPort() override {
        multishot_->handler = nullptr;
        if (!multishot_->ring->stopping()) {
            // The kernel holds the socket while the receive is armed: ended now, so that
            // the port is free again as soon as this listener is gone.
            multishot_->stop();
            multishot_->ring->submit();
        }
        multishot_->port = nullptr;
        multishot_->ring->letGo(multishot_->slot);
    }

    std::vector<UdpReceived>& receive(std::size_t& truncated) override {
        thread_local std::vector<UdpReceived> received;
        received.clear();
        auto& shot = *multishot_;
        shot.giveBack();
        if (shot.cancelled) return received;
        if (!shot.backlog.empty()) {
            // What was copied out while the receive was stopped, first: it came first.
            const std::size_t take = std::min(shot.backlog.size(), batchSize_);
            for (std::size_t i = 0; i < take; ++i) shot.servedBacklog.push_back(std::move(shot.backlog[i]));
            shot.backlog.erase(shot.backlog.begin(),
                               shot.backlog.begin() + static_cast<std::ptrdiff_t>(take));
            // A backlog is rare (a reader that stopped waiting): its list goes once served.
            if (shot.backlog.empty()) shot.backlog.shrink_to_fit();
            for (const auto& copy : shot.servedBacklog) take1(copy.data(), copy.size(), truncated, received);
            return received;
        }
        std::size_t used = 0;
        for (; used < shot.arrived.size() && received.size() < batchSize_; ++used) {
            const auto& arrived = shot.arrived[used];
            shot.held.push_back(arrived.buffer);
            take1(shot.ring->buffer(arrived.buffer), arrived.length, truncated, received);
        }
        shot.arrived.erase(shot.arrived.begin(), shot.arrived.begin() + static_cast<std::ptrdiff_t>(used));
        return received;
    }

    void waitReadable(ReadableHandler handler) override {
        auto& shot = *multishot_;
        if (shot.cancelled) {
            // As a cancelled socket's wait: aborted, in a turn of its own.
            loop_.post([handler = std::move(handler)] { handler(asio::error::operation_aborted); });
            return;
        }
        shot.giveBack();
        shot.handler = std::move(handler);
        shot.paused = false;
        shot.arm();
        shot.notify();
    }

    void cancel(std::function<void()> ended) override {
        // Called from any thread: the ring is the listener's thread's.
        loop_.post([ring = multishot_->ring, slot = multishot_->slot, ended = std::move(ended)]() mutable {
            if (ring->stopping()) return;
            auto* shot = ring->find<Multishot>(slot);
            if (!shot) {
                // The listener went, and the kernel has reported its receive's end.
                if (ended) ended();
                return;
            }
            const Ring::InUse inUse(*ring, slot);
            // For good: the receive ends, what arrived and what was handed over go
            // back to the ring, and nothing arms it again.
            shot->stop();
            if (ended) {
                if (shot->armed) {
                    shot->onEnded = std::move(ended);
                } else {
                    ended();
                }
            }
            if (auto handler = std::move(shot->handler)) {
                shot->handler = nullptr;
                handler(asio::error::operation_aborted);
            }
        });
    }

    int sendFrom(std::vector<Datagram> datagrams,
                 const std::vector<const asio::ip::udp::endpoint*>& destinations,
                 const asio::ip::udp::endpoint& from, SendDone done) override {
        auto& ring = *multishot_->ring;
        if (!ring.inThread() || ring.stopping()) {
            // Not the ring's to do now: sent at once.
            const int error = sendRepliesNow(descriptor(), datagrams, destinations, from, wantDestination_);
            recycleAll(std::move(datagrams));
            if (done) done(error);
            return error;
        }
        const std::size_t total = std::min(datagrams.size(), destinations.size());
        if (total == 0) {
            recycleAll(std::move(datagrams));
            if (done) done(0);
            return 0;
        }
        // One reply's writer is told by its record; several replies share a group.
        std::shared_ptr<ClientSendGroup> group;
        SendDone single;
        if (total == 1) {
            single = std::move(done);
        } else if (done) {
            group = makePooled<ClientSendGroup>();
            group->pending = total;
            group->done = std::move(done);
        }
        auto& pool = clientSendPool();
        for (std::size_t i = 0; i < total; ++i) {
            std::unique_ptr<UringOperation> record;
            auto& send = takeSpare<ClientSend>(pool, record);
            send.group = group;
            if (single) send.done = std::exchange(single, SendDone{});
            send.ring = &ring;
            fillClientSend(send, datagrams[i], *destinations[i], from, wantDestination_);
            io_uring_prep_sendmsg(ring.entry(ring.hold(std::move(record), false)), descriptor(), &send.header,
                                  0);
        }
        // The buffers the records had before serve the next queries of this thread.
        recycleAll(std::move(datagrams));
        // In the kernel's hands at the end of this turn of the loop, with whatever else
        // the turn queued; the writer hears once the kernel has sent them.
        return 0;
    }

    int descriptor() const override { return fd_.get(); }
    bool onRing() const override { return true; }
    void loseReceive() override {
        multishot_->paused = true;
        multishot_->disarm();
    }

private:
    // Adds the datagram of one multishot receive record to `received`, unless it was
    // cut short (counted) or lacks its destination.
    void take1(const std::uint8_t* record, std::size_t length, std::size_t& truncated,
               std::vector<UdpReceived>& received) {
        auto& shot = *multishot_;
        auto* out = io_uring_recvmsg_validate(const_cast<std::uint8_t*>(record), static_cast<int>(length),
                                              &shot.shape);
        if (!out || (out->flags & (MSG_TRUNC | MSG_CTRUNC)) || out->namelen > shot.shape.msg_namelen) {
            ++truncated;
            return;
        }
        UdpReceived item;
        item.data = std::span<const std::uint8_t>(
            static_cast<const std::uint8_t*>(io_uring_recvmsg_payload(out, &shot.shape)),
            io_uring_recvmsg_payload_length(out, static_cast<int>(length), &shot.shape));
        item.source.resize(out->namelen);
        std::memcpy(item.source.data(), io_uring_recvmsg_name(out), out->namelen);
        item.local = bound_;
        if (wantDestination_) {
            msghdr header{};
            header.msg_control = io_uring_recvmsg_cmsg_firsthdr(out, &shot.shape);
            header.msg_controllen = out->controllen;
            if (!header.msg_control || !destinationFromControl(header, bound_.port(), item.local)) return;
        }
        received.push_back(item);
    }

    IoLoop& loop_;
    // Closed after the receive's end went in (the destructor's), so that the kernel
    // lets go of the socket with it.
    FileDescriptor fd_;
    asio::ip::udp::endpoint bound_;
    bool wantDestination_;
    std::size_t batchSize_;
    Multishot* multishot_ = nullptr;  // in a slot of the ring's that this listener owns
};

// Spares kept of each kind of upstream record, per thread; they serve the next.
std::vector<std::unique_ptr<UringOperation>>& spareSends() {
    thread_local std::vector<std::unique_ptr<UringOperation>> pool;
    return pool;
}
std::vector<std::unique_ptr<UringOperation>>& spareReceives() {
    thread_local std::vector<std::unique_ptr<UringOperation>> pool;
    return pool;
}

// An upstream send on the ring: owns its datagram until the kernel has sent it. A
// failure goes to its connection, if that is still there (its handle finds it).
struct RingSend : UringOperation {
    Datagram data;
    UpstreamUsers* users = nullptr;
    UpstreamHandle owner;
    std::uint64_t generation = 0;
    Ring* ring = nullptr;

    RingSend() {
        complete = &RingSend::completed;
        ended = &RingSend::spare;
    }

    static void completed(UringOperation& operation, const io_uring_cqe& cqe) {
        auto& me = static_cast<RingSend&>(operation);
        if (cqe.res >= 0 || me.ring->stopping()) return;
        if (auto* owner = me.users->find(me.owner)) owner->upstreamSendFailed(me.generation, -cqe.res);
    }

    // Spares are bounded in number and in the memory each keeps: a burst of large
    // queries does not stay pinned.
    static void spare(std::unique_ptr<UringOperation> record) {
        auto& me = static_cast<RingSend&>(*record);
        me.owner = UpstreamHandle{};
        me.data.clear();
        if (me.data.capacity() > kMaxSpareRecordBytes) Datagram().swap(me.data);
        if (spareSends().size() < kMaxSpareRecords) spareSends().push_back(std::move(record));
    }
};

// The wait for a reply on the ring, for one socket of a connection; one that
// completes after its connection has gone finds nobody.
struct RingReceive : UringOperation {
    UpstreamUsers* users = nullptr;
    UpstreamHandle owner;
    std::uint64_t generation = 0;
    Ring* ring = nullptr;

    RingReceive() {
        complete = &RingReceive::completed;
        ended = &RingReceive::spare;
    }

    static void completed(UringOperation& operation, const io_uring_cqe& cqe) {
        auto& me = static_cast<RingReceive&>(operation);
        auto* owner = me.users->find(me.owner);
        if (!owner) return;
        owner->upstreamPort().ringWait = UringSlot{};
        if (me.ring->stopping()) return;
        owner->upstreamReadable(me.generation, cqe.res < 0 ? -cqe.res : 0);
    }

    static void spare(std::unique_ptr<UringOperation> record) {
        static_cast<RingReceive&>(*record).owner = UpstreamHandle{};
        if (spareReceives().size() < kMaxSpareRecords) spareReceives().push_back(std::move(record));
    }
};

}  // namespace

std::unique_ptr<UdpListenPort> RingUdpIo::listen(FileDescriptor fd, asio::ip::udp protocol,
                                                 const asio::ip::udp::endpoint& bound, bool wantDestination,
                                                 std::size_t batchSize) {
    if (ring_.stopping()) return fallback_.listen(std::move(fd), protocol, bound, wantDestination, batchSize);
    return std::make_unique<RingListenPort>(loop_, ring_, std::move(fd), bound, wantDestination, batchSize);
}

std::pair<std::size_t, std::size_t> RingUdpIo::spareClientSends() {
    std::size_t bytes = 0;
    for (const auto& send : clientSendPool()) bytes += static_cast<const ClientSend&>(*send).data.capacity();
    return {clientSendPool().size(), bytes};
}

std::size_t RingUdpIo::send(UpstreamPort& port, std::span<Datagram> datagrams, std::span<int> errors) {
    if (!usable()) return fallback_.send(port, datagrams, errors);
    if (!port.socket) return 0;
    // In the kernel's hands at the end of the turn (the loop's wait), before the
    // sender's posted completion runs.
    const int fd = port.socket->native_handle();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        std::unique_ptr<UringOperation> record;
        auto& send = takeSpare<RingSend>(spareSends(), record);
        // The ring's record keeps the bytes; the emptied buffer it had serves a later datagram.
        std::swap(send.data, datagrams[i]);
        send.users = port.users;
        send.owner = port.user;
        send.generation = port.generation;
        send.ring = &ring_;
        const auto slot = ring_.hold(std::move(record), false);
        io_uring_prep_send(ring_.entry(slot), fd, send.data.data(), send.data.size(), 0);
        errors[i] = 0;
    }
    // Handed to the ring: counted as sent.
    return datagrams.size();
}

void RingUdpIo::waitReadable(UpstreamPort& port) {
    if (!usable()) {
        fallback_.waitReadable(port);
        return;
    }
    // A wait of an earlier socket still being cancelled arms this one when it ends.
    if (port.ringWait || !port.socket) return;
    std::unique_ptr<UringOperation> record;
    auto& receive = takeSpare<RingReceive>(spareReceives(), record);
    receive.users = port.users;
    receive.owner = port.user;
    receive.generation = port.generation;
    receive.ring = &ring_;
    port.ringWait = ring_.hold(std::move(record), false);
    // The ring waits for the reply, and the reply is read as on the epoll path: it
    // takes none of the ring's provided buffers, which the listeners' datagrams fill,
    // so a reply never waits behind clients' datagrams for room.
    io_uring_prep_poll_add(ring_.entry(port.ringWait), port.socket->native_handle(), POLLIN);
}

void RingUdpIo::waitWritable(UpstreamPort& port) {
    // Sends on the ring never wait for room; only what fell back to epoll does.
    fallback_.waitWritable(port);
}

void RingUdpIo::end(UpstreamPort& port, bool connected, int family, std::uint32_t mark) {
    if (!usable() || !port.socket) {
        fallback_.end(port, connected, family, mark);
        return;
    }
    // Ended before the socket's disconnect, which the ring runs after it.
    if (port.ringWait) ring_.cancel(port.ringWait);
    if (!connected || !ring_.inTurn()) {
        // Outside a turn, at once, as on the epoll path. The wait's cancel goes in at
        // the turn's end: a wait is a poll, which reads nothing, and its completion,
        // should the socket's next association bring a reply first, is its
        // connection's to ignore (an older socket's generation).
        fallback_.end(port, connected, family, mark);
        return;
    }
    // In a turn of the ring: the disconnect and the drain go in with the rest of it.
    UpstreamSockets::giveThroughRing(ring_, std::move(*port.socket), family, mark, *port.queue);
    port.socket.reset();
}

}  // namespace platform::ne
