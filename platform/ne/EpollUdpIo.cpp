#include "platform/ne/EpollUdpIo.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_allocator.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/BlockPool.hpp"
#include "platform/MappedPages.hpp"
#include "platform/Recycled.hpp"
#include "platform/ne/IoLoop.hpp"
#include "platform/ne/UpstreamSockets.hpp"

namespace platform::ne {

namespace {

constexpr std::size_t kReceiveSlot = 65536;
// What of a slot stays resident once its datagram has been read: the page a classic
// DNS datagram fills. The pages a larger one filled go back to the system before the
// slot is read into again, or a flood of large datagrams would leave every slot of
// every thread resident for good.
constexpr std::size_t kResidentSlotBytes = 4096;
constexpr std::size_t kUpstreamBatch = 64;

asio::ip::udp::endpoint endpointFrom(const sockaddr_storage& storage, socklen_t length) {
    asio::ip::udp::endpoint endpoint;
    if (length > endpoint.capacity()) length = static_cast<socklen_t>(endpoint.capacity());
    std::memcpy(endpoint.data(), &storage, length);
    endpoint.resize(length);
    return endpoint;
}

// The receiving thread's slots, shared by every listener it reads (a thread runs one
// receive at a time, and its caller is done with one batch before the next).
// Mapped, each slot on pages of its own: a slot's pages become resident only once a
// datagram that long has filled them, and go back once it has been read.
struct ReceiveArea {
    std::size_t capacity = 0;
    MappedPages buffers;
    std::vector<std::uint32_t> filled;  // bytes the last receive wrote, by slot
    std::vector<std::uint8_t> control;
    std::vector<mmsghdr> messages;
    std::vector<iovec> vectors;
    std::vector<sockaddr_storage> sources;
    std::vector<UdpReceived> received;

    std::uint8_t* slot(std::size_t i) const { return buffers.data() + i * kReceiveSlot; }

    void reserve(std::size_t batch) {
        if (batch <= capacity) return;
        buffers = MappedPages::map(batch * kReceiveSlot);
        if (!buffers) throw std::bad_alloc();
        filled.assign(batch, 0);
        control.assign(batch * kPacketInfoRoom, 0);
        messages.assign(batch, mmsghdr{});
        vectors.resize(batch);
        sources.resize(batch);
        received.reserve(batch);
        for (std::size_t i = 0; i < batch; ++i) {
            vectors[i] = iovec{slot(i), kReceiveSlot};
            auto& header = messages[i].msg_hdr;
            header.msg_name = &sources[i];
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
        }
        capacity = batch;
    }

    // The pages beyond each slot's head that the last datagrams filled go back to the
    // system: their bytes have been read (the caller is done with the last batch).
    void trim() {
        for (std::size_t i = 0; i < capacity; ++i) {
            if (filled[i] > kResidentSlotBytes)
                MappedPages::giveBack(slot(i), kReceiveSlot, kResidentSlotBytes, filled[i]);
            filled[i] = 0;
        }
    }
};

ReceiveArea& receiveArea(std::size_t batch) {
    thread_local ReceiveArea area;
    area.reserve(batch);
    return area;
}

class EpollListenPort final : public UdpListenPort {
public:
    EpollListenPort(IoLoop& loop, FileDescriptor fd, asio::ip::udp protocol,
                    const asio::ip::udp::endpoint& bound, bool wantDestination, std::size_t batchSize)
        : loop_(loop),
          socket_(loop.context()),
          bound_(bound),
          wantDestination_(wantDestination),
          batchSize_(batchSize) {
        // Handed to Asio as a descriptor that may have duplicates: other threads'
        // handles on this socket keep it open after this one closes, so Asio must take
        // it out of its epoll set itself instead of counting on the close.
        asio::error_code ec;
        socket_.assign(protocol, fd.get(), ec);
        if (ec) throw std::system_error(ec, "cannot open a UDP socket for " + bound.address().to_string());
        fd.release();
        socket_.non_blocking(true, ec);
    }

    std::vector<UdpReceived>& receive(std::size_t& truncated) override {
        auto& area = receiveArea(batchSize_);
        area.trim();
        for (std::size_t i = 0; i < batchSize_; ++i) {
            // recvmmsg writes back the lengths; set them afresh for every call.
            auto& header = area.messages[i].msg_hdr;
            header.msg_namelen = sizeof(sockaddr_storage);
            header.msg_control = wantDestination_ ? area.control.data() + i * kPacketInfoRoom : nullptr;
            header.msg_controllen = wantDestination_ ? kPacketInfoRoom : 0;
            header.msg_flags = 0;
        }
        int got;
        do {
            got = ::recvmmsg(descriptor(), area.messages.data(), static_cast<unsigned>(batchSize_),
                             MSG_DONTWAIT, nullptr);
        } while (got < 0 && errno == EINTR);
        auto& received = area.received;
        received.clear();
        for (int i = 0; i < got; ++i) {
            area.filled[static_cast<std::size_t>(i)] =
                static_cast<std::uint32_t>(std::min<std::size_t>(area.messages[i].msg_len, kReceiveSlot));
            auto& header = area.messages[i].msg_hdr;
            if (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
                ++truncated;
                continue;
            }
            UdpReceived item;
            item.data = std::span<const std::uint8_t>(area.slot(static_cast<std::size_t>(i)),
                                                      area.messages[i].msg_len);
            item.source = endpointFrom(area.sources[i], header.msg_namelen);
            item.local = bound_;
            if (wantDestination_ && !destinationFromControl(header, bound_.port(), item.local)) continue;
            received.push_back(item);
        }
        return received;
    }

    void waitReadable(ReadableHandler handler) override {
        socket_.async_wait(asio::socket_base::wait_read, std::move(handler));
    }

    void cancel(std::function<void()> ended) override {
        asio::error_code ignored;
        socket_.cancel(ignored);
        if (ended) loop_.post(std::move(ended));
    }

    int sendFrom(std::vector<Datagram> datagrams,
                 const std::vector<const asio::ip::udp::endpoint*>& destinations,
                 const asio::ip::udp::endpoint& from, SendDone done) override {
        const int error = sendRepliesNow(descriptor(), datagrams, destinations, from, wantDestination_);
        // Sent: their memory serves the next queries of this thread.
        recycleAll(std::move(datagrams));
        if (done) done(error);
        return error;
    }

    int descriptor() const override { return const_cast<asio::ip::udp::socket&>(socket_).native_handle(); }

private:
    IoLoop& loop_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint bound_;
    bool wantDestination_;
    std::size_t batchSize_;
};

// What a readiness wait tells its user, unless the wait belongs to an earlier socket
// or the user has gone (its handle finds nobody).
struct WaitDone {
    UpstreamUsers* users;
    UpstreamHandle handle;
    std::uint64_t generation;
    bool UpstreamPort::*armed;
    asio::socket_base::wait_type type;

    void operator()(const asio::error_code& ec) const {
        auto* user = users->find(handle);
        if (!user) return;
        auto& current = user->upstreamPort();
        if (generation != current.generation) return;
        current.*armed = false;
        if (type == asio::socket_base::wait_read) {
            user->upstreamReadable(generation, ec.value());
        } else if (!ec) {
            user->upstreamWritable(generation);
        }
    }
};

// The wait's record comes from the thread's pool of blocks, which keeps as many as
// were ever out at once (Asio's own cache keeps two).
template <typename Executor>
void startWait(UpstreamPort& port, asio::io_context& io, asio::socket_base::wait_type type,
               bool UpstreamPort::*armed, const Executor& executor) {
    const WaitDone done{port.users, port.user, port.generation, armed, type};
    asio::error_code ec;
    auto* socket = port.socket->waits(io, ec);
    if (!socket) {
        // Told in a later turn, as any wait's end.
        asio::post(executor, [done, ec] { done(ec); });
        return;
    }
    socket->async_wait(type,
                       asio::bind_allocator(PoolAllocator<std::byte>{}, asio::bind_executor(executor, done)));
}

}  // namespace

// One wait for `type` at a time (`armed`). On the connection's queue: a reused
// socket's own executor is its first owner's.
void EpollUdpIo::armWait(UpstreamPort& port, asio::socket_base::wait_type type, bool UpstreamPort::*armed) {
    if (port.*armed || !port.socket || !port.owner()) return;
    port.*armed = true;
    // Where Asio's reactor is the loop (this I/O is the loop's own, not the ring's
    // fallback), a wait for the loop's own queue completes straight on the io_context,
    // which only the loop's thread runs: still in a later turn than its arming, never
    // inside it. Through the queue, Asio's type-erased executor would first wrap each
    // completion in a block of its own, and the loop then post it once more.
    const auto* own = targetOf<LoopExecutor>(*port.queue);
    if (own && &own->loop() == &loop_ && &loop_.udp() == this) {
        startWait(port, loop_.context(), type, armed, loop_.context().get_executor());
    } else {
        startWait(port, loop_.context(), type, armed, *port.queue);
    }
}

std::unique_ptr<UdpListenPort> EpollUdpIo::listen(FileDescriptor fd, asio::ip::udp protocol,
                                                  const asio::ip::udp::endpoint& bound, bool wantDestination,
                                                  std::size_t batchSize) {
    return std::make_unique<EpollListenPort>(loop_, std::move(fd), protocol, bound, wantDestination,
                                             batchSize);
}

std::span<const std::uint8_t> EpollUdpIo::receiveSlots() {
    auto& area = receiveArea(0);
    return {area.buffers.data(), area.capacity * kReceiveSlot};
}

std::size_t EpollUdpIo::send(UpstreamPort& port, std::span<Datagram> datagrams, std::span<int> errors) {
    if (port.writeArmed || !port.socket) return 0;
    const int fd = port.socket->native_handle();
    std::size_t done = 0;
    while (done < datagrams.size()) {
        const std::size_t count = std::min(kUpstreamBatch, datagrams.size() - done);
        // Only the first `count` entries are used, each set here: no clearing of all 64.
        std::array<mmsghdr, kUpstreamBatch> messages;
        std::array<iovec, kUpstreamBatch> vectors;
        for (std::size_t i = 0; i < count; ++i) {
            auto& content = datagrams[done + i];
            vectors[i] = iovec{content.data(), content.size()};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i) errors[done + static_cast<std::size_t>(i)] = 0;
            done += static_cast<std::size_t>(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) break;
        // The first datagram of this round failed; report it and go on with the rest.
        errors[done++] = error;
    }
    return done;
}

void EpollUdpIo::waitReadable(UpstreamPort& port) {
    armWait(port, asio::socket_base::wait_read, &UpstreamPort::readArmed);
}

void EpollUdpIo::waitWritable(UpstreamPort& port) {
    armWait(port, asio::socket_base::wait_write, &UpstreamPort::writeArmed);
}

void EpollUdpIo::end(UpstreamPort& port, bool connected, int family, std::uint32_t mark) {
    if (!port.socket) return;
    if (connected) {
        // Its waits end (aborted) with it; its next association gets a port of its own.
        port.sockets->give(std::move(*port.socket), family, mark);
    } else {
        port.socket->close();
    }
    port.socket.reset();
}

}  // namespace platform::ne
