#pragma once
// Descriptors that another process sends along with a message on a Unix-domain socket
// (SCM_RIGHTS). None of our sockets expects one, and none may reach a loop thread: the last close
// of what it names can sleep in the kernel (a TCP socket lingering on close, a file of a FUSE
// mount waiting for its daemon), for as long as the sender likes. So every socket another user
// can write to refuses them where the kernel can (SO_PASSRIGHTS off, Linux 6.16 and later; the
// sender's sendmsg fails with EPERM), and is otherwise read through receiveMessage(), which hands
// whatever came to a thread of its own that closes it.
//
// Threads: any. The closer thread starts on first use and is never ended.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace platform {

// Asks the kernel to refuse descriptors sent to `fd` (and to the connections a listening socket
// accepts). False where the kernel does not know the option; the caller then relies on
// receiveMessage().
bool refusePassedDescriptors(int fd);

struct ReceivedMessage {
    ssize_t length = -1;               // as recvmsg(2) returned it (with MSG_TRUNC on a datagram: its length)
    int error = 0;                     // errno when length < 0
    int flags = 0;                     // msg_flags
    std::size_t descriptors = 0;       // passed along with it, already handed to the closer
    std::optional<ucred> credentials;  // SCM_CREDENTIALS, when the socket asked for them
};

// recvmsg(2) of one message into `buffer`, with room for the most descriptors one message can
// carry, so that the kernel never closes one on the caller's thread for want of room.
ReceivedMessage receiveMessage(int fd, void* buffer, std::size_t size, int flags);

// Closes `fd` on the closer thread, never the caller's. A socket's lingering is given up first, so
// that one such socket does not hold the closes queued behind it.
void closeElsewhere(int fd);

// Closes a socket of ours that may hold unread messages carrying descriptors (closing it closes
// them). Refusing them now does not empty the queue of those sent before (a connection the
// service manager took before we ran): the socket is shut for reading and what waits is read out,
// its descriptors handed to the closer; then it is closed at once where it refuses them, else on
// the closer thread.
void closeReceivingSocket(int fd);

}  // namespace platform
