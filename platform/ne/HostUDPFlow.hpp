#pragma once
// The provider host's UDP flow: the datagrams that one client endpoint sent to one
// local address, received together. The batch is handed over by the first read;
// the flow is then detached from the client, whose next query starts a new flow
// (a second read reports end of flow). Replies leave through the listening socket
// from the address the client queried. All work runs on the flow's queue (the
// single-threaded io_context its datagrams arrived on): a call made on that queue,
// as the provider's are, is done and completed at once, which spares the query a
// trip through the queue (and the event loop's look at its descriptors that each
// trip costs) per step; a call from elsewhere is queued.
// The flow counts as live from creation until it is closed both ways (or dropped).
// Made and destroyed on its loop's thread; work asked from another thread is posted
// there with the flow's slot, and dropped if the flow has gone by then.
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/SlotTable.hpp"
#include "platform/ne/IoLoop.hpp"
#include "platform/ne/NEAppProxyFlow.hpp"
#include "platform/ne/UDPListenerLinux.hpp"

namespace platform::ne {

class HostUDPFlow;

// The host flows of one io loop, each in a slot (index and generation): what another
// thread asks of a flow is posted to its loop with the flow's handle, and the slot
// there finds the flow, or finds it gone (a slot let go, or reused, by then). Touched
// by the loop's thread alone (debug builds check it), where flows are made and end.
class HostFlowSlots final : public asio::execution_context::service {
public:
    using key_type = HostFlowSlots;
    static asio::execution_context::id id;
    using Handle = platform::SlotHandle;

    explicit HostFlowSlots(asio::execution_context& context);
    Handle add(HostUDPFlow& flow);
    void remove(Handle handle);
    HostUDPFlow* find(Handle handle) const;

private:
    void shutdown() override {}
    // The loop's thread, or any once the loop has stopped.
    bool inThread() const { return loop_.inThread() || loop_.context().stopped(); }

    IoLoop& loop_;
    platform::SlotTable<HostUDPFlow*> flows_;
};

// A flow of some loop, as another thread may name it.
struct HostFlowRef {
    IoLoop* loop = nullptr;
    HostFlowSlots* slots = nullptr;
    HostFlowSlots::Handle handle;
};

// The cap on live flows: a count for the whole host, and for each io loop a line of
// that loop's flows in the order they came, with the loop's share of the cap. At its
// share a new flow takes the place of the one that has waited longest on its loop,
// which the host then ends there: a datagram carries no user, so whoever sends the
// most would otherwise hold every place (a flow waits for its upstream's deadline)
// and every other client's query would be the one refused.
// A line is touched by its loop's thread alone (debug builds check it), so admission
// and release take no lock and a displaced flow is ended at once, on the thread that
// admits. A flood that reaches one loop only (one client port under the kernel's
// hash of the addresses, or a rate at which one thread takes every query) ends only
// that loop's waiting flows: the clients served by the other loops keep theirs,
// which a single line for the whole host could not promise; a flood spread over the
// loops ends flows on each, as it would have with one line.
class FlowGate {
public:
    // `loops`: the host's io loops in its order; line i is loop i's.
    FlowGate(std::size_t max, const std::vector<IoLoop*>& loops);
    FlowGate(const FlowGate&) = delete;
    FlowGate& operator=(const FlowGate&) = delete;
    const std::size_t maxLive;
    // Flows that hold a place, on every loop.
    std::atomic<std::size_t> live{0};

    // Loop `index`'s share of `max` among `loops`: the shares add up to `max`, except
    // that each loop gets at least one place when `max` is not 0 (so a cap below the
    // loop count is exceeded by that rounding); 0 refuses every flow.
    static std::size_t share(std::size_t max, std::size_t loops, std::size_t index);
    std::size_t shareOf(std::size_t line) const { return lines_.at(line).share; }

    // Takes a place for `flow` (made on line `flow`'s loop, on that loop's thread), at
    // the back of its loop's line. At the loop's share the flow at its front gives up
    // its place: `displaced` names it (whole, on this same loop). False only when the
    // share is 0.
    bool enter(HostUDPFlow& flow, std::optional<HostFlowRef>& displaced);
    // Gives up `flow`'s place, when it still holds one (its loop's thread, or any once
    // that loop has stopped).
    void leave(HostUDPFlow& flow);
    // `told` runs, on the thread of the flow that leaves, when the last live flow has
    // left while the gate is watched (it must only post). Set once, before any flow
    // enters; what it captures must cope with being called after its owner has gone.
    void whenEmptied(std::function<void()> told) { emptied_ = std::move(told); }
    // From then on each time the live count falls to 0 tells whenEmptied's `told`
    // (any thread). Unwatched, a flow's end costs no post to anyone.
    void watch() { watched_.store(true); }

private:
    // A cache line each: the loops count and link their flows side by side.
    struct alignas(64) Line {
        IoLoop* loop = nullptr;
        std::size_t share = 0;
        std::size_t count = 0;  // flows in the line
        HostUDPFlow* oldest = nullptr;
        HostUDPFlow* newest = nullptr;
        // The loop's thread, or any once the loop has stopped.
        bool inThread() const { return loop->inThread() || loop->context().stopped(); }
    };
    std::vector<Line> lines_;
    std::function<void()> emptied_;
    std::atomic<bool> watched_{false};
};

class HostUDPFlow final : public NEAppProxyUDPFlow {
public:
    // Once made, the caller has it enter `gate` (on line `line`, `loop`'s).
    HostUDPFlow(std::shared_ptr<UDPListener> listener, const asio::ip::udp::endpoint& local,
                const asio::ip::udp::endpoint& client, std::vector<Datagram> batch, IoLoop& loop,
                std::shared_ptr<FlowGate> gate, std::size_t line);
    // The same, from the thread's pool of blocks.
    static std::shared_ptr<HostUDPFlow> make(std::shared_ptr<UDPListener> listener,
                                             const asio::ip::udp::endpoint& local,
                                             const asio::ip::udp::endpoint& client,
                                             std::vector<Datagram> batch, IoLoop& loop,
                                             std::shared_ptr<FlowGate> gate, std::size_t line);
    ~HostUDPFlow() override;
    HostUDPFlow(const HostUDPFlow&) = delete;
    HostUDPFlow& operator=(const HostUDPFlow&) = delete;

    Queue queue() const override { return queue_; }
    std::optional<NWEndpoint> localEndpoint() const override { return NWEndpoint(NWHostEndpoint(local_)); }
    void open(const NWHostEndpoint& localEndpoint, FlowCompletion completion) override;
    void readDatagrams(ReadCompletion completion) override;
    void writeDatagrams(std::vector<Datagram> datagrams, std::vector<NWEndpoint> endpoints,
                        FlowCompletion completion) override;
    void closeRead(std::optional<FlowError> error) override;
    void closeWrite(std::optional<FlowError> error) override;
    void whenEndedByHost(EndedByHost handler) override;

    // Ends the flow for the host (its place has gone to a newer flow): closed both
    // ways, the provider told. On the flow's queue.
    void endByHost();
    // The same from any thread, for the flow `flow` names if it is still there.
    static void endByHost(const HostFlowRef& flow);
    // The batch of a flow that was never opened (its provider refused it), given
    // back whole; nothing once the flow was opened. The flow's own thread.
    std::vector<Datagram> takeBackBatch();

private:
    friend class FlowGate;
    void releaseIfClosed();
    // At once on the flow's own thread, else queued there. Asked of the thread's loop,
    // which needs no type-erased wrapper (an allocation) for the call.
    template <typename Work>
    void onQueue(Work&& work);

    std::shared_ptr<UDPListener> listener_;
    asio::ip::udp::endpoint local_;
    asio::ip::udp::endpoint client_;
    std::vector<Datagram> batch_;
    IoLoop& loop_;
    Queue queue_;
    HostFlowSlots* slots_;
    HostFlowSlots::Handle slot_;
    std::shared_ptr<FlowGate> gate_;
    // Touched only on queue_.
    bool opened_ = false;
    bool batchTaken_ = false;
    bool readClosed_ = false;
    bool writeClosed_ = false;
    bool released_ = false;
    EndedByHost endedByHost_;
    // Its loop's line in the gate (that loop's thread): which, whether this flow holds
    // a place there, and its neighbours.
    std::size_t line_;
    bool inGate_ = false;
    HostUDPFlow* older_ = nullptr;
    HostUDPFlow* newer_ = nullptr;
};

}  // namespace platform::ne
