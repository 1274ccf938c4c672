/*
 * Drives the DNS proxy provider with the fake flows, upstream connections, clock and io loop from
 * ProxyFixture. The tests cover when startProxy's VendorData gives a valid configuration, how
 * flows are refused without one, and how stop, sleep and wake behave. They also check the idle
 * sweep, and that flows are tracked per loop under handles with an index and a generation.
 * Threaded tests offer flows from several loops at once. The parameterized cases check that a flow
 * leaves its loop's table only through that loop's work, and only once.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <mutex>
#include <thread>

#include "ProxyFixture.hpp"
#include "QueryFixtures.hpp"
#include "dnsproxy/DNSProxyProvider.hpp"
#include "fakes/ne/FakeNWConnection.hpp"
#include "fakes/ne/FakeUDPFlow.hpp"
#include "fakes/ne/IoRunner.hpp"

namespace {

using dnsproxy::DNSProxyProvider;
using fakes::FakeUDPFlow;
using nlohmann::json;
using platform::ne::NEProviderStopReason;
using platform::ne::NWConnectionState;
using testing_dnsproxy::query;

json validVendorData() {
    // This is VendorData with a uuid, a location tag and one resolver, which the provider accepts
    // as a valid configuration.
    return json{{"uuid", "u-1"}, {"locationTag", "home"}, {"resolvers", {"127.0.0.9"}}};
}

// Counts startListener calls and records each stop reason it is given, and it always reports the
// stop as handled.
class SpyAppLink final : public dnsproxy::AppLink {
public:
    void startListener() override { ++listeners; }
    bool proxyStopped(std::int64_t reason) override {
        reasons.push_back(reason);
        return true;
    }
    int listeners = 0;
    std::vector<std::int64_t> reasons;
};

class DNSProxyProviderTest : public testing_dnsproxy::ProxyFixture {
public:
    void start(std::shared_ptr<dnsproxy::AppLink> link = nullptr) {
        // Without a spy, the provider gets the default app link.
        provider = DNSProxyProvider::make(settings, link ? link : dnsproxy::makeDefaultAppLink());
    }
    void startProxy(platform::ne::StartOptions options) {
        // The completion must run before startProxy returns and must report no error.
        bool done = false;
        provider->startProxy(options, [&](std::optional<std::string> error) {
            EXPECT_FALSE(error);
            done = true;
        });
        EXPECT_TRUE(done);
    }
    std::shared_ptr<FakeUDPFlow> offer(std::vector<testing_dnsproxy::Bytes> datagrams,
                                       bool* admitted = nullptr) {
        // The flow reads back the given datagrams, each from the fixture's client endpoint. The io
        // is drained afterwards so that the provider's work on the flow is done before the call
        // returns.
        auto flow = std::make_shared<FakeUDPFlow>(queue);
        flow->readEndpointsResult = std::vector<platform::ne::NWEndpoint>(datagrams.size(), client);
        flow->readDatagramsResult = std::move(datagrams);
        const bool taken = provider->handleNewUDPFlow(flow, client);
        if (admitted) *admitted = taken;
        fakes::drain(io);
        return flow;
    }
    // Brings the last upstream connection up and answers its one query.
    void answer() {
        factory.last()->deliver({NWConnectionState::Kind::ready, std::nullopt});
        fakes::drain(io);
        // The reply answers the first datagram the connection sent.
        factory.last()->reply(testing_dnsproxy::reply(factory.last()->sent.at(0).content));
        fakes::drain(io);
    }
    // This is the loop wrapper for the fixture's io, used to ask for that loop's flow handles.
    platform::ne::IoLoop& loop() { return platform::ne::IoLoop::of(io); }

    std::shared_ptr<DNSProxyProvider> provider;
};

TEST_F(DNSProxyProviderTest, RefusesEveryFlowUntilItHasAValidConfiguration) {
    start();
    bool admitted = true;
    // No startProxy has happened yet, so the flow is refused.
    offer({query(1, "a")}, &admitted);
    EXPECT_FALSE(admitted);
    startProxy(json{{"Other", 1}});
    EXPECT_TRUE(logs.contains("KIVDNSProxyProvider: startProxy"));
    EXPECT_FALSE(provider->haveValidConfig());
    EXPECT_FALSE(provider->providerConfig());
    offer({query(1, "a")}, &admitted);
    EXPECT_FALSE(admitted);
    // handleNewFlow refuses a null flow both before and after the configuration becomes valid.
    EXPECT_FALSE(provider->handleNewFlow(nullptr));

    startProxy(json{{"VendorData", "not a dictionary"}});
    EXPECT_FALSE(provider->haveValidConfig());
    startProxy(json{{"VendorData", validVendorData()}});
    EXPECT_TRUE(provider->haveValidConfig());
    offer({query(1, "a")}, &admitted);
    EXPECT_TRUE(admitted);
    EXPECT_EQ(provider->flowCount(), 1u);
    EXPECT_FALSE(provider->handleNewFlow(nullptr));

    // An empty dictionary replaces the configuration with the defaults.
    startProxy(json{{"VendorData", json::object()}});
    EXPECT_FALSE(provider->haveValidConfig());
    // The default configuration is still present, with an empty uuid.
    EXPECT_EQ(provider->providerConfig()->uuid, "");
}

TEST_F(DNSProxyProviderTest, StopTellsTheAppDropsTheFlowsAndKeepsTheConfiguration) {
    auto link = std::make_shared<SpyAppLink>();
    start(link);
    startProxy(json{{"VendorData", validVendorData()}});
    offer({query(1, "a")});
    ASSERT_EQ(provider->flowCount(), 1u);
    bool stopped = false;
    provider->stopProxy(NEProviderStopReason::configurationDisabled, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    // The stop reason configurationDisabled is logged, and sent to the app, as 9.
    EXPECT_TRUE(logs.contains("KIVDNSProxyProvider: stopProxy 9"));
    EXPECT_EQ(link->reasons, std::vector<std::int64_t>{9});
    EXPECT_FALSE(provider->haveValidConfig());
    // The stop unlists the flows and marks the configuration invalid but keeps it.
    EXPECT_EQ(provider->flowCount(), 0u);
    ASSERT_TRUE(provider->providerConfig());

    startProxy(std::nullopt);  // revalidates what it kept
    EXPECT_TRUE(provider->haveValidConfig());

    // The flow dropped by the stop still runs; shutdown ends it.
    factory.last()->deliver({NWConnectionState::Kind::ready, std::nullopt});
    fakes::drain(io);
    provider->endAllFlows();
    fakes::drain(io);
    // endAllFlows still reaches the flow that the stop unlisted and cancels its upstream
    // connection.
    EXPECT_TRUE(factory.last()->cancelled);
}

TEST_F(DNSProxyProviderTest, AStopWithoutTheAppStillCompletes) {
    start();
    bool stopped = false;
    provider->stopProxy(NEProviderStopReason::userInitiated, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    // With the default link, the stop completes and logs that the app could not be told.
    EXPECT_TRUE(logs.contains("Cannot prompt user because the app isn't registered"));
}

TEST_F(DNSProxyProviderTest, SleepAndWakeOnlyLog) {
    start();
    bool done = false;
    provider->sleep([&] { done = true; });
    provider->wake();
    // The sleep completion has already run by the time wake is called.
    EXPECT_TRUE(done);
    EXPECT_TRUE(logs.contains("KIVDDNSProxyProvider: sleep"));
    EXPECT_TRUE(logs.contains("KIVDDNSProxyProvider: wake"));
}

TEST_F(DNSProxyProviderTest, CompletionSweepCancelsOnlyConnectionsIdleMoreThanThirtySeconds) {
    // A zero interval lets every flow completion run the sweep.
    settings.sweepInterval = std::chrono::nanoseconds(0);
    start();
    startProxy(json{{"VendorData", validVendorData()}});
    const auto ready = [&](std::size_t index) {
        (*factory.made)[index]->deliver({NWConnectionState::Kind::ready, std::nullopt});
        fakes::drain(io);
    };
    offer({query(1, "idle.test")});  // connection 0: asks for its reply at time 0
    ready(0);
    offer({query(2, "b.test")});  // connection 1
    offer({query(3, "c.test")});  // connection 2
    ASSERT_EQ(provider->flowCount(), 3u);

    // At 30 s, flow 1 completes and sweeps, but connection 0 has been idle for exactly 30 s and is
    // kept.
    clock->advance(std::chrono::seconds(30));
    ready(1);
    (*factory.made)[1]->reply(testing_dnsproxy::reply((*factory.made)[1]->sent[0].content));
    fakes::drain(io);
    EXPECT_EQ(provider->flowCount(), 2u);
    EXPECT_FALSE((*factory.made)[0]->cancelled) << "exactly 30.0 s is not idle enough";

    // At 31 s, flow 2's completion finds connection 0 idle for more than 30 s and cancels it.
    clock->advance(std::chrono::seconds(1));
    ready(2);
    (*factory.made)[2]->reply(testing_dnsproxy::reply((*factory.made)[2]->sent[0].content));
    fakes::drain(io);
    EXPECT_TRUE((*factory.made)[0]->cancelled);
    // The cancelled flow ends too, and leaves the set.
    EXPECT_EQ(provider->flowCount(), 0u);
}

// Each loop admits and completes its own flows, all at once: no table is another's.
TEST_F(DNSProxyProviderTest, ManyFlowsFromManyThreads) {
    start();
    startProxy(json{{"VendorData", validVendorData()}});
    // Four loops each admit 200 flows posted to themselves, so 800 in all. Each flow has no
    // datagrams and ends as soon as it starts, which leaves every table empty.
    constexpr int kLoops = 4;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int t = 0; t < kLoops; ++t) loops.push_back(std::make_unique<asio::io_context>());
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoops; ++t) {
        auto& loop = *loops[t];
        for (int i = 0; i < 200; ++i) {
            asio::post(loop, [&] {
                auto flow = std::make_shared<FakeUDPFlow>(
                    platform::ne::makeQueue(loop));  // empty batch: ends at once
                if (provider->handleNewUDPFlow(flow, client)) ++admitted;
            });
        }
        threads.emplace_back([&loop] { loop.run(); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 800);
    EXPECT_EQ(provider->flowCount(), 0u);
    for (const auto& loop : loops)
        EXPECT_TRUE(provider->flowHandles(platform::ne::IoLoop::of(*loop)).empty());
}

// A stop that comes while other loops admit flows: after it, the provider lists
// no flow, and each flow it took, before or during the stop, is still reached by
// the shutdown's endAllFlows, so none is left running unseen.
TEST_F(DNSProxyProviderTest, AStopDuringOffersListsNoFlowAndLosesNone) {
    start();
    startProxy(json{{"VendorData", validVendorData()}});
    constexpr int kLoops = 4;
    // Each offering thread's own loop, run only at the end: every admitted flow waits there.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int t = 0; t < kLoops; ++t) loops.push_back(std::make_unique<asio::io_context>());
    std::mutex takenMutex;
    std::vector<std::shared_ptr<FakeUDPFlow>> taken;
    std::atomic<bool> go{false};
    std::atomic<int> offered{0};
    std::vector<std::thread> offerers;
    for (int t = 0; t < kLoops; ++t) {
        offerers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 300; ++i) {
                auto flow = std::make_shared<FakeUDPFlow>(platform::ne::makeQueue(*loops[t]));
                const bool admitted = provider->handleNewUDPFlow(flow, client);
                ++offered;  // before the stop, every offer is admitted
                if (!admitted) continue;
                std::lock_guard lock(takenMutex);
                taken.push_back(flow);
            }
        });
    }
    go = true;
    while (offered < 400) std::this_thread::yield();
    provider->stopProxy(NEProviderStopReason::userInitiated, nullptr);
    for (auto& t : offerers) t.join();
    EXPECT_EQ(provider->flowCount(), 0u);
    // At least the 400 offers made before the stop were admitted.
    EXPECT_GE(taken.size(), 400u);
    // endAllFlows sends the end to each flow's loop, so the loops must be drained before every
    // taken flow shows exactly one close in each direction.
    provider->endAllFlows();
    for (const auto& loop : loops) fakes::drain(*loop);
    for (const auto& flow : taken) {
        EXPECT_EQ(flow->closeReadCalls, 1);
        EXPECT_EQ(flow->closeWriteCalls, 1);
    }
}

// How a flow leaves its loop's table: only by its loop's own work, and only once.
struct FlowEndCase {
    // This is the case name gtest reports, and run is the body that acts on the started fixture.
    const char* name;
    void (*run)(DNSProxyProviderTest& test);
};

class ProviderFlowEnds : public DNSProxyProviderTest, public ::testing::WithParamInterface<FlowEndCase> {};

TEST_P(ProviderFlowEnds, OnItsOwnLoop) {
    start();
    startProxy(json{{"VendorData", validVendorData()}});
    GetParam().run(*this);
}

void endedByAPostDuringAReconfiguration(DNSProxyProviderTest& t) {
    auto flow = t.offer({query(1, "a.test")});
    // The flow is in this loop's table.
    ASSERT_EQ(t.provider->flowHandles(t.loop()).size(), 1u);
    t.provider->stopProxy(NEProviderStopReason::configurationDisabled, nullptr);
    t.startProxy(json{{"VendorData", validVendorData()}});
    // The stop unlisted it; it still runs, the provider's until it ends.
    EXPECT_EQ(t.provider->flowCount(), 0u);
    ASSERT_EQ(t.provider->flowHandles(t.loop()).size(), 1u);
    t.provider->endAllFlows();
    // endAllFlows only posts the end, so nothing is closed until the loop runs.
    EXPECT_EQ(flow->closeReadCalls, 0) << "ended by its loop, not by the caller";
    fakes::drain(t.io);
    EXPECT_EQ(flow->closeReadCalls, 1);
    EXPECT_EQ(flow->closeWriteCalls, 1);
    // The end also cancels the flow's upstream connection and empties the table.
    EXPECT_TRUE(t.factory.last()->cancelled);
    EXPECT_TRUE(t.provider->flowHandles(t.loop()).empty());
    // A flow of the new run is listed and served as usual.
    auto next = t.offer({query(2, "b.test")});
    EXPECT_EQ(t.provider->flowCount(), 1u);
    t.answer();
    // The answered flow gets one written reply and leaves the set.
    EXPECT_EQ(next->written.size(), 1u);
    EXPECT_EQ(t.provider->flowCount(), 0u);
}

void aCompletionForAReusedSlotIsDropped(DNSProxyProviderTest& t) {
    auto first = t.offer({query(1, "a.test")});
    // This keeps the first flow's handle so that it can be used after the flow is gone.
    const auto stale = t.provider->flowHandles(t.loop()).at(0);
    t.answer();
    ASSERT_TRUE(t.provider->flowHandles(t.loop()).empty());
    auto second = t.offer({query(2, "b.test")});
    const auto handles = t.provider->flowHandles(t.loop());
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].index, stale.index) << "the freed slot is the next flow's";
    // Reusing the slot bumps its generation, so the old handle no longer matches it.
    EXPECT_NE(handles[0].generation, stale.generation);
    // The first flow's completion, told late: the slot's flow is another's now.
    t.provider->flowCompleted(t.loop(), stale);
    fakes::drain(t.io);
    // The stale completion changes nothing: the count, the handles and the upstream connection are
    // untouched.
    EXPECT_EQ(t.provider->flowCount(), 1u);
    EXPECT_EQ(t.provider->flowHandles(t.loop()), handles);
    EXPECT_FALSE(t.factory.last()->cancelled);
    t.answer();
    EXPECT_EQ(second->written.size(), 1u);
    EXPECT_EQ(t.provider->flowCount(), 0u);
    // Its own completion, told twice, ends it once.
    t.provider->flowCompleted(t.loop(), handles[0]);
    EXPECT_EQ(t.provider->flowCount(), 0u);
}

void endedWithAWriteInFlight(DNSProxyProviderTest& t) {
    auto flow = t.offer({query(1, "a.test")});
    // holdWrites keeps the written reply pending until answerHeldWrites.
    flow->holdWrites = true;
    t.answer();
    ASSERT_EQ(flow->heldWrites.size(), 1u);
    t.provider->endAllFlows();
    fakes::drain(t.io);
    // endAllFlows closes the flow even though its write is still pending.
    EXPECT_EQ(flow->closeReadCalls, 1);
    // Closed, and still the provider's: the write's answer is yet to come to it.
    EXPECT_EQ(t.provider->flowHandles(t.loop()).size(), 1u);
    flow->answerHeldWrites();
    fakes::drain(t.io);
    EXPECT_TRUE(t.provider->flowHandles(t.loop()).empty());
    EXPECT_EQ(t.provider->flowCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProviderFlowEnds,
                         ::testing::Values(FlowEndCase{"EndedByAPostToItsLoopDuringAReconfiguration",
                                                       endedByAPostDuringAReconfiguration},
                                           FlowEndCase{"ACompletionForAFlowWhoseSlotWasReusedIsDropped",
                                                       aCompletionForAReusedSlotIsDropped},
                                           FlowEndCase{"EndedWithAWriteInFlightLeavesOnceTheWriteIsAnswered",
                                                       endedWithAWriteInFlight}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
