#pragma once
// Linux: one listening UDP socket of the provider host, read with recvmmsg and
// written with sendmmsg. Sockets bound to a wildcard address learn each query's
// destination address (IP_PKTINFO / IPV6_PKTINFO) and answer from it, so a reply
// always leaves from the address the client queried.
//
// Threads: receive() and waitReadable() belong to the host's receive chain of this
// socket (one at a time); sendFrom() may be called from any thread. The socket
// closes when the last owner (the host or a flow still answering) lets go.
//
// The I/O is its loop's (IoLoop::udp, platform/ne/UdpIo.hpp): on the thread's
// io_uring ring the socket's receive stays armed (multishot) while a reader waits and
// fills the ring's provided buffers; waitReadable's handler runs once per turn of the
// loop that brought datagrams, and receive() hands them over as recvmmsg's would. A
// reader that does not wait again stops the receive, and what had arrived is copied
// out so that the buffers go back (what comes meanwhile waits in the socket's
// buffer); a cancelled listener gives everything back and is never armed again.
// Replies then go out as submissions at the end of the loop's turn, and their writer
// hears of each one's outcome.
//
// Memory: the receive slots belong to the receiving thread, not to the socket, and
// are shared by every listener that thread reads. A slot takes the largest UDP
// datagram, but only the pages that datagrams have actually filled are resident,
// and the pages beyond the first that a large one filled go back to the system
// before the next receive: a thread holds a page or so per slot, whatever it saw.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/ne/NEAppProxyFlow.hpp"
#include "platform/ne/UdpIo.hpp"

namespace platform::ne {

// The key of the hash that spreads queries over a group's sockets, drawn at start: a
// client that cannot know it cannot choose the socket, and so the thread, its queries
// reach (to crowd one thread while the others idle).
struct SteeringKey {
    std::uint32_t mask = 0;
    std::uint32_t multiplier = 1;  // odd
    static SteeringKey draw();
};

class UDPListener {
public:
    using Received = UdpReceived;

    // Binds `address`; with `reusePort` several listeners may share it. Throws
    // std::system_error naming the address when the socket cannot be made.
    UDPListener(asio::io_context& io, const asio::ip::udp::endpoint& address, bool reusePort,
                std::size_t batchSize);
    ~UDPListener();
    UDPListener(const UDPListener&) = delete;
    UDPListener& operator=(const UDPListener&) = delete;

    const asio::ip::udp::endpoint& boundEndpoint() const { return bound_; }
    bool wildcard() const { return bound_.address().is_unspecified(); }

    // One recvmmsg without waiting. The spans (and the vector) stay valid until the
    // next receive() of any listener on this thread, and on the ring no longer than
    // the readable handler's call unless it waits again (a reader that stops waiting
    // gives the ring's buffers back). Datagrams cut short by the buffer are left out
    // and counted in `truncated`.
    std::vector<Received>& receive(std::size_t& truncated) { return port_->receive(truncated); }
    void waitReadable(std::function<void(const asio::error_code&)> handler) {
        port_->waitReadable(std::move(handler));
    }
    // Ends the wait for good (the reader's handler gets operation_aborted). From any
    // thread. `ended`, when given, runs on the listener's thread once the socket is
    // read no more: on the ring, once the kernel has reported the end of its receive,
    // so that a process that stops its threads after it leaves the kernel nothing of
    // this socket to release later (the port is free when the process has gone).
    void cancel(std::function<void()> ended = {}) { port_->cancel(std::move(ended)); }

    // Sends the datagrams that reach this listener's SO_REUSEPORT group to its first
    // `sockets` members (in the order they were bound), spread by a hash of each
    // query's DNS id and client port under `key`, so that the threads behind the other
    // members are not woken. Datagrams too short to carry an id go to the first member.
    // Set on any member, it holds for the whole group; a count of 0 hands the choice
    // back to the kernel's hash of the addresses. Returns 0 or the errno of the failure
    // (the group keeps what it had).
    int steer(unsigned sockets, SteeringKey key);

    // Sends datagram i to destinations[i] from `from`; returns 0 or the first errno
    // (on the ring: 0 once handed to it).
    int sendFrom(const std::vector<Datagram>& datagrams,
                 const std::vector<const asio::ip::udp::endpoint*>& destinations,
                 const asio::ip::udp::endpoint& from) {
        return port_->sendFrom(std::vector<Datagram>(datagrams), destinations, from, {});
    }
    // The same, and `done` gets 0 or the first errno once every datagram has been
    // sent or has failed: at once on the epoll path, on the ring once the kernel has
    // reported each (on this thread; never, should the ring shut down first). The
    // datagrams are taken: their bytes are sent as they are, not copied.
    using SendDone = UdpListenPort::SendDone;
    void sendFrom(std::vector<Datagram> datagrams,
                  const std::vector<const asio::ip::udp::endpoint*>& destinations,
                  const asio::ip::udp::endpoint& from, SendDone done) {
        port_->sendFrom(std::move(datagrams), destinations, from, std::move(done));
    }

    // The spare records of replies sent through this thread's ring, and the bytes
    // their datagrams keep (tests).
    static std::pair<std::size_t, std::size_t> spareRingSends();

    // Whether this listener receives through io_uring.
    bool onRing() const { return port_->onRing(); }
    // Tests: the receive ends and is not armed again while the reader still waits, as
    // a lost re-arm would leave it. The reader's next wait arms it again.
    void loseReceive() { port_->loseReceive(); }

private:
    asio::ip::udp::endpoint bound_;
    std::unique_ptr<UdpListenPort> port_;
};

}  // namespace platform::ne
