#include "dnsproxy/DNSProxyProvider.hpp"

#include <algorithm>
#include <cassert>

#include "dnsproxy/ProxyLog.hpp"

namespace dnsproxy {

using platform::ne::NEProviderStopReason;

namespace {

std::atomic<std::uint64_t> nextGeneration{1};

std::uint64_t newGeneration() { return nextGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The flows of one io loop: slots reached by handle, touched by the loop's thread
// alone. A flow stays in its slot, listed or (after a stop) not, until it completes;
// it is then moved out and destroyed by work posted to the loop, after the callbacks
// of the turn that completed it, which may still be inside it.
class DNSProxyProvider::ThreadFlows {
public:
    ThreadFlows(DNSProxyProvider& provider, platform::ne::IoLoop& loop) : provider(&provider), loop(&loop) {}

    FlowHandle add(DNSProxyUDPFlowPtr flow, std::uint64_t run) {
        assert(loop->inThread());
        count(run, +1);
        return slots_.insert(Slot{std::move(flow), run});
    }
    // Lists the flow for `run` (an admission that a stop and a start overtook).
    void relist(FlowHandle handle, std::uint64_t run) {
        Slot* slot = slots_.get(handle);
        if (!slot) return;
        count(slot->run, -1);
        slot->run = run;
        count(run, +1);
    }
    // False when the slot no longer holds the handle's flow.
    bool remove(FlowHandle handle) {
        assert(loop->inThread());
        Slot* slot = slots_.get(handle);
        if (!slot) return false;
        count(slot->run, -1);
        ending_.push_back(std::move(slot->flow));
        slots_.erase(handle);
        if (!endPosted_) {
            endPosted_ = true;
            loop->post([this] { endRemoved(); });
        }
        return true;
    }
    // The same for a flow that never ran: destroyed now.
    void discard(FlowHandle handle) {
        Slot* slot = slots_.get(handle);
        if (!slot) return;
        count(slot->run, -1);
        slots_.erase(handle);
    }
    template <typename Visit>
    void forEach(Visit&& visit) {
        assert(loop->inThread());
        slots_.forEach([&](Slot& slot, FlowHandle handle) { visit(*slot.flow, handle); });
    }
    std::size_t listed(std::uint64_t run) const {
        return listedRun_.load(std::memory_order_relaxed) == run ? listed_.load(std::memory_order_relaxed)
                                                                 : 0;
    }

    DNSProxyProvider* const provider;
    platform::ne::IoLoop* const loop;
    ThreadFlows* older = nullptr;  // set before the table is published, then fixed

private:
    struct Slot {
        DNSProxyUDPFlowPtr flow;
        std::uint64_t run = 0;
    };

    // Written on the table's thread alone; read by any (flowCount).
    void count(std::uint64_t run, int change) {
        if (listedRun_.load(std::memory_order_relaxed) != run) {
            if (change < 0 || run < listedRun_.load(std::memory_order_relaxed)) return;  // a past run's
            listedRun_.store(run, std::memory_order_relaxed);
            listed_.store(0, std::memory_order_relaxed);
        }
        listed_.store(listed_.load(std::memory_order_relaxed) + static_cast<std::size_t>(change),
                      std::memory_order_relaxed);
    }
    void endRemoved() {
        endPosted_ = false;
        // Their ends may complete others, which wait for the next turn.
        auto ending = std::move(ending_);
        ending_.clear();
        ending.clear();
    }

    platform::SlotTable<Slot> slots_;
    std::vector<DNSProxyUDPFlowPtr> ending_;
    bool endPosted_ = false;
    std::atomic<std::uint64_t> listedRun_{0};
    std::atomic<std::size_t> listed_{0};
};

struct DNSProxyProvider::Admission {
    std::uint64_t generation = 0;  // no provider's
    bool valid = false;
    FlowConfigurationPtr flowConfig;
};

std::shared_ptr<DNSProxyProvider> DNSProxyProvider::make(ProxySettings settings,
                                                         std::shared_ptr<AppLink> appLink) {
    return std::make_shared<DNSProxyProvider>(std::move(settings), std::move(appLink));
}

DNSProxyProvider::DNSProxyProvider(ProxySettings settings, std::shared_ptr<AppLink> appLink)
    : log(&providerLog()),
      ipAddress(""),
      settings_(std::move(settings)),
      appLink_(std::move(appLink)),
      serial_(newGeneration()),
      generation_(newGeneration()) {
    if (!appLink_) appLink_ = makeDefaultAppLink();
}

DNSProxyProvider::~DNSProxyProvider() = default;

void DNSProxyProvider::startProxy(const platform::ne::StartOptions& options,
                                  platform::ne::StartCompletion completion) {
    log->debug("KIVDNSProxyProvider: startProxy");
    std::optional<DefaultConfiguration> parsed;
    const nlohmann::json* vendorData = nullptr;
    if (options && options->is_object() && !options->empty()) {
        const auto found = options->find("VendorData");
        if (found != options->end()) vendorData = &*found;
        if (vendorData && vendorData->is_object()) parsed = makeDefaultConfiguration(*vendorData);
    }
    reportConfiguration(vendorData);
    // What the flows derive from the configuration (its option bytes, the computer's
    // DNS servers) is made before the configuration is published, so that no flow is
    // admitted with half of it.
    std::optional<DefaultConfiguration> effective = parsed;
    if (!effective) effective = providerConfig();
    FlowConfigurationPtr flowConfig = effective ? makeFlowConfiguration(*effective, settings_) : nullptr;
    {
        std::lock_guard lock(mutex_);
        if (parsed) state_.providerConfig = std::move(parsed);
        if (state_.providerConfig) {
            state_.haveValidConfig = state_.providerConfig->isValid();
            state_.flowConfig = std::move(flowConfig);
            publishLocked();
        }
    }
    if (completion) completion(std::nullopt);
}

void DNSProxyProvider::reportConfiguration(const nlohmann::json* vendorData) const {
    // Said once per start, as errors: a start never fails, so these lines are the
    // only sign of a proxy that drops every query or leaves a rule unused.
    if (vendorData && vendorData->is_object()) {
        for (const auto& problem : configurationProblems(*vendorData)) {
            log->error("Provider configuration: " + problem);
        }
        return;
    }
    const bool kept = providerConfig().has_value();
    if (vendorData) {
        log->error(std::string("Provider configuration: \"VendorData\" is not a dictionary: ") +
                   (kept ? "the earlier configuration stays" : "the proxy takes no queries"));
    } else if (!kept) {
        log->error("Provider configuration: none was given: the proxy takes no queries");
    }
}

void DNSProxyProvider::refreshNetworkInterfaces() {
    const auto config = providerConfig();
    if (!config) return;
    auto flowConfig = makeFlowConfiguration(*config, settings_);
    std::lock_guard lock(mutex_);
    state_.flowConfig = std::move(flowConfig);
    publishLocked();
}

void DNSProxyProvider::publishLocked() { generation_.store(newGeneration()); }

const DNSProxyProvider::Admission& DNSProxyProvider::admission() {
    // Generations are unique in the process, so a copy made for another provider is
    // never taken for this one's.
    thread_local Admission cached;
    if (cached.generation != generation_.load()) {
        std::lock_guard lock(mutex_);
        cached.generation = generation_.load();
        cached.valid = state_.haveValidConfig;
        cached.flowConfig = state_.flowConfig;
    }
    return cached;
}

DNSProxyProvider::ThreadFlows* DNSProxyProvider::findTable(const platform::ne::IoLoop& loop) const {
    for (auto* table = newestTable_.load(std::memory_order_acquire); table; table = table->older) {
        if (table->loop == &loop) return table;
    }
    return nullptr;
}

DNSProxyProvider::ThreadFlows& DNSProxyProvider::tableOf(platform::ne::IoLoop& loop) {
    // Each thread remembers its loop's table; the lock is taken only to make one, once
    // per loop. Providers are told apart by their first generation, unique in the process.
    struct Known {
        std::uint64_t provider = 0;
        const platform::ne::IoLoop* loop = nullptr;
        ThreadFlows* table = nullptr;
    };
    thread_local Known known;
    if (known.provider == serial_ && known.loop == &loop) return *known.table;
    ThreadFlows* table = findTable(loop);
    if (!table) {
        std::lock_guard lock(mutex_);
        table = findTable(loop);
        if (!table) {
            tables_.push_back(std::make_unique<ThreadFlows>(*this, loop));
            table = tables_.back().get();
            table->older = newestTable_.load(std::memory_order_relaxed);
            newestTable_.store(table, std::memory_order_release);
        }
    }
    known = Known{serial_, &loop, table};
    return *table;
}

void DNSProxyProvider::stopProxy(NEProviderStopReason reason, std::function<void()> completion) {
    logDebug(*log, [&] {
        return "KIVDNSProxyProvider: stopProxy " + std::to_string(static_cast<std::int64_t>(reason));
    });
    appLink_->proxyStopped(static_cast<std::int64_t>(reason));
    {
        std::lock_guard lock(mutex_);
        state_.haveValidConfig = false;
        publishLocked();
        run_.fetch_add(1);
    }
    // From here on no admission lists a flow for the run that ended: one that read the
    // configuration before sees the change and withdraws. The flows of that run go on
    // until they end, no longer listed.
    if (completion) completion();
}

void DNSProxyProvider::sleep(std::function<void()> completion) {
    log->debug("KIVDDNSProxyProvider: sleep");
    if (completion) completion();
}

void DNSProxyProvider::wake() { log->debug("KIVDDNSProxyProvider: wake"); }

bool DNSProxyProvider::handleNewFlow(const std::shared_ptr<platform::ne::NEAppProxyFlow>&) { return false; }

bool DNSProxyProvider::handleNewUDPFlow(const std::shared_ptr<platform::ne::NEAppProxyUDPFlow>& flow,
                                        const platform::ne::NWEndpoint&) {
    if (!flow) return false;
    const Admission& admitted = admission();
    if (!admitted.valid) return false;
    // The flow's queue is its loop's: the table there is this thread's.
    ThreadFlows& table = tableOf(platform::ne::IoLoop::of(flow->queue()));
    const std::uint64_t run = run_.load();
    auto proxyFlow = platform::makePooled<DNSProxyUDPFlow>(flow, *log, admitted.flowConfig, settings_);
    DNSProxyUDPFlow& made = *proxyFlow;
    made.handle = table.add(std::move(proxyFlow), run);
    // The table owns the flow until this completion, which the flow calls at most once.
    made.flowCompletion = [&table](DNSProxyUDPFlow& completed, std::optional<platform::ne::FlowError>) {
        table.provider->flowCompleted(table, completed.handle);
    };
    // The configuration changed since it was read: a stop in between has ended the run
    // this flow was listed for, and the flow is refused; a new configuration is the one
    // it serves with, in the run that is current.
    if (generation_.load() != admitted.generation) {
        std::lock_guard configLock(mutex_);
        if (!state_.haveValidConfig) {
            // Never opened: nothing of it runs, and its client flow goes back at once.
            table.discard(made.handle);
            return false;
        }
        made.providerConfig = state_.flowConfig;
        table.relist(made.handle, run_.load());
    }
    made.open();
    return true;
}

void DNSProxyProvider::flowCompleted(platform::ne::IoLoop& loop, FlowHandle handle) {
    if (auto* table = findTable(loop)) flowCompleted(*table, handle);
}

void DNSProxyProvider::flowCompleted(ThreadFlows& table, FlowHandle handle) {
    // Completed twice, or by a handle kept past its flow's end: the slot is another's.
    if (!table.remove(handle)) return;
    const std::int64_t now = settings_.clock->monotonic().count();
    const std::int64_t limit = settings_.sweepIdleLimit.count();
    // A scan costs a look at every live flow: at most one per sweep interval. The other
    // loops' flows are theirs to look at.
    std::int64_t last = lastSweep_.load();
    if (last != INT64_MIN && now - last < settings_.sweepInterval.count()) return;
    if (!lastSweep_.compare_exchange_strong(last, now)) return;
    sweep(table, now, limit);
    for (auto* other = newestTable_.load(std::memory_order_acquire); other; other = other->older) {
        if (other == &table) continue;
        other->loop->post([this, other, now, limit] { sweep(*other, now, limit); });
    }
}

void DNSProxyProvider::sweep(ThreadFlows& table, std::int64_t now, std::int64_t limit) {
    table.forEach([&](DNSProxyUDPFlow& flow, FlowHandle) {
        const auto since = flow.upstreamReceiveTime();
        if (since != kNoUpstream && now - since > limit) flow.cancelIdleUpstream(now, limit);
    });
}

void DNSProxyProvider::endAllFlows() {
    for (auto* table = newestTable_.load(std::memory_order_acquire); table; table = table->older) {
        table->loop->post(
            [table] { table->forEach([](DNSProxyUDPFlow& flow, FlowHandle) { flow.abandon(); }); });
    }
}

bool DNSProxyProvider::haveValidConfig() const {
    std::lock_guard lock(mutex_);
    return state_.haveValidConfig;
}

std::optional<DefaultConfiguration> DNSProxyProvider::providerConfig() const {
    std::lock_guard lock(mutex_);
    return state_.providerConfig;
}

std::size_t DNSProxyProvider::flowCount() const {
    const std::uint64_t run = run_.load();
    std::size_t count = 0;
    for (auto* table = newestTable_.load(std::memory_order_acquire); table; table = table->older) {
        count += table->listed(run);
    }
    return count;
}

std::vector<FlowHandle> DNSProxyProvider::flowHandles(platform::ne::IoLoop& loop) const {
    std::vector<FlowHandle> handles;
    if (auto* table = findTable(loop)) {
        table->forEach([&](DNSProxyUDPFlow&, FlowHandle handle) { handles.push_back(handle); });
    }
    return handles;
}

}  // namespace dnsproxy
