#pragma once
// The real network connection on Linux: a connected, non-blocking UDP socket on
// standalone Asio. The host must be an IP literal (names are never looked up, so
// the proxy cannot resolve through itself): anything else fails the connection. A
// target that is one of this process's own listening endpoints fails it too.
// Errors of connect() that mean "no route now" put the connection in waiting.
// The socket never takes one of the process's last few descriptors (kept for the
// rest of the process): that fails the connection with EMFILE, as a full table
// does, and running out is logged now and then.
// Sockets are reused from association to association (UpstreamSockets), each
// connect taking a new random source port.
// The socket's I/O is its loop's (IoLoop::udp, platform/ne/UdpIo.hpp): on an io
// thread with an io_uring ring, the sends, the wait for a reply (a poll; the reply is
// then read with recvfrom either way) and the disconnect and drain of a socket going
// back are submissions that go in at the end of the loop's turn; a send counts as
// done once handed to the ring (a UDP send that fails later fails the next receive
// instead, with the send's error).
// Its owner's alone: nothing pending keeps it alive. Its waits, the ring's records
// of its sends and the work it posts to its loop hold its handle in the loop's
// table (UpstreamUsers), so whatever comes after its owner destroyed it (on its
// loop's thread) finds it gone and is dropped; so is what follows a handler or a
// completion of its own that destroyed it.
#include <array>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/BlockPool.hpp"
#include "platform/ne/NWConnection.hpp"
#include "platform/ne/UdpIo.hpp"

namespace platform::ne {

class IoLoop;

class NWUDPConnection final : public NWConnection, public UpstreamUser {
public:
    static std::shared_ptr<NWUDPConnection> make(std::string host, std::uint16_t port);
    static NWConnectionFactory factory();

    void setStateUpdateHandler(StateUpdateHandler handler) override;
    bool hasStateUpdateHandler() const override {
        if (replacement_) return static_cast<bool>(*replacement_);
        return inHandler_ || static_cast<bool>(handler_);  // the one running is out of its place
    }
    NWConnectionState state() const override { return state_; }

    void start(Queue queue) override;
    void cancel() override;
    void restart() override;
    void cancelCurrentEndpoint() override {}

    void batch(const std::function<void()>& block) override;
    void send(Datagram content, ContentContext context, bool isComplete, SendCompletion completion) override;
    void receiveMessage(ReceiveCompletion completion) override;

    // The socket's local endpoint while ready (tests).
    std::optional<asio::ip::udp::endpoint> localEndpoint() const;

    NWUDPConnection(std::string host, std::uint16_t port);
    ~NWUDPConnection() override;
    NWUDPConnection(const NWUDPConnection&) = delete;
    NWUDPConnection& operator=(const NWUDPConnection&) = delete;

    // What the loop's UDP I/O tells of the socket.
    UpstreamPort& upstreamPort() override { return upstream_; }
    void upstreamReadable(std::uint64_t generation, int error) override;
    void upstreamWritable(std::uint64_t generation) override;
    void upstreamSendFailed(std::uint64_t generation, int error) override;

private:
    // While one lives, a call out of this connection (a handler, a completion) is
    // under way: gone() tells whether the callee destroyed the connection.
    class Calling {
    public:
        explicit Calling(NWUDPConnection& connection) : connection_(connection), outer_(connection.gone_) {
            connection.gone_ = &gone_;
        }
        ~Calling() {
            if (!gone_) {
                connection_.gone_ = outer_;
            } else if (outer_) {
                *outer_ = true;
            }
        }
        Calling(const Calling&) = delete;
        Calling& operator=(const Calling&) = delete;
        bool gone() const { return gone_; }

    private:
        NWUDPConnection& connection_;
        bool* outer_;
        bool gone_ = false;
    };

    // Runs `work` on this connection in a later turn of its loop, if it is still there.
    template <typename Work>
    void later(Work work);
    // Debug builds: the caller is the loop's thread, once started (the query's calls:
    // start, send, receive, batch, restart; a cancel and the destruction may also
    // come once the loop has stopped).
    void assertInLoop() const;
    void connectNow();
    void setState(NWConnectionState::Kind kind, std::optional<NWError> error = std::nullopt);
    using SendOutcome = std::pair<SendCompletion, std::optional<NWError>>;
    using SendOutcomes = std::vector<SendOutcome, PoolAllocator<SendOutcome>>;

    void deliverStates();
    // Calls the send completions in order, none once cancelled. False when one of
    // them destroyed the connection (and so for deliver()).
    bool complete(SendOutcomes& outcomes);
    bool deliver(const NWConnectionState& state);
    void closeSocket();
    void flushSends();
    void armRead();
    void onReadable();
    ReceiveCompletion takeReceive();

    std::string host_;
    std::uint16_t port_;
    std::optional<Queue> queue_;
    IoLoop* loop_ = nullptr;  // the queue's, once started
    UdpIo* io_ = nullptr;     // the loop's
    bool* gone_ = nullptr;    // the innermost call out's (Calling)
    UpstreamPort upstream_;   // the socket, once connected
    asio::ip::udp::endpoint target_;
    std::uint32_t mark_ = 0;  // SO_MARK of the socket
    bool connected_ = false;  // the socket is connected to target_: it goes back to UpstreamSockets
    StateUpdateHandler handler_;
    // Set while a state is being delivered: the handler that replaces the one
    // running (or none), which takes its place when it returns. States are delivered
    // from the queue alone, never from inside a handler.
    std::optional<StateUpdateHandler> replacement_;
    bool inHandler_ = false;
    // State changes waiting for their delivery, oldest first; more than fit go on
    // their own.
    std::array<NWConnectionState, 4> pending_;
    std::size_t pendingCount_ = 0;
    NWConnectionState state_;
    bool cancelled_ = false;
    int batchDepth_ = 0;
    // The datagrams waiting to be sent and their completions, oldest first.
    std::vector<Datagram, PoolAllocator<Datagram>> sends_;
    std::vector<SendCompletion, PoolAllocator<SendCompletion>> sendCompletions_;
    std::vector<ReceiveCompletion, PoolAllocator<ReceiveCompletion>> receives_;  // oldest first
    // Send outcomes of the state deliveries under way (delivering_ deep), completed
    // after them.
    int delivering_ = 0;
    SendOutcomes heldOutcomes_;
};

}  // namespace platform::ne
