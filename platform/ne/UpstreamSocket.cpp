/*
 * Wraps an upstream UDP socket that starts as a raw non-blocking descriptor and passes into an
 * Asio socket the first time waits() asks for one. Until then, connect and getsockname act on the
 * descriptor directly. native_handle reads whichever of the two currently holds it.
 */
#include "platform/ne/UpstreamSocket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace platform::ne {

UpstreamSocket UpstreamSocket::open(const asio::ip::udp& protocol, asio::error_code& ec) {
    UpstreamSocket socket;
    socket.fd_ = FileDescriptor(::socket(protocol.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // If socket() fails, the descriptor is negative and errno is read at once. protocol_ is still
    // recorded.
    ec = socket.fd_.get() < 0 ? asio::error_code(errno, asio::system_category()) : asio::error_code();
    socket.protocol_ = protocol;
    return socket;
}

void UpstreamSocket::connect(const asio::ip::udp::endpoint& peer, asio::error_code& ec) {
    // A datagram socket's connect only sets its peer and binds it a port: it never waits.
    int result;
    do {
        // Only EINTR is retried. Any other failure is reported through `ec`.
        result = ::connect(native_handle(), peer.data(), static_cast<socklen_t>(peer.size()));
    } while (result != 0 && errno == EINTR);
    ec = result == 0 ? asio::error_code() : asio::error_code(errno, asio::system_category());
}

asio::ip::udp::endpoint UpstreamSocket::local_endpoint(asio::error_code& ec) const {
    asio::ip::udp::endpoint local;
    // capacity() gives room for either family's address, and resize then trims the endpoint to
    // what the kernel actually wrote.
    auto length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(native_handle(), local.data(), &length) != 0) {
        ec = asio::error_code(errno, asio::system_category());
        return {};
    }
    local.resize(length);
    ec = {};
    return local;
}

asio::ip::udp::socket* UpstreamSocket::waits(asio::io_context& io, asio::error_code& ec) {
    ec = {};
    // A later call returns the same Asio socket, with `ec` cleared.
    if (asio_) return &*asio_;
    if (fd_.get() < 0) {
        ec = asio::error::bad_descriptor;
        return nullptr;
    }
    asio_.emplace(io);
    // On failure the descriptor stays ours.
    asio_->assign(protocol_, fd_.get(), ec);
    if (ec) {
        asio_.reset();
        return nullptr;
    }
    // The descriptor is released only once assign has succeeded, so exactly one of fd_ and asio_
    // owns it and it is never closed twice.
    fd_.release();
    return &*asio_;
}

void UpstreamSocket::cancel(asio::error_code& ec) {
    ec = {};
    if (asio_) asio_->cancel(ec);
}

void UpstreamSocket::close() {
    asio::error_code ignored;
    if (asio_) asio_->close(ignored);
    asio_.reset();
    // This closes the descriptor of a socket that Asio never took over. When Asio did take it, fd_
    // is already empty.
    fd_.close();
}

}  // namespace platform::ne
