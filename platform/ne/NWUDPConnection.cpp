// Linux: sendmmsg for batched sends.
#include "platform/ne/NWUDPConnection.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <system_error>

#include "platform/LogLimiter.hpp"
#include "platform/Recycled.hpp"
#include "platform/SystemLog.hpp"
#include "platform/ne/Interception.hpp"
#include "platform/ne/IoLoop.hpp"
#include "platform/ne/OwnEndpoints.hpp"
#include "platform/ne/UpstreamSockets.hpp"

namespace platform::ne {

namespace {

constexpr std::size_t kMaxReply = 65536;

// A flow's resolver is nearly always the one the previous flow used: parsing its
// text for every connection would cost more than the rest of the connect.
asio::ip::address parseHost(const std::string& host, asio::error_code& ec) {
    thread_local std::string lastHost;
    thread_local asio::ip::address lastAddress;
    if (!lastHost.empty() && host == lastHost) return lastAddress;
    auto address = asio::ip::make_address(host, ec);
    // A scoped address is looked up afresh: its interface may come and go.
    if (!ec && host.find('%') == std::string::npos) {
        lastHost = host;
        lastAddress = address;
    }
    return address;
}

// The highest descriptor numbers are never an upstream socket's. Stuck queries
// would otherwise take every last descriptor, and a process with a full table can
// no longer read its preferences, reach its log, or (under the sanitizers) check a
// pointer: UBSan's vptr check probes memory through a pipe.
constexpr rlim_t kReservedDescriptors = 16;

std::atomic<rlim_t> descriptorLimit{0};  // RLIMIT_NOFILE's soft value once read

rlim_t readDescriptorLimit() {
    rlimit limit{};
    const rlim_t value = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
    descriptorLimit.store(value, std::memory_order_relaxed);
    return value;
}

bool inReservedBand(int fd) {
    const auto inBand = [fd](rlim_t limit) {
        if (limit == RLIM_INFINITY) return false;
        return static_cast<rlim_t>(fd) + std::min(kReservedDescriptors, limit / 4) >= limit;
    };
    const rlim_t known = descriptorLimit.load(std::memory_order_relaxed);
    if (known != 0 && !inBand(known)) return false;
    // Read again before refusing: the limit may have been raised since.
    return inBand(readDescriptorLimit());
}

// Said at most once per 10 s by the whole process: once descriptors run out, every
// connect would say it again.
void sayOutOfDescriptors(int error) {
    static LogLimiter said;
    if (!said.allowNow()) return;
    SystemLog("com.veltrix.kiv.KIVDNSProxy", "host")
        .error("Out of file descriptors (" + std::generic_category().message(error) +
               "): queries are dropped until flows end; raise RLIMIT_NOFILE or lower --max-flows");
}

bool isNoRouteError(int error) {
    return error == ENETUNREACH || error == EHOSTUNREACH || error == EADDRNOTAVAIL || error == ENETDOWN ||
           error == EPERM || error == EACCES;
}

// The loop of `queue`'s io thread. The registry's own lookup takes a lock and
// compares type names: the thread keeps the answer for the context its
// connections last used, until a context ends.
IoLoop& loopOf(const Queue& queue) {
    if (const auto* executor = targetOf<LoopExecutor>(queue)) return executor->loop();
    return serviceOf<IoLoop>(queue);
}

}  // namespace

std::shared_ptr<NWUDPConnection> NWUDPConnection::make(std::string host, std::uint16_t port) {
    return makePooled<NWUDPConnection>(std::move(host), port);
}

NWConnectionFactory NWUDPConnection::factory() {
    return [](const std::string& host, std::uint16_t port) -> NWConnectionPtr { return make(host, port); };
}

NWUDPConnection::NWUDPConnection(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

NWUDPConnection::~NWUDPConnection() {
    if (gone_) *gone_ = true;
    // Not asserted on the loop's thread: an owner ended once its loops have stopped
    // (a provider going at exit) ends its connections on its own thread, nothing
    // running the loop any more.
    if (!loop_) return;
    // What is pending (a state's delivery, send outcomes, a wait, a send's record)
    // finds the handle's place moved on, and the socket goes back as on a cancel.
    cancelled_ = true;
    closeSocket();
    upstream_.users->erase(upstream_.user);
}

void NWUDPConnection::assertInLoop() const { assert(!loop_ || loop_->inThread()); }

template <typename Work>
void NWUDPConnection::later(Work work) {
    postTo(*queue_, [users = upstream_.users, handle = upstream_.user, work = std::move(work)]() mutable {
        // Its only user is this class: the handle is a connection's.
        if (auto* user = users->find(handle)) work(static_cast<NWUDPConnection&>(*user));
    });
}

void NWUDPConnection::start(Queue queue) {
    if (queue_ || cancelled_) return;
    queue_ = std::move(queue);
    auto& loop = loopOf(*queue_);
    loop_ = &loop;
    assertInLoop();
    io_ = &loop.udp();
    upstream_.queue = &*queue_;
    upstream_.sockets = &serviceOf<UpstreamSockets>(*queue_);
    upstream_.users = &io_->upstreamUsers();
    upstream_.user = upstream_.users->insert(this);
    // At once when started on its loop's own queue from that loop (as a flow is): the
    // states it reaches are delivered through the queue all the same.
    if (ownContextOf(*queue_) && loop.runningHere()) {
        connectNow();
        return;
    }
    later([](NWUDPConnection& me) { me.connectNow(); });
}

void NWUDPConnection::setStateUpdateHandler(StateUpdateHandler handler) {
    // Not under a handler that is running: it is replaced once it returns.
    if (inHandler_) {
        replacement_ = std::move(handler);
    } else {
        handler_ = std::move(handler);
    }
}

void NWUDPConnection::setState(NWConnectionState::Kind kind, std::optional<NWError> error) {
    state_ = NWConnectionState{kind, error};
    // A change nobody listens for is not delivered (the owner of a connection clears
    // its handler before it cancels).
    if (!queue_ || !hasStateUpdateHandler()) return;
    // Changes made together (preparing, then ready) travel in one delivery.
    if (pendingCount_ < pending_.size()) {
        pending_[pendingCount_++] = state_;
        if (pendingCount_ > 1) return;
        // Posted during a turn of the loop, it runs at the turn's end, and what the
        // handlers send goes in with the turn's one submission.
        later([](NWUDPConnection& me) { me.deliverStates(); });
        return;
    }
    later([state = state_](NWUDPConnection& me) { me.deliver(state); });
}

void NWUDPConnection::deliverStates() {
    const auto states = pending_;
    const std::size_t count = pendingCount_;
    pendingCount_ = 0;
    ++delivering_;
    for (std::size_t i = 0; i < count; ++i) {
        if (!deliver(states[i])) return;
    }
    --delivering_;
    // A ready state's handler sends at once: those sends complete now, after it, as
    // their posted completion would next, but without another turn of the event loop.
    if (delivering_ == 0 && !heldOutcomes_.empty()) {
        auto outcomes = std::move(heldOutcomes_);
        heldOutcomes_.clear();
        complete(outcomes);
    }
}

bool NWUDPConnection::complete(SendOutcomes& outcomes) {
    for (auto& [completion, error] : outcomes) {
        if (cancelled_) return true;
        if (!completion) continue;
        const Calling calling(*this);
        completion(error);
        if (calling.gone()) return false;
    }
    return true;
}

bool NWUDPConnection::deliver(const NWConnectionState& state) {
    // To whichever handler is set by now; one that replaces itself while it runs is
    // replaced when it returns. It runs out of its place: a handler that destroys the
    // connection does not destroy itself while it runs.
    if (!handler_) return true;
    auto running = std::move(handler_);
    handler_ = nullptr;
    inHandler_ = true;
    {
        const Calling calling(*this);
        running(state);
        if (calling.gone()) return false;
    }
    inHandler_ = false;
    if (replacement_) {
        handler_ = std::move(*replacement_);
        replacement_.reset();
    } else {
        handler_ = std::move(running);
    }
    return true;
}

void NWUDPConnection::closeSocket() {
    ++upstream_.generation;
    upstream_.readArmed = false;
    upstream_.writeArmed = false;
    if (!upstream_.socket) return;
    io_->end(upstream_, connected_, target_.protocol().family(), mark_);
    upstream_.socket.reset();
    connected_ = false;
}

void NWUDPConnection::connectNow() {
    if (cancelled_) return;
    setState(NWConnectionState::Kind::preparing);
    asio::error_code ec;
    const auto address = parseHost(host_, ec);
    if (ec) {
        setState(NWConnectionState::Kind::failed, NWError::posix(EINVAL));
        return;
    }
    const asio::ip::udp::endpoint target(address, port_);
    if (OwnEndpoints::shared().wouldLoop(target)) {
        setState(NWConnectionState::Kind::failed, NWError::posix(ELOOP));
        return;
    }
    // A restart that was asked for twice connects twice: the socket of the first
    // attempt goes, and with it its pending waits.
    closeSocket();
    target_ = target;
    // While the computer's DNS is intercepted, only marked datagrams leave untouched:
    // an unmarked query would come straight back to the host.
    mark_ = upstreamSocketMark();
    auto& socket = upstream_.socket;
    if (auto idle = upstream_.sockets->take(target.protocol(), mark_)) {
        socket.emplace(std::move(*idle));
    } else {
        socket.emplace(UpstreamSocket::open(target.protocol(), ec));
        if (!ec && inReservedBand(socket->native_handle())) ec = asio::error::no_descriptors;
        if (!ec && mark_ != 0 &&
            ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) != 0) {
            ec = asio::error_code(errno, asio::system_category());
        }
    }
    if (ec) {
        const int error = ec.value();
        closeSocket();
        if (error == EMFILE || error == ENFILE) sayOutOfDescriptors(error);
        setState(NWConnectionState::Kind::failed, NWError::posix(error));
        return;
    }
    socket->connect(target, ec);
    if (ec) {
        const int error = ec.value();
        closeSocket();
        if (isNoRouteError(error)) {
            setState(NWConnectionState::Kind::waiting, NWError::posix(error));
        } else {
            setState(NWConnectionState::Kind::failed, NWError::posix(error));
        }
        return;
    }
    if (OwnEndpoints::shared().wildcardOnPort(port_)) {
        const auto local = socket->local_endpoint(ec);
        if (ec || OwnEndpoints::shared().wouldLoop(target, local)) {
            closeSocket();
            setState(NWConnectionState::Kind::failed, NWError::posix(ec ? ec.value() : ELOOP));
            return;
        }
    }
    connected_ = true;
    setState(NWConnectionState::Kind::ready);
    flushSends();
    if (!receives_.empty()) armRead();
}

void NWUDPConnection::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    sends_.clear();
    sendCompletions_.clear();
    receives_.clear();
    closeSocket();
    setState(NWConnectionState::Kind::cancelled);
}

void NWUDPConnection::restart() {
    assertInLoop();
    if (cancelled_ || !queue_) return;
    closeSocket();
    later([](NWUDPConnection& me) { me.connectNow(); });
}

std::optional<asio::ip::udp::endpoint> NWUDPConnection::localEndpoint() const {
    if (!upstream_.socket) return std::nullopt;
    asio::error_code ec;
    auto endpoint = upstream_.socket->local_endpoint(ec);
    if (ec) return std::nullopt;
    return endpoint;
}

void NWUDPConnection::batch(const std::function<void()>& block) {
    assertInLoop();
    ++batchDepth_;
    block();
    --batchDepth_;
    if (batchDepth_ == 0 && state_.kind == NWConnectionState::Kind::ready) flushSends();
}

void NWUDPConnection::send(Datagram content, ContentContext, bool, SendCompletion completion) {
    assertInLoop();
    if (cancelled_) return;
    sends_.push_back(std::move(content));
    sendCompletions_.push_back(std::move(completion));
    if (batchDepth_ == 0 && state_.kind == NWConnectionState::Kind::ready) flushSends();
}

void NWUDPConnection::upstreamSendFailed(std::uint64_t generation, int error) {
    if (cancelled_ || generation != upstream_.generation || receives_.empty()) return;
    auto completion = takeReceive();
    if (completion) completion(std::nullopt, std::nullopt, false, NWError::posix(error));
}

void NWUDPConnection::upstreamWritable(std::uint64_t generation) {
    if (cancelled_ || generation != upstream_.generation) return;
    flushSends();
}

void NWUDPConnection::upstreamReadable(std::uint64_t generation, int error) {
    if (cancelled_) return;
    if (generation != upstream_.generation || !upstream_.socket) {
        // The socket this wait was for has gone; the current one may want one.
        armRead();
        return;
    }
    if (error != 0 && error != ECANCELED && error != EINTR && !receives_.empty()) {
        auto completion = takeReceive();
        if (completion) {
            const Calling calling(*this);
            completion(std::nullopt, std::nullopt, false, NWError::posix(error));
            if (calling.gone()) return;
        }
    }
    // Reads what is there (and waits again while receives are pending).
    onReadable();
}

void NWUDPConnection::flushSends() {
    if (!upstream_.socket || sends_.empty()) return;
    thread_local std::vector<int> errors;
    errors.resize(std::max(errors.size(), sends_.size()));
    const std::size_t done = io_->send(upstream_, sends_, errors);
    SendOutcomes outcomes;
    outcomes.reserve(done);
    for (std::size_t i = 0; i < done; ++i) {
        outcomes.emplace_back(std::move(sendCompletions_[i]),
                              errors[i] == 0 ? std::nullopt : std::optional(NWError::posix(errors[i])));
        Recycled<Datagram>::give(std::move(sends_[i]));
    }
    sends_.erase(sends_.begin(), sends_.begin() + static_cast<std::ptrdiff_t>(done));
    sendCompletions_.erase(sendCompletions_.begin(),
                           sendCompletions_.begin() + static_cast<std::ptrdiff_t>(done));
    if (!sends_.empty()) io_->waitWritable(upstream_);
    if (outcomes.empty()) return;
    if (delivering_ > 0) {
        if (heldOutcomes_.empty()) {
            heldOutcomes_ = std::move(outcomes);
        } else {
            std::move(outcomes.begin(), outcomes.end(), std::back_inserter(heldOutcomes_));
        }
        return;
    }
    later([outcomes = std::move(outcomes)](NWUDPConnection& me) mutable { me.complete(outcomes); });
}

void NWUDPConnection::receiveMessage(ReceiveCompletion completion) {
    assertInLoop();
    if (cancelled_) return;
    receives_.push_back(std::move(completion));
    if (state_.kind == NWConnectionState::Kind::ready) armRead();
}

void NWUDPConnection::armRead() {
    if (cancelled_ || receives_.empty() || !upstream_.socket) return;
    io_->waitReadable(upstream_);
}

NWConnection::ReceiveCompletion NWUDPConnection::takeReceive() {
    auto completion = std::move(receives_.front());
    receives_.erase(receives_.begin());  // a handful at most: one per datagram of a batch
    return completion;
}

void NWUDPConnection::onReadable() {
    thread_local std::array<std::uint8_t, kMaxReply> scratch;
    while (!cancelled_ && upstream_.socket && !receives_.empty()) {
        asio::ip::udp::endpoint from;
        socklen_t fromLength = static_cast<socklen_t>(from.capacity());
        const ssize_t got = ::recvfrom(upstream_.socket->native_handle(), scratch.data(), scratch.size(),
                                       MSG_DONTWAIT, from.data(), &fromLength);
        if (got >= 0) {
            // A connected socket takes only its peer's datagrams, but one that slipped
            // in just as a reused socket changed peers is not this association's.
            from.resize(fromLength);
            if (from != target_) continue;
        }
        if (got < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            auto completion = takeReceive();
            if (completion) {
                const Calling calling(*this);
                completion(std::nullopt, std::nullopt, false, NWError::posix(error));
                if (calling.gone()) return;
            }
            continue;
        }
        auto completion = takeReceive();
        if (completion) {
            auto reply = Recycled<Datagram>::take();
            reply.assign(scratch.begin(), scratch.begin() + got);
            const Calling calling(*this);
            completion(std::move(reply), ContentContext::defaultMessage, true, std::nullopt);
            if (calling.gone()) return;
        }
    }
    if (!cancelled_ && !receives_.empty()) armRead();
}

}  // namespace platform::ne
