#pragma once
// The DNS-proxy provider: takes its configuration from the "VendorData" start
// option, refuses every flow while that configuration is not valid, wraps each
// admitted UDP flow in a DNSProxyUDPFlow and keeps the set of live flows. When a
// flow completes, the upstream connections of other flows idle longer than the
// sweep limit are cancelled (on their own queues), which ends those flows. A start
// never fails; it logs, as errors, why its configuration would leave queries
// dropped or a rule unused (configurationProblems).
//
// Threads: the host calls start/stop one at a time from its control thread and
// offers flows from its io threads, each flow on its own queue's thread (an io
// loop's, which the flow never leaves). The configuration is guarded by one lock,
// taken by the control thread and by a flow's admission only after the
// configuration changed (each thread keeps what it last read, checked against a
// generation number). The flows live in tables of slots, one per io loop, each
// touched by its loop's thread alone and without a lock: a flow is admitted into
// its loop's table, completes there, and is destroyed there after the turn that
// completed it. The control thread reaches flows only by posting to their loops
// (endAllFlows, another thread's idle sweep); a stop only marks the flows of its
// run as no longer listed, and they finish as they go.
// No callback runs under a lock. Made with make().
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dnsproxy/AppLink.hpp"
#include "dnsproxy/DNSProxyUDPFlow.hpp"
#include "dnsproxy/DefaultConfiguration.hpp"
#include "dnsproxy/FlowConfiguration.hpp"
#include "dnsproxy/ProxySettings.hpp"
#include "platform/SystemLog.hpp"
#include "platform/ne/NEDNSProxyProvider.hpp"

namespace dnsproxy {

class DNSProxyProvider final : public platform::ne::NEDNSProxyProvider {
public:
    static std::shared_ptr<DNSProxyProvider> make(ProxySettings settings = {},
                                                  std::shared_ptr<AppLink> appLink = makeDefaultAppLink());

    void startProxy(const platform::ne::StartOptions& options,
                    platform::ne::StartCompletion completion) override;
    void stopProxy(platform::ne::NEProviderStopReason reason, std::function<void()> completion) override;
    void sleep(std::function<void()> completion) override;
    void wake() override;
    bool handleNewFlow(const std::shared_ptr<platform::ne::NEAppProxyFlow>& flow) override;
    bool handleNewUDPFlow(const std::shared_ptr<platform::ne::NEAppProxyUDPFlow>& flow,
                          const platform::ne::NWEndpoint& remoteEndpoint) override;

    // Takes the flow in slot `handle` of `loop`'s table out of the set (it completed),
    // and sweeps; a handle whose slot has been reused since is ignored. On the loop's
    // thread (a flow's completion calls it).
    void flowCompleted(platform::ne::IoLoop& loop, FlowHandle handle);
    // Re-reads what the flows take from the computer (its DNS servers) at each start.
    void refreshNetworkInterfaces();
    // Ends every flow still running, listed or not (shutdown): posted to each loop.
    void endAllFlows();

    static DefaultConfiguration makeDefaultConfiguration(const nlohmann::json& vendorData) {
        return dnsproxy::makeDefaultConfiguration(vendorData);
    }
    static std::optional<model::ForwardingRule> makeForwardingRule(const nlohmann::json& filterEntry) {
        return dnsproxy::makeForwardingRule(filterEntry);
    }

    // Observers (tests and the host).
    bool haveValidConfig() const;
    std::optional<DefaultConfiguration> providerConfig() const;
    // The flows listed now (a stop unlists those it found): from any thread, exact
    // once their loops are quiet.
    std::size_t flowCount() const;
    // The handles of the flows of `loop`'s table, listed or not (tests, on the loop's
    // thread).
    std::vector<FlowHandle> flowHandles(platform::ne::IoLoop& loop) const;
    const ProxySettings& settings() const { return settings_; }

    DNSProxyProvider(ProxySettings settings, std::shared_ptr<AppLink> appLink);
    // Destroy the provider once its loops no longer run its flows' work.
    ~DNSProxyProvider();

    const platform::SystemLog* log;
    const std::string ipAddress;

private:
    // Logs why the configuration a start brings (or its lack) leaves queries dropped
    // or rules unused. A start that brings none reuses the kept one, already judged.
    void reportConfiguration(const nlohmann::json* vendorData) const;

    // The flows of one io loop (defined with the provider).
    class ThreadFlows;
    void flowCompleted(ThreadFlows& table, FlowHandle handle);

    struct State {
        std::optional<DefaultConfiguration> providerConfig;
        FlowConfigurationPtr flowConfig;  // built from providerConfig at each start
        bool haveValidConfig = false;
    };

    // Under mutex_, after haveValidConfig or flowConfig changed.
    void publishLocked();
    // What an admission reads: the calling thread's copy, renewed when stale.
    struct Admission;
    const Admission& admission();
    // The table of `loop`, made on first use.
    ThreadFlows& tableOf(platform::ne::IoLoop& loop);
    ThreadFlows* findTable(const platform::ne::IoLoop& loop) const;
    // Cancels the idle upstream of each flow of `table` (on its thread).
    void sweep(ThreadFlows& table, std::int64_t now, std::int64_t limit);

    ProxySettings settings_;
    std::shared_ptr<AppLink> appLink_;
    mutable std::mutex mutex_;
    State state_;  // guarded by mutex_
    // Unique in the process: this provider's, and that of its configuration (a provider
    // made later never reuses one), set under mutex_.
    const std::uint64_t serial_;
    std::atomic<std::uint64_t> generation_;
    // Which run of the proxy a flow is listed for: each stop begins the next (under
    // mutex_, after the generation changed).
    std::atomic<std::uint64_t> run_{1};
    // The tables, newest first: linked once made (under mutex_) and never unlinked,
    // so any thread walks them without a lock. Owned by tables_ (mutex_).
    std::atomic<ThreadFlows*> newestTable_{nullptr};
    std::vector<std::unique_ptr<ThreadFlows>> tables_;
    std::atomic<std::int64_t> lastSweep_{INT64_MIN};
};

}  // namespace dnsproxy
