#pragma once
// The UDP I/O of one io thread's loop: receiving on a listening socket, replying
// from the address a client queried, sending to and reading from an upstream
// socket, ending either. One per loop (IoLoop::udp), chosen once with the loop's
// backend: the ring's (RingUdpIo, submissions that go in at the end of the loop's
// turn) or Asio's reactor (EpollUdpIo, readiness waits and system calls). The
// socket classes (UDPListener, NWUDPConnection) hold their sockets' state and ask
// their loop's UdpIo for the I/O; none of them knows which backend runs it.
//
// Threads: a UdpIo and what it makes belong to the loop's thread; where a call
// comes from another (a reply written from a test's thread), the backend does it
// the way that needs no turn of the loop.
#include <sys/socket.h>

#include <array>
#include <asio/error_code.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/FileDescriptor.hpp"
#include "platform/InlineFunction.hpp"
#include "platform/SlotTable.hpp"
#include "platform/ne/NEAppProxyFlow.hpp"
#include "platform/ne/Queue.hpp"
#include "platform/ne/Ring.hpp"
#include "platform/ne/UpstreamSocket.hpp"

namespace platform::ne {

class UpstreamSockets;

// One datagram a listener received: its bytes (lent until the listener's next
// receive), who sent it and the address it was sent to.
struct UdpReceived {
    std::span<const std::uint8_t> data;
    asio::ip::udp::endpoint source;
    asio::ip::udp::endpoint local;
};

// The I/O of one listening socket. Made by UdpIo::listen, owned by its listener;
// destroying it ends the socket's receive and closes the socket (on the ring once the
// kernel let go of it, so the port is free when the destructor returns).
class UdpListenPort {
public:
    using ReadableHandler = std::function<void(const asio::error_code&)>;
    using SendDone = InlineFunction<void(int error), 64>;

    virtual ~UdpListenPort() = default;
    // What arrived, without waiting: valid until the next receive() on this thread
    // (on the ring no longer than the readable handler's call unless it waits again).
    // Datagrams cut short are left out and counted in `truncated`.
    virtual std::vector<UdpReceived>& receive(std::size_t& truncated) = 0;
    virtual void waitReadable(ReadableHandler handler) = 0;
    // Ends the wait for good (from any thread); `ended` runs on the loop's thread once
    // the socket is read no more.
    virtual void cancel(std::function<void()> ended) = 0;
    // Sends datagram i to destinations[i] from `from`; `done` (when given) hears 0 or
    // the first errno once every datagram has been sent or has failed. Returns the
    // first errno known now (0 once handed to the ring). The datagrams are the port's:
    // on the ring each one's bytes go into its send as they are, and the memory left
    // over goes back to the thread's spares.
    virtual int sendFrom(std::vector<Datagram> datagrams,
                         const std::vector<const asio::ip::udp::endpoint*>& destinations,
                         const asio::ip::udp::endpoint& from, SendDone done) = 0;
    virtual int descriptor() const = 0;
    // Tests: whether the receive is the ring's; the receive lost as a missed re-arm
    // would lose it (the reader's next wait arms it again).
    virtual bool onRing() const { return false; }
    virtual void loseReceive() {}
};

// What the I/O of an upstream socket tells the connection that owns it. Each call
// names the socket (its generation): one the connection replaced since is not its
// current one.
class UpstreamUser;

// The upstream connections of one loop, by handle (a connection's place: its index
// and that place's generation, zero for none). A wait, a send's record or work
// posted for a connection holds its handle, never the connection: once the
// connection has gone (its owner destroyed it), its place's generation has moved on
// and whatever still comes for it finds nobody. The loop's thread's alone.
using UpstreamUsers = platform::SlotTable<UpstreamUser*>;
using UpstreamHandle = UpstreamUsers::Handle;

// One upstream connection's socket, as its loop's UdpIo sees it: the socket, its
// generation, and the waits the backend keeps for it (one read and one write at a
// time). The connection owns it.
struct UpstreamPort {
    std::optional<UpstreamSocket> socket;
    std::uint64_t generation = 0;  // bumped per socket; a wait of an older one is stale
    // The connection's table and handle there: what completes for the socket finds
    // the connection through them, or finds it gone.
    UpstreamUsers* users = nullptr;
    UpstreamHandle user;
    const Queue* queue = nullptr;  // the connection's, where its waits complete
    UpstreamSockets* sockets = nullptr;
    // The backends' own: a readiness wait of each kind (epoll), a poll on the ring.
    bool readArmed = false;
    bool writeArmed = false;
    UringSlot ringWait;

    UpstreamUser* owner() const { return users ? users->find(user) : nullptr; }
};

class UpstreamUser {
public:
    virtual UpstreamPort& upstreamPort() = 0;
    // Socket `generation` may be read (error 0), or its wait ended with `error`.
    virtual void upstreamReadable(std::uint64_t generation, int error) = 0;
    // Socket `generation` has room for the sends that waited.
    virtual void upstreamWritable(std::uint64_t generation) = 0;
    // A send counted as done failed later, with `error`.
    virtual void upstreamSendFailed(std::uint64_t generation, int error) = 0;

protected:
    ~UpstreamUser() = default;
};

class UdpIo {
public:
    virtual ~UdpIo() = default;

    // The I/O of the bound, non-blocking UDP socket `fd`, read
    // `batchSize` datagrams at a time; `wantDestination` when each datagram's
    // destination address is read from its packet-info.
    virtual std::unique_ptr<UdpListenPort> listen(FileDescriptor fd, asio::ip::udp protocol,
                                                  const asio::ip::udp::endpoint& bound, bool wantDestination,
                                                  std::size_t batchSize) = 0;

    // Sends the front of `datagrams` on the port's connected socket: returns how many
    // are done (each one's errno, 0 for sent, in `errors`); the rest wait for room
    // (waitWritable). A datagram handed to the ring is done, its bytes swapped for
    // an empty buffer.
    virtual std::size_t send(UpstreamPort& port, std::span<Datagram> datagrams, std::span<int> errors) = 0;
    // One wait at a time for a reply on the port's socket; its user hears of it.
    virtual void waitReadable(UpstreamPort& port) = 0;
    virtual void waitWritable(UpstreamPort& port) = 0;
    // The port's socket goes: its waits end, and a `connected` one goes back to the
    // port's UpstreamSockets (disconnected and drained), any other is closed.
    virtual void end(UpstreamPort& port, bool connected, int family, std::uint32_t mark) = 0;

    // The loop's upstream connections, by handle (the ring's I/O and the epoll I/O it
    // falls back to share the ring's: a port names its table).
    UpstreamUsers& upstreamUsers() { return upstreamUsers_; }

private:
    UpstreamUsers upstreamUsers_;
};

// Room for one packet-info control message, either family (a multiple of 8).
inline constexpr std::size_t kPacketInfoRoom = 64;
using PacketInfoRoom = std::array<std::uint8_t, kPacketInfoRoom>;

// A reply's header: to `destination`, from `from` when `wildcard` (the packet-info
// control message, in `control`, makes it leave from the address the client
// queried), its one buffer `vector`.
void setReplyHeader(msghdr& header, iovec& vector, PacketInfoRoom& control,
                    const asio::ip::udp::endpoint& destination, const asio::ip::udp::endpoint& from,
                    bool wildcard);
// The destination address a packet-info control message of `header` names, if any.
bool destinationFromControl(msghdr& header, std::uint16_t port, asio::ip::udp::endpoint& local);
// Replies with sendmmsg, not waiting for room: 0 or the first errno (a datagram that
// finds the send buffer full is lost, as any datagram may be; the rest still go).
int sendRepliesNow(int fd, const std::vector<Datagram>& datagrams,
                   const std::vector<const asio::ip::udp::endpoint*>& destinations,
                   const asio::ip::udp::endpoint& from, bool wildcard);

}  // namespace platform::ne
