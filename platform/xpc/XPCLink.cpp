// The socket link of a connection: connecting on demand, writing the queued output, reading
// frames, holding a bounded peer's reading back, and the partial-frame timer. The socket is read
// and written on the reactor thread only; sendReplyFrame() and callFinished() may be called from
// any thread, and the ...Locked routines run under the connection's lock.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Clock.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/PassedDescriptors.hpp"
#include "platform/Reactor.hpp"
#include "platform/xpc/XPCConnection.hpp"
#include "platform/xpc/XPCConnectionState.hpp"
#include "platform/xpc/XPCServiceAddress.hpp"

namespace platform {

using xpcdetail::kMaxQueuedOutput;

// Removes the descriptor from the reactor and closes it on the reactor thread: it runs inline when
// already there, otherwise it is posted, so the close never races the reactor's own reads of `fd`.
// A token of 0 means the socket was never registered, so only the close is done. A negative `fd`
// does nothing.
void xpcdetail::closeSocket(int fd, std::uint64_t token) {
    if (fd < 0) return;
    auto& reactor = Reactor::instance();
    auto close = [fd, token, &reactor] {
        if (token != 0) reactor.remove(token, fd);
        closeReceivingSocket(fd);
    };
    if (reactor.onReactorThread()) {
        close();
    } else {
        reactor.post(close);
    }
}

// The frame is queued and counted into `outBytes` under the lock. The `flushScheduled` flag keeps
// to one the flushes posted and not yet run. Past `kMaxQueuedOutput` no flush is posted and the
// connection is invalidated instead.
void XPCConnection::sendReplyFrame(std::string frame) {
    std::string overflow;
    {
        auto s = core_->state.lock();
        // A reply for a peer that has gone away has nobody to reach.
        if (s->link != LinkState::Link::connected) return;
        s->outBytes += frame.size();
        s->out.push_back({std::move(frame), 0, {}});
        if (s->outBytes > kMaxQueuedOutput) {
            overflow = "more than " + std::to_string(kMaxQueuedOutput) + " bytes wait to be sent";
        } else if (!s->flushScheduled) {
            s->flushScheduled = true;
            Reactor::instance().post([self = shared_from_this()] { self->flushOnReactor(); });
        }
    }
    // Called only after the lock's scope has ended, because invalidation may need that lock
    // itself.
    if (!overflow.empty()) invalidateWith(xpcInvalidError(serviceName_, overflow), overflow);
}

// Clearing `flushScheduled` first lets a `sendReplyFrame` arriving during this flush post a new
// one. An idle link connects only when output is waiting. Failures are acted on after the lock is
// released.
void XPCConnection::flushOnReactor() {
    std::string failure;
    bool lost = false;
    {
        auto s = core_->state.lock();
        s->flushScheduled = false;
        if (s->link == LinkState::Link::invalid || !s->running()) return;
        if (s->link == LinkState::Link::idle) {
            if (s->out.empty()) return;
            failure = connectLocked(*s);
        }
        if (failure.empty()) lost = !writeLocked(*s);
    }
    if (!failure.empty()) {
        invalidateWith(xpcInvalidError(serviceName_, failure), {});
    } else if (lost) {
        peerLost();
    }
}

// Returns an empty string on success, else the reason. Until `release()`, the `FileDescriptor`
// holds the new socket, so each early return leaves no socket open.
std::string XPCConnection::connectLocked(LinkState& s) {
    const XPCServiceAddress address =
        xpcServiceAddress(serviceName_, (options_ & NSXPCConnectionPrivileged) != 0);
    if (!address.error.empty()) return address.error;
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::string("cannot create a socket: ") + std::strerror(errno);
    (void)refusePassedDescriptors(fd.get());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), sizeof address.address) !=
        0) {
        const int saved = errno;
        // For a non-blocking Unix stream connect, EAGAIN means the listener exists but its backlog
        // is full.
        return (saved == EAGAIN ? "the listener at " + address.path + " is not accepting"
                                : "no listener at " + address.path) +
               " (" + std::strerror(saved) + ")";
    }
    if (auto refusal = listenerRefusalLocked(s, fd.get(), address.path); !refusal.empty()) return refusal;
    // Registered for input only, which is why `wantWrite` is reset to false to match.
    const std::uint64_t token =
        Reactor::instance().add(fd.get(), EPOLLIN, std::make_shared<SocketHandler>(shared_from_this()));
    if (token == 0) return std::string("cannot watch the socket: ") + std::strerror(errno);
    s.fd = fd.release();
    s.token = token;
    s.wantWrite = false;
    s.link = LinkState::Link::connected;
    // The frame reader starts empty for each new link, so no bytes left over from an earlier
    // socket are parsed as part of this one.
    core_->reader.reset();
    return {};
}

// Sends queued frames in order, each one resuming at `f.written`. For example, if a 100-byte frame
// sends 60 bytes, the next send starts at offset 60 with 40 bytes. Once those 40 go, `outBytes`
// drops by 100 and the frame is popped. EAGAIN stops with output still queued; any other error
// means the peer is lost. `MSG_NOSIGNAL` keeps a closed peer from raising SIGPIPE.
bool XPCConnection::writeLocked(LinkState& s) {
    bool lost = false;
    while (!s.out.empty()) {
        auto& f = s.out.front();
        const ssize_t n =
            ::send(s.fd, f.bytes.data() + f.written, f.bytes.size() - f.written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            lost = true;
            break;
        }
        f.written += std::size_t(n);
        if (f.written == f.bytes.size()) {
            s.outBytes -= f.bytes.size();
            s.out.pop_front();
        }
    }
    // Write interest is wanted only while output remains, and the reactor is asked to change it
    // only when that need changes.
    const bool want = !lost && !s.out.empty();
    if (want != s.wantWrite) {
        s.wantWrite = want;
        Reactor::instance().modify(s.token, s.fd, s.interest());
    }
    if (!lost) resumeReadingIfDueLocked(s);
    return !lost;
}

// A token that is not the current socket's belongs to an earlier, closed link and is ignored.
// Input is handled before output.
void XPCConnection::onSocketEvents(std::uint64_t token, std::uint32_t events) {
    bool paused = false;
    {
        auto s = core_->state.lock();
        if (token != s->token || s->link != LinkState::Link::connected) return;
        paused = s->readingPaused;
    }
    // A peer that hung up while its calls were held back gets none of them run.
    if (paused && (events & (EPOLLHUP | EPOLLERR))) {
        peerLost();
        return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readOnReactor();
    if (events & EPOLLOUT) flushOnReactor();
}

// Frames already buffered in the reader, for example after a resume, are dispatched before the
// socket is read. After that come at most 16 receives of up to 64 KiB each, so at most 1 MiB per
// wake-up.
void XPCConnection::readOnReactor() {
    std::array<char, 64 * 1024> buffer;
    if (!takeBufferedMessages()) return;
    // Bounded per wake-up so that one busy peer cannot starve the others.
    for (int round = 0; round < 16; ++round) {
        int fd = -1;
        {
            auto s = core_->state.lock();
            if (s->link != LinkState::Link::connected || s->readingPaused) return;
            fd = s->fd;  // closed only on this thread, so it stays valid below
        }
        const ReceivedMessage got = receiveMessage(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got.descriptors > 0) {
            // Nothing we speak passes descriptors: the frame is refused with its sender.
            invalidateWith(xpcInvalidError(serviceName_, "malformed message"),
                           "a message carried " + std::to_string(got.descriptors) + " descriptors");
            return;
        }
        const ssize_t n = got.length;
        // Restores the receive error into `errno` so the checks below can test it.
        if (n < 0) errno = got.error;
        // A zero-length read is the peer's orderly shutdown.
        if (n == 0) {
            peerLost();
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            peerLost();
            return;
        }
        core_->reader.append(buffer.data(), std::size_t(n));
        if (!takeBufferedMessages()) return;
    }
}

// Returns true once the reader needs more bytes. It returns false when reading must stop: the link
// is gone, reading is paused, a frame is malformed, or a handler reports the connection dead. The
// pause is checked again before each frame, so a frame that fills the limit stops the ones after
// it.
bool XPCConnection::takeBufferedMessages() {
    bool completed = false;
    for (;;) {
        {
            auto s = core_->state.lock();
            if (s->link != LinkState::Link::connected) return false;
            if (s->readingPaused || s->mustPauseReading()) {
                // The wait is ours, not the peer's: no frame times out meanwhile.
                core_->partialSince.reset();
                if (!s->readingPaused) pauseReadingLocked(*s);
                return false;
            }
        }
        XPCMessage message;
        std::string error;
        // The reader is used outside the lock; it is touched only on the reactor thread.
        const auto status = core_->reader.next(message, error);
        if (status == XPCFrameReader::Status::needMore) break;
        if (status == XPCFrameReader::Status::malformed) {
            invalidateWith(xpcInvalidError(serviceName_, "malformed message"), "malformed frame: " + error);
            return false;
        }
        completed = true;
        bool alive = true;
        if (auto* call = std::get_if<XPCCallMessage>(&message)) {
            alive = handleIncomingCall(std::move(*call));
        } else if (auto* reply = std::get_if<XPCReplyMessage>(&message)) {
            alive = handleIncomingReply(reply->replyId, &reply->arguments);
        } else {
            // An abandon carries no arguments, so the reply handler is given null.
            alive = handleIncomingReply(std::get<XPCAbandonMessage>(message).replyId, nullptr);
        }
        if (!alive) return false;
    }
    notePartialFrame(completed);
    return true;
}

// The reactor's interest is recomputed from the new state; a token of 0 means the socket is not
// registered, so there is nothing to modify.
void XPCConnection::pauseReadingLocked(LinkState& s) {
    s.readingPaused = true;
    if (s.token != 0) Reactor::instance().modify(s.token, s.fd, s.interest());
}

// Callers hold the lock and may be on any thread, so the resume is posted rather than run inline.
// The `resumeScheduled` flag keeps it to one pending post.
void XPCConnection::resumeReadingIfDueLocked(LinkState& s) {
    if (!s.readingPaused || s.resumeScheduled || s.mustPauseReading() || s.link != LinkState::Link::connected)
        return;
    s.resumeScheduled = true;
    Reactor::instance().post([self = shared_from_this()] { self->resumeReading(); });
}

// The state is checked again because it may have changed between the post and this run.
void XPCConnection::resumeReading() {
    {
        auto s = core_->state.lock();
        s->resumeScheduled = false;
        if (!s->readingPaused || s->mustPauseReading() || s->link != LinkState::Link::connected) return;
        s->readingPaused = false;
        Reactor::instance().modify(s->token, s->fd, s->interest());
    }
    readOnReactor();  // the frames already read first, then the socket
}

// The counter never drops below zero, and the finished call may be what lets a paused reader
// resume.
void XPCConnection::callFinished() {
    auto s = core_->state.lock();
    if (s->callsInFlight > 0) --s->callsInFlight;
    resumeReadingIfDueLocked(*s);
}

// A timeout of zero or less turns the partial-frame check off. With no buffered bytes, no frame is
// pending, so the clock is cleared.
void XPCConnection::notePartialFrame(bool frameCompleted) {
    if (core_->partialFrameTimeout.count() <= 0) return;
    if (core_->reader.buffered() == 0) {
        core_->partialSince.reset();
        return;
    }
    // The time runs from the first byte of the frame being read.
    if (frameCompleted || !core_->partialSince) core_->partialSince = processClock()->monotonic();
    if (!core_->partialTimerArmed) armPartialFrameTimer(core_->partialFrameTimeout);
}

// The timer holds only a weak reference, so it does not keep a dropped connection alive. The check
// is moved onto the reactor thread, where the reader and `partialSince` are used.
void XPCConnection::armPartialFrameTimer(std::chrono::nanoseconds delay) {
    core_->partialTimerArmed = true;
    queue_->asyncAfter(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) Reactor::instance().post([self] { self->checkPartialFrame(); });
    });
}

// When the limit has not been reached, the timer is re-armed for the remaining time. For example,
// with a 10 s timeout and a frame pending for 4 s, it re-arms for 6 s. A cleared `partialSince`
// lets the timer lapse.
void XPCConnection::checkPartialFrame() {
    core_->partialTimerArmed = false;
    {
        auto s = core_->state.lock();
        if (s->link != LinkState::Link::connected) return;
    }
    if (!core_->partialSince) return;
    const auto waited = processClock()->monotonic() - *core_->partialSince;
    if (waited < core_->partialFrameTimeout) {
        armPartialFrameTimer(core_->partialFrameTimeout - waited);
        return;
    }
    // The reported wait is truncated to whole seconds.
    const std::string why = "a frame stayed incomplete for " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) +
                            " s";
    invalidateWith(xpcInvalidError(serviceName_, "the peer stopped in the middle of a message"), why);
}

}  // namespace platform
