#pragma once
// An upstream connection's UDP socket: its descriptor alone, until a readiness wait on
// Asio's reactor is asked for (the epoll path), which hands it to Asio from then on.
// On the ring nothing of Asio's is made: Asio's reactor keeps a record for every socket
// it ever had open at once, for the life of the loop, each allocated on the thread that
// opened it among whatever a burst of queries allocated there, so that after the burst
// those records alone keep most of the thread's heap resident.
// Move-only, one owner; the loop's thread alone.
#include <asio/error_code.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <optional>
#include <utility>

#include "platform/FileDescriptor.hpp"

namespace platform::ne {

class UpstreamSocket {
public:
    UpstreamSocket() = default;
    // A non-blocking socket of `protocol` (close-on-exec); an empty one, `ec` set, when
    // none can be made.
    static UpstreamSocket open(const asio::ip::udp& protocol, asio::error_code& ec);
    explicit operator bool() const { return fd_.get() >= 0 || asio_; }
    int native_handle() const {
        return asio_ ? const_cast<asio::ip::udp::socket&>(*asio_).native_handle() : fd_.get();
    }
    void connect(const asio::ip::udp::endpoint& peer, asio::error_code& ec);
    asio::ip::udp::endpoint local_endpoint(asio::error_code& ec) const;
    // Asio's handle on the socket, made on `io` at the first ask (the reactor registers
    // the socket then), through which its readiness waits complete; null, `ec` set, when
    // the reactor cannot take it.
    asio::ip::udp::socket* waits(asio::io_context& io, asio::error_code& ec);
    // Ends the waits made through waits() (they complete aborted).
    void cancel(asio::error_code& ec);
    void close();

private:
    FileDescriptor fd_;  // until Asio has the socket
    asio::ip::udp protocol_ = asio::ip::udp::v4();
    std::optional<asio::ip::udp::socket> asio_;
};

}  // namespace platform::ne
