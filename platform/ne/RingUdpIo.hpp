#pragma once
// The UDP I/O of an io thread whose loop waits on its io_uring ring (Ring): a
// listener keeps a multishot receive armed while its reader waits, filling the
// ring's provided buffers; replies, upstream sends, the wait for a reply (a poll; the
// reply is then read with recvfrom) and a returning socket's disconnect and drain are
// submissions that go in at the end of the loop's turn. The ring's records live in
// its slots, never keeping their owners alive.
//
// What the ring cannot serve (a call from another thread than the ring's, a ring
// that stops) goes to the loop's epoll I/O, which needs no turn of the ring.
#include "platform/ne/UdpIo.hpp"

namespace platform::ne {

class IoLoop;

class RingUdpIo final : public UdpIo {
public:
    RingUdpIo(IoLoop& loop, Ring& ring, UdpIo& fallback) : loop_(loop), ring_(ring), fallback_(fallback) {}

    std::unique_ptr<UdpListenPort> listen(FileDescriptor fd, asio::ip::udp protocol,
                                          const asio::ip::udp::endpoint& bound, bool wantDestination,
                                          std::size_t batchSize) override;
    std::size_t send(UpstreamPort& port, std::span<Datagram> datagrams, std::span<int> errors) override;
    void waitReadable(UpstreamPort& port) override;
    void waitWritable(UpstreamPort& port) override;
    void end(UpstreamPort& port, bool connected, int family, std::uint32_t mark) override;

    // The spare records of replies sent through this thread's ring, and the bytes
    // their datagrams keep (tests).
    static std::pair<std::size_t, std::size_t> spareClientSends();

private:
    // Whether the caller may use the ring now: its thread, while it runs.
    bool usable() const { return ring_.inThread() && !ring_.stopping(); }

    IoLoop& loop_;
    Ring& ring_;
    UdpIo& fallback_;
};

}  // namespace platform::ne
