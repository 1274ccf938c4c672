// The external-address query against a scripted resolver on loopback (hostile answers
// included), the system servers read from temporary resolv.conf files, the call-rate limiter on
// a manual clock, the address-echo service on loopback, and the splitting of typed resolver
// lists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/netext/DNSResolver.hpp"
#include "fakes/LoopbackHTTPServer.hpp"
#include "fakes/TestFolders.hpp"
#include "fakes/ne/LoopbackSocket.hpp"
#include "platform/Dispatch.hpp"
#include "tests/app/netext/MonitorTestSupport.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Replies = std::vector<Bytes>;
using testing_support::LoopbackDNSServer;

// Appends `v` as two bytes, high byte first, as DNS wire fields are. For example, 0x8180 gives
// 0x81 then 0x80. Bits above the low 16 are dropped by the casts.
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// The question of every answer below: "-.-" A IN, as the query carried it.
void putQuestion(Bytes& b) {
    // These 9 bytes come right after the 12-byte header, at offsets 12 to 20. The pointer in
    // putRecord and the check on the sent query both rely on that position.
    b.insert(b.end(), {1, '-', 1, '-', 0});  // name "-.-"
    put16(b, 1);                             // type A
    put16(b, 1);                             // class IN
}

// One answer record whose owner is the question's name (pointer to offset 12).
void putRecord(Bytes& b, unsigned type, unsigned cls, const Bytes& data) {
    // The two high bits of 0xC0 mark a compression pointer. Offset 12 is only right because
    // header() always writes exactly 12 bytes before putQuestion.
    b.insert(b.end(), {0xC0, 0x0C});  // name: pointer to the question
    put16(b, type);
    put16(b, cls);
    b.insert(b.end(), {0, 0, 0, 60});  // ttl
    // The length is taken from `data` itself, so the length field always matches the bytes
    // written. The RdlengthFive and RdlengthThree cases are therefore consistent records that
    // simply are not 4 bytes long.
    put16(b, static_cast<unsigned>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}

// A reply header echoing the query's id: QR, RD, RA set; `flags` adds bits, rcode in the low 4.
Bytes header(const Bytes& query, unsigned answers, unsigned flags = 0, unsigned additional = 0) {
    // The id is copied from the query's first two bytes so the resolver can match the reply to its
    // query. 0x8180 is QR (0x8000) plus RD (0x0100) plus RA (0x0080). For example, flags 3 gives
    // 0x8183.
    Bytes b{query[0], query[1]};
    put16(b, 0x8180 | flags);
    put16(b, 1);        // questions
    put16(b, answers);  // answers
    put16(b, 0);        // authority
    put16(b, additional);
    return b;
}

// A whole reply with a single IN A record. With a 4-byte address it is 12 + 9 + 16 = 37 bytes
// long.
Bytes answerWithA(const Bytes& query, const Bytes& address) {
    Bytes b = header(query, 1);
    putQuestion(b);
    putRecord(b, 1, 1, address);
    return b;
}

// `replies` maps the query the server received to the datagrams it sends back, in order. An empty
// `expected` means the query must yield no address.
struct HostileCase {
    const char* name;
    std::function<std::vector<Bytes>(const Bytes&)> replies;
    std::string expected;
};

// Lets gtest print the case by its name rather than as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::vector<HostileCase> hostileCases() {
    return {
        {"PlainA",
         [](const Bytes& q) {
             return Replies{answerWithA(q, {203, 0, 113, 7})};
         },
         "203.0.113.7"},
        {"CNAMEThenA",
         [](const Bytes& q) {
             Bytes b = header(q, 2);
             putQuestion(b);
             // The CNAME's data is the name "x." as a single label. The resolver must step over
             // this record to reach the A record after it.
             putRecord(b, 5, 1, {1, 'x', 0});  // CNAME x.
             putRecord(b, 1, 1, {198, 51, 100, 4});
             return Replies{b};
         },
         "198.51.100.4"},
        {"FirstOfTwoA",
         [](const Bytes& q) {
             Bytes b = header(q, 2);
             putQuestion(b);
             putRecord(b, 1, 1, {198, 51, 100, 1});
             putRecord(b, 1, 1, {198, 51, 100, 2});
             return Replies{b};
         },
         "198.51.100.1"},
        {"ChaosClassOnly",
         [](const Bytes& q) {
             Bytes b = header(q, 1);
             putQuestion(b);
             // Class 3 instead of IN (1), so the otherwise valid A record does not count.
             putRecord(b, 1, 3, {198, 51, 100, 9});
             return Replies{b};
         },
         ""},
        {"AAAAOnly",
         [](const Bytes& q) {
             Bytes b = header(q, 1);
             putQuestion(b);
             // Type 28 with 16 bytes of data is an AAAA record, and the query only accepts A.
             putRecord(b, 28, 1, Bytes(16, 1));
             return Replies{b};
         },
         ""},
        {"RdlengthFive",
         [](const Bytes& q) {
             return Replies{answerWithA(q, {1, 2, 3, 4, 5})};
         },
         ""},
        {"RdlengthThree",
         [](const Bytes& q) {
             return Replies{answerWithA(q, {1, 2, 3})};
         },
         ""},
        {"CutInsideRecord",
         [](const Bytes& q) {
             const Bytes whole = answerWithA(q, {203, 0, 113, 7});
             // Dropping 3 bytes leaves only the address's first byte, while the record still
             // announces 4.
             return Replies{Bytes(whole.begin(), whole.end() - 3)};  // the address's last 3 bytes missing
         },
         ""},
        {"CountsMoreThanPresent",
         [](const Bytes& q) {
             Bytes b = answerWithA(q, {203, 0, 113, 7});
             // Bytes 6 and 7 hold the answer count, so this sets its low byte.
             b[7] = 2;  // two answers announced, one present
             return Replies{b};
         },
         ""},
        {"TruncatedFlag",
         [](const Bytes& q) {
             Bytes b = answerWithA(q, {203, 0, 113, 7});
             // Byte 2 is the high flag byte, and its 0x02 bit is TC.
             b[2] |= 0x02;  // TC
             return Replies{b};
         },
         ""},
        {"Oversized",
         [](const Bytes& q) {
             // Announces one additional record. The 600-byte TXT record makes the datagram 37 +
             // 612 = 649 bytes.
             Bytes b = header(q, 1, 0, 1);
             putQuestion(b);
             putRecord(b, 1, 1, {203, 0, 113, 7});
             putRecord(b, 16, 1, Bytes(600, 'a'));  // additional TXT past 512 bytes
             return Replies{b};
         },
         ""},
        {"CompressionLoop",
         [](const Bytes& q) {
             Bytes b = header(q, 1);
             putQuestion(b);
             // `at` is 21 here (12 header + 9 question), so the owner name is the pointer 0xC0
             // 0x15 aimed at its own offset.
             const auto at = b.size();
             b.insert(b.end(), {0xC0, static_cast<std::uint8_t>(at)});  // owner points at itself
             put16(b, 1);
             put16(b, 1);
             b.insert(b.end(), {0, 0, 0, 60});
             put16(b, 4);
             b.insert(b.end(), {203, 0, 113, 7});
             return Replies{b};
         },
         ""},
        {"NameError",
         [](const Bytes& q) {
             // `flags` 3 sets rcode 3 (name error), which must win over the A record that is still
             // present.
             Bytes b = header(q, 1, 3);
             putQuestion(b);
             putRecord(b, 1, 1, {203, 0, 113, 7});
             return Replies{b};
         },
         ""},
        {"NoAnswers",
         [](const Bytes& q) {
             Bytes b = header(q, 0);
             putQuestion(b);
             return Replies{b};
         },
         ""},
        {"FragmentThenAnswer",
         [](const Bytes& q) {
             // The first datagram is only 3 bytes, too short for a header. It is passed over and
             // the full answer after it is used.
             return Replies{Bytes{q[0], q[1], 0x81}, answerWithA(q, {203, 0, 113, 11})};
         },
         "203.0.113.11"},
        // Not answers to our query: passed over, and the real answer after them is taken.
        {"WrongIdThenAnswer",
         [](const Bytes& q) {
             Bytes forged = answerWithA(q, {10, 0, 0, 1});
             // Flipping every bit of the id's low byte means the id can never match the query's.
             forged[1] ^= 0xFF;
             return Replies{forged, answerWithA(q, {203, 0, 113, 8})};
         },
         "203.0.113.8"},
        {"OtherQuestionThenAnswer",
         [](const Bytes& q) {
             Bytes other = answerWithA(q, {10, 0, 0, 1});
             // Offset 13 is the first label's character; offset 12 holds its length of 1.
             other[13] = 'x';  // question "x.-"
             return Replies{other, answerWithA(q, {203, 0, 113, 9})};
         },
         "203.0.113.9"},
        {"QueryEchoedThenAnswer",
         [](const Bytes& q) {
             // The echoed query has QR clear and no answers, so it is not accepted as a reply.
             return Replies{q, answerWithA(q, {203, 0, 113, 10})};
         },
         "203.0.113.10"},
    };
}

class HostileAnswerTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileAnswerTest, OnlyAWellFormedInAnswerGivesAnAddress) {
    // The server callback stores the query it received. Both the store and the checks after the
    // call take `seenMutex`.
    Bytes seenQuery;
    std::mutex seenMutex;
    LoopbackDNSServer server([&](const Bytes& query) {
        {
            std::lock_guard lock(seenMutex);
            seenQuery = query;
        }
        return GetParam().replies(query);
    });
    ASSERT_TRUE(server.bound());
    ExternalAddressQuery options;
    options.port = server.port();
    EXPECT_EQ(DNSResolver::resolveDNSUsingCorvel({"127.0.0.1"}, options), GetParam().expected);

    // The query itself: one question "-.-" A IN, recursion desired.
    std::lock_guard lock(seenMutex);
    // 12 header bytes plus the 9 question bytes compared below.
    ASSERT_GE(seenQuery.size(), 12u + 9u);
    // In byte 2, the high bit is QR and the low bit is RD.
    EXPECT_EQ(seenQuery[2] & 0x80, 0);  // a query
    EXPECT_EQ(seenQuery[2] & 0x01, 1);  // RD
    EXPECT_EQ(Bytes(seenQuery.begin() + 12, seenQuery.begin() + 21), (Bytes{1, '-', 1, '-', 0, 0, 1, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileAnswerTest, testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExternalAddressTest, ResolverListChoosesTheFirstNonEmptyEntryOnly) {
    // Two servers on one port of two loopback addresses.
    auto answer = [](Bytes address) {
        return [address](const Bytes& q) { return Replies{answerWithA(q, address)}; };
    };
    // The port the kernel picks on one may be another test's on the other: pick again.
    std::unique_ptr<LoopbackDNSServer> second;
    std::unique_ptr<LoopbackDNSServer> first;
    for (int attempt = 0; attempt < 50 && !(first && first->bound()); ++attempt) {
        first.reset();
        second = std::make_unique<LoopbackDNSServer>(answer({192, 0, 2, 2}), "127.0.0.2");
        ASSERT_TRUE(second->bound());
        first = std::make_unique<LoopbackDNSServer>(answer({192, 0, 2, 1}), "127.0.0.1", second->port());
    }
    ASSERT_TRUE(first->bound()) << "no port free on both 127.0.0.1 and 127.0.0.2 in 50 tries";
    ExternalAddressQuery options;
    // Both servers share one port because the options carry a single port for every listed
    // resolver.
    options.port = second->port();

    EXPECT_EQ(DNSResolver::resolveDNSUsingCorvel({}, options), "");
    EXPECT_EQ(DNSResolver::resolveDNSUsingCorvel({"", "127.0.0.2"}, options), "192.0.2.2");
    EXPECT_EQ(DNSResolver::resolveDNSUsingCorvel({"127.0.0.1", "127.0.0.2"}, options), "192.0.2.1");
    EXPECT_EQ(DNSResolver::resolveDNSUsingCorvel({"", ""}, options), "");
    EXPECT_EQ(DNSResolver::resolveDNSUsingCorvel({"::1", "127.0.0.2"}, options), "");  // no dotted address
    EXPECT_EQ(first->queriesReceived(), 1);
    EXPECT_EQ(second->queriesReceived(), 1);
}

TEST(ExternalAddressTest, NobodyListeningGivesEmptyText) {
    ::fakes::LoopbackSocket closed;
    closed.connectTo("127.0.0.1", 9);
    ExternalAddressQuery options;
    options.port = closed.port();
    // The refusal comes back at once; no attempt waits for its time-out.
    EXPECT_EQ(DNSResolver::resolveDNSUsingCorvel({"127.0.0.1"}, options), "");
}

// --- the system's servers -------------------------------------------------------------------

struct ResolvConfCase {
    const char* name;
    const char* resolvConf;  // nullptr: no file
    const char* upstream;    // nullptr: no file
    std::vector<std::string> expected;
};

void PrintTo(const ResolvConfCase& c, std::ostream* out) { *out << c.name; }

class ResolvConfTest : public testing::TestWithParam<ResolvConfCase> {};

TEST_P(ResolvConfTest, ServersAreReadAsTheSystemResolverReadsThem) {
    fakes::TemporaryFolder folder;
    platform::ResolverConfigPaths paths;
    // Both paths point inside the temporary folder, so no file of the machine's own configuration
    // is read.
    paths.resolvConf = (folder.path() / "resolv.conf").string();
    paths.resolvedUpstream = (folder.path() / "upstream.conf").string();
    if (GetParam().resolvConf) std::ofstream(paths.resolvConf) << GetParam().resolvConf;
    if (GetParam().upstream) std::ofstream(paths.resolvedUpstream) << GetParam().upstream;
    auto resolver = DNSResolver::create(paths);
    ASSERT_TRUE(resolver);
    EXPECT_EQ(resolver->getDNSAddresses(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ResolvConfTest,
    testing::ValuesIn(std::vector<ResolvConfCase>{
        {"TwoServers",
         "nameserver 192.0.2.53\nnameserver 2001:db8::53\n",
         nullptr,
         {"192.0.2.53", "2001:db8::53"}},
        {"CommentsAndOtherKeywords",
         "# nameserver 192.0.2.1\n; nameserver 192.0.2.2\nsearch example.net\n  nameserver 192.0.2.3\n"
         "nameserver\nnameserver not-an-address\nnameservers 192.0.2.4\noptions edns0\nnameserver\t192.0.2.5 "
         "x\n",
         nullptr,
         {"192.0.2.5"}},
        {"NormalisedAndDeduplicated",
         "nameserver 2001:DB8:0::1\nnameserver 2001:db8::1\nnameserver 192.0.2.9\n",
         nullptr,
         {"2001:db8::1", "192.0.2.9"}},
        {"ScopedLinkLocal", "nameserver fe80::1%eth0\nnameserver fe80::2%\n", nullptr, {"fe80::1%eth0"}},
        {"StubGivesResolvedUpstream",
         "nameserver 127.0.0.53\noptions edns0 trust-ad\n",
         "nameserver 192.0.2.10\nnameserver 192.0.2.11\n",
         {"192.0.2.10", "192.0.2.11"}},
        {"StubWithoutUpstreamFile", "nameserver 127.0.0.53\n", nullptr, {}},
        {"StubBesideAnotherServer",
         "nameserver 192.0.2.20\nnameserver 127.0.0.54\n",
         "nameserver 192.0.2.21\n",
         {"192.0.2.20", "192.0.2.21"}},
        {"UpstreamNamingTheStubAgain", "nameserver 127.0.0.53\n", "nameserver 127.0.0.53\n", {}},
        {"ProxyListenersDropped",
         "nameserver 127.0.0.1\nnameserver ::1\nnameserver 0:0::1\nnameserver 127.0.1.1\n",
         nullptr,
         {"127.0.1.1"}},
        {"NoFile", nullptr, nullptr, {}},
        {"EmptyFile", "", nullptr, {}},
        {"NoFinalNewline", "nameserver 192.0.2.30", nullptr, {"192.0.2.30"}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolvConfLimitsTest, AtMostThirtyTwoServers) {
    fakes::TemporaryFolder folder;
    platform::ResolverConfigPaths paths;
    paths.resolvConf = (folder.path() / "resolv.conf").string();
    {
        // The scope closes the stream, so all 40 lines are flushed before create() reads the file.
        std::ofstream file(paths.resolvConf);
        for (int i = 1; i <= 40; ++i) file << "nameserver 192.0.2." << i << "\n";
    }
    auto resolver = DNSResolver::create(paths);
    ASSERT_TRUE(resolver);
    ASSERT_EQ(resolver->getDNSAddresses().size(), platform::kMaxResolverServers);
    // The last kept server is the 32nd line, so the servers are kept in file order and the rest
    // are cut off.
    EXPECT_EQ(resolver->getDNSAddresses().back(), "192.0.2.32");
}

TEST(ResolvConfLimitsTest, UnreadableConfigurationMakesNoResolver) {
    fakes::TemporaryFolder folder;
    platform::ResolverConfigPaths paths;
    // A folder cannot be read as a file, and the 1,048,577-byte file below is over the size limit.
    // Either one makes create() return nothing.
    paths.resolvConf = folder.path().string();  // a folder
    EXPECT_FALSE(DNSResolver::create(paths));
    paths.resolvConf = (folder.path() / "huge.conf").string();
    std::ofstream(paths.resolvConf) << std::string((1 << 20) + 1, '#');
    EXPECT_FALSE(DNSResolver::create(paths));
}

TEST(ResolvConfLimitsTest, EachResolverKeepsItsOwnServers) {
    fakes::TemporaryFolder folder;
    platform::ResolverConfigPaths paths;
    paths.resolvConf = (folder.path() / "resolv.conf").string();
    // The temporary stream is flushed and closed at the end of this statement, before create()
    // runs.
    std::ofstream(paths.resolvConf) << "nameserver 192.0.2.1\n";
    auto first = DNSResolver::create(paths);
    std::ofstream(paths.resolvConf) << "nameserver 192.0.2.2\n";
    auto second = DNSResolver::create(paths);
    ASSERT_TRUE(first && second);
    second.reset();  // releasing one leaves the other's state alone
    EXPECT_EQ(first->getDNSAddresses(), std::vector<std::string>{"192.0.2.1"});
}

// --- call-rate limiter ---------------------------------------------------------------------

struct LimiterStep {
    std::chrono::seconds advance;  // moved (negative: wall time set back) before the call
    // `allowed` is what shouldResolveNow() must return at this step, and `count` is what
    // callCount() must report after it.
    bool allowed;
    std::int64_t count;
};

struct LimiterCase {
    const char* name;
    std::vector<LimiterStep> steps;
};

void PrintTo(const LimiterCase& c, std::ostream* out) { *out << c.name; }

class RateLimiterTest : public testing::TestWithParam<LimiterCase> {};

TEST_P(RateLimiterTest, WindowOpensAndClosesOnTheClock) {
    // The manual clock starts 500,000 hours past its epoch, so the 7,200 s step back in one case
    // still stays well after it.
    auto clock =
        std::make_shared<platform::ManualClock>(platform::Clock::TimePoint(std::chrono::hours(500000)));
    fakes::TemporaryFolder folder;
    platform::ResolverConfigPaths paths;
    // This file is never created. As in the NoFile case, create() still succeeds.
    paths.resolvConf = (folder.path() / "none").string();
    auto resolver = DNSResolver::create(paths, clock);
    ASSERT_TRUE(resolver);
    // No call has been made yet, so there is no last call date. After the steps there must be one.
    EXPECT_FALSE(resolver->lastCallDate());
    int step = 0;
    for (const auto& s : GetParam().steps) {
        // Forward moves use advance(). A negative step sets the time directly, standing for wall
        // time set back.
        if (s.advance.count() >= 0) {
            clock->advance(s.advance);
        } else {
            clock->setNow(clock->now() + s.advance);
        }
        EXPECT_EQ(resolver->shouldResolveNow(), s.allowed) << "step " << step;
        EXPECT_EQ(resolver->callCount(), s.count) << "step " << step;
        ++step;
    }
    EXPECT_TRUE(resolver->lastCallDate());
}

using std::chrono::seconds;
// ThreeThenClosed: the count still grows on a refused call, reaching 4. ClosedWindow: the window
// began at 0 s. At 3,600 s it is still closed (count 6). At 3,601 s it reopens and reports count
// 0, then 1. Setting the clock back 7,200 s also reopens the window with a count of 0.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RateLimiterTest,
    testing::ValuesIn(std::vector<LimiterCase>{
        {"ThreeThenClosed",
         {{seconds(0), true, 1}, {seconds(1), true, 2}, {seconds(1), true, 3}, {seconds(1), false, 4}}},
        {"ClosedWindowReopensAfterAnHour",
         {{seconds(0), true, 1},
          {seconds(10), true, 2},
          {seconds(10), true, 3},
          {seconds(10), false, 4},
          {seconds(10), false, 5},
          {seconds(3560), false, 6},  // 3,600 s after the window began is not yet more than an hour
          {seconds(1), true, 0},
          {seconds(1), true, 1}}},
        {"FirstCallStartsTheWindow", {{seconds(0), true, 1}, {seconds(3601), true, 0}}},
        {"ClockSetBackMoreThanAnHour", {{seconds(0), true, 1}, {seconds(-7200), true, 0}}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimiterTest, ThresholdIsBelowFour) {
    // True for counts up to 3, negative ones included, and false from 4.
    EXPECT_TRUE(DNSResolver::shouldCallExternalIP(-1));
    EXPECT_TRUE(DNSResolver::shouldCallExternalIP(3));
    EXPECT_FALSE(DNSResolver::shouldCallExternalIP(4));
}

// --- the address-echo service -----------------------------------------------------------------

struct EchoCase {
    const char* name;
    // The service answers with this body exactly as written.
    std::string body;    // what the service answers
    bool stall = false;  // headers and half the body, then nothing
    std::string expected;
};

void PrintTo(const EchoCase& c, std::ostream* out) { *out << c.name; }

class AddressEchoTest : public testing::TestWithParam<EchoCase> {
protected:
    // The body goes to the `answer_` file and a `stall` marker file is created in the folder the
    // fake server records into. The stalling case gets a 300 ms time-out, so it ends quickly
    // rather than after 5 s.
    void SetUp() override {
        std::filesystem::create_directories(recordings());
        std::ofstream(recordings() / "answer_", std::ios::binary) << GetParam().body;
        if (GetParam().stall) std::ofstream(recordings() / "stall");
        server_ = std::make_unique<fakes::LoopbackHTTPServer>(
            std::vector<std::string>{"--record", recordings().string()});
        service_.url = server_->url("/");
        service_.timeout = GetParam().stall ? 300ms : 5000ms;
    }
    std::filesystem::path recordings() const { return folder_.path() / "recordings"; }

    fakes::TemporaryFolder folder_{"kiv-echo"};
    std::unique_ptr<fakes::LoopbackHTTPServer> server_;
    AddressEchoService service_;
};

TEST_P(AddressEchoTest, BodyIsTheTrimmedASCIIText) {
    // The main thread's loop turns while the reply is awaited.
    bool turned = false;
    // Posted before the call: it only runs if the main loop is turned while the reply is awaited.
    // That is checked only for the stall, because a quick reply may arrive first.
    platform::mainQueue()->async([&turned] { turned = true; });
    EXPECT_EQ(DNSResolver::pingNonCorvelResolver({"192.0.2.53"}, service_), GetParam().expected);
    if (GetParam().stall) {
        EXPECT_TRUE(turned);
    }
    // Drains anything still queued, so the block referring to `turned` runs before this test's
    // locals are gone.
    while (platform::runMainLoopOnce(0ms)) {
    }

    // The server records the first request as `request-1.json`. Headers are stored as [name,
    // value] pairs, and one of them must be Content-Type: application/json.
    const auto request = nlohmann::json::parse(fakes::readText(recordings() / "request-1.json"));
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["path"], "/");
    bool json = false;
    for (const auto& header : request["headers"])
        json = json || (header[0] == "Content-Type" && header[1] == "application/json");
    EXPECT_TRUE(json) << request.dump();
}

// Blanks and tabs are trimmed but a line break is not, so "…7\n" comes back unchanged. A non-ASCII
// byte empties the result. A body of exactly kMaxBody characters is returned, and one character
// more gives empty text.
INSTANTIATE_TEST_SUITE_P(
    Bodies, AddressEchoTest,
    testing::Values(EchoCase{"Plain", "203.0.113.7", false, "203.0.113.7"},
                    EchoCase{"BlanksAndTabs", " \t203.0.113.7\t ", false, "203.0.113.7"},
                    EchoCase{"LineBreakIsNoBlank", "203.0.113.7\n", false, "203.0.113.7\n"},
                    EchoCase{"OnlyBlanks", " \t ", false, ""}, EchoCase{"Empty", "", false, ""},
                    EchoCase{"NotASCII", "203.0.113.7\xc2\xa0", false, ""},
                    EchoCase{"AtTheCap", std::string(AddressEchoService::kMaxBody, '7'), false,
                             std::string(AddressEchoService::kMaxBody, '7')},
                    EchoCase{"PastTheCap", std::string(AddressEchoService::kMaxBody + 1, '7'), false, ""},
                    EchoCase{"Huge", std::string(8 << 20, '7'), false, ""},
                    EchoCase{"Stalls", "203.0.113.7", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddressEchoNoServiceTest, NoResolversSendNothingAndNobodyListeningGivesEmptyText) {
    fakes::TemporaryFolder folder{"kiv-echo"};
    std::ofstream(folder.path() / "answer_") << "198.51.100.20";
    AddressEchoService service;
    {
        fakes::LoopbackHTTPServer server({"--record", folder.path().string()});
        service.url = server.url("/");
        // With no resolvers listed, no request is made at all, so no recording file appears.
        EXPECT_EQ(DNSResolver::pingNonCorvelResolver({}, service), "");
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "request-1.json"));
        // Off the main thread the caller blocks until the reply.
        std::string fromWorker;
        // The worker thread blocks until the reply arrives, and join() waits for it before the
        // result is checked.
        std::thread([&] { fromWorker = DNSResolver::pingNonCorvelResolver({"192.0.2.53"}, service); }).join();
        EXPECT_EQ(fromWorker, "198.51.100.20");
    }  // stopped: its port is closed now
    // The server has been destroyed at the end of the scope above, so the same URL now gives empty
    // text.
    EXPECT_EQ(DNSResolver::pingNonCorvelResolver({"192.0.2.53"}, service), "");
}

// --- typed lists ---------------------------------------------------------------------------

TEST(CommaSeparatedListTest, EmptyPartsDroppedBlanksKept) {
    // Empty parts are dropped, but blanks inside parts are kept. For example, " , " gives two
    // parts of one blank each.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"a,,b,", {"a", "b"}}, {"a, b", {"a", " b"}},    {"", {}},
        {",,,", {}},           {"1.1.1.1", {"1.1.1.1"}}, {" , ", {" ", " "}},
    };
    for (const auto& [text, parts] : cases) EXPECT_EQ(commaSeparatedList(text), parts) << text;
}

}  // namespace
}  // namespace kiv
