#pragma once
// The UDP I/O of an io thread whose loop is Asio's reactor (epoll): a listener is
// read with recvmmsg once its socket is readable, replies and upstream sends go out
// with sendmmsg at once, and an upstream socket's reply or room is waited for with
// Asio's async_wait, completing on the loop's io_context (on the connection's queue
// where that is not the loop's own). Also what the ring's I/O falls back to where
// the ring cannot serve (a call from another thread, a ring that stops): its waits
// then complete through the connection's queue, which reaches the ring's loop.
#include "platform/ne/UdpIo.hpp"

namespace platform::ne {

class IoLoop;

class EpollUdpIo final : public UdpIo {
public:
    explicit EpollUdpIo(IoLoop& loop) : loop_(loop) {}

    std::unique_ptr<UdpListenPort> listen(FileDescriptor fd, asio::ip::udp protocol,
                                          const asio::ip::udp::endpoint& bound, bool wantDestination,
                                          std::size_t batchSize) override;
    std::size_t send(UpstreamPort& port, std::span<Datagram> datagrams, std::span<int> errors) override;
    void waitReadable(UpstreamPort& port) override;
    void waitWritable(UpstreamPort& port) override;
    void end(UpstreamPort& port, bool connected, int family, std::uint32_t mark) override;

    // The calling thread's receive slots (tests: what of them is resident).
    static std::span<const std::uint8_t> receiveSlots();

private:
    void armWait(UpstreamPort& port, asio::socket_base::wait_type type, bool UpstreamPort::*armed);

    IoLoop& loop_;
};

}  // namespace platform::ne
