// kivdnsproxy over loopback: the daemon from the build, a stand-in resolver
// (tools/kiv-test-resolver) that records what reaches it, and dig as the client.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "Process.hpp"
#include "QueryFixtures.hpp"
#include "dnsproxy/ClientIdentificationOption.hpp"
#include "fakes/ne/LoopbackSocket.hpp"
#include "platform/ne/DNSProxyPreferences.hpp"
#include "platform/ne/InNamespace.hpp"

namespace {

using nlohmann::json;
using testing_dnsproxy::Process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The UUID put in every vendorData; the resolver reports it back in lower case, as the first test
// checks.
const std::string kEndToEndUUID = "00112233-4455-6677-8899-AABBCCDDEEFF";

// Gives each test its own temporary folder and owns every process the test starts; all of them are
// destroyed in TearDown.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kiv-e2e-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        fs::create_directory(folder / "run");
    }
    void TearDown() override {
        // Processes are destroyed before the folder is removed. After a failure the folder is kept
        // for its logs and records.
        processes.clear();
        if (!HasFailure()) fs::remove_all(folder);
    }

    // A resolver on `address`; its port (0 picks one).
    std::uint16_t startResolver(const std::string& address, std::uint16_t port, const std::string& record,
                                std::vector<std::string> extra = {}) {
        // Runs tools/kiv-test-resolver under python3, which writes each query it gets as one JSON
        // line to `record`; `extra` adds options such as --silent. Returns the port parsed from
        // its "listening on" line, or 0 when that line never came.
        std::vector<std::string> args = {"/usr/bin/python3", KIV_SOURCE_DIR "/tools/kiv-test-resolver",
                                         "--address",        address,
                                         "--port",           std::to_string(port),
                                         "--record",         (folder / record).string(),
                                         "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        // emplace_back returns the new unique_ptr, so the fixture owns the Process from here on.
        auto& process = *processes.emplace_back(
            std::make_unique<Process>(args, std::vector<std::string>{}, (folder / "resolver.err").string()));
        const auto line = process.waitForLine("listening on");
        if (!line) return 0;
        return static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(' ') + 1)));
    }

    Process& startDaemon(std::vector<std::string> args, const std::string& errors = "daemon.err") {
        // Every daemon runs with --no-intercept; callers add the listen address, the ports and the
        // configuration.
        args.insert(args.begin(), {KIV_BINARY_DIR "/dnsproxy/kivdnsproxy", "--no-intercept"});
        return *processes.emplace_back(std::make_unique<Process>(
            args,
            std::vector<std::string>{"KIV_RUN_DIR=" + (folder / "run").string(), "KIV_LOG_LEVEL=default"},
            (folder / errors).string()));
    }
    // With --port 0 this line is the only way to learn the daemon's port. Returns 0 when the line
    // never came.
    std::uint16_t listeningPort(Process& daemon) {
        const auto line = daemon.waitForLine("listening on 127.0.0.1 port");
        if (!line) return 0;
        return static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(' ') + 1)));
    }
    // The daemon in front of `resolver`, a socket the test answers by hand; the daemon's port, 0 when
    // it did not start.
    std::uint16_t startInFrontOf(const fakes::LoopbackSocket& resolver) {
        auto& daemon =
            startDaemon({"--vendor-data", writeVendorData(vendorData("127.0.0.1")), "--listen", "127.0.0.1",
                         "--port", "0", "--upstream-port", std::to_string(resolver.port())});
        const auto port = listeningPort(daemon);
        // A nonzero port is returned only after "proxy started", so callers can query at once.
        return daemon.waitForLine("proxy started") ? port : 0;
    }
    // Always the same vendor.json; a later call overwrites the earlier file.
    std::string writeVendorData(const json& vendorData) {
        const auto path = (folder / "vendor.json").string();
        std::ofstream(path) << vendorData.dump();
        return path;
    }

    // Runs dig through the shell with one try and a 20 s timeout. Standard error is merged into
    // the output, so a failure shows up as dig's message where the caller expects an address.
    // Returns empty when popen fails.
    static std::string dig(std::uint16_t port, const std::string& name) {
        const std::string command =
            "dig +short +time=20 +tries=1 -p " + std::to_string(port) + " @127.0.0.1 " + name + " A 2>&1";
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
            ::pclose(pipe);
        }
        return output;
    }

    // Re-reads the record file until it holds at least `atLeast` JSON lines or `timeout` passes.
    // It returns what it last read, which may be fewer, so callers assert the size.
    std::vector<json> records(const std::string& name, std::size_t atLeast,
                              std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<json> result;
        do {
            result.clear();
            std::ifstream in(folder / name);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Whole lines only: the resolver may be writing the last one.
            std::size_t start = 0;
            // Each line ending in a newline is parsed, and empty lines are skipped.
            for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
                if (end > start) result.push_back(json::parse(text.substr(start, end - start)));
                start = end + 1;
            }
            if (result.size() >= atLeast) break;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < deadline);
        return result;
    }

    // Counts the entries of /proc/<pid>/fd, the process's open descriptors.
    static std::size_t openDescriptors(pid_t pid) {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            ++count;
        }
        return count;
    }

    // A valid provider configuration forwarding to `resolver`; `filters` defaults to no rules.
    static json vendorData(const std::string& resolver, json filters = json::array()) {
        return json{{"uuid", kEndToEndUUID},    {"locationTag", "abc"},         {"resolvers", {resolver}},
                    {"internalIp", "10.1.2.3"}, {"externalIp", "198.51.100.7"}, {"localDNS", json::array()},
                    {"filters", filters}};
    }

    // Made by SetUp for each test.
    fs::path folder;
    // Every process the test started, destroyed in TearDown before the folder is removed.
    std::vector<std::unique_ptr<Process>> processes;
};

TEST_F(EndToEnd, DigThroughTheDaemonGetsTheAnswerAndTheResolverTheOption) {
    const auto resolverPort = startResolver("127.0.0.1", 0, "seen.jsonl");
    ASSERT_NE(resolverPort, 0);
    auto& daemon = startDaemon({"--vendor-data", writeVendorData(vendorData("127.0.0.1")), "--listen",
                                "127.0.0.1", "--port", "0", "--upstream-port", std::to_string(resolverPort)});
    const auto port = listeningPort(daemon);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(daemon.waitForLine("proxy started"));
    EXPECT_EQ(dig(port, "example.com"), "192.0.2.1\n");

    // The record is polled for, not read once.
    const auto seen = records("seen.jsonl", 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["qname"], "example.com.");
    // The query reaching the resolver advertises a UDP payload of 4096.
    EXPECT_EQ(seen[0]["payload"], 4096);
    ASSERT_EQ(seen[0]["options"].size(), 1u);  // dig's own cookie option is gone
    const auto& option = seen[0]["options"][0];
    EXPECT_EQ(option["code"], 65144);
    const auto expected = dnsproxy::buildClientIdentification(kEndToEndUUID, "10.1.2.3", "abc");
    // The first 4 bytes of the built option (its code and its length) are skipped, leaving the
    // option body that the resolver reports as hex in "data".
    const std::vector<std::uint8_t> data(expected.bytes.begin() + 4, expected.bytes.end());
    std::string hex;
    for (auto b : data) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    EXPECT_EQ(option["data"], hex);
    EXPECT_EQ(option["uuid"], "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(option["ip"], "10.1.2.3");
    EXPECT_EQ(option["location"], "abc");

    // SIGTERM must end the daemon with exit status 0.
    daemon.signal(SIGTERM);
    const auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The README's way to run the proxy alone, by hand, as written there: its block run from the
// source tree, then its dig answered. In a network namespace of its own, the block's ports being
// fixed ones.
TEST_F(EndToEnd, TheReadmesRunByHandBlockAnswersItsDig) {
    // A network namespace of its own keeps the README's fixed ports from clashing with anything
    // else; its loopback interface is down until brought up.
    KIV_RUN_IN_OWN_NETWORK_NAMESPACE();
    ASSERT_TRUE(kiv_test_namespace::shell("ip link set lo up"));
    std::ifstream in(KIV_SOURCE_DIR "/README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Finds the section, the first ```sh block after it, that block's closing fence, and the first
    // `dig ` code span after the block. All four must be found.
    const auto section = readme.find("To run the proxy alone, by hand");
    const auto open = readme.find("```sh\n", section);
    const auto close = readme.find("```\n", open + 1);
    const auto dig = readme.find("`dig ", close);
    ASSERT_TRUE(section != std::string::npos && open != std::string::npos && close != std::string::npos &&
                dig != std::string::npos);
    // open + 6 skips the "```sh\n" fence line; the block runs up to the closing fence.
    std::string block = readme.substr(open + 6, close - open - 6);
    // The README names the default build folder; this build may be another.
    for (auto at = block.find("build/"); at != std::string::npos; at = block.find("build/", at + 1)) {
        // Only "build/" at the start of a line is replaced: its first 5 characters, "build",
        // become KIV_BINARY_DIR, so "build/dnsproxy/..." runs this build's binary.
        if (at == 0 || block[at - 1] == '\n') block.replace(at, 5, KIV_BINARY_DIR);
    }
    // The text between the backticks, starting at "dig".
    const auto digCommand = readme.substr(dig + 1, readme.find('`', dig + 1) - dig - 1);

    // A session of its own, so that the stop reaches what the block starts in the background.
    auto& shell = *processes.emplace_back(std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/setsid", "/bin/sh", "-c", "cd " KIV_SOURCE_DIR "\n" + block},
        std::vector<std::string>{"KIV_RUN_DIR=" + (folder / "run").string()},
        (folder / "block.err").string()));
    // Stopped whatever the outcome; gone once none holds the output any longer.
    struct StopsTheSession {
        Process& shell;
        // The negative pid signals the whole process group, which setsid made the shell lead.
        // Lines are then read until none comes within 10 s, so the background processes are gone
        // before TearDown.
        ~StopsTheSession() {
            ::kill(-shell.pid(), SIGTERM);
            while (shell.readLine(10s)) {
            }
        }
    } stops{shell};
    // Both the resolver's "listening on" line and the proxy's own "proxy started" line must show
    // within 20 s.
    bool resolverListens = false, proxyStarted = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(resolverListens && proxyStarted) && std::chrono::steady_clock::now() < deadline) {
        const auto line = shell.readLine(1s);
        // No line, and the shell has exited: the block ended and nothing more will come.
        if (!line && shell.wait(0ms)) break;
        if (!line) continue;
        // rfind at position 0 matches only a line that starts with "listening on".
        resolverListens = resolverListens || line->rfind("listening on", 0) == 0;
        proxyStarted = proxyStarted || *line == "kivdnsproxy: proxy started";
    }
    ASSERT_TRUE(resolverListens && proxyStarted) << block;
    // The same one-try options as the dig helper.
    EXPECT_EQ(kiv_test_namespace::output(digCommand + " +short +time=20 +tries=1"), "192.0.2.1\n")
        << digCommand;
}

TEST_F(EndToEnd, RuleMatchedAndUndecodableQueriesArriveUnchanged) {
    const auto port0 = startResolver("127.0.0.1", 0, "default.jsonl");
    ASSERT_NE(port0, 0);
    ASSERT_EQ(startResolver("127.0.0.2", port0, "ruled.jsonl"), port0);
    const json filters = {{{"filter", {{{"resolvers", {"127.0.0.1"}}}}}},
                          {{"filter", {{{"domain", "ruled.example"}}, {{"resolvers", {"127.0.0.2"}}}}}}};
    auto& daemon =
        startDaemon({"--vendor-data", writeVendorData(vendorData("127.0.0.1", filters)), "--listen",
                     "127.0.0.1", "--port", "0", "--upstream-port", std::to_string(port0)});
    const auto port = listeningPort(daemon);
    ASSERT_TRUE(daemon.waitForLine("proxy started"));

    fakes::LoopbackSocket client;
    // The query carries its own OPT record. It must reach the rule's resolver byte for byte.
    const auto ruled = testing_dnsproxy::query(0x4242, "www.ruled.example", /*ownOPT=*/true);
    client.sendTo("127.0.0.1", port, ruled);
    const auto answer = client.receive(20000);
    ASSERT_TRUE(answer);
    // The answer comes from the port the client sent to.
    EXPECT_EQ(answer->fromPort, port);
    const auto seen = records("ruled.jsonl", 1);
    ASSERT_EQ(seen.size(), 1u);
    std::string hex;
    for (auto b : ruled) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    EXPECT_EQ(seen[0]["raw"], hex);

    // Shorter than a DNS header: nothing could answer it, so it goes nowhere. A header
    // whose question runs off the end goes out as it came.
    client.sendTo("127.0.0.1", port, {0xDE, 0xAD, 0xBE, 0xEF, 0x00});
    // A 12-byte header claiming one question, then a label length of 5 with nothing after it.
    const std::vector<std::uint8_t> garbage = {0xDE, 0xAD, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x05};
    client.sendTo("127.0.0.1", port, garbage);
    const auto undecodable = records("default.jsonl", 1);
    ASSERT_EQ(undecodable.size(), 1u);
    EXPECT_EQ(undecodable[0]["raw"],
              "dead01000001000000000000"
              "05");
    EXPECT_EQ(undecodable[0]["decoded"], false);
}

TEST_F(EndToEnd, LostAnswersEndAtTheDeadlineAndFreeTheirSockets) {
    // --silent makes the resolver record queries without answering, so each flow ends only at the
    // 0.3 s reply timeout.
    const auto resolverPort = startResolver("127.0.0.1", 0, "lost.jsonl", {"--silent"});
    auto& daemon = startDaemon({"--vendor-data", writeVendorData(vendorData("127.0.0.1")), "--listen",
                                "127.0.0.1", "--port", "0", "--upstream-port", std::to_string(resolverPort),
                                "--reply-timeout", "0.3", "--threads", "2"});
    const auto port = listeningPort(daemon);
    ASSERT_TRUE(daemon.waitForLine("proxy started"));
    // The count once started, before any query opens an upstream socket.
    const auto baseline = openDescriptors(daemon.pid());

    constexpr int kQueries = 20;
    std::vector<std::unique_ptr<fakes::LoopbackSocket>> clients;
    for (int i = 0; i < kQueries; ++i) {
        clients.push_back(std::make_unique<fakes::LoopbackSocket>());
        clients.back()->sendTo("127.0.0.1", port,
                               testing_dnsproxy::query(static_cast<std::uint16_t>(i), "lost.test"));
    }
    // All 20 queries reached the resolver, so each got an upstream socket.
    ASSERT_EQ(records("lost.jsonl", kQueries).size(), static_cast<std::size_t>(kQueries));
    // Every upstream socket is closed once its deadline passed.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls until the count is back at the baseline or 5 s pass.
    while (openDescriptors(daemon.pid()) > baseline && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(openDescriptors(daemon.pid()), baseline);
    for (const auto& client : clients) EXPECT_FALSE(client->receiveNow());  // no answer was made up
}

TEST_F(EndToEnd, StopsOnSignalsAndStartsAgainOnTheSamePort) {
    const auto resolverPort = startResolver("127.0.0.1", 0, "restart.jsonl");
    const auto vendor = writeVendorData(vendorData("127.0.0.1"));
    auto& first = startDaemon({"--vendor-data", vendor, "--listen", "127.0.0.1", "--port", "0",
                               "--upstream-port", std::to_string(resolverPort)});
    const auto port = listeningPort(first);
    ASSERT_TRUE(first.waitForLine("proxy started"));
    EXPECT_EQ(dig(port, "one.test"), "192.0.2.1\n");
    // SIGINT too must end the daemon with status 0.
    first.signal(SIGINT);
    ASSERT_TRUE(first.waitForLine("stopped"));
    const auto status = first.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    // The second daemon asks for the first one's port by number. Listening on it again shows that
    // the port was let go.
    auto& second = startDaemon({"--vendor-data", vendor, "--listen", "127.0.0.1", "--port",
                                std::to_string(port), "--upstream-port", std::to_string(resolverPort)});
    EXPECT_EQ(listeningPort(second), port);
    ASSERT_TRUE(second.waitForLine("proxy started"));
    EXPECT_EQ(dig(port, "two.test"), "192.0.2.1\n");
    second.signal(SIGTERM);
    EXPECT_TRUE(second.wait(10s));
}

TEST_F(EndToEnd, FollowsTheProxyPreferences) {
    const auto resolverPort = startResolver("127.0.0.1", 0, "prefs.jsonl");
    const auto preferences = (folder / "preferences.json").string();
    auto& daemon = startDaemon({"--preferences", preferences, "--listen", "127.0.0.1", "--port", "0",
                                "--upstream-port", std::to_string(resolverPort)});
    const auto port = listeningPort(daemon);
    // "following" comes while the preferences file does not exist yet, and the proxy is not
    // started.
    ASSERT_TRUE(daemon.waitForLine("following"));

    platform::ne::DNSProxyPreferences saved;
    saved.enabled = true;
    saved.providerConfiguration = vendorData("127.0.0.1");
    // Enabling with a valid configuration starts the proxy; disabling stops it; enabling again
    // starts it; removing the file stops it.
    ASSERT_EQ(platform::ne::saveDNSProxyPreferences(preferences, saved), "");
    ASSERT_TRUE(daemon.waitForLine("proxy started"));
    EXPECT_EQ(dig(port, "on.test"), "192.0.2.1\n");

    saved.enabled = false;
    ASSERT_EQ(platform::ne::saveDNSProxyPreferences(preferences, saved), "");
    ASSERT_TRUE(daemon.waitForLine("proxy stopped"));

    saved.enabled = true;
    ASSERT_EQ(platform::ne::saveDNSProxyPreferences(preferences, saved), "");
    ASSERT_TRUE(daemon.waitForLine("proxy started"));
    ASSERT_EQ(platform::ne::removeDNSProxyPreferences(preferences), "");
    ASSERT_TRUE(daemon.waitForLine("proxy stopped"));
    // A stopped proxy takes no flows: the query is dropped.
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, testing_dnsproxy::query(1, "off.test"));
    // No answer within 300 ms counts as dropped.
    EXPECT_FALSE(client.receive(300));
}

TEST_F(EndToEnd, RefusesBadCommandLinesAndBadConfigurations) {
    // JSON cut off after a key.
    std::ofstream(folder / "broken.json") << "{\"uuid\": ";
    // Nested too deep to be handled safely: refused, not a crash.
    std::ofstream(folder / "deep.json")
        << "{\"x\": " << std::string(200000, '[') << std::string(200000, ']') << "}";
    const auto good = writeVendorData(vendorData("127.0.0.1"));
    // Holding this port makes the daemon's bind on it fail.
    const fakes::LoopbackSocket busy;  // a port another process serves
    const auto busyPort = std::to_string(busy.port());
    struct Row {
        std::string name;
        std::vector<std::string> args;
        // The expected exit status: 2 for the unknown option in this table, 1 for each refusal, 0
        // for the daemon that runs.
        int status;
        std::string firstError;      // what the first line on standard error says
        std::string runsUntil = {};  // a daemon that starts: stopped once it said this
    };
    const Row rows[] = {
        {"unknown option", {"--frobnicate"}, 2, "kivdnsproxy: unknown option --frobnicate"},
        {"provider configuration not JSON",
         {"--vendor-data", (folder / "broken.json").string(), "--port", "0"},
         1,
         "kivdnsproxy: the provider configuration in " + (folder / "broken.json").string() +
             " is not a JSON object"},
        {"provider configuration nested too deep",
         {"--vendor-data", (folder / "deep.json").string(), "--port", "0"},
         1,
         "is not a JSON object (or is nested more than 64 deep)"},
        {"listen on a name",
         {"--listen", "localhost", "--port", "0", "--vendor-data", good},
         1,
         "kivdnsproxy: listen address is not an IP address: localhost"},
        {"listen on no IP address",
         {"--listen", "nonsense", "--port", "0", "--vendor-data", good},
         1,
         "kivdnsproxy: listen address is not an IP address: nonsense"},
        {"listen on an address not this computer's",
         {"--listen", "203.0.113.1", "--port", "0", "--vendor-data", good},
         1,
         "kivdnsproxy: cannot find a free port on 203.0.113.1: "},
        // Waited for a while first (a daemon killed a moment ago may still hold it), and said so.
        {"listen on a port in use",
         {"--listen", "127.0.0.1", "--port", busyPort, "--vendor-data", good},
         1,
         "127.0.0.1 port " + busyPort + " is in use: waiting up to 2 s"},
        // Not refused: the empty file it is.
        {"resolv.conf /dev/null names no servers",
         {"--resolv-conf", "/dev/null", "--listen", "127.0.0.1", "--port", "0", "--vendor-data", good},
         0,
         "",
         "proxy started"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const auto errors = "refused-" + std::to_string(i) + ".err";
        auto& daemon = startDaemon(row.args, errors);
        // A row with runsUntil starts properly; it is stopped with SIGTERM once that line shows,
        // and its exit status is then checked like the others.
        if (!row.runsUntil.empty()) {
            ASSERT_TRUE(daemon.waitForLine(row.runsUntil));
            daemon.signal(SIGTERM);
        }
        const auto status = daemon.wait(10s);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), row.status);
        // An empty firstError means the error output is not checked.
        if (row.firstError.empty()) continue;
        // Where io_uring is refused or turned off (this table's epoll run), the path the daemon
        // takes is said before it listens: about the computer, not the command line.
        std::ifstream said(folder / errors);
        std::string first;
        // Lines holding the epoll notice are skipped; the first other line is the one compared.
        while (std::getline(said, first) && first.find("The UDP path runs on epoll") != std::string::npos) {
        }
        EXPECT_TRUE(first.find(row.firstError) != std::string::npos) << "first line: " << first;
    }
}

// A reply to the query as the resolver got it: its header and question (kName's), QR set.
const std::string kName = "www.example.test";
constexpr std::size_t kQuestionEnd = 12 + 18 + 4;
// Copies header and question, sets QR (0x80 of byte 2), and zeroes ARCOUNT's low byte, since the
// copy stops before any additional record.
std::vector<std::uint8_t> answerTo(const std::vector<std::uint8_t>& upstreamQuery) {
    std::vector<std::uint8_t> reply(upstreamQuery.begin(), upstreamQuery.begin() + kQuestionEnd);
    reply[2] |= 0x80;
    reply[11] = 0;  // ARCOUNT
    return reply;
}

TEST_F(EndToEnd, EachQueryOfABurstGoesToTheResolverOfItsOwnRule) {
    const auto port0 = startResolver("127.0.0.1", 0, "default.jsonl");
    ASSERT_EQ(startResolver("127.0.0.2", port0, "ruled.jsonl"), port0);
    const json filters = {{{"filter", {{{"resolvers", {"127.0.0.1"}}}}}},
                          {{"filter", {{{"domain", "intranet.example"}}, {{"resolvers", {"127.0.0.2"}}}}}}};
    auto& daemon =
        startDaemon({"--vendor-data", writeVendorData(vendorData("127.0.0.1", filters)), "--listen",
                     "127.0.0.1", "--port", "0", "--upstream-port", std::to_string(port0)});
    const auto port = listeningPort(daemon);
    ASSERT_TRUE(daemon.waitForLine("proxy started"));
    fakes::LoopbackSocket client;
    constexpr std::size_t kPairs = 13;  // back to back on one socket: read in batches
    for (std::size_t i = 0; i < 2 * kPairs; ++i) {
        const auto name = "n" + std::to_string(i) + (i % 2 ? ".other.test" : ".intranet.example");
        client.sendTo("127.0.0.1", port, testing_dnsproxy::query(static_cast<std::uint16_t>(i), name));
    }
    // Every query must be answered before the records are read.
    for (std::size_t i = 0; i < 2 * kPairs; ++i) ASSERT_TRUE(client.receive(20000)) << i;
    // Queries sent by the domain rule arrive with no option; queries to the default resolver
    // arrive with exactly one.
    for (const auto& [file, suffix, tagged] : {std::tuple{"ruled.jsonl", ".intranet.example.", false},
                                               std::tuple{"default.jsonl", ".other.test.", true}}) {
        const auto seen = records(file, kPairs);
        ASSERT_EQ(seen.size(), kPairs) << file;
        for (const auto& query : seen) {
            EXPECT_TRUE(query["qname"].get<std::string>().ends_with(suffix)) << file << query["qname"];
            EXPECT_EQ(query["options"].size(), tagged ? 1u : 0u) << file << query["qname"];
        }
    }
}

TEST_F(EndToEnd, OnlyAReplyMatchingAnOutstandingQueryReachesTheClient) {
    fakes::LoopbackSocket resolver;
    const auto port = startInFrontOf(resolver);
    ASSERT_NE(port, 0);
    // Each forgery changes one thing in the genuine reply: the id's low bit, QR cleared, the
    // name's first letter (byte 13, after the length byte), the type's low byte, QDCOUNT zeroed, a
    // cut in the name, or a pointer back to offset 12 in place of the name. The forgery is sent
    // first and must be dropped, then the genuine reply must arrive. Only in the last case, a
    // change of letter case, is the forgery what arrives.
    const std::pair<const char*, std::function<void(std::vector<std::uint8_t>&)>> forgeries[] = {
        {"another id", [](auto& r) { r[1] ^= 1; }},
        {"not a response", [](auto& r) { r[2] &= 0x7F; }},
        {"another name", [](auto& r) { r[13] = 'v'; }},
        {"another type", [](auto& r) { r[kQuestionEnd - 3] = 28; }},
        {"no question", [](auto& r) { r.resize(12), r[5] = 0; }},
        {"cut in the question", [](auto& r) { r.resize(20); }},
        {"a compressed name",
         [](auto& r) {
             r.resize(12), r.insert(r.end(), {0xC0, 12, 0, 1, 0, 1});
         }},
        {"the name in another case: accepted", [](auto& r) { r[13] = 'W', r[17] = 'E'; }},
    };
    fakes::LoopbackSocket client;
    for (const auto& [what, forge] : forgeries) {
        // Same id and name every round; the previous round's query has already been answered.
        client.sendTo("127.0.0.1", port, testing_dnsproxy::query(0x100, kName));
        const auto upstream = resolver.receive(20000);
        ASSERT_TRUE(upstream) << what;
        const auto genuine = answerTo(upstream->bytes);
        auto forged = genuine;
        forge(forged);
        resolver.sendTo("127.0.0.1", upstream->fromPort, forged);
        resolver.sendTo("127.0.0.1", upstream->fromPort, genuine);
        const auto answer = client.receive(20000);
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(answer->bytes, std::string(what).ends_with("accepted") ? forged : genuine) << what;
    }
    // No dropped forgery reaches the client late.
    EXPECT_FALSE(client.receive(100));
    // Counted, and told once: the later drops fall within the log interval.
    std::ifstream log(folder / "daemon.err");
    std::vector<std::string> told;
    for (std::string line; std::getline(log, line);) {
        if (line.find("answers no outstanding query") != std::string::npos) told.push_back(line);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("(1 dropped so far)"), std::string::npos) << told[0];
}

TEST_F(EndToEnd, AReplyLargerThanTheClientTakesIsCutToItsQuestionWithTC) {
    fakes::LoopbackSocket resolver;
    const auto port = startInFrontOf(resolver);
    ASSERT_NE(port, 0);
    struct Case {
        std::uint16_t clientPayload;  // 0: no OPT record in the client's query
        std::size_t replySize;
        bool cut;
    };
    // Without OPT the limit is 512; a payload of 100 still gets 512; 1232 gets 1232. For example,
    // {0, 513, true}: 513 exceeds 512, so the reply is cut.
    const Case cases[] = {{0, 512, false},   {0, 513, true},   {1232, 1232, false}, {1232, 1233, true},
                          {100, 512, false}, {100, 513, true}, {4096, 4000, false}};
    fakes::LoopbackSocket client;
    for (const auto& c : cases) {
        const auto what = std::to_string(c.clientPayload) + "/" + std::to_string(c.replySize);
        auto sent = testing_dnsproxy::query(0x200, kName, c.clientPayload != 0);
        if (c.clientPayload) {  // the OPT record's payload size
            // After the root name byte and the 2-byte type, bytes +3 and +4 are the OPT record's
            // class field, which carries the payload size.
            sent[kQuestionEnd + 3] = static_cast<std::uint8_t>(c.clientPayload >> 8);
            sent[kQuestionEnd + 4] = static_cast<std::uint8_t>(c.clientPayload);
        }
        client.sendTo("127.0.0.1", port, sent);
        const auto upstream = resolver.receive(20000);
        ASSERT_TRUE(upstream) << what;
        auto reply = answerTo(upstream->bytes);
        reply[7] = 1;  // ANCOUNT: one NULL record fills the reply to its size
        // The NULL record's fixed part is 12 bytes: pointer, type 10, class 1, TTL 60 and data
        // length, 2+2+2+4+2. For a 513-byte reply, data = 513 - 34 - 12 = 467.
        const std::size_t data = c.replySize - reply.size() - 12;
        reply.insert(reply.end(), {0xC0, 12, 0, 10, 0, 1, 0, 0, 0, 60, static_cast<std::uint8_t>(data >> 8),
                                   static_cast<std::uint8_t>(data)});
        // The data is filled with 0xAB up to replySize.
        reply.resize(c.replySize, 0xAB);
        resolver.sendTo("127.0.0.1", upstream->fromPort, reply);
        const auto answer = client.receive(20000);
        ASSERT_TRUE(answer) << what;
        auto cut = answerTo(upstream->bytes);
        cut[2] |= 0x02;         // TC
        if (c.clientPayload) {  // the client showed EDNS: so does the cut reply, in an OPT record of 1232
            cut[11] = 1;
            // Root name, type 41, payload 0x04D0 (1232), and zeros for the rest.
            cut.insert(cut.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
        }
        EXPECT_EQ(answer->bytes, c.cut ? cut : reply) << what;
    }
}

TEST_F(EndToEnd, AQueryTheOptionWouldMakeTooLongForADatagramGoesOutUnchanged) {
    const auto resolverPort = startResolver("127.0.0.1", 0, "big.jsonl");
    auto& daemon = startDaemon({"--vendor-data", writeVendorData(vendorData("127.0.0.1")), "--listen",
                                "127.0.0.1", "--port", "0", "--upstream-port", std::to_string(resolverPort)});
    const auto port = listeningPort(daemon);
    ASSERT_TRUE(daemon.waitForLine("proxy started"));
    // The OPT record with the option is 11 + 104 bytes; a UDP datagram over IPv4
    // carries at most 65507.
    fakes::LoopbackSocket client;
    // A query of 65507 - 115 still fits once the 115 bytes are added and goes out tagged; one byte
    // more goes out without the option.
    for (const auto& [size, tagged] : {std::pair{65507u - 115, true}, std::pair{65507u - 114, false}}) {
        auto sent = testing_dnsproxy::query(static_cast<std::uint16_t>(size), "big.test");
        sent[7] = 1;  // ANCOUNT: one NULL record with a root name makes the size
        // Here the NULL record has a 1-byte root name, not a 2-byte pointer, so its fixed part is
        // 11 bytes.
        const std::size_t data = size - sent.size() - 11;
        sent.insert(sent.end(), {0, 0, 10, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(data >> 8),
                                 static_cast<std::uint8_t>(data)});
        sent.resize(size, 0xCD);
        client.sendTo("127.0.0.1", port, sent);
        ASSERT_TRUE(client.receive(20000)) << size;
        // The record file grows: the second round expects two entries.
        const auto seen = records("big.jsonl", tagged ? 1 : 2);
        ASSERT_EQ(seen.size(), tagged ? 1u : 2u) << size;
        // The tagged query arrives at exactly 65507 bytes; the other arrives at its own size.
        EXPECT_EQ(seen.back()["size"], tagged ? 65507 : size) << size;
        EXPECT_EQ(seen.back()["options"].size(), tagged ? 1u : 0u) << size;
    }
}

// What a resolver may send back, and whether the client gets it. A reply without
// a question counts when it is an error for a waiting query's id; a query that
// does not parse is answered by its id; a reply cut for a client that showed EDNS
// shows it too. A reply that does not count is dropped, and the genuine answer
// sent after it reaches the client instead.
using Bytes = std::vector<std::uint8_t>;

// A header alone, for the query the resolver got: its id, QR, `rcode`.
Bytes headerOnly(const Bytes& upstreamQuery, std::uint8_t rcode) {
    // Keeps the id and flags from the query, sets QR, puts `rcode` in the low 4 bits of byte 3,
    // and zeroes all four counts.
    Bytes reply(upstreamQuery.begin(), upstreamQuery.begin() + 12);
    reply[2] |= 0x80;
    reply[3] = static_cast<std::uint8_t>((reply[3] & 0xF0) | rcode);
    std::fill(reply.begin() + 4, reply.end(), 0);
    return reply;
}
// A reply of `size` bytes (one NULL answer fills it), with a last OPT record when `opt` is given.
Bytes longAnswer(const Bytes& upstreamQuery, std::size_t size, const Bytes& opt = {}) {
    // `size` includes `opt`. For size 1300 with kResolverOPT (17 bytes): data = 1300 - 34 - 12 -
    // 17 = 1237, the answer ends at 1283, and the OPT record brings the total to 1300 with ARCOUNT
    // 1.
    auto reply = answerTo(upstreamQuery);
    reply[7] = 1;
    const std::size_t data = size - reply.size() - 12 - opt.size();
    reply.insert(reply.end(), {0xC0, 12, 0, 10, 0, 1, 0, 0, 0, 60, static_cast<std::uint8_t>(data >> 8),
                               static_cast<std::uint8_t>(data)});
    reply.resize(size - opt.size(), 0xAB);
    if (!opt.empty()) {
        reply[11] = 1;
        reply.insert(reply.end(), opt.begin(), opt.end());
    }
    return reply;
}
Bytes cutWith(const Bytes& upstreamQuery, const Bytes& opt) {
    // The question with TC set, and `opt` as the only additional record when it is given.
    auto cut = answerTo(upstreamQuery);
    cut[2] |= 0x02;
    cut[11] = opt.empty() ? 0 : 1;
    cut.insert(cut.end(), opt.begin(), opt.end());
    return cut;
}
// The resolver's OPT record: payload 4096, extended rcode 1 (with NOERROR: BADVERS),
// version 0, DO, and a padding option.
const Bytes kResolverOPT = {0, 0, 41, 0x10, 0x00, 1, 0, 0x80, 0, 0, 6, 0, 12, 0, 2, 0, 0};
// The same record with no options: data length 0.
const Bytes kResolverOPTWithoutOptions = {0, 0, 41, 0x10, 0x00, 1, 0, 0x80, 0, 0, 0};
// The OPT record the daemon adds itself, with a payload of 1232.
const Bytes kMadeOPT = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};

// A header whose question runs off the end: only its id can be compared.
const Bytes kUndecodable = {0x51, 0x52, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0x05};
// A header and a question whose name points at itself.
const Bytes kLoopingName = {0x61, 0x62, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};

// One reply case, run as its own test by ReplyCases.
struct ReplyCase {
    const char* name;
    Bytes sent;  // by the client
    std::function<Bytes(const Bytes& upstreamQuery)> reply;
    // What the client gets: nothing means the reply is dropped and the genuine one follows.
    std::function<std::optional<Bytes>(const Bytes& upstreamQuery, const Bytes& reply)> gets;
};

// The reply arrives unchanged.
std::optional<Bytes> reachesTheClient(const Bytes&, const Bytes& reply) { return reply; }
// The reply is dropped as a stray.
std::optional<Bytes> droppedAsAStray(const Bytes&, const Bytes&) { return std::nullopt; }
// A header-only reply carrying `rcode`, built for whichever query the resolver received.
std::function<Bytes(const Bytes&)> errorAlone(std::uint8_t rcode) {
    return [rcode](const Bytes& upstream) { return headerOnly(upstream, rcode); };
}

// ReplyCases adds the ReplyCase parameter to the EndToEnd fixture.
class ReplyCases : public EndToEnd, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyCases, ReachTheClientOrNot) {
    fakes::LoopbackSocket resolver;
    const auto port = startInFrontOf(resolver);
    ASSERT_NE(port, 0);
    const auto& c = GetParam();
    fakes::LoopbackSocket client;
    client.sendTo("127.0.0.1", port, c.sent);
    const auto upstream = resolver.receive(20000);
    ASSERT_TRUE(upstream);
    const auto reply = c.reply(upstream->bytes);
    resolver.sendTo("127.0.0.1", upstream->fromPort, reply);
    auto expected = c.gets(upstream->bytes, reply);
    // When `gets` gives nothing, the test sends a genuine answer after the dropped reply, and that
    // answer is what the client must get.
    if (!expected) {
        // The genuine answer: for a query that does not parse, the reply with its id.
        if (c.sent == kUndecodable || c.sent == kLoopingName) {
            // Id kept, QR set, rcode 1: the same header the reaching cases send for these queries.
            expected = Bytes{upstream->bytes[0], upstream->bytes[1], 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
        } else {
            expected = answerTo(upstream->bytes);
        }
        resolver.sendTo("127.0.0.1", upstream->fromPort, *expected);
    }
    const auto answer = client.receive(20000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, *expected);
    // Exactly one datagram reaches the client.
    EXPECT_FALSE(client.receive(50));
}

// Plain query without OPT, id 0x300.
const Bytes kPlain = testing_dnsproxy::query(0x300, kName);
// Same name with the client's own OPT record, id 0x301.
const Bytes kWithOPT = testing_dnsproxy::query(0x301, kName, /*ownOPT=*/true);

INSTANTIATE_TEST_SUITE_P(
    Daemon, ReplyCases,
    ::testing::Values(
        ReplyCase{"FormErrWithoutQuestion", kPlain, errorAlone(1), reachesTheClient},
        ReplyCase{"ServFailWithoutQuestion", kPlain, errorAlone(2), reachesTheClient},
        ReplyCase{"NotImpWithoutQuestion", kWithOPT, errorAlone(4), reachesTheClient},
        ReplyCase{"RefusedWithoutQuestion", kPlain, errorAlone(5), reachesTheClient},
        ReplyCase{"NoErrorWithoutQuestionIsAStray", kPlain, errorAlone(0), droppedAsAStray},
        ReplyCase{"NXDomainWithoutQuestionIsAStray", kPlain, errorAlone(3), droppedAsAStray},
        ReplyCase{"FormErrWithAnotherIdIsAStray", kPlain,
                  [](const Bytes& upstream) {
                      auto reply = headerOnly(upstream, 1);
                      reply[1] ^= 1;
                      return reply;
                  },
                  droppedAsAStray},
        ReplyCase{"FormErrThatIsNoResponseIsAStray", kPlain,
                  [](const Bytes& upstream) {
                      auto reply = headerOnly(upstream, 1);
                      reply[2] &= 0x7F;
                      return reply;
                  },
                  droppedAsAStray},
        ReplyCase{"UndecodableQueryAnsweredByItsId", kUndecodable,
                  [](const Bytes&) { return Bytes{0x51, 0x52, 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}; },
                  reachesTheClient},
        ReplyCase{"UndecodableQueryAnsweredWithAQuestion", kLoopingName,
                  [](const Bytes&) {
                      // A full reply with the same id but a question for another name. It still
                      // reaches the client, since the query's own question could not be parsed to
                      // compare.
                      auto reply = testing_dnsproxy::reply(testing_dnsproxy::query(0x6162, "other.test"));
                      reply[3] = 0x02;
                      return reply;
                  },
                  reachesTheClient},
        ReplyCase{"UndecodableQueryAndAnotherIdIsAStray", kUndecodable,
                  [](const Bytes&) { return Bytes{0x51, 0x53, 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}; },
                  droppedAsAStray},
        ReplyCase{"CutForAClientWithEDNSCarriesTheResolversOPT", kWithOPT,
                  [](const Bytes& upstream) { return longAnswer(upstream, 1300, kResolverOPT); },
                  [](const Bytes& upstream, const Bytes&) -> std::optional<Bytes> {
                      // The cut reply keeps the resolver's OPT record but drops its options.
                      return cutWith(upstream, kResolverOPTWithoutOptions);
                  }},
        ReplyCase{"CutForAClientWithEDNSCarriesAnOPT", kWithOPT,
                  [](const Bytes& upstream) { return longAnswer(upstream, 1300); },
                  [](const Bytes& upstream, const Bytes&) -> std::optional<Bytes> {
                      // The resolver sent no OPT, so the cut reply carries the one the daemon
                      // makes.
                      return cutWith(upstream, kMadeOPT);
                  }},
        ReplyCase{"CutForAClientWithoutEDNSCarriesNone", kPlain,
                  [](const Bytes& upstream) { return longAnswer(upstream, 600, kResolverOPT); },
                  [](const Bytes& upstream, const Bytes&) -> std::optional<Bytes> {
                      // A client without EDNS gets no OPT record, even though the resolver's reply
                      // had one.
                      return cutWith(upstream, {});
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
