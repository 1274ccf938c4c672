#include "platform/ne/HostUDPFlow.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <cassert>

#include "platform/BlockPool.hpp"
#include "platform/Recycled.hpp"

namespace platform::ne {

namespace {
constexpr std::size_t kMinimumEndpointRoom = 16;
}  // namespace

asio::execution_context::id HostFlowSlots::id;

HostFlowSlots::HostFlowSlots(asio::execution_context& context)
    : asio::execution_context::service(context), loop_(asio::use_service<IoLoop>(context)) {}

HostFlowSlots::Handle HostFlowSlots::add(HostUDPFlow& flow) {
    assert(inThread());
    return flows_.insert(&flow);
}

void HostFlowSlots::remove(Handle handle) {
    assert(inThread());
    flows_.erase(handle);
}

HostUDPFlow* HostFlowSlots::find(Handle handle) const {
    assert(inThread());
    return flows_.find(handle);
}

HostUDPFlow::HostUDPFlow(std::shared_ptr<UDPListener> listener, const asio::ip::udp::endpoint& local,
                         const asio::ip::udp::endpoint& client, std::vector<Datagram> batch, IoLoop& loop,
                         std::shared_ptr<FlowGate> gate, std::size_t line)
    : listener_(std::move(listener)),
      local_(local),
      client_(client),
      batch_(std::move(batch)),
      loop_(loop),
      queue_(loop.queue()),
      slots_(&serviceOf<HostFlowSlots>(queue_)),
      slot_(slots_->add(*this)),
      gate_(std::move(gate)) {
    place_.line = line;
}

std::shared_ptr<HostUDPFlow> HostUDPFlow::make(std::shared_ptr<UDPListener> listener,
                                               const asio::ip::udp::endpoint& local,
                                               const asio::ip::udp::endpoint& client,
                                               std::vector<Datagram> batch, IoLoop& loop,
                                               std::shared_ptr<FlowGate> gate, std::size_t line) {
    return makePooled<HostUDPFlow>(std::move(listener), local, client, std::move(batch), loop,
                                   std::move(gate), line);
}

template <typename Work>
void HostUDPFlow::onQueue(Work&& work) {
    // At once, the caller's reference keeps the flow; queued, the work finds it by its
    // slot, or finds it gone.
    if (loop_.runningHere()) {
        work(*this);
    } else {
        loop_.post([slots = slots_, slot = slot_, work = std::forward<Work>(work)]() mutable {
            if (auto* flow = slots->find(slot)) work(*flow);
        });
    }
}

HostUDPFlow::~HostUDPFlow() {
    // A released flow has left already; one whose place went to a newer flow is
    // no longer in the line, which leave() sees.
    if (gate_ && !released_) gate_->leave(*this);
    slots_->remove(slot_);
}

void HostUDPFlow::endByHost(const HostFlowRef& flow) {
    if (flow.loop->runningHere()) {
        if (auto* found = flow.slots->find(flow.handle)) found->endByHost();
        return;
    }
    flow.loop->post([flow] {
        if (auto* found = flow.slots->find(flow.handle)) found->endByHost();
    });
}

void HostUDPFlow::releaseIfClosed() {
    if (released_ || !readClosed_ || !writeClosed_) return;
    released_ = true;
    batch_.clear();
    endedByHost_ = nullptr;
    gate_->leave(*this);
}

void HostUDPFlow::whenEndedByHost(EndedByHost handler) {
    onQueue([handler = std::move(handler)](HostUDPFlow& flow) mutable {
        if (flow.readClosed_ && flow.writeClosed_) return;
        flow.endedByHost_ = std::move(handler);
    });
}

void HostUDPFlow::endByHost() {
    onQueue([](HostUDPFlow& flow) {
        if (flow.readClosed_ && flow.writeClosed_) return;
        auto told = std::move(flow.endedByHost_);
        flow.endedByHost_ = nullptr;
        flow.readClosed_ = true;
        flow.writeClosed_ = true;
        flow.releaseIfClosed();
        // Told last: what it does may close the flow again, which is then nothing.
        if (told) told();
    });
}

void HostUDPFlow::open(const NWHostEndpoint& localEndpoint, FlowCompletion completion) {
    onQueue([localEndpoint, completion = std::move(completion)](HostUDPFlow& flow) {
        auto* self = &flow;
        std::optional<FlowError> error;
        if (self->opened_ || self->readClosed_ || self->writeClosed_) {
            error = FlowError{FlowError::Code::invalidArgument};
        } else if (localEndpoint.endpoint() != self->local_) {
            error = FlowError{FlowError::Code::invalidArgument};
        } else {
            self->opened_ = true;
        }
        if (completion) completion(error);
    });
}

std::vector<Datagram> HostUDPFlow::takeBackBatch() {
    if (opened_ || batchTaken_) return {};
    batchTaken_ = true;
    return std::move(batch_);
}

void HostUDPFlow::readDatagrams(ReadCompletion completion) {
    onQueue([completion = std::move(completion)](HostUDPFlow& flow) {
        auto* self = &flow;
        if (!completion) return;
        if (!self->opened_ || self->readClosed_) {
            completion(std::nullopt, std::nullopt, FlowError{FlowError::Code::notConnected});
            return;
        }
        if (self->batchTaken_) {  // detached: nothing more will come on this flow
            completion(std::vector<Datagram>{}, std::vector<NWEndpoint>{}, std::nullopt);
            return;
        }
        self->batchTaken_ = true;
        // A list the thread gave back, with room for a few: one made here is then worth
        // keeping when it comes back, and the next batch fits in it.
        auto endpoints = Recycled<std::vector<NWEndpoint>>::take();
        endpoints.reserve(std::max(self->batch_.size(), kMinimumEndpointRoom));
        endpoints.assign(self->batch_.size(), NWEndpoint(NWHostEndpoint(self->client_)));
        completion(std::move(self->batch_), std::move(endpoints), std::nullopt);
        self->batch_.clear();
    });
}

void HostUDPFlow::writeDatagrams(std::vector<Datagram> datagrams, std::vector<NWEndpoint> endpoints,
                                 FlowCompletion completion) {
    onQueue([datagrams = std::move(datagrams), endpoints = std::move(endpoints),
             completion = std::move(completion)](HostUDPFlow& flow) mutable {
        auto* self = &flow;
        std::optional<FlowError> error;
        // The thread's own list, kept from write to write: sendFrom is done with it
        // before it calls back.
        thread_local std::vector<const asio::ip::udp::endpoint*> destinations;
        destinations.clear();
        if (!self->opened_ || self->writeClosed_) {
            error = FlowError{FlowError::Code::notConnected};
        } else if (datagrams.size() != endpoints.size()) {
            error = FlowError{FlowError::Code::invalidArgument};
        } else {
            for (const auto& endpoint : endpoints) {
                const auto* host = hostEndpoint(endpoint);
                if (!host || host->endpoint().address().is_v4() != self->local_.address().is_v4()) {
                    error = FlowError{FlowError::Code::invalidArgument};
                    break;
                }
                destinations.push_back(&host->endpoint());
            }
        }
        if (error) {
            recycleAll(std::move(datagrams));
            Recycled<std::vector<NWEndpoint>>::give(std::move(endpoints));
            if (completion) completion(error);
            return;
        }
        // The writer hears once the replies are sent (on the ring, once the kernel
        // says so), with a failure as the client's reply being lost.
        // The replies go to the listener as they are: it sends their bytes and gives
        // back what memory is left over.
        self->listener_->sendFrom(
            std::move(datagrams), destinations, self->local_,
            [completion = std::move(completion)](int failed) {
                if (!completion) return;
                completion(failed ? std::optional<FlowError>(FlowError{FlowError::Code::hostUnreachable})
                                  : std::nullopt);
            });
        // The destinations point into the endpoints until the listener is done with them.
        Recycled<std::vector<NWEndpoint>>::give(std::move(endpoints));
    });
}

// Run like the writes (at once on the flow's queue, else queued behind what is
// already queued there): a write asked for before a close still goes out.
void HostUDPFlow::closeRead(std::optional<FlowError>) {
    onQueue([](HostUDPFlow& flow) {
        flow.readClosed_ = true;
        flow.releaseIfClosed();
    });
}

void HostUDPFlow::closeWrite(std::optional<FlowError>) {
    onQueue([](HostUDPFlow& flow) {
        flow.writeClosed_ = true;
        flow.releaseIfClosed();
    });
}

}  // namespace platform::ne
