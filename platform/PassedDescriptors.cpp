#include "platform/PassedDescriptors.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/NoDestructor.hpp"

// The C library's headers may be older than the kernel.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif
#ifndef SCM_MAX_FD
#define SCM_MAX_FD 253
#endif

namespace platform {
namespace {

class Closer {
public:
    void close(int fd) {
        {
            std::lock_guard lock(mutex_);
            // Each entry is an open descriptor of the process: the kernel's limit on those bounds the queue.
            pending_.push_back(fd);
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        ready_.notify_one();
    }

private:
    void run() {
        for (;;) {
            int fd = -1;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !pending_.empty(); });
                fd = pending_.front();
                pending_.pop_front();
            }
            // What the sender made of its socket is not ours to honour: no lingering.
            const linger none{1, 0};
            (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
            ::close(fd);
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<int> pending_;
    bool started_ = false;
};

Closer& closer() {
    static NoDestructor<Closer> instance;
    return *instance;
}

// Reads what waits in `fd`'s receive queue, once shut for reading, until it is empty; false when it
// still may hold something. A queue is bounded by the sender's buffer: the rounds, by that over the
// least a message with descriptors takes.
bool drainQueued(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
    std::array<char, 16 * 1024> scratch;
    for (int round = 0; round < 4096; ++round) {
        const ReceivedMessage got = receiveMessage(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (got.length < 0) {
            if (got.error == EAGAIN || got.error == EWOULDBLOCK) return true;
            // Not a socket read this way (a listening one keeps its queue in its connections).
            if (got.error == EBADF || got.error == ENOTSOCK || got.error == EINVAL || got.error == ENOTCONN ||
                got.error == EOPNOTSUPP)
                return false;
            continue;  // EINTR, or an error the socket tells once (a peer's reset) before what is queued
        }
        // A stream's end; a datagram socket's queue ends in EAGAIN, as an empty datagram may come first.
        if (got.length == 0 && got.descriptors == 0 && type != SOCK_DGRAM) return true;
    }
    return false;
}

}  // namespace

bool refusePassedDescriptors(int fd) {
    const int off = 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0;
}

ReceivedMessage receiveMessage(int fd, void* buffer, std::size_t size, int flags) {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * SCM_MAX_FD)>
        control{};
    iovec part{buffer, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ReceivedMessage received;
    received.length = ::recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    if (received.length < 0) {
        received.error = errno;
        return received;
    }
    received.flags = message.msg_flags;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET) continue;
        if (header->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
                closeElsewhere(passed);
            }
            received.descriptors += count;
        } else if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred sender{};
            std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
            received.credentials = sender;
        }
    }
    return received;
}

void closeElsewhere(int fd) {
    if (fd >= 0) closer().close(fd);
}

void closeReceivingSocket(int fd) {
    if (fd < 0) return;
    // A socket that refuses descriptors now may hold some sent before it did (a connection the
    // service manager took before we ran): they are read out and handed to the closer, or the
    // close would drop them here. The peer can send no more meanwhile.
    (void)::shutdown(fd, SHUT_RD);
    const bool drained = drainQueued(fd);
    int passes = 1;
    socklen_t length = sizeof passes;
    if (drained && ::getsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &passes, &length) == 0 && passes == 0) {
        ::close(fd);
    } else {
        closeElsewhere(fd);
    }
}

}  // namespace platform
