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
#include "platform/ne/FlowGate.hpp"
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

    // Ends the flow for the host (its place has gone to another flow): closed both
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
    // Its place in its loop's line of the gate (that loop's thread).
    FlowGate::Place place_;
};

}  // namespace platform::ne
