#include "platform/ne/UDPListenerLinux.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/FileDescriptor.hpp"
#include "platform/ne/IoLoop.hpp"
#include "platform/ne/RingUdpIo.hpp"

namespace platform::ne {

namespace {

// Room for the queries of a burst, or of a moment the thread spends elsewhere: the
// default buffer (about 200 KB) holds a few hundred small datagrams, a few
// milliseconds of a busy network's queries. Not much more: under a load beyond
// what the proxy can serve, a deeper queue would only answer everything later.
constexpr int kReceiveBuffer = 1 << 20;

void check(int result, const char* what, const asio::ip::udp::endpoint& address) {
    if (result == 0) return;
    const int error = errno;
    throw std::system_error(
        error, std::generic_category(),
        std::string(what) + " " + address.address().to_string() + " port " + std::to_string(address.port()));
}

}  // namespace

UDPListener::~UDPListener() = default;

UDPListener::UDPListener(asio::io_context& io, const asio::ip::udp::endpoint& address, bool reusePort,
                         std::size_t batchSize) {
    FileDescriptor socket(
        ::socket(address.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) check(-1, "cannot open a UDP socket for", address);
    const int fd = socket.get();
    const int one = 1;
    // No SO_REUSEADDR: on UDP it lets any other socket that sets it bind our port
    // too and take queries. Only the host's own sockets share, through SO_REUSEPORT.
    if (reusePort) {
        check(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), "cannot set SO_REUSEPORT on",
              address);
    }
    // Beyond the system's limit only with the right to raise it; else as much as the
    // limit allows. Either way the socket still works, so failures are not errors.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    // The same room for a burst of replies: a full send buffer is not waited for.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    if (address.address().is_v6()) {
        check(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one), "cannot set IPV6_V6ONLY on",
              address);
    }
    if (address.address().is_unspecified()) {
        if (address.address().is_v4()) {
            check(::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one), "cannot set IP_PKTINFO on",
                  address);
        } else {
            check(::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one),
                  "cannot set IPV6_RECVPKTINFO on", address);
        }
    }
    check(::bind(fd, address.data(), static_cast<socklen_t>(address.size())), "cannot listen on", address);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read the bound address");
    length = std::min<socklen_t>(length, static_cast<socklen_t>(bound_.capacity()));
    std::memcpy(bound_.data(), &local, length);
    bound_.resize(length);
    port_ = IoLoop::of(io).udp().listen(std::move(socket), address.protocol(), bound_, wildcard(),
                                        batchSize == 0 ? 1 : batchSize);
}

std::pair<std::size_t, std::size_t> UDPListener::spareRingSends() { return RingUdpIo::spareClientSends(); }

SteeringKey SteeringKey::draw() {
    std::random_device device;
    return SteeringKey{device(), device() | 1u};
}

int UDPListener::steer(unsigned sockets, SteeringKey key) {
    const int fd = port_->descriptor();
    if (sockets == 0) {
        const int unused = 0;
        if (::setsockopt(fd, SOL_SOCKET, SO_DETACH_REUSEPORT_BPF, &unused, sizeof unused) == 0) return 0;
        return errno == ENOENT ? 0 : errno;
    }
    // The kernel runs a group's program on the UDP payload and takes the member with
    // the index it returns: here a hash of the query's id and the client's port (read
    // back from the UDP header, behind an IPv4 header without options or an IPv6 header
    // without extensions; any other two bytes would do as well), so that clients that
    // all use one id still spread, and one client with many queries in flight too. The
    // hash multiplies the two, masked, by the key's odd multiplier and keeps the high
    // half, in which every bit of both has a say: the member follows from no bits a
    // client could hold still. A load beyond a short datagram's end ends the program
    // with 0 (the first member); an index past the group's last member (should the group
    // be smaller than asked) falls back to the kernel's hash, so no datagram is lost.
    const std::uint32_t sourcePort = SKF_NET_OFF + (bound_.address().is_v4() ? 20 : 40);
    std::array<sock_filter, 10> code{{
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),
        BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 16),
        BPF_STMT(BPF_MISC | BPF_TAX, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, sourcePort),
        BPF_STMT(BPF_ALU | BPF_OR | BPF_X, 0),
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_K, key.mask),
        BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, key.multiplier | 1u),
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),
        BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, sockets),
        BPF_STMT(BPF_RET | BPF_A, 0),
    }};
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) return errno;
    return 0;
}

}  // namespace platform::ne
