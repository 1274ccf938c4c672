#pragma once
// A TCP connection over 127.0.0.1 whose last close would sleep: the sending end lingers on close
// for an hour (SO_LINGER {1, 3600}) with data queued that its peer never reads. Handed to a
// process over a Unix-domain socket (SCM_RIGHTS), it holds whichever thread of that process
// closes it last. Destroying it closes the peer first: the reset it sends ends the lingering.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

namespace kiv::fakes {

// Sends `bytes` over the Unix-domain socket `fd` (to `name` when given) with one control message
// of type `type` (SCM_RIGHTS, SCM_CREDENTIALS) carrying `data`; what sendmsg(2) returned.
template <typename Data>
ssize_t sendWithControl(int fd, const sockaddr* name, socklen_t nameLength, std::string_view bytes, int type,
                        const Data& data, int flags = 0) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(Data))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(name);
    message.msg_namelen = nameLength;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(sizeof(Data));
    std::memcpy(CMSG_DATA(header), &data, sizeof data);
    return ::sendmsg(fd, &message, flags);
}

class LingeringSocket {
public:
    LingeringSocket() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // the peer's, by inheritance
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener);
            return;
        }
        sending_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(sending_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (::connect(sending_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            peer_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        const linger hour{1, 3600};
        ::setsockopt(sending_, SOL_SOCKET, SO_LINGER, &hour, sizeof hour);
        const std::string chunk(4096, 'x');
        while (::send(sending_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
    ~LingeringSocket() {
        if (peer_ >= 0) ::close(peer_);
        if (sending_ >= 0) {
            const linger none{1, 0};
            ::setsockopt(sending_, SOL_SOCKET, SO_LINGER, &none, sizeof none);
            ::close(sending_);
        }
    }
    LingeringSocket(const LingeringSocket&) = delete;
    LingeringSocket& operator=(const LingeringSocket&) = delete;

    explicit operator bool() const { return sending_ >= 0 && peer_ >= 0; }
    int sending() const { return sending_; }
    int peer() const { return peer_; }
    // Closes this process's copy of the lingering end once another holds one (a message in
    // flight, a receiver): never the last close, so it never sleeps here.
    void closeOwnCopy() {
        if (sending_ >= 0) ::close(sending_);
        sending_ = -1;
    }

    // Sends one byte carrying the lingering end over `unixSocket` (to `name` when given); what
    // sendmsg(2) returned, errno telling why not.
    ssize_t passOver(int unixSocket, const sockaddr* name = nullptr, socklen_t nameLength = 0) const {
        return sendWithControl(unixSocket, name, nameLength, "x", SCM_RIGHTS, sending_, MSG_NOSIGNAL);
    }

private:
    int sending_ = -1;
    int peer_ = -1;
};

}  // namespace kiv::fakes
