/*
 * Builds and reads the packet-info control messages that tie a reply's source address to the
 * address a query reached, and sends a batch of replies with sendmmsg without ever blocking.
 * setReplyHeader fills one msghdr per reply, adding a packet-info message only for wildcard
 * sockets, so the kernel sends from `from`. destinationFromControl reads the same kind of message
 * back from a received header. sendRepliesNow builds the headers on the stack for up to 8 replies
 * and on the heap beyond that, then calls sendmmsg until every reply has been sent or counted as
 * lost.
 */
#include "platform/ne/UdpIo.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::ne {

// These checks keep putPacketInfo within one PacketInfoRoom for either address family.
static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) <= kPacketInfoRoom);
static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= kPacketInfoRoom);

namespace {

// Writes `info` as the one control message of `header`, whose control buffer is
// zeroed and large enough.
template <typename Info>
void putPacketInfo(msghdr& header, int level, int type, const Info& info) {
    // The caller has already set msg_controllen to the whole 64-byte room, so CMSG_FIRSTHDR finds
    // a header there instead of returning null.
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    // Shrinking the length to this one message's space keeps the kernel from reading the zeroed
    // bytes after it as more control messages.
    header.msg_controllen = CMSG_SPACE(sizeof info);
}

}  // namespace

void setReplyHeader(msghdr& header, iovec& vector, PacketInfoRoom& control,
                    const asio::ip::udp::endpoint& destination, const asio::ip::udp::endpoint& from,
                    bool wildcard) {
    // Resetting the whole header clears msg_control and msg_flags, so a non-wildcard reply carries
    // no control data and leaves from the socket's bound address.
    header = msghdr{};
    header.msg_name = const_cast<sockaddr*>(destination.data());
    header.msg_namelen = static_cast<socklen_t>(destination.size());
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    if (!wildcard) return;
    control.fill(0);
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    if (from.address().is_v4()) {
        in_pktinfo info{};
        const auto bytes = from.address().to_v4().to_bytes();
        // Only the source address is set. The interface index stays 0, so routing picks the
        // outgoing interface.
        std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
        putPacketInfo(header, IPPROTO_IP, IP_PKTINFO, info);
    } else {
        in6_pktinfo info{};
        const auto bytes = from.address().to_v6().to_bytes();
        std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
        putPacketInfo(header, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
}

// The first packet-info message of either family wins. The port comes from the caller because
// packet-info carries only an address. If no such message is found, `local` is left as it was.
bool destinationFromControl(msghdr& header, std::uint16_t port, asio::ip::udp::endpoint& local) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
            local = asio::ip::udp::endpoint(asio::ip::address_v4(bytes), port);
            return true;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
            local = asio::ip::udp::endpoint(asio::ip::address_v6(bytes), port);
            return true;
        }
    }
    return false;
}

int sendRepliesNow(int fd, const std::vector<Datagram>& datagrams,
                   const std::vector<const asio::ip::udp::endpoint*>& destinations,
                   const asio::ip::udp::endpoint& from, bool wildcard) {
    // When the sizes differ, the extra entries of the longer vector are ignored; with 3 datagrams
    // and 5 destinations, 3 replies go out.
    const std::size_t total = std::min(datagrams.size(), destinations.size());
    constexpr std::size_t kInline = 8;
    // Left uninitialised: only the first `total` entries are used, each set below.
    std::array<mmsghdr, kInline> inlineMessages;
    std::array<iovec, kInline> inlineVectors;
    std::array<PacketInfoRoom, kInline> inlineControl;
    std::vector<mmsghdr> heapMessages;
    std::vector<iovec> heapVectors;
    std::vector<PacketInfoRoom> heapControl;
    mmsghdr* messages = inlineMessages.data();
    iovec* vectors = inlineVectors.data();
    PacketInfoRoom* control = inlineControl.data();
    // With 20 replies, for example, all three arrays come from the heap, sized to exactly 20.
    if (total > kInline) {
        heapMessages.resize(total);
        heapVectors.resize(total);
        heapControl.resize(total);
        messages = heapMessages.data();
        vectors = heapVectors.data();
        control = heapControl.data();
    }
    for (std::size_t i = 0; i < total; ++i) {
        vectors[i] = iovec{const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
        messages[i].msg_len = 0;
        setReplyHeader(messages[i].msg_hdr, vectors[i], control[i], *destinations[i], from, wildcard);
    }
    // Only the first errno is kept; any later failure in the same batch is not reported.
    int firstError = 0;
    std::size_t done = 0;
    while (done < total) {
        // Each call resumes at `done`. If 5 of 8 replies went out, the next call offers messages 5
        // to 7.
        const int sent = ::sendmmsg(fd, messages + done, static_cast<unsigned>(total - done), MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        const int error = errno;
        // An interrupted call retries the same message without counting it.
        if (error == EINTR) continue;
        // A full send buffer is not waited for: the io thread never sleeps, and the
        // client asks again as for any datagram lost on the way. The writer hears of it.
        if (firstError == 0) firstError = error;
        ++done;  // that datagram is lost; the rest still go
    }
    return firstError;
}

}  // namespace platform::ne
