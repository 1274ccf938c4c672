/*
 * Drives DNSProxyUDPFlow end to end against a fake client flow and fake upstream connections, all
 * run on the fixture's io queue. Each test builds vendor JSON and hands it, with a scripted
 * FakeUDPFlow, to run or start. It then drains the queue and plays the upstream's part: a ready
 * state, replies, or an error. Assertions read what the fake upstream was sent, what was written
 * back to the client, how many completions fired, and whether both sides of the client flow were
 * closed. Case tables reuse one fixture, so several loops reset completions or the factory's
 * record before each new flow.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ProxyFixture.hpp"
#include "QueryFixtures.hpp"
#include "dnscodec/DNSMessageDecoder.hpp"
#include "dnsproxy/ClientIdentificationOption.hpp"
#include "dnsproxy/DNSProxyUDPFlow.hpp"
#include "dnsproxy/ProxyLog.hpp"
#include "fakes/ne/FakeNWConnection.hpp"
#include "fakes/ne/FakeUDPFlow.hpp"
#include "fakes/ne/IoRunner.hpp"

namespace {

using dnsproxy::DNSProxyUDPFlow;
using fakes::FakeUDPFlow;
using nlohmann::json;
using platform::ne::FlowError;
using platform::ne::NWConnectionState;
using platform::ne::NWEndpoint;
using platform::ne::NWError;
using testing_dnsproxy::Bytes;
using testing_dnsproxy::query;
using testing_dnsproxy::reply;
using Kind = NWConnectionState::Kind;

// The uuid placed in every vendorData config; the tagging test builds the identification it
// expects from this same value.
const std::string kUUID = "00112233-4455-6677-8899-AABBCCDDEEFF";

// Builds a vendor configuration with two resolvers. With no filter matching, the tests expect the
// first of them as the upstream host. Filters and localDNS default to empty arrays.
json vendorData(json filters = json::array(), json localDNS = json::array()) {
    return json{{"uuid", kUUID},
                {"locationTag", "abc"},
                {"resolvers", {"127.0.0.9", "127.0.0.10"}},
                {"internalIp", "10.1.2.3"},
                {"externalIp", "198.51.100.7"},
                {"localDNS", localDNS},
                {"filters", filters}};
}

// Builds one filter rule whose items hold an optional domain and a resolver list. An empty list
// leaves out the resolvers item, which makes the rule fall back to localDNS, the computer's DNS or
// a last resort, as the cases below show.
json filter(std::optional<std::string> domain, std::vector<std::string> resolvers) {
    json items = json::array();
    if (domain) items.push_back({{"domain", *domain}});
    if (!resolvers.empty()) items.push_back({{"resolvers", resolvers}});
    return json{{"filter", items}};
}

// Adds flow construction and upstream scripting on top of ProxyFixture, whose queue, io, settings,
// factory, client endpoint and logs it uses throughout.
class DNSProxyUDPFlowTest : public testing_dnsproxy::ProxyFixture {
public:
    // Opens a flow whose one read gives `datagrams` from the client endpoint.
    std::shared_ptr<DNSProxyUDPFlow> run(const json& config, std::vector<Bytes> datagrams,
                                         std::vector<NWEndpoint> endpoints = {}) {
        // With no endpoints given, each datagram is said to come from the fixture's client, one
        // endpoint per datagram, so the two lists match in length.
        if (endpoints.empty()) endpoints.assign(datagrams.size(), client);
        // A fresh client flow replaces the last on each call, so closed() and allWritten() always
        // look at the newest flow.
        clientFlow = std::make_shared<FakeUDPFlow>(queue);
        clientFlow->readDatagramsResult = std::move(datagrams);
        clientFlow->readEndpointsResult = std::move(endpoints);
        return start(config);
    }
    std::shared_ptr<DNSProxyUDPFlow> start(const json& config) {
        // A null config gives the flow no configuration at all; the early-end test expects that to
        // close with "Missing default host resolver".
        auto flowConfig = config.is_null() ? nullptr
                                           : dnsproxy::makeFlowConfiguration(
                                                 dnsproxy::makeDefaultConfiguration(config), settings);
        auto flow =
            std::make_shared<DNSProxyUDPFlow>(clientFlow, dnsproxy::providerLog(), flowConfig, settings);
        // Counts completions so tests can check that the flow finishes exactly once, however many
        // paths try to close it.
        flow->flowCompletion = [this](DNSProxyUDPFlow&, std::optional<FlowError>) { ++completions; };
        // Owned here, as the provider owns its flows, until the test ends.
        flows.push_back(flow);
        // open starts the read. Draining runs every queued step, so on return any upstream
        // connection exists and is started but has not yet been made ready.
        flow->open();
        fakes::drain(io);
        return flow;
    }
    // The most recently made fake connection, or null when the factory made none since its record
    // was last cleared.
    std::shared_ptr<fakes::FakeNWConnection> upstream() { return factory.last(); }
    void ready() {
        // Moving the upstream to ready is what lets it send the batch and issue its receives.
        upstream()->deliver({Kind::ready, std::nullopt});
        fakes::drain(io);
    }
    void answerAll() {
        auto connection = upstream();
        // The loop walks a copy of sent, so it does not depend on that list staying unchanged
        // while replies are handled. Each sent query gets the reply built from it.
        for (const auto& sent : std::vector(connection->sent)) connection->reply(reply(sent.content));
        fakes::drain(io);
    }
    // The flow counts as closed only once both its read side and its write side were closed.
    bool closed() const { return clientFlow->closeReadCalls > 0 && clientFlow->closeWriteCalls > 0; }
    // Every datagram written to the client, over all writes, checking that each
    // went to the client's endpoint.
    std::vector<Bytes> allWritten() const {
        std::vector<Bytes> result;
        for (const auto& write : clientFlow->written) {
            EXPECT_EQ(write.endpoints, std::vector<NWEndpoint>(write.datagrams.size(), client));
            result.insert(result.end(), write.datagrams.begin(), write.datagrams.end());
        }
        return result;
    }

    std::shared_ptr<FakeUDPFlow> clientFlow;
    std::vector<std::shared_ptr<DNSProxyUDPFlow>> flows;
    int completions = 0;
};

// Follows one query that carries its own OPT through its whole life. It checks the upstream
// chosen, the client's OPT replaced by the proxy's identification record (type 41, UDP size 4096,
// ttl 0), the reply written back, and teardown.
TEST_F(DNSProxyUDPFlowTest, TagsAQueryAndWritesTheReplyBack) {
    const auto sentQuery = query(0x1234, "example.com", /*ownOPT=*/true);
    auto flow = run(vendorData(), {sentQuery});
    EXPECT_TRUE(logs.contains("open called with local endpoint"));
    ASSERT_TRUE(upstream());
    EXPECT_EQ(upstream()->host, "127.0.0.9");
    EXPECT_TRUE(upstream()->started);
    ASSERT_EQ(flow->dnsServerConnections.size(), 1u);
    EXPECT_STREQ(flow->dnsServerConnections[0]->state, "started");
    ready();
    ASSERT_EQ(upstream()->sent.size(), 1u);

    dnscodec::DNSMessageDecoder decoder;
    const auto& sent = upstream()->sent[0].content;
    // Decoding what actually went upstream proves the re-encoded message still parses, with id and
    // question kept.
    ASSERT_TRUE(decoder.decodeMessageInBuffer(sent.data(), static_cast<std::uint32_t>(sent.size())));
    const auto& message = *decoder.message;
    EXPECT_EQ(message.header.id, 0x1234);
    EXPECT_EQ((*message.questions)[0]->name, "example.com");
    ASSERT_TRUE(message.additionalRecords);
    ASSERT_EQ(message.additionalRecords->size(), 1u);  // the client's own OPT is gone
    const auto& opt = *message.additionalRecords->front();
    EXPECT_EQ(opt.type, 41);
    EXPECT_EQ(opt.resourceClass, 4096);
    EXPECT_EQ(opt.ttl, 0u);
    const auto expected = dnsproxy::buildClientIdentification(kUUID, "10.1.2.3", "abc");
    EXPECT_EQ(opt.data, Bytes(expected.bytes.begin(), expected.bytes.end()));

    // reply(sent) answers the tagged query that went upstream, and the client must get exactly
    // that datagram, addressed to its own endpoint.
    answerAll();
    ASSERT_EQ(clientFlow->written.size(), 1u);
    EXPECT_EQ(clientFlow->written[0].datagrams, std::vector<Bytes>{reply(sent)});
    EXPECT_EQ(clientFlow->written[0].endpoints, std::vector<NWEndpoint>{client});
    fakes::drain(io);
    EXPECT_TRUE(closed());
    EXPECT_EQ(completions, 1);
    // Teardown leaves no connection in the flow; the upstream is cancelled with its state handler
    // removed, and the receive time reads kNoUpstream.
    EXPECT_TRUE(flow->dnsServerConnections.empty());
    EXPECT_TRUE(upstream()->cancelled);
    EXPECT_FALSE(upstream()->hasStateUpdateHandler());
    EXPECT_EQ(flow->upstreamReceiveTime(), dnsproxy::kNoUpstream);
}

// For each case, one batch checks which upstream host it gets and whether its datagrams go out
// byte for byte (true) or are re-encoded with the tag (false).
TEST_F(DNSProxyUDPFlowTest, UpstreamChoicePerDatagram) {
    // A file of this run's own: test processes run side by side.
    std::string resolvConf = (std::filesystem::temp_directory_path() / "kiv-resolv-flow-XXXXXX").string();
    // mkstemp replaces the XXXXXX in place, so resolvConf then holds the real path. The file is
    // rewritten with one usable nameserver among a comment, an invalid address and a search line.
    const int fd = ::mkstemp(resolvConf.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(resolvConf)
        << "# comment\nnameserver 127.0.0.53\nnameserver not-an-address\nsearch example\n";
    struct Case {
        const char* what;
        json config;
        std::vector<std::string> names;
        bool useResolvConf;
        std::set<std::string> hosts;  // the batch's upstream is one of these
        std::vector<bool> unchanged;  // per datagram: sent byte for byte
    };
    // Three filters: one with no domain, giving the default resolver; one domain with two
    // resolvers; and one domain with none, which routes to a fallback.
    const json rules = {filter(std::nullopt, {"127.0.0.20"}),
                        filter("ruled.example", {"127.0.0.21", "127.0.0.22"}), filter("local.example", {})};
    const Case cases[] = {
        {"no rules: first resolver, tagged", vendorData(), {"a.test"}, false, {"127.0.0.9"}, {false}},
        {"rule with resolvers: unchanged",
         vendorData(rules),
         {"www.ruled.example"},
         false,
         {"127.0.0.21", "127.0.0.22"},
         {true}},
        {"default decision: its resolver", vendorData(rules), {"other.test"}, false, {"127.0.0.20"}, {false}},
        {"rule without resolvers: localDNS",
         vendorData(rules, {"127.0.0.31", "127.0.0.32"}),
         {"x.local.example"},
         false,
         {"127.0.0.31", "127.0.0.32"},
         {true}},
        {"rule without resolvers: the computer's DNS",
         vendorData(rules),
         {"x.local.example"},
         true,
         {"127.0.0.53"},
         {true}},
        {"rule without resolvers: last resort",
         vendorData(rules),
         {"x.local.example"},
         false,
         {"8.8.8.8"},
         {true}},
    };
    for (const auto& c : cases) {
        // Cases that must not see the computer's DNS point at a path that does not exist.
        settings.resolvConfPath = c.useResolvConf ? resolvConf : "/nonexistent/resolv.conf";
        std::vector<Bytes> datagrams;
        for (std::size_t i = 0; i < c.names.size(); ++i)
            datagrams.push_back(query(static_cast<std::uint16_t>(i), c.names[i]));
        auto flow = run(c.config, datagrams);
        ASSERT_TRUE(upstream()) << c.what;
        // Where a rule lists two resolvers, either one passes.
        EXPECT_TRUE(c.hosts.count(upstream()->host)) << c.what << ": " << upstream()->host;
        ready();
        ASSERT_EQ(upstream()->sent.size(), datagrams.size()) << c.what;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            // Rule-routed queries go out untouched. The default path and the no-rules path
            // re-encode theirs with the tag, so their bytes differ.
            EXPECT_EQ(upstream()->sent[i].content == datagrams[i], c.unchanged[i]) << c.what << " #" << i;
        }
        answerAll();
        // Every datagram in the batch must come back to the client, whichever upstream served it.
        EXPECT_EQ(allWritten().size(), datagrams.size()) << c.what;
    }
    std::filesystem::remove(resolvConf);
}

// A datagram that cannot be decoded is logged, then still sent as is to the default upstream.
TEST_F(DNSProxyUDPFlowTest, UndecodableDatagramsGoOutUnchanged) {
    const Bytes garbage = {0xDE, 0xAD, 0xBE, 0xEF};
    auto flow = run(vendorData(), {garbage});
    EXPECT_EQ(upstream()->host, "127.0.0.9");
    ready();
    EXPECT_EQ(upstream()->sent.at(0).content, garbage);
    EXPECT_TRUE(logs.contains("Failed to decode sent message"));
}

// Every way the flow can end before sending must give one completion, both sides closed, and no
// upstream made. Cases with a null message check no log line.
TEST_F(DNSProxyUDPFlowTest, EveryEarlyEndClosesTheFlowOnce) {
    struct Case {
        const char* what;
        std::function<void(FakeUDPFlow&)> script;
        json config;
        const char* message;
    };
    const Case cases[] = {
        {"empty batch", [](FakeUDPFlow&) {}, vendorData(),
         "Received EOF of the UDP flow, closing the flow with no error"},
        {"no lists", [](FakeUDPFlow& f) { f.readEndpointsResult.reset(); }, vendorData(),
         "No datagrams to read"},
        {"read error", [](FakeUDPFlow& f) { f.readError = FlowError{FlowError::Code::aborted}; },
         vendorData(), "UDP Error when reading flow  : (The flow was aborted)"},
        {"open error", [](FakeUDPFlow& f) { f.openError = FlowError{FlowError::Code::refused}; },
         vendorData(), "UDP Error when opening message : (\"The flow was refused\")"},
        {"no resolvers", [](FakeUDPFlow&) {}, json{{"uuid", "u"}, {"locationTag", "t"}},
         "Missing default host resolver"},
        {"no configuration", [](FakeUDPFlow&) {}, json(), "Missing default host resolver"},
        {"fewer endpoints than datagrams",
         [](FakeUDPFlow& f) {
             f.readDatagramsResult = std::vector<Bytes>{query(1, "a"), query(2, "b")};
             // Two datagrams but one endpoint: the mismatch ends the flow instead of sending
             // either datagram.
             f.readEndpointsResult = std::vector<NWEndpoint>{fakes::hostEndpoint("127.0.0.1", "1")};
         },
         vendorData(), "Datagrams without endpoints, closing the flow with no error"},
        {"no local endpoint", [](FakeUDPFlow& f) { f.local.reset(); }, vendorData(), nullptr},
        {"non-host local endpoint",
         [](FakeUDPFlow& f) {
             f.local = NWEndpoint(platform::ne::NWBonjourServiceEndpoint{"n", "_dns._udp", "local"});
         },
         vendorData(), nullptr},
    };
    for (const auto& c : cases) {
        // Per case, the counter and the factory's record are cleared, so upstream() is null unless
        // this case made one. A fresh client flow is built for the script to shape before start
        // opens it.
        completions = 0;
        factory.made->clear();
        clientFlow = std::make_shared<FakeUDPFlow>(queue);
        c.script(*clientFlow);
        auto flow = start(c.config);
        fakes::drain(io);
        EXPECT_EQ(completions, 1) << c.what;
        EXPECT_TRUE(closed()) << c.what;
        EXPECT_FALSE(upstream()) << c.what;
        if (c.message) {
            EXPECT_TRUE(logs.contains(c.message)) << c.what;
        }
    }
}

// A datagram from a non-host endpoint closes the flow at once. The rest of the batch still goes
// upstream and its reply is handled, with only one completion overall.
TEST_F(DNSProxyUDPFlowTest, NonHostEndpointsCloseAtOnceAndTheRestIsSent) {
    const NWEndpoint bonjour = platform::ne::NWBonjourServiceEndpoint{"n", "_dns._udp", "local"};
    auto flow = run(vendorData(), {query(1, "a.test"), query(2, "b.test")}, {bonjour, client});
    EXPECT_TRUE(logs.contains("DNSProxyProvider no endpoint"));
    EXPECT_EQ(completions, 1);
    ready();
    ASSERT_EQ(upstream()->sent.size(), 1u);
    answerAll();
    fakes::drain(io);
    EXPECT_EQ(completions, 1);  // the second close finds the completion gone
    EXPECT_TRUE(flow->dnsServerConnections.empty());

    // A batch with nothing left to send opens no upstream connection.
    factory.made->clear();
    completions = 0;
    // When every datagram in the batch is dropped, no upstream is made and the flow still
    // completes once.
    run(vendorData(), {query(1, "a.test")}, {bonjour});
    EXPECT_FALSE(upstream());
    EXPECT_EQ(completions, 1);
}

// Each script ends the upstream a different way before any reply is passed on. The flow must close
// once, write nothing, and cancel and drop the connection.
TEST_F(DNSProxyUDPFlowTest, UpstreamFailuresEndTheFlowWithoutWriting) {
    struct Case {
        const char* what;
        std::function<void(DNSProxyUDPFlowTest&)> script;
        const char* message;
    };
    const Case cases[] = {
        {"failed",
         [](DNSProxyUDPFlowTest& t) {
             t.upstream()->deliver({Kind::failed, NWError::posix(ELOOP)});
         },
         nullptr},
        {"cancelled by someone else", [](DNSProxyUDPFlowTest& t) { t.upstream()->cancel(); }, nullptr},
        {"waiting on a POSIX error",
         [](DNSProxyUDPFlowTest& t) {
             t.upstream()->deliver({Kind::waiting, NWError::posix(ENETUNREACH)});
         },
         nullptr},
        {"receive error",
         [](DNSProxyUDPFlowTest& t) {
             // A receive exists only once ready has sent the batch, so the failing reply needs
             // ready first.
             t.ready();
             t.upstream()->reply(std::nullopt, NWError::posix(ECONNREFUSED));
         },
         "Error receiving data Connection refused"},
        {"send error",
         [](DNSProxyUDPFlowTest& t) {
             // The send error is set before ready, so the sends that ready triggers fail. The flow
             // logs this under the same receive message.
             t.upstream()->sendError = NWError::posix(EMSGSIZE);
             t.ready();
         },
         "Error receiving data Message too long"},
        {"ended by the host, for a newer flow",
         [](DNSProxyUDPFlowTest& t) {
             t.ready();
             t.clientFlow->endByHost();
         },
         nullptr},
    };
    for (const auto& c : cases) {
        completions = 0;
        auto flow = run(vendorData(), {query(1, "a.test"), query(2, "b.test")});
        c.script(*this);
        fakes::drain(io);
        EXPECT_EQ(completions, 1) << c.what;
        EXPECT_TRUE(closed()) << c.what;
        EXPECT_TRUE(clientFlow->written.empty()) << c.what;
        EXPECT_TRUE(flow->dnsServerConnections.empty()) << c.what;
        EXPECT_TRUE(upstream()->cancelled) << c.what;
        if (c.message) {
            EXPECT_TRUE(logs.contains(c.message)) << c.what;
        }
    }
}

// A failed write to the client is logged, yet the flow still completes once and cancels its
// upstream.
TEST_F(DNSProxyUDPFlowTest, AFailedWriteStillEndsTheUpstream) {
    auto flow = run(vendorData(), {query(1, "a.test")});
    clientFlow->writeError = FlowError{FlowError::Code::notConnected};
    ready();
    answerAll();
    fakes::drain(io);
    EXPECT_TRUE(logs.contains("Error writing data The flow is not connected"));
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(upstream()->cancelled);
}

TEST_F(DNSProxyUDPFlowTest, LostRepliesEndAtTheDeadline) {
    // A 20 ms deadline lets runUntil see the end while the upstream, made ready, never replies.
    settings.replyDeadline = std::chrono::milliseconds(20);
    auto flow = run(vendorData(), {query(1, "a.test")});
    ready();
    ASSERT_TRUE(fakes::runUntil(io, [&] { return completions == 1; }));
    EXPECT_TRUE(closed());
    EXPECT_TRUE(clientFlow->written.empty());
    EXPECT_TRUE(upstream()->cancelled);
    EXPECT_TRUE(flow->dnsServerConnections.empty());
}

// A batch's replies reach the client as they arrive: one the upstream loses must
// not hold back, or take with it at the deadline, those that did arrive.
TEST_F(DNSProxyUDPFlowTest, BatchRepliesAreWrittenAsTheyArriveAndNoneIsLostWithAnother) {
    struct Case {
        const char* what;
        // Which sent queries the upstream answers, in order; a query answered again is
        // a late duplicate, which is dropped.
        std::vector<std::size_t> answered;
    };
    const Case cases[] = {
        {"all, in order", {0, 1, 2}},
        {"all, out of order", {2, 0, 1}},
        {"the middle one lost", {0, 2}},
        {"the first one lost", {1, 2}},
        {"only one answered", {1}},
        {"none answered", {}},
        // A reply passed on leaves the connection: what it reads next is still
        // matched against the queries it sent.
        {"late duplicates of replies passed on", {1, 1, 0, 1, 0, 2}},
    };
    for (const auto& c : cases) {
        completions = 0;
        auto flow = run(vendorData(), {query(1, "a.test"), query(2, "b.test"), query(3, "c.test")});
        ready();
        auto connection = upstream();
        ASSERT_EQ(connection->sent.size(), 3u) << c.what;
        std::vector<Bytes> expected;
        std::set<std::size_t> seen;
        for (const auto answered : c.answered) {
            // Each answer needs a receive that the connection still has outstanding; a late
            // duplicate must find one too.
            ASSERT_GT(connection->pendingReceives(), 0u) << c.what;
            const auto answer = reply(connection->sent[answered].content);
            // Only the first answer for each index is expected at the client; repeats are dropped.
            if (seen.insert(answered).second) expected.push_back(answer);
            connection->reply(answer);
            fakes::drain(io);
            // Each answer is on its way before the next one comes.
            EXPECT_EQ(allWritten().size(), expected.size()) << c.what;
        }
        if (seen.size() < 3) {
            // The rest never come: the flow ends without them (here by the idle
            // sweep, on the test's clock; the reply deadline ends it the same way).
            EXPECT_EQ(completions, 0) << c.what;
            // The arguments are a time one hour past the receive and an idle limit of zero, so the
            // upstream counts as idle and is cancelled.
            flow->cancelIdleUpstream(std::chrono::nanoseconds(std::chrono::hours(1)).count(), 0);
        }
        // runUntil fails the case if the completion never comes, instead of hanging.
        ASSERT_TRUE(fakes::runUntil(io, [&] { return completions == 1; })) << c.what;
        fakes::drain(io);
        EXPECT_EQ(allWritten(), expected) << c.what;
        EXPECT_TRUE(closed()) << c.what;
        EXPECT_TRUE(connection->cancelled) << c.what;
        EXPECT_TRUE(flow->dnsServerConnections.empty()) << c.what;
    }
}

// Idle means strictly more than the limit since the last receive. With the receive at 0, a time of
// exactly 30 s keeps the upstream, and 31 s cancels it and closes the flow.
TEST_F(DNSProxyUDPFlowTest, IdleCancellationComparesStrictly) {
    auto flow = run(vendorData(), {query(1, "a.test")});
    ready();  // the receive is issued at time 0
    const std::int64_t limit = std::chrono::nanoseconds(std::chrono::seconds(30)).count();
    flow->cancelIdleUpstream(limit, limit);  // exactly 30.0 s: kept
    fakes::drain(io);
    EXPECT_FALSE(upstream()->cancelled);
    flow->cancelIdleUpstream(limit + 1'000'000'000, limit);  // 31 s
    fakes::drain(io);
    EXPECT_TRUE(upstream()->cancelled);
    EXPECT_EQ(completions, 1);  // the cancelled flow is closed too
    EXPECT_TRUE(closed());
}

TEST_F(DNSProxyUDPFlowTest, QuotesDescriptionsLikeTheDebugForm) {
    EXPECT_EQ(dnsproxy::quotedDescription("a \"b\"\\\n"), "\"a \\\"b\\\"\\\\\\n\"");
    EXPECT_EQ(dnsproxy::quotedDescription(std::string("\x01", 1)), "\"\\u{1}\"");
}

}  // namespace
