#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "RecordingProvider.hpp"
#include "fakes/ne/IoRunner.hpp"
#include "fakes/ne/LoopbackSocket.hpp"
#include "platform/Clock.hpp"
#include "platform/ne/IoLoop.hpp"
#include "platform/ne/ProviderHost.hpp"

namespace {

using platform::ne::Datagram;
using platform::ne::FlowError;
using platform::ne::NWEndpoint;
using platform::ne::ProviderHost;
using platform::ne::ProviderHostSettings;
using testing_ne::RecordingProvider;

struct ReadResult {
    bool done = false;
    std::optional<std::vector<Datagram>> datagrams;
    std::optional<std::vector<NWEndpoint>> endpoints;
    std::optional<FlowError> error;
};

// The host's flows carry the tests' tokens of a byte or two: no datagram is too short.
ProviderHostSettings tokenSettings() {
    ProviderHostSettings settings;
    settings.minDatagramSize = 1;
    return settings;
}

class ProviderHostTest : public ::testing::Test {
protected:
    void start(ProviderHostSettings settings = tokenSettings(), bool run = true) {
        if (settings.listenAddresses == ProviderHostSettings{}.listenAddresses)
            settings.listenAddresses = {"127.0.0.1"};
        settings.port = 0;
        host = std::make_unique<ProviderHost>(io, provider, settings);
        host->listen();
        port = host->listeningEndpoints().front().port();
        if (!run) return;
        host->startProxy(nlohmann::json::object());
        ASSERT_TRUE(fakes::runUntil(io, [&] { return host->proxyRunning(); }));
    }
    // Listening on loopback, its control work on `control` rather than on `io`.
    void listenWithControlLoop(ProviderHostSettings settings) {
        settings.listenAddresses = {"127.0.0.1"};
        settings.port = 0;
        host =
            std::make_unique<ProviderHost>(std::vector<asio::io_context*>{&io}, provider, settings, control);
        host->listen();
    }
    bool flowsOffered(std::size_t n) {
        return fakes::runUntil(io, [&] {
            std::lock_guard lock(provider->mutex);
            return provider->remotes.size() >= n;
        });
    }
    ReadResult openAndRead(const std::shared_ptr<platform::ne::NEAppProxyUDPFlow>& flow) {
        bool opened = false;
        const auto localEndpoint = flow->localEndpoint();
        const auto* local = platform::ne::hostEndpoint(*localEndpoint);
        flow->open(*local, [&](std::optional<FlowError> e) { opened = !e; });
        EXPECT_TRUE(fakes::runUntil(io, [&] { return opened; }));
        return read(flow);
    }
    ReadResult read(const std::shared_ptr<platform::ne::NEAppProxyUDPFlow>& flow) {
        ReadResult result;
        flow->readDatagrams([&](auto datagrams, auto endpoints, auto error) {
            result = {true, std::move(datagrams), std::move(endpoints), error};
        });
        EXPECT_TRUE(fakes::runUntil(io, [&] { return result.done; }));
        return result;
    }
    void closeFlow(const std::shared_ptr<platform::ne::NEAppProxyUDPFlow>& flow) {
        flow->closeRead(std::nullopt);
        flow->closeWrite(std::nullopt);
    }

    asio::io_context io;
    asio::io_context idle;     // for hosts with a second thread that never gets to run
    asio::io_context control;  // for hosts with a control loop of their own; outlives them
    std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
    std::unique_ptr<ProviderHost> host;
    std::uint16_t port = 0;
};

TEST_F(ProviderHostTest, OneReceiveFromOneClientIsOneFlowReadOnce) {
    start();
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, Datagram{1, 2});
    client.sendTo("127.0.0.1", port, Datagram{3});
    ASSERT_TRUE(flowsOffered(1));
    auto flow = provider->flows.at(0);
    EXPECT_EQ(platform::ne::hostEndpoint(provider->remotes[0])->endpoint().port(), client.port());
    auto batch = openAndRead(flow);
    ASSERT_FALSE(batch.error);
    ASSERT_TRUE(batch.datagrams && batch.endpoints);
    EXPECT_EQ(*batch.datagrams, (std::vector<Datagram>{{1, 2}, {3}}));
    ASSERT_EQ(batch.endpoints->size(), 2u);
    EXPECT_EQ(platform::ne::hostEndpoint(batch.endpoints->at(1))->endpoint().port(), client.port());

    // Detached after the first read: the flow reports its end.
    auto again = read(flow);
    ASSERT_TRUE(again.datagrams);
    EXPECT_TRUE(again.datagrams->empty());

    bool written = false;
    flow->writeDatagrams({{9, 9}}, {batch.endpoints->at(0)},
                         [&](std::optional<FlowError> e) { written = !e; });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return written; }));
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, (Datagram{9, 9}));
    EXPECT_EQ(reply->fromAddress, "127.0.0.1");
    EXPECT_EQ(reply->fromPort, port);

    EXPECT_EQ(host->liveFlows(), 1u);
    closeFlow(flow);
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->liveFlows() == 0; }));
    bool refused = false;
    flow->writeDatagrams({{1}}, {batch.endpoints->at(0)},
                         [&](std::optional<FlowError> e) { refused = bool(e); });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return refused; }));
}

// A flow passes an answer on and, in the same step on its own thread, closes (its
// upstream has failed): the answer asked for first must still go out.
TEST_F(ProviderHostTest, AWriteAskedForBeforeACloseGoesOut) {
    start();
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, Datagram{1});
    ASSERT_TRUE(flowsOffered(1));
    auto flow = provider->flows.at(0);
    auto batch = openAndRead(flow);
    ASSERT_TRUE(batch.endpoints);
    std::optional<FlowError> writeError = FlowError{FlowError::Code::invalidArgument};
    bool writeDone = false;
    platform::ne::IoLoop::of(io).post([&] {
        flow->writeDatagrams({{4, 2}}, {batch.endpoints->at(0)}, [&](std::optional<FlowError> e) {
            writeError = e;
            writeDone = true;
        });
        closeFlow(flow);
    });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return writeDone && host->liveFlows() == 0; }));
    EXPECT_FALSE(writeError);
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, (Datagram{4, 2}));
}

TEST_F(ProviderHostTest, EachClientAndEachBatchCapMakesItsOwnFlow) {
    auto settings = tokenSettings();
    settings.maxDatagramsPerFlow = 2;
    start(settings);
    fakes::LoopbackSocket first;
    fakes::LoopbackSocket second;
    for (std::uint8_t i = 0; i < 3; ++i) first.sendTo("127.0.0.1", port, Datagram{i});
    second.sendTo("127.0.0.1", port, Datagram{0xFF});
    ASSERT_TRUE(flowsOffered(3));
    std::vector<std::size_t> sizes;
    for (const auto& flow : provider->flows) sizes.push_back(openAndRead(flow).datagrams->size());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 2}));
    EXPECT_EQ(host->counters().received.load(), 4u);
}

TEST_F(ProviderHostTest, DropsWhatNobodyTakes) {
    start(tokenSettings(), /*run=*/false);
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, Datagram{1});
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->counters().droppedNotRunning.load() == 1; }));
    EXPECT_EQ(provider->remotes.size(), 0u);

    provider->accept = false;
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->proxyRunning(); }));
    client.sendTo("127.0.0.1", port, Datagram{2});
    ASSERT_TRUE(flowsOffered(1));
    EXPECT_EQ(host->counters().flowsRefused.load(), 1u);
    EXPECT_EQ(host->liveFlows(), 0u);  // a refused flow is gone
    EXPECT_FALSE(client.receive(50));
}

// At the cap a newcomer is refused until the flow that has waited longest has waited the
// jostle time; that flow then makes room for it: it is ended (its provider told, its writes
// refused), never the newcomer; a flow that ended on its own has left the line.
TEST_F(ProviderHostTest, AtTheCapTheFlowThatWaitedLongestMakesRoom) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::setProcessClock(clock);
    auto settings = tokenSettings();
    settings.maxLiveFlows = 2;
    start(settings);
    std::vector<std::unique_ptr<fakes::LoopbackSocket>> clients;
    std::vector<int> ended;
    std::size_t offered = 0;
    const auto ask = [&](std::uint8_t token) {
        clients.push_back(std::make_unique<fakes::LoopbackSocket>());
        clients.back()->sendTo("127.0.0.1", port, Datagram{token});
        ASSERT_TRUE(flowsOffered(++offered));
        auto flow = provider->flows.back();
        flow->whenEndedByHost([&ended, token] { ended.push_back(token); });
        openAndRead(flow);
    };
    ask(1);
    ask(2);
    fakes::LoopbackSocket early;
    early.sendTo("127.0.0.1", port, Datagram{9});
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->counters().droppedOverCap.load() == 1; }));
    clock->advance(settings.jostleTime);
    ask(3);  // 1 waited longest
    EXPECT_EQ(ended, std::vector<int>{1});
    closeFlow(provider->flows.at(1));  // 2 is answered
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->liveFlows() == 1; }));
    ask(4);  // a free place
    clock->advance(settings.jostleTime);
    ask(5);  // 3 waited longest now
    EXPECT_EQ(ended, (std::vector<int>{1, 3}));
    EXPECT_EQ(host->liveFlows(), 2u);
    EXPECT_EQ(host->counters().endedAtCap.load(), 2u);
    EXPECT_EQ(host->counters().droppedOverCap.load(), 1u);
    bool refused = false;
    provider->flows.at(0)->writeDatagrams({{1}}, {provider->remotes.at(0)},
                                          [&](std::optional<FlowError> e) { refused = bool(e); });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return refused; }));
    EXPECT_FALSE(clients.at(0)->receive(0));
    EXPECT_FALSE(early.receive(0));
    for (std::size_t i = 3; i < 5; ++i) closeFlow(provider->flows.at(i));
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->liveFlows() == 0; }));
    host.reset();
    platform::setProcessClock(nullptr);
}

// One cap for every loop; at it a newcomer takes the place of a flow that has waited the
// jostle time, or of the heaviest client's oldest flow when that client holds four or more
// and two more than the newcomer's; a loop with nothing to give asks another, admitting
// its newcomer beyond the cap meanwhile; else the newcomer is refused. Scripted: each step
// moves the process clock on, sends one query from a client that the kernel's hash gives
// to one loop, turns that loop and then the others.
struct CapStep {
    std::size_t loop;
    int client;       // a client of that loop, by number
    int advanceMs;    // the clock moves on this much before the query
    const char* got;  // "admitted", "refused" or "beyond" (admitted beyond the cap)
    int ends = -1;    // the step whose flow gave its place up
};

struct CapCase {
    const char* name;
    std::size_t cap;
    std::size_t loops;
    std::vector<CapStep> steps;
    friend void PrintTo(const CapCase& row, std::ostream* out) { *out << row.name; }
};

class ProviderHostCap : public ProviderHostTest, public ::testing::WithParamInterface<CapCase> {
protected:
    void SetUp() override { platform::setProcessClock(clock); }
    void TearDown() override {
        host.reset();
        provider->flows.clear();  // before the loops they were made on
        platform::setProcessClock(nullptr);
    }
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::vector<std::unique_ptr<asio::io_context>> loops;
};

TEST_P(ProviderHostCap, ANewcomerTakesOnlyAPlaceWhoseAnswerIsUnlikelyOrHeldByAHeavierClient) {
    const auto& row = GetParam();
    std::vector<asio::io_context*> ios;
    for (std::size_t i = 0; i < row.loops; ++i) {
        loops.push_back(std::make_unique<asio::io_context>());
        ios.push_back(loops.back().get());
    }
    auto settings = tokenSettings();
    settings.listenAddresses = {"127.0.0.1"};
    settings.port = 0;
    settings.threadsJoinUnderLoad = false;
    settings.maxLiveFlows = row.cap;
    settings.drainTimeout = std::chrono::hours(1);
    host = std::make_unique<ProviderHost>(ios, provider, settings, control);
    host->listen();
    port = host->listeningEndpoints().front().port();
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(control, [&] { return host->proxyRunning(); }));
    const auto turnAll = [&] {
        for (int round = 0; round < 2; ++round)
            for (auto* io : ios) fakes::drain(*io);
    };
    const auto loopOf = [&](const std::shared_ptr<platform::ne::NEAppProxyUDPFlow>& flow) {
        for (std::size_t i = 0; i < ios.size(); ++i)
            if (flow->queue() == asio::any_io_executor(platform::ne::IoLoop::of(*ios[i]).queue())) return i;
        return ios.size();
    };

    // Which loop the kernel's hash gives each client: learnt from one query each, whose
    // flows then end (a cap of 0 admits none, and its clients stay on loop 0's list).
    std::vector<fakes::LoopbackSocket> clients(48);
    std::vector<std::vector<fakes::LoopbackSocket*>> of(row.loops);
    if (row.cap == 0) {
        for (auto& client : clients) of[0].push_back(&client);
    } else {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i].sendTo("127.0.0.1", port, Datagram{0});
            ASSERT_TRUE(fakes::runUntil(control, [&] {
                turnAll();
                return provider->flows.size() == i + 1;
            }));
            of.at(loopOf(provider->flows.back())).push_back(&clients[i]);
            closeFlow(provider->flows.back());
            turnAll();
        }
        ASSERT_EQ(host->liveFlows(), 0u);
    }
    for (const auto& s : row.steps)
        ASSERT_GE(of[s.loop].size(), 6u) << "the kernel's hash left a loop too few";

    const std::size_t first = provider->flows.size();
    std::map<std::size_t, std::size_t> stepOf;  // flow index -> step
    std::vector<int> ended;                     // steps whose flows were ended, in order
    std::size_t step = 0;
    provider->whileOffered = [&] {
        const std::size_t index = provider->flows.size() - 1;
        stepOf[index] = step;
        provider->flows.back()->whenEndedByHost(
            [&ended, at = static_cast<int>(step)] { ended.push_back(at); });
    };
    std::size_t admitted = 0;
    for (step = 0; step < row.steps.size(); ++step) {
        const auto& s = row.steps[step];
        SCOPED_TRACE("step " + std::to_string(step));
        clock->advance(std::chrono::milliseconds(s.advanceMs));
        const auto received = host->counters().received.load();
        const auto offered = provider->flows.size();
        const auto beyond = host->counters().beyondCap.load();
        const auto endedBefore = ended.size();
        of.at(s.loop).at(s.client)->sendTo("127.0.0.1", port, Datagram{static_cast<std::uint8_t>(step)});
        ASSERT_TRUE(fakes::runUntil(control, [&] {
            for (auto* io : ios) fakes::drain(*io);
            return host->counters().received.load() > received;
        }));
        turnAll();
        const std::string got = provider->flows.size() == offered            ? "refused"
                                : host->counters().beyondCap.load() > beyond ? "beyond"
                                                                             : "admitted";
        EXPECT_EQ(got, s.got);
        if (got != "refused") {
            ++admitted;
            EXPECT_EQ(loopOf(provider->flows.back()), s.loop);
        }
        EXPECT_EQ(ended.size() - endedBefore, s.ends < 0 ? 0u : 1u);
        if (s.ends >= 0 && ended.size() > endedBefore) {
            EXPECT_EQ(ended.back(), s.ends);
        }
        if (s.ends >= 0) --admitted;
        EXPECT_EQ(host->liveFlows(), admitted);
        EXPECT_LE(host->liveFlows(), row.cap);
    }
    EXPECT_EQ(
        host->counters().droppedOverCap.load(),
        static_cast<std::size_t>(std::count_if(row.steps.begin(), row.steps.end(), [](const CapStep& s) {
            return std::string(s.got) == "refused";
        })));

    // The drain waits for the last flow of every loop, and ends with the last one.
    bool done = false;
    host->shutdown([&] { done = true; });
    fakes::drain(control);
    turnAll();
    fakes::drain(control);
    EXPECT_EQ(done, admitted == 0);
    for (std::size_t i = first; i < provider->flows.size(); ++i) {
        if (std::find(ended.begin(), ended.end(), static_cast<int>(stepOf[i])) == ended.end())
            closeFlow(provider->flows[i]);
        turnAll();
        fakes::drain(control);
    }
    EXPECT_EQ(host->liveFlows(), 0u);
    ASSERT_TRUE(fakes::runUntil(control, [&] { return done; }));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProviderHostCap,
    ::testing::Values(
        // The loop that takes every query holds every place; the newcomer is refused.
        CapCase{"OneLoopMayHoldTheWholeCap",
                4,
                2,
                {{0, 0, 0, "admitted"},
                 {0, 1, 0, "admitted"},
                 {0, 2, 0, "admitted"},
                 {0, 3, 0, "admitted"},
                 {0, 4, 0, "refused"}}},
        // A flow is traded only once it has waited the jostle time: the oldest first.
        CapCase{"AYoungFlowKeepsItsPlaceAnOldOneGivesItUp",
                2,
                1,
                {{0, 0, 0, "admitted"},
                 {0, 1, 500, "admitted"},
                 {0, 2, 499, "refused"},
                 {0, 2, 1, "admitted", 0},
                 {0, 3, 0, "refused"},
                 {0, 3, 500, "admitted", 1}}},
        // A stub's flow stays beside a client holding five; that client gives its oldest
        // up to newcomers until it holds no more than they do and two.
        CapCase{"TheHeaviestClientGivesWayToTheLightOnes",
                6,
                1,
                {{0, 0, 0, "admitted"},
                 {0, 1, 0, "admitted"},
                 {0, 1, 0, "admitted"},
                 {0, 1, 0, "admitted"},
                 {0, 1, 0, "admitted"},
                 {0, 1, 0, "admitted"},
                 {0, 2, 0, "admitted", 1},
                 {0, 1, 0, "refused"},
                 {0, 3, 0, "admitted", 2},
                 {0, 4, 0, "refused"}}},
        // A loop with nothing to give up admits its newcomer beyond the cap, and the
        // loop holding the heavy client's flows ends that client's oldest; later a flow
        // that waited on the loop itself goes first, and then one that waited on the other.
        CapCase{"ALoopWithNothingToGiveAsksAnother",
                4,
                2,
                {{0, 0, 0, "admitted"},
                 {0, 0, 0, "admitted"},
                 {0, 0, 0, "admitted"},
                 {0, 0, 0, "admitted"},
                 {1, 0, 0, "beyond", 0},
                 {1, 1, 0, "refused"},
                 {1, 1, 1000, "admitted", 4},
                 {1, 2, 0, "beyond", 1}}},
        CapCase{"ZeroAdmitsNothing", 0, 2, {{0, 0, 0, "refused"}, {0, 1, 1000, "refused"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// What cannot be a DNS message (shorter than its 12-byte header) makes no flow.
TEST_F(ProviderHostTest, DatagramsShorterThanADNSHeaderMakeNoFlow) {
    start(ProviderHostSettings{});
    fakes::LoopbackSocket client;
    for (const std::size_t size : {1, 11, 0, 12, 5}) client.sendTo("127.0.0.1", port, Datagram(size, 7));
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->counters().received.load() == 5; }));
    EXPECT_EQ(host->counters().droppedShort.load(), 4u);
    ASSERT_TRUE(flowsOffered(1));
    EXPECT_EQ(*openAndRead(provider->flows.at(0)).datagrams, std::vector<Datagram>{Datagram(12, 7)});
    closeFlow(provider->flows.at(0));
}

TEST_F(ProviderHostTest, AnswersOverIPv6) {
    auto settings = tokenSettings();
    settings.listenAddresses = {"::1"};
    start(settings);
    fakes::LoopbackSocket client("::1");
    client.sendTo("::1", port, Datagram{5});
    ASSERT_TRUE(flowsOffered(1));
    auto flow = provider->flows.at(0);
    auto batch = openAndRead(flow);
    bool written = false;
    flow->writeDatagrams({{6}}, *batch.endpoints, [&](std::optional<FlowError> e) { written = !e; });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return written; }));
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->fromAddress, "::1");
    closeFlow(flow);
}

TEST_F(ProviderHostTest, ShutdownStopsTheProxyAndEndsWhatIsLeft) {
    auto settings = tokenSettings();
    settings.drainTimeout = std::chrono::milliseconds(20);
    start(settings);
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, Datagram{1});
    ASSERT_TRUE(flowsOffered(1));
    bool endFlowsCalled = false;
    bool done = false;
    host->shutdown([&] { done = true; },
                   [&] {
                       endFlowsCalled = true;
                       closeFlow(provider->flows.at(0));
                   });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return done; }));
    EXPECT_TRUE(endFlowsCalled);
    EXPECT_EQ(provider->stops, std::vector{platform::ne::NEProviderStopReason::userInitiated});
    EXPECT_EQ(host->liveFlows(), 0u);
    EXPECT_FALSE(host->proxyRunning());
}

// A shutdown's drain waits for the last live flow without waking its loop (the control
// loop runs next to nothing while the flow lives) and ends as that flow ends, long
// before its deadline.
TEST_F(ProviderHostTest, AShutdownsDrainEndsAsTheLastFlowDoesAndWakesNothingMeanwhile) {
    auto settings = tokenSettings();
    settings.drainTimeout = std::chrono::hours(1);
    listenWithControlLoop(settings);
    port = host->listeningEndpoints().front().port();
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(control, [&] { return host->proxyRunning(); }));
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, Datagram{1});
    ASSERT_TRUE(flowsOffered(1));
    bool done = false;
    host->shutdown([&] { done = true; });
    std::size_t ran = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until) {
        fakes::drain(io);
        control.restart();
        ran += control.run_one_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(done);
    EXPECT_LE(ran, 6u) << "the drain woke the control loop while the flow lived";
    closeFlow(provider->flows.at(0));  // on the io loop
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->liveFlows() == 0; }));
    ASSERT_TRUE(fakes::runUntil(
        control, [&] { return done; }, std::chrono::milliseconds(1000)));
}

// A shutdown's drain with no flow left ends once every listener's receive has ended,
// the last one's too (here the second thread's, which ends only when that thread runs),
// and not before it; long before its deadline.
TEST_F(ProviderHostTest, AShutdownsDrainEndsAsTheLastListenerEnds) {
    ProviderHostSettings settings;
    settings.listenAddresses = {"127.0.0.1"};
    settings.threadsJoinUnderLoad = false;
    settings.port = 0;
    settings.drainTimeout = std::chrono::hours(1);
    host = std::make_unique<ProviderHost>(std::vector<asio::io_context*>{&io, &idle}, provider, settings);
    host->listen();
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->proxyRunning(); }));
    bool done = false;
    host->shutdown([&] { done = true; });
    EXPECT_FALSE(fakes::runUntil(
        io, [&] { return done; }, std::chrono::milliseconds(100)))
        << "the drain ended before the second thread's listener did";
    EXPECT_TRUE(fakes::runUntil(io, [&] {
        fakes::drain(idle);
        return done;
    }));
}

TEST_F(ProviderHostTest, SocketsShareTheirAddressWithReusePort) {
    auto settings = tokenSettings();
    settings.socketsPerAddress = 4;
    start(settings);
    EXPECT_EQ(host->listeningEndpoints().size(), 1u);
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, Datagram{1});
    ASSERT_TRUE(flowsOffered(1));
}

// Each thread reads only its own socket: with every thread taking queries, the
// kernel hashes each client to one of the sharing sockets, and the thread of that
// socket serves it, on its own queue. A datagram wakes no other thread. Here the
// second thread's clients wait, untouched, until it runs.
TEST_F(ProviderHostTest, EachThreadServesTheClientsHashedToItsOwnSocket) {
    auto settings = tokenSettings();
    settings.listenAddresses = {"127.0.0.1"};
    settings.threadsJoinUnderLoad = false;
    settings.port = 0;
    host = std::make_unique<ProviderHost>(std::vector<asio::io_context*>{&io, &idle}, provider, settings);
    host->listen();
    port = host->listeningEndpoints().front().port();
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->proxyRunning(); }));
    constexpr std::size_t kClients = 32;  // all on one socket: one chance in 2^31
    std::vector<fakes::LoopbackSocket> clients(kClients);
    // Loopback delivers each datagram into its socket's queue before sendTo returns.
    for (auto& client : clients) client.sendTo("127.0.0.1", port, Datagram{7});
    ASSERT_TRUE(flowsOffered(1));
    fakes::drain(io);
    fakes::drain(io);
    const std::size_t first = provider->flows.size();
    EXPECT_LT(first, kClients);
    const asio::any_io_executor ioQueue = platform::ne::IoLoop::of(io).queue();
    const asio::any_io_executor idleQueue = platform::ne::IoLoop::of(idle).queue();
    for (const auto& flow : provider->flows) EXPECT_TRUE(flow->queue() == ioQueue);
    ASSERT_TRUE(fakes::runUntil(idle, [&] { return provider->flows.size() == kClients; }));
    for (std::size_t i = first; i < kClients; ++i) EXPECT_TRUE(provider->flows[i]->queue() == idleQueue);
    for (const auto& flow : provider->flows) closeFlow(flow);
    ASSERT_TRUE(fakes::runUntil(io, [&] {
        fakes::drain(idle);
        return host->liveFlows() == 0;
    }));
}

// A reconfiguration's stop keeps the sockets for the next start: what clients send
// meanwhile waits unread and is served once the proxy runs again, and a flow
// admitted before the stop still answers. Any other stop drops what comes.
struct StopCase {
    platform::ne::NEProviderStopReason reason;
    bool holds;
};

class ProviderHostStop : public ProviderHostTest, public ::testing::WithParamInterface<StopCase> {
protected:
    void SetUp() override { platform::setProcessClock(clock); }
    void TearDown() override {
        host.reset();
        platform::setProcessClock(nullptr);
    }
    bool stopped(platform::ne::NEProviderStopReason reason) {
        bool done = false;
        host->stopProxy(reason, [&] { done = true; });
        return fakes::runUntil(io, [&] { return done; });
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

TEST_P(ProviderHostStop, AReconfigurationKeepsTheSocketsForTheNextStart) {
    start();
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, Datagram{1});
    ASSERT_TRUE(flowsOffered(1));
    auto inFlight = provider->flows.at(0);
    const auto batch = openAndRead(inFlight);
    ASSERT_TRUE(batch.endpoints);

    ASSERT_TRUE(stopped(GetParam().reason));
    EXPECT_FALSE(host->proxyRunning());
    EXPECT_EQ(host->holding(), GetParam().holds);
    client.sendTo("127.0.0.1", port, Datagram{2});
    client.sendTo("127.0.0.1", port, Datagram{3});
    if (GetParam().holds) {
        fakes::runUntil(
            io, [] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(host->counters().droppedNotRunning.load(), 0u);
    } else {
        ASSERT_TRUE(fakes::runUntil(io, [&] { return host->counters().droppedNotRunning.load() == 2; }));
    }
    EXPECT_EQ(provider->remotes.size(), 1u);

    // The flow of before the stop finishes through the kept socket.
    bool written = false;
    inFlight->writeDatagrams({{8}}, {batch.endpoints->at(0)},
                             [&](std::optional<FlowError> e) { written = !e; });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return written; }));
    const auto answer = client.receive(1000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, Datagram{8});
    closeFlow(inFlight);

    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->proxyRunning(); }));
    EXPECT_FALSE(host->holding());
    if (!GetParam().holds) return;
    ASSERT_TRUE(flowsOffered(2));
    EXPECT_EQ(*openAndRead(provider->flows.at(1)).datagrams, (std::vector<Datagram>{{2}, {3}}));
    closeFlow(provider->flows.at(1));
}

// The stop comes while a flow is offered, from another thread as the control queue runs, and the
// provider, stopped, refuses the flow: its datagram is what a reconfiguration's next start serves.
TEST_P(ProviderHostStop, AFlowRefusedAsTheStopCameIsHeldLikeWhatCameAfter) {
    listenWithControlLoop(tokenSettings());
    port = host->listeningEndpoints().front().port();
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(control, [&] { return host->proxyRunning(); }));
    provider->accept = false;
    provider->whileOffered = [&] {
        std::thread controlThread([&] {
            std::atomic<bool> done{false};
            host->stopProxy(GetParam().reason, [&] { done = true; });
            while (!done) {
                control.restart();
                control.run_one_for(std::chrono::milliseconds(5));
            }
        });
        controlThread.join();
    };
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, Datagram{1});
    ASSERT_TRUE(flowsOffered(1));
    provider->whileOffered = nullptr;
    provider->accept = true;
    EXPECT_EQ(host->counters().droppedNotRunning.load(), GetParam().holds ? 0u : 1u);
    EXPECT_EQ(host->liveFlows(), 0u);

    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(control, [&] { return host->proxyRunning(); }));
    if (GetParam().holds) {
        ASSERT_TRUE(flowsOffered(2));
        EXPECT_EQ(*openAndRead(provider->flows.at(0)).datagrams, (std::vector<Datagram>{{1}}));
        closeFlow(provider->flows.at(0));
    }
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->liveFlows() == 0; }));
    host.reset();
    fakes::drain(control);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ProviderHostStop,
    ::testing::Values(StopCase{platform::ne::NEProviderStopReason::configurationDisabled, true},
                      StopCase{platform::ne::NEProviderStopReason::superceded, true},
                      StopCase{platform::ne::NEProviderStopReason::configurationRemoved, false},
                      StopCase{platform::ne::NEProviderStopReason::userInitiated, false}),
    [](const auto& info) { return "Reason" + std::to_string(static_cast<int>(info.param.reason)); });

// A grace period that passes without a start (on the process clock) ends the hold
// and drops what waited; a removal in the middle of one ends it at once; a
// shutdown during one still ends cleanly.
TEST_F(ProviderHostTest, AGracePeriodEndsWithoutAStartOrAtARemoval) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::setProcessClock(clock);
    auto settings = tokenSettings();
    settings.stopGrace = std::chrono::milliseconds(1000);
    start(settings);
    fakes::LoopbackSocket client;
    const auto stop = [&](platform::ne::NEProviderStopReason reason) {
        bool done = false;
        host->stopProxy(reason, [&] { done = true; });
        return fakes::runUntil(io, [&] { return done; });
    };

    ASSERT_TRUE(stop(platform::ne::NEProviderStopReason::configurationDisabled));
    client.sendTo("127.0.0.1", port, Datagram{1});
    clock->advance(std::chrono::milliseconds(999));
    fakes::runUntil(
        io, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(host->holding());
    EXPECT_EQ(host->counters().droppedNotRunning.load(), 0u);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(fakes::runUntil(io, [&] { return !host->holding(); }));
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->counters().droppedNotRunning.load() == 1; }));

    // A start, then a second stop: the first grace timer no longer counts.
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->proxyRunning(); }));
    ASSERT_TRUE(stop(platform::ne::NEProviderStopReason::superceded));
    clock->advance(std::chrono::milliseconds(500));
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->proxyRunning(); }));
    ASSERT_TRUE(stop(platform::ne::NEProviderStopReason::configurationDisabled));
    clock->advance(std::chrono::milliseconds(600));  // the first period's end
    fakes::runUntil(
        io, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(host->holding());

    ASSERT_TRUE(stop(platform::ne::NEProviderStopReason::configurationRemoved));
    EXPECT_FALSE(host->holding());
    client.sendTo("127.0.0.1", port, Datagram{2});
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->counters().droppedNotRunning.load() == 2; }));
    EXPECT_EQ(provider->stopCount(), 3u) << "a removal after the stop stops no provider";

    ASSERT_TRUE(stop(platform::ne::NEProviderStopReason::configurationDisabled));  // not running: nothing
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->proxyRunning(); }));
    ASSERT_TRUE(stop(platform::ne::NEProviderStopReason::configurationDisabled));
    bool done = false;
    host->shutdown([&] { done = true; });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return done; }));
    EXPECT_FALSE(host->holding());
    host.reset();
    clock->advance(std::chrono::seconds(2));  // a timer that fires after the host has gone does nothing
    fakes::drain(io);
    platform::setProcessClock(nullptr);
}

// With a control loop of its own, the host's starts, stops and grace timer run there
// and never on the io loop; on the real clock the grace timer is that loop's own: a
// period ends on it, and one whose host has gone touches nothing (ASan sees to it).
TEST_F(ProviderHostTest, AControlLoopOfItsOwnRunsTheStartsStopsAndGraceTimer) {
    auto settings = tokenSettings();
    settings.stopGrace = std::chrono::milliseconds(20);
    listenWithControlLoop(settings);
    const auto stop = [&](platform::ne::NEProviderStopReason reason) {
        bool done = false;
        host->stopProxy(reason, [&] { done = true; });
        return fakes::runUntil(control, [&] { return done; });
    };
    host->startProxy(nlohmann::json::object());
    fakes::drain(io);
    EXPECT_FALSE(host->proxyRunning()) << "the io loop ran control work";
    ASSERT_TRUE(fakes::runUntil(control, [&] { return host->proxyRunning(); }));
    ASSERT_TRUE(stop(platform::ne::NEProviderStopReason::configurationDisabled));
    EXPECT_TRUE(host->holding());
    ASSERT_TRUE(fakes::runUntil(control, [&] { return !host->holding(); }));
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(control, [&] { return host->proxyRunning(); }));
    ASSERT_TRUE(stop(platform::ne::NEProviderStopReason::superceded));
    EXPECT_TRUE(host->holding());
    host.reset();  // its grace timer armed
    fakes::drain(control);
    fakes::drain(io);
}

// Datagrams already read when a grace period begins are kept for the next start, up to 256 KiB:
// one receive takes 10 datagrams of one client, each its own flow; the stop comes while the first
// is offered, from another thread, as the control queue runs. Of the nine read behind it, eight of
// 32 KiB fill the bound exactly and are served at the start; the last, of one byte, is dropped.
TEST_F(ProviderHostTest, AGracePeriodKeepsAtMostItsBytesOfWhatWasRead) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::setProcessClock(clock);
    auto settings = tokenSettings();
    settings.maxDatagramsPerFlow = 1;
    listenWithControlLoop(settings);
    port = host->listeningEndpoints().front().port();
    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(control, [&] { return host->proxyRunning(); }));
    bool stoppedOnce = false;
    provider->whileOffered = [&] {
        if (std::exchange(stoppedOnce, true)) return;
        std::thread controlThread([&] {
            std::atomic<bool> done{false};
            host->stopProxy(platform::ne::NEProviderStopReason::configurationDisabled, [&] { done = true; });
            while (!done) {
                control.restart();
                control.run_one_for(std::chrono::milliseconds(5));
            }
        });
        controlThread.join();
    };
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, Datagram{1});
    for (int i = 0; i < 8; ++i) client.sendTo("127.0.0.1", port, Datagram(32 * 1024, std::uint8_t(i)));
    client.sendTo("127.0.0.1", port, Datagram{2});
    ASSERT_TRUE(flowsOffered(1));
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->counters().droppedNotRunning.load() == 1; }));
    EXPECT_TRUE(host->holding());
    EXPECT_EQ(host->counters().received.load(), 10u);
    provider->whileOffered = nullptr;

    host->startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(control, [&] { return host->proxyRunning(); }));
    ASSERT_TRUE(flowsOffered(9));
    fakes::drain(io);
    EXPECT_EQ(provider->flows.size(), 9u);
    EXPECT_EQ(host->counters().droppedNotRunning.load(), 1u);
    for (std::size_t i = 1; i < provider->flows.size(); ++i) {
        const auto batch = openAndRead(provider->flows[i]);
        ASSERT_TRUE(batch.datagrams);
        EXPECT_EQ(*batch.datagrams, (std::vector<Datagram>{Datagram(32 * 1024, std::uint8_t(i - 1))})) << i;
    }
    for (const auto& flow : provider->flows) closeFlow(flow);
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host->liveFlows() == 0; }));
    host.reset();
    platform::setProcessClock(nullptr);
}

// Replies must leave from the address the client asked, also on a wildcard socket.
// Runs inside a network namespace of its own, so nothing listens on the machine's
// real interfaces.
TEST(ProviderHostNamespace, WildcardSocketAnswersFromTheQueriedAddress) {
    if (!std::getenv("KIV_NE_IN_NAMESPACE")) {
        const std::string command =
            "unshare -Urn sh -c 'ip link set lo up && KIV_NE_IN_NAMESPACE=1 exec \"$0\" "
            "--gtest_filter=ProviderHostNamespace.*' " +
            std::filesystem::read_symlink("/proc/self/exe").string() + " >/dev/null 2>&1";
        if (std::system("unshare -Urn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user namespaces here";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }
    asio::io_context io;
    auto provider = std::make_shared<RecordingProvider>();
    auto settings = tokenSettings();
    settings.listenAddresses = {"0.0.0.0"};
    settings.port = 0;
    ProviderHost host(io, provider, settings);
    host.listen();
    host.startProxy(nlohmann::json::object());
    ASSERT_TRUE(fakes::runUntil(io, [&] { return host.proxyRunning(); }));
    const auto port = host.listeningEndpoints().front().port();
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.2", port, Datagram{1});
    ASSERT_TRUE(fakes::runUntil(io, [&] { return provider->flows.size() == 1; }));
    auto flow = provider->flows[0];
    const auto local = flow->localEndpoint();
    EXPECT_EQ(platform::ne::hostEndpoint(*local)->hostname(), "127.0.0.2");
    bool opened = false;
    flow->open(*platform::ne::hostEndpoint(*local), [&](auto e) { opened = !e; });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return opened; }));
    std::optional<std::vector<NWEndpoint>> endpoints;
    flow->readDatagrams([&](auto, auto e, auto) { endpoints = e; });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return endpoints.has_value(); }));
    bool written = false;
    flow->writeDatagrams({{2}}, *endpoints, [&](auto e) { written = !e; });
    ASSERT_TRUE(fakes::runUntil(io, [&] { return written; }));
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->fromAddress, "127.0.0.2");
    flow->closeRead(std::nullopt);
    flow->closeWrite(std::nullopt);
}

// A free port is one that no socket uses: the host's own sockets may share their
// port among themselves, and the kernel then hands them, for port 0, a port that
// another sharing socket (another proxy, another test) already listens on. With
// the ephemeral range cut to one port that such a socket holds, listening on port 0
// must fail instead of quietly sharing it. Runs in a network namespace of its own.
TEST(ProviderHostPortNamespace, PortZeroNeverSharesAPortInUse) {
    if (!std::getenv("KIV_NE_IN_NAMESPACE")) {
        const std::string command =
            "unshare -Urn sh -c 'ip link set lo up && echo \"40000 40000\" > "
            "/proc/sys/net/ipv4/ip_local_port_range && KIV_NE_IN_NAMESPACE=1 exec \"$0\" "
            "--gtest_filter=ProviderHostPortNamespace.*' " +
            std::filesystem::read_symlink("/proc/self/exe").string() + " >/dev/null 2>&1";
        if (std::system("unshare -Urn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user namespaces here";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }
    // Another process's socket that allows sharing, on the only ephemeral port.
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    const int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in held{};
    held.sin_family = AF_INET;
    held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
    socklen_t length = sizeof held;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&held), &length);
    const auto heldPort = ntohs(held.sin_port);
    ASSERT_EQ(heldPort, 40000);

    for (const unsigned sockets : {1u, 2u}) {
        asio::io_context io;
        auto settings = tokenSettings();
        settings.listenAddresses = {"127.0.0.1"};
        settings.port = 0;
        settings.socketsPerAddress = sockets;
        ProviderHost host(io, std::make_shared<RecordingProvider>(), settings);
        bool listening = false;
        try {
            host.listen();
            listening = true;
        } catch (const std::system_error&) {
        }
        if (listening) {
            EXPECT_NE(host.listeningEndpoints().front().port(), heldPort) << sockets << " sockets";
        }
    }
    ::close(other);
}

}  // namespace
