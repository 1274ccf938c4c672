/*
 * Tests the DNS interception built on nftables. Some tests check only text and files: the ruleset
 * text produced for a set of listening endpoints, the refusal of table names that aren't plain
 * identifiers, the choice of the computer's resolv.conf and its loopback name servers, and the
 * "intercept" preference key. The later tests run for real inside a private network namespace.
 * There, unmarked datagrams to any address's port 53 are redirected to the listener, marked ones
 * go direct, and TCP to port 53 is reset. A table left behind is replaced and removal restores
 * direct paths. The provider host installs the table only while its proxy runs.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "InNamespace.hpp"
#include "RecordingProvider.hpp"
#include "fakes/TestFolders.hpp"
#include "fakes/ne/IoRunner.hpp"
#include "fakes/ne/LoopbackSocket.hpp"
#include "platform/ne/DNSProxyPreferences.hpp"
#include "platform/ne/Interception.hpp"
#include "platform/ne/NWUDPConnection.hpp"
#include "platform/ne/OwnEndpoints.hpp"
#include "platform/ne/ProviderHost.hpp"

namespace {

namespace fs = std::filesystem;
using asio::ip::make_address;
using asio::ip::udp;
using platform::ne::Interception;

// ---- The table's text ----

struct RulesetCase {
    const char* name;
    // Handed to the ruleset in this order; the cases show that the first endpoint of each family
    // decides that family's dnat target and later ones are ignored.
    std::vector<udp::endpoint> listening;
    std::vector<std::string> targets;  // the dnat lines, in order
    // Family names, written "IPv4" and "IPv6", that no listener serves, as reported through the
    // ruleset's out-parameter.
    std::vector<std::string> uncovered;
    std::vector<std::string> refused;  // the families whose TCP and untranslated UDP are refused
    // The address exempt from the UDP refusal of each refused family (the target when it listens
    // on port 53 itself, else none).
    std::vector<std::string> exempt;
};

// One instance per RulesetCase below, each named by the case's `name`.
class Ruleset : public ::testing::TestWithParam<RulesetCase> {};

TEST_P(Ruleset, SendsEachFamilyToItsListener) {
    const auto& c = GetParam();
    std::vector<std::string> uncovered;
    // The mark 0x4b4956 appears in both chains' first rule, so the proxy's own marked sockets
    // bypass both the translation and the refusal.
    const auto text = platform::ne::interceptionRuleset("kivdnsproxy", 0x4b4956, c.listening, &uncovered);
    // The table is added before it is deleted so that the delete never fails on a missing table,
    // and a leftover table with the same name is replaced in the same nft run.
    std::string expected =
        "add table inet kivdnsproxy\ndelete table inet kivdnsproxy\ntable inet kivdnsproxy {\n"
        "    chain output {\n        type nat hook output priority -100; policy accept;\n"
        "        meta mark 0x4b4956 return\n";
    for (const auto& line : c.targets) expected += "        " + line + "\n";
    // The refuse chain is a filter at priority 0, so it sees packets after the nat chain at -100
    // has translated them; marked packets also stamp their connection with the mark before
    // returning.
    expected +=
        "    }\n    chain refuse {\n        type filter hook output priority 0; policy accept;\n"
        "        meta mark 0x4b4956 ct mark set 0x4b4956 return\n";
    // Every refused family resets TCP to port 53, with no exemption.
    for (const auto& family : c.refused)
        expected += "        meta nfproto " + family + " tcp dport 53 reject with tcp reset\n";
    for (std::size_t i = 0; i < c.refused.size(); ++i) {
        const auto udp = "        meta nfproto " + c.refused[i] + " udp dport 53";
        // An empty exempt entry adds no address condition; otherwise the keyword follows the
        // family, "ip" for ipv4 and "ip6" for ipv6.
        const auto notTarget =
            c.exempt[i].empty() ? std::string()
                                : (c.refused[i] == "ipv4" ? " ip daddr != " : " ip6 daddr != ") + c.exempt[i];
        expected +=
            "        meta nfproto " + c.refused[i] + " udp sport 53 udp dport 53 ct direction reply return\n";
        expected += udp + notTarget + " ct status & dnat == 0 reject\n";
        expected += udp + notTarget + " ct state untracked reject\n";
    }
    expected += "    }\n}\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(uncovered, c.uncovered);
}

INSTANTIATE_TEST_SUITE_P(
    Interception, Ruleset,
    ::testing::Values(
        RulesetCase{"Loopback",
                    {udp::endpoint(make_address("127.0.0.1"), 53), udp::endpoint(make_address("::1"), 53)},
                    {"meta nfproto ipv4 udp dport 53 dnat ip to 127.0.0.1:53",
                     "meta nfproto ipv6 udp dport 53 dnat ip6 to [::1]:53"},
                    {},
                    {"ipv4", "ipv6"},
                    {"127.0.0.1", "::1"}},
        RulesetCase{"FirstOfAFamilyWins",
                    {udp::endpoint(make_address("::1"), 5353), udp::endpoint(make_address("127.0.0.2"), 5300),
                     udp::endpoint(make_address("127.0.0.1"), 53)},
                    {"meta nfproto ipv4 udp dport 53 dnat ip to 127.0.0.2:5300",
                     "meta nfproto ipv6 udp dport 53 dnat ip6 to [::1]:5353"},
                    {},
                    {"ipv4", "ipv6"},
                    {"", ""}},
        RulesetCase{"WildcardsThroughLoopback",
                    {udp::endpoint(make_address("0.0.0.0"), 53), udp::endpoint(make_address("::"), 53)},
                    {"meta nfproto ipv4 udp dport 53 dnat ip to 127.0.0.1:53",
                     "meta nfproto ipv6 udp dport 53 dnat ip6 to [::1]:53"},
                    {},
                    {"ipv4", "ipv6"},
                    {"127.0.0.1", "::1"}},
        RulesetCase{"IPv4Only",
                    {udp::endpoint(make_address("127.0.0.1"), 1053)},
                    {"meta nfproto ipv4 udp dport 53 dnat ip to 127.0.0.1:1053"},
                    {"IPv6"},
                    {"ipv4"},
                    {""}},
        RulesetCase{"IPv6Only",
                    {udp::endpoint(make_address("fe80::1%1"), 53)},
                    {"meta nfproto ipv6 udp dport 53 dnat ip6 to [fe80::1]:53"},
                    {"IPv4"},
                    {"ipv6"},
                    {"fe80::1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Interception, RefusesTableNamesThatAreNoPlainIdentifier) {
    // These cover an empty name, a space, an attempt to append a second nft command, a leading
    // digit and braces; each must fail both install and clearInterception.
    for (const char* name : {"", "kiv dnsproxy", "x;flush ruleset", "1table", "a{b}"}) {
        Interception interception({true, name, 1, {}});
        EXPECT_NE(interception.install({udp::endpoint(make_address("127.0.0.1"), 53)}), "") << name;
        // A refused install leaves nothing reported as installed.
        EXPECT_FALSE(interception.installed());
        EXPECT_NE(platform::ne::clearInterception(name), "") << name;
    }
    // After the failures no upstream mark is published; it reads 0.
    EXPECT_EQ(platform::ne::upstreamSocketMark(), 0u);
}

// ---- The computer's own DNS servers ----

struct ResolvConfCase {
    const char* name;
    // A null pointer means no resolv.conf is written at all (the Missing case).
    const char* resolvConf;
    bool resolvedListExists;
    // Whether computerResolvConf should return the resolved list rather than resolv.conf.
    bool resolvedChosen;
    // The loopback name servers that resolv.conf lists, in file order.
    std::vector<std::string> loopback;
};

class ComputerDNS : public ::testing::TestWithParam<ResolvConfCase> {};

TEST_P(ComputerDNS, IsResolvedsUpstreamBehindItsStub) {
    const auto& c = GetParam();
    kiv::fakes::TemporaryFolder folder;
    const auto etc = (folder.path() / "resolv.conf").string();
    const auto resolved = (folder.path() / "resolved.conf").string();
    // With a null `resolvConf` the file is never created, so the Missing case reads a path that
    // does not exist.
    if (c.resolvConf) std::ofstream(etc) << c.resolvConf;
    if (c.resolvedListExists) std::ofstream(resolved) << "nameserver 198.51.100.53\n";
    EXPECT_EQ(platform::ne::computerResolvConf(etc, resolved), c.resolvedChosen ? resolved : etc);
    EXPECT_EQ(platform::ne::loopbackNameServers(etc), c.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Interception, ComputerDNS,
    ::testing::Values(
        ResolvConfCase{"Stub", "nameserver 127.0.0.53\noptions edns0 trust-ad\n", true, true, {"127.0.0.53"}},
        ResolvConfCase{"BothStubs",
                       "nameserver 127.0.0.53\nnameserver 127.0.0.54\n",
                       true,
                       true,
                       {"127.0.0.53", "127.0.0.54"}},
        ResolvConfCase{"StubWithoutResolvedsList", "nameserver 127.0.0.53\n", false, false, {"127.0.0.53"}},
        ResolvConfCase{
            "PlainServers", "# by hand\nnameserver 198.51.100.1\nnameserver 2001:db8::1\n", true, false, {}},
        ResolvConfCase{"StubAndAnother",
                       "nameserver 127.0.0.53\nnameserver 198.51.100.1\n",
                       true,
                       false,
                       {"127.0.0.53"}},
        ResolvConfCase{"LocalForwarder",
                       "nameserver 127.0.1.1\nnameserver ::1\nsearch example\n",
                       true,
                       false,
                       {"127.0.1.1", "::1"}},
        ResolvConfCase{"Empty", "", true, false, {}}, ResolvConfCase{"Missing", nullptr, true, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The preferences' setting ----

TEST(Interception, PreferencesKeyIsReadAndSurvivesTheApplicationsSaves) {
    kiv::fakes::TemporaryFolder folder;
    const auto path = (folder.path() / "preferences.json").string();
    struct Case {
        const char* text;
        std::optional<bool> intercept;
        std::size_t problems;
    };
    // A boolean is read as given and an absent key leaves no value. A value of the wrong type
    // ("no" or 0) is also left unset and reported as one problem, while the load still counts as
    // loaded.
    for (const auto& c : {Case{R"({"enabled": true, "intercept": false})", false, 0},
                          Case{R"({"enabled": true, "intercept": true})", true, 0},
                          Case{R"({"enabled": true})", std::nullopt, 0},
                          Case{R"({"enabled": true, "intercept": "no"})", std::nullopt, 1},
                          Case{R"({"enabled": true, "intercept": 0})", std::nullopt, 1}}) {
        std::ofstream(path) << c.text;
        const auto load = platform::ne::loadDNSProxyPreferences(path);
        ASSERT_EQ(load.status, platform::ne::PreferencesLoad::Status::loaded) << c.text;
        EXPECT_EQ(load.preferences.intercept, c.intercept) << c.text;
        EXPECT_EQ(load.problems.size(), c.problems) << c.text;
    }
    // The application saves without the key: the file's own stays; its own value wins.
    std::ofstream(path) << R"({"enabled": false, "intercept": false})";
    // `saved` leaves `intercept` unset, so saving keeps the file's false, while the explicit
    // `enabled` replaces the file's false.
    platform::ne::DNSProxyPreferences saved;
    saved.enabled = true;
    ASSERT_EQ(platform::ne::saveDNSProxyPreferences(path, saved), "");
    EXPECT_EQ(platform::ne::loadDNSProxyPreferences(path).preferences.intercept, false);
    EXPECT_TRUE(platform::ne::loadDNSProxyPreferences(path).preferences.enabled);
    // Once `intercept` is set, the saved value overwrites the file's.
    saved.intercept = true;
    ASSERT_EQ(platform::ne::saveDNSProxyPreferences(path, saved), "");
    EXPECT_EQ(platform::ne::loadDNSProxyPreferences(path).preferences.intercept, true);
}

// ---- For real, in a namespace of the test's own ----

std::string tables() { return kiv_test_namespace::output("nft list tables"); }

// A TCP connection from this computer to `address`:`port`, from a socket carrying
// `mark` when not 0: "accepted", or why not. Bounded: a silent drop reads "no answer".
std::string connectTCP(const std::string& address, std::uint16_t port, std::uint32_t mark = 0) {
    // A fresh io_context per call, so nothing outlives the attempt.
    asio::io_context io;
    const asio::ip::tcp::endpoint to(make_address(address), port);
    asio::ip::tcp::socket socket(io, to.protocol());
    // SO_MARK is set before connecting so that even the first packet carries the mark the rules
    // test.
    if (mark && ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return "no mark";
    std::optional<asio::error_code> result;
    socket.async_connect(to, [&](const asio::error_code& ec) { result = ec; });
    // run_for bounds the wait at 3 seconds. A dropped SYN never completes the handler, so `result`
    // stays empty.
    io.run_for(std::chrono::seconds(3));
    if (!result) return "no answer";
    // The error's message text is what the cases compare, such as "Connection refused".
    return *result ? result->message() : "accepted";
}

// A datagram sent by a plain socket of this computer to any address's port 53
// reaches the listening socket and its answer comes back from the address asked;
// the marked upstream connection reaches the address it names; TCP to port 53 is
// refused with a reset, a connection made before too, unless its socket is marked;
// a table left behind is replaced; after removal even a kept socket goes direct.
TEST(Interception, RedirectsTheComputersDNSButNotTheMarkedUpstream) {
    // Installing tables changes the kernel's rules, so the test runs in a network namespace of its
    // own.
    KIV_RUN_IN_OWN_NETWORK_NAMESPACE();
    ASSERT_TRUE(kiv_test_namespace::bringUpNetwork());
    fakes::LoopbackSocket listener("127.0.0.1");
    fakes::LoopbackSocket listener6("::1");
    fakes::LoopbackSocket resolver("127.0.0.2", 53);
    // Another program's translations (a container engine's, say) keep the kernel's
    // NAT in use when our table goes.
    ASSERT_TRUE(kiv_test_namespace::shell(
        "nft 'add table ip other; add chain ip other output { type nat hook output priority 0; }'"));
    // Flows begun before any table, which a stateful firewall has the kernel track:
    // from the loopback interface's address, and from a local stub's elsewhere in
    // 127/8, which no interface holds.
    ASSERT_TRUE(kiv_test_namespace::shell(
        "nft 'add table inet firewall; add chain inet firewall out { type filter hook output priority 0; }; "
        "add rule inet firewall out ct state established accept'"));
    // Each flow sends one datagram before any interception table exists, so the firewall's rule
    // makes the kernel track it as an established connection.
    fakes::LoopbackSocket before;
    fakes::LoopbackSocket beforeFromStub("127.0.0.53");
    for (const auto* flow : {&before, &beforeFromStub}) {
        flow->sendTo("127.0.0.2", 53, {3});
        ASSERT_TRUE(resolver.receive(3000));
    }
    // What a killed daemon left: a rule that sends DNS where nothing answers.
    ASSERT_TRUE(kiv_test_namespace::shell(
        "nft 'add table inet kivdnsproxy; add chain inet kivdnsproxy output { type nat hook output priority "
        "-100; "
        "}; add rule inet kivdnsproxy output udp dport 53 dnat ip to 127.0.0.9:9'"));
    // TCP servers on port 53 and another port, of both families, and a connection
    // to one of them made before the interception.
    asio::io_context tcpIo;
    using asio::ip::tcp;
    tcp::acceptor dns(tcpIo, tcp::endpoint(make_address("::"), 53));
    tcp::acceptor other(tcpIo, tcp::endpoint(make_address("::"), 5353));
    tcp::socket early(tcpIo);
    // A connection established before the table, to see whether its later traffic is reset.
    early.connect(tcp::endpoint(make_address("127.0.0.5"), 53));
    const std::vector<udp::endpoint> listening = {udp::endpoint(make_address("127.0.0.1"), listener.port()),
                                                  udp::endpoint(make_address("::1"), listener6.port())};
    // The table alone misses that flow, but refuses its datagrams; the proxy's own
    // (marked) flow passes.
    ASSERT_EQ(
        platform::ne::runNftables(platform::ne::interceptionRuleset("kivdnsproxy", 0x4b4956, listening)), "");
    fakes::LoopbackSocket marked;
    const std::uint32_t mark = 0x4b4956;
    // The same mark as the ruleset's, so this socket's datagrams skip both chains.
    ASSERT_EQ(::setsockopt(marked.fd(), SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
    marked.sendTo("127.0.0.2", 53, {4});
    ASSERT_TRUE(resolver.receive(3000));
    for (const auto* flow : {&before, &beforeFromStub}) flow->sendTo("127.0.0.2", 53, {5});
    // The tracked flows were never translated, so the refuse chain rejects their datagrams:
    // neither the resolver nor the listener receives them.
    EXPECT_FALSE(resolver.receive(200));
    EXPECT_FALSE(listener.receiveNow());
    {
        Interception interception({true, "kivdnsproxy", 0x4b4956, {}});
        platform::ne::ForgottenFlows forgotten;
        // Installing also has the kernel forget the two tracked flows, so their next datagram is
        // treated as new and is translated.
        ASSERT_EQ(interception.install(listening, &forgotten), "");
        // Forgotten by the kernel, the flow is redirected from its next datagram on;
        // the proxy's own is left be.
        EXPECT_EQ(forgotten.error, "");
        EXPECT_EQ(forgotten.count, 2u);
        for (const auto* flow : {&before, &beforeFromStub}) {
            flow->sendTo("127.0.0.2", 53, {6});
            const auto redirected = listener.receive(3000);
            ASSERT_TRUE(redirected);
            EXPECT_EQ(redirected->bytes, std::vector<std::uint8_t>{6});
            // The source port is kept through the translation.
            EXPECT_EQ(redirected->fromPort, flow->port());
        }
        EXPECT_TRUE(interception.installed());
        EXPECT_EQ(platform::ne::upstreamSocketMark(), 0x4b4956u);
        // The other programs' tables survive the install.
        EXPECT_EQ(tables(), "table ip other\ntable inet firewall\ntable inet kivdnsproxy\n");

        struct Asked {
            const char* address;
            const fakes::LoopbackSocket* reaches;
        };
        for (const auto& asked : {Asked{"203.0.113.9", &listener}, Asked{"127.0.0.2", &listener},
                                  Asked{"2001:db8::9", &listener6}}) {
            const bool v6 = std::string(asked.address).find(':') != std::string::npos;
            fakes::LoopbackSocket client(v6 ? "::" : "0.0.0.0");
            client.sendTo(asked.address, 53, {1, 2, 3});
            const auto query = asked.reaches->receive(3000);
            ASSERT_TRUE(query) << asked.address;
            asked.reaches->sendTo(query->fromAddress, query->fromPort, {4, 5});
            const auto answer = client.receive(3000);
            ASSERT_TRUE(answer) << asked.address;
            // The reply returns through the reverse translation, so the client sees it come from
            // the address and port it asked.
            EXPECT_EQ(answer->fromAddress, asked.address);
            EXPECT_EQ(answer->fromPort, 53);
        }
        // The resolver received none of those queries.
        EXPECT_FALSE(resolver.receiveNow());
        // A client that keeps its socket, asking before and after the removal.
        fakes::LoopbackSocket keeping;
        keeping.sendTo("127.0.0.2", 53, {1});
        const auto kept = listener.receive(3000);
        ASSERT_TRUE(kept);
        listener.sendTo(kept->fromAddress, kept->fromPort, {2});
        ASSERT_TRUE(keeping.receive(3000));

        asio::io_context io;
        auto upstream = platform::ne::NWUDPConnection::make("127.0.0.2", 53);
        bool ready = false;
        upstream->setStateUpdateHandler([&](const platform::ne::NWConnectionState& state) {
            ready = state.kind == platform::ne::NWConnectionState::Kind::ready;
        });
        upstream->start(fakes::loopQueue(io));
        // Sending waits until the connection reports ready.
        ASSERT_TRUE(fakes::runUntil(io, [&] { return ready; }));
        upstream->send({7, 7}, platform::ne::ContentContext::defaultMessage, true, {});
        ASSERT_TRUE(resolver.receive(3000));
        EXPECT_FALSE(listener.receiveNow());
        upstream->cancel();

        // TCP to port 53 is refused, whatever the address; the marked upstream and
        // other ports connect.
        struct Connecting {
            const char* address;
            std::uint16_t port;
            std::uint32_t mark;
            const char* result;
        };
        // A mark one below the ruleset's is refused like no mark. Port 5353 is untouched for both
        // families.
        for (const auto& c :
             {Connecting{"127.0.0.5", 53, 0, "Connection refused"},
              Connecting{"::1", 53, 0, "Connection refused"},
              Connecting{"192.0.2.1", 53, 0, "Connection refused"},
              Connecting{"2001:db8:1::1", 53, 0, "Connection refused"},
              Connecting{"127.0.0.5", 53, 0x4b4956, "accepted"}, Connecting{"::1", 53, 0x4b4956, "accepted"},
              Connecting{"127.0.0.5", 53, 0x4b4955, "Connection refused"},
              Connecting{"127.0.0.5", 5353, 0, "accepted"}, Connecting{"::1", 5353, 0, "accepted"}}) {
            EXPECT_EQ(connectTCP(c.address, c.port, c.mark), c.result)
                << c.address << " port " << c.port << " mark " << c.mark;
        }
        // The connection made before: its next query is refused too.
        asio::error_code ec;
        // The write only queues bytes locally; the refusal appears when reading.
        asio::write(early, asio::buffer(std::string("\0\x11", 2)), ec);
        ASSERT_FALSE(ec) << ec.message();
        std::array<char, 2> reply;
        std::optional<asio::error_code> read;
        early.async_read_some(asio::buffer(reply), [&](const asio::error_code& e, std::size_t) { read = e; });
        ASSERT_TRUE(fakes::runUntil(tcpIo, [&] { return read.has_value(); }));
        // The established connection's next segment meets the tcp reset rule.
        EXPECT_EQ(*read, asio::error::connection_reset) << read->message();

        ASSERT_EQ(interception.remove(), "");
        // A second remove finds nothing and still succeeds.
        EXPECT_EQ(interception.remove(), "");
        EXPECT_EQ(tables(), "table ip other\ntable inet firewall\n");
        for (const char* address : {"127.0.0.5", "::1"}) EXPECT_EQ(connectTCP(address, 53), "accepted");
        fakes::LoopbackSocket fresh;
        // The kept socket's flow was translated while the table existed, yet its next datagram now
        // reaches the resolver directly, as a fresh socket's does.
        for (const auto* client : {&keeping, &fresh}) {
            client->sendTo("127.0.0.2", 53, {9});
            EXPECT_TRUE(resolver.receive(3000));
            EXPECT_FALSE(listener.receiveNow());
        }
    }
    // Called with its default name after everything was removed, it must return no error.
    EXPECT_EQ(platform::ne::clearInterception(), "") << "nothing to clear is no failure";
}

// The host intercepts while the proxy runs, and only then keeps the proxy away from
// the computer's local forwarders, whose own queries it would take back in.
TEST(Interception, TheHostInterceptsWhileTheProxyRuns) {
    KIV_RUN_IN_OWN_NETWORK_NAMESPACE();
    ASSERT_TRUE(kiv_test_namespace::bringUpNetwork());
    asio::io_context io;
    auto provider = std::make_shared<testing_ne::RecordingProvider>();
    platform::ne::ProviderHostSettings settings;
    settings.listenAddresses = {"127.0.0.1"};
    // Port 0 lets the host pick a free port, which is read back after listen().
    settings.port = 0;
    const udp::endpoint forwarder(make_address("127.0.1.1"), 53);
    // The forwarder listed in the interception settings is what `avoided` checks through
    // OwnEndpoints.
    settings.interception = {true, "kivdnsproxy", 0x4b4956, {forwarder}};
    const auto avoided = [&] { return platform::ne::OwnEndpoints::shared().wouldLoop(forwarder); };
    {
        platform::ne::ProviderHost host(io, provider, settings);
        host.listen();
        const auto port = host.listeningEndpoints().front().port();
        struct Step {
            const char* name;
            bool start;
            bool intercept;
            bool intercepting;
        };
        // "listening only" starts the proxy with interception off: no table is installed and the
        // forwarder is not avoided. The following stop leaves that unchanged.
        for (const auto& step :
             {Step{"start", true, true, true}, Step{"stop", false, true, false},
              Step{"listening only", true, false, false}, Step{"stop again", false, true, false},
              Step{"start again", true, true, true}}) {
            if (step.start) {
                host.startProxy(nlohmann::json::object(), {}, step.intercept);
                ASSERT_TRUE(fakes::runUntil(io, [&] { return host.proxyRunning(); })) << step.name;
            } else {
                bool stopped = false;
                host.stopProxy(platform::ne::NEProviderStopReason::userInitiated, [&] { stopped = true; });
                ASSERT_TRUE(fakes::runUntil(io, [&] { return stopped; })) << step.name;
            }
            EXPECT_EQ(host.intercepting(), step.intercepting) << step.name;
            EXPECT_EQ(avoided(), step.intercepting) << step.name;
            // The namespace is fresh, so the only table listed is the host's.
            EXPECT_EQ(tables(), step.intercepting ? "table inet kivdnsproxy\n" : "") << step.name;
            if (step.intercepting) {
                // The dnat target is the listener's actual port, not the port-0 setting.
                EXPECT_NE(kiv_test_namespace::output("nft list table inet kivdnsproxy")
                              .find("dnat ip to 127.0.0.1:" + std::to_string(port)),
                          std::string::npos);
            }
        }
    }
    // Destroying the host removes the table and ends the avoidance of the forwarder.
    EXPECT_EQ(tables(), "") << "the host's end removes the table";
    EXPECT_FALSE(avoided());
}

}  // namespace
