/*
 * Tests DNSServerConnection, which sends one batch of datagrams to one upstream host over a
 * FakeNWConnection and gathers the replies. It also tests the free functions answersQuery and
 * questionEnd. The fixture wires the settings to the fake factory, a manual clock and port 5300.
 * make builds and starts a connection that records its completions and ends, and deliver pushes a
 * state to the newest fake and drains the queue. Tests then read the fake's sends, receives,
 * cancels and restarts, the connection's state text and the recorded completions. Parameterised
 * suites cover which query bytes are kept for matching and which header-only replies answer a
 * query.
 */
#include <gtest/gtest.h>

#include "LogLines.hpp"
#include "QueryFixtures.hpp"
#include "dnsproxy/DNSServerConnection.hpp"
#include "dnsproxy/ProxyLog.hpp"
#include "fakes/ne/FakeNWConnection.hpp"
#include "fakes/ne/IoRunner.hpp"

namespace {

using dnsproxy::DNSServerConnection;
using fakes::FakeNWConnection;
using platform::ne::ContentContext;
using platform::ne::Datagram;
using platform::ne::NWConnectionState;
using platform::ne::NWError;
using Kind = NWConnectionState::Kind;
using testing_dnsproxy::query;
using testing_dnsproxy::reply;

// What one call of the connection's completion passed; tests check the replies and the error
// separately.
struct Completion {
    std::optional<DNSServerConnection::Replies> replies;
    std::optional<NWError> error;
};

class DNSServerConnectionTest : public ::testing::Test {
protected:
    DNSServerConnectionTest() {
        settings.connectionFactory = factory.factory();
        settings.clock = clock;
        settings.upstreamPort = 5300;
    }

    // Each call makes a new fake through the factory, and fake then points at it. Later deliver
    // and reply calls therefore reach only the newest connection.
    std::shared_ptr<DNSServerConnection> make(std::vector<Datagram> datagrams) {
        auto connection = std::make_shared<DNSServerConnection>(
            std::move(datagrams), "127.0.0.1", dnsproxy::providerLog(),
            std::vector<platform::ne::NWEndpoint>{},
            [this](DNSServerConnection&, std::optional<DNSServerConnection::Replies> r,
                   std::optional<NWError> e) {
                completions.push_back({std::move(r), e});
            },
            DNSServerConnection::Context{&settings, queue, nullptr});
        // endedCompletion counts ends that come without a completion, as after a failure or a
        // cancel the flow did not ask for.
        connection->endedCompletion = [this](DNSServerConnection&) { ++ended; };
        connection->start();
        fake = factory.last();
        return connection;
    }
    void deliver(Kind kind, std::optional<NWError> error = std::nullopt) {
        fake->deliver({kind, error});
        fakes::drain(io);
    }

    asio::io_context io;
    platform::ne::Queue queue = fakes::loopQueue(io);
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    fakes::FakeConnectionFactory factory;
    dnsproxy::ProxySettings settings;
    std::shared_ptr<FakeNWConnection> fake;
    std::vector<Completion> completions;
    int ended = 0;
    testing_dnsproxy::LogLines logs;
};

// Construction alone asks the factory for a connection to the host on the settings' port but does
// not start it. The state reads "created", the uuid has the 36 characters of its text form, and
// two connections compare unequal.
TEST_F(DNSServerConnectionTest, MadeToTheSettingsPortAndNotStartedByItself) {
    auto connection = std::make_shared<DNSServerConnection>(
        std::vector<Datagram>{{1}}, "192.0.2.53", dnsproxy::providerLog(),
        std::vector<platform::ne::NWEndpoint>{}, nullptr,
        DNSServerConnection::Context{&settings, queue, nullptr});
    EXPECT_EQ(factory.last()->host, "192.0.2.53");
    EXPECT_EQ(factory.last()->port, 5300);
    EXPECT_FALSE(factory.last()->started);
    EXPECT_STREQ(connection->state, "created");
    EXPECT_EQ(connection->uuid().size(), 36u);
    EXPECT_FALSE(*connection == *make({{2}}));
}

// Only a datagram equal to the batch's last is sent as the final, complete message. With {7} and
// {7}, both qualify.
TEST_F(DNSServerConnectionTest, MarksOnlyDatagramsEqualToTheLastAsFinal) {
    auto different = make({{1}, {2}});
    deliver(Kind::ready);
    ASSERT_EQ(fake->sent.size(), 2u);
    EXPECT_EQ(fake->sent[0].context, ContentContext::defaultMessage);
    EXPECT_FALSE(fake->sent[0].isComplete);
    EXPECT_EQ(fake->sent[1].context, ContentContext::finalMessage);
    EXPECT_TRUE(fake->sent[1].isComplete);
    EXPECT_TRUE(fake->sent[0].inBatch && fake->sent[1].inBatch);

    auto equal = make({{7}, {7}});
    deliver(Kind::ready);
    ASSERT_EQ(fake->sent.size(), 2u);
    EXPECT_TRUE(fake->sent[0].isComplete && fake->sent[1].isComplete);
}

// Three sends issue three receives. The completion waits for all three and lists replies in
// arrival order, while answered holds each reply's query index: b, a, c give 1, 0, 2.
TEST_F(DNSServerConnectionTest, OneReceivePerSendAndOneCompletionWithAllReplies) {
    const Datagram a = query(0xA, "a.test"), b = query(0xB, "b.test"), c = query(0xC, "c.test");
    auto connection = make({a, b, c});
    deliver(Kind::ready);
    EXPECT_EQ(fake->receiveCalls, 3);
    fake->reply(reply(b));
    fake->reply(reply(a));
    fakes::drain(io);
    EXPECT_TRUE(completions.empty());
    EXPECT_STREQ(connection->state, "awaiting more data");
    EXPECT_TRUE(logs.contains("Waiting for more data to receive, pending datagrams:(1)"));
    fake->reply(reply(c));
    fakes::drain(io);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].replies, (DNSServerConnection::Replies{reply(b), reply(a), reply(c)}));
    EXPECT_EQ(connection->answered, (std::vector<std::uint32_t>{1, 0, 2}));
    EXPECT_FALSE(completions[0].error);
    EXPECT_STREQ(connection->state, "all data received");
}

// The dns(-65537) error only restarts. Every other listed error cancels and ends the connection;
// none of them completes or leaves errorsOnWaiting above zero.
TEST_F(DNSServerConnectionTest, ErrorsWhileWaiting) {
    struct Case {
        NWError error;
        int cancels;
        const char* message;
    };
    const Case cases[] = {
        {NWError::dns(-65537), 0, "Restarting connection : (-65537)"},
        {NWError::dns(0), 1, "Cancelling connection on error type : (0)"},
        {NWError::dns(1), 1, "Cancelling connection on error type : (1)"},
        {NWError::posix(ENETUNREACH), 1, "Posix error : (Network is unreachable)"},
        {NWError::tls(-9800), 1, "Network error : (TLS error -9800)"},
    };
    for (const auto& c : cases) {
        auto connection = make({{1}});
        deliver(Kind::waiting, c.error);
        EXPECT_EQ(fake->cancelCalls, c.cancels) << c.message;
        // The restart after the handled error always comes (also after a cancel).
        EXPECT_EQ(fake->restartCalls, c.cancels ? 1 : 2) << c.message;
        EXPECT_STREQ(connection->state, c.cancels ? "cancelled" : "waiting") << c.message;
        EXPECT_EQ(connection->errorsOnWaiting, 0) << c.message;
        EXPECT_TRUE(logs.contains(c.message)) << c.message;
        EXPECT_TRUE(completions.empty()) << c.message;
        // A cancel that its flow did not ask for ends the connection.
        EXPECT_EQ(ended, c.cancels ? 1 : 0) << c.message;
        ended = 0;
    }
}

// A failed state logs, cancels the connection and its current endpoint once, and ends without
// completing.
TEST_F(DNSServerConnectionTest, FailedCancelsAndNeverCompletes) {
    auto connection = make({{1}});
    deliver(Kind::failed, NWError::posix(EINVAL));
    EXPECT_TRUE(logs.contains("Connection state error opening connection: (Invalid argument)"));
    EXPECT_TRUE(fake->cancelled);
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(fake->cancelCurrentEndpointCalls, 1);
}

// A second ready resends both queries, giving four sends, yet keeps the reply already received.
// One more reply then completes with two.
TEST_F(DNSServerConnectionTest, AReadyAfterRestartSendsAgainAndKeepsReplies) {
    const Datagram a = query(0xA, "a.test"), b = query(0xB, "b.test");
    auto connection = make({a, b});
    deliver(Kind::ready);
    fake->reply(reply(a));
    fakes::drain(io);
    deliver(Kind::ready);
    EXPECT_EQ(fake->sent.size(), 4u);
    EXPECT_EQ(connection->receivedData.size(), 1u);
    fake->reply(reply(b));
    fakes::drain(io);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].replies->size(), 2u);
}

TEST_F(DNSServerConnectionTest, SendAndReceiveErrorsReachTheCompletion) {
    auto connection = make({{1}, {2}});
    fake->sendError = NWError::posix(EMSGSIZE);
    deliver(Kind::ready);
    // With every send failing, no receive is issued and each datagram reports its own error.
    ASSERT_EQ(completions.size(), 2u);  // once per failed datagram
    EXPECT_EQ(completions[0].error, NWError::posix(EMSGSIZE));
    EXPECT_EQ(fake->receiveCalls, 0);
    EXPECT_STREQ(connection->state, "data sent but error");

    completions.clear();
    auto second = make({{1}});
    deliver(Kind::ready);
    // A nil reply is logged and ignored. It used up the only receive, so one is issued by hand
    // before the failing one.
    fake->reply(std::nullopt);
    fakes::drain(io);
    EXPECT_TRUE(logs.contains("Received data is nil"));
    EXPECT_TRUE(completions.empty());
    second->receive();
    fake->reply(std::nullopt, NWError::posix(ECONNREFUSED));
    fakes::drain(io);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_FALSE(completions[0].replies);
    EXPECT_EQ(completions[0].error, NWError::posix(ECONNREFUSED));
    EXPECT_STREQ(second->state, "received failed with error");
}

// receiveTime takes the clock when the connection is made and started, 5 s here, and moves to the
// clock's time when ready issues receives, 12 s.
TEST_F(DNSServerConnectionTest, ReceiveTimeFollowsTheLastReceive) {
    clock->advance(std::chrono::seconds(5));
    auto connection = make({{1}});
    EXPECT_EQ(connection->receiveTime(), std::chrono::nanoseconds(std::chrono::seconds(5)).count());
    clock->advance(std::chrono::seconds(7));
    deliver(Kind::ready);
    EXPECT_EQ(connection->receiveTime(), std::chrono::nanoseconds(std::chrono::seconds(12)).count());
}

TEST_F(DNSServerConnectionTest, TheReplyDeadlineEndsTheConnection) {
    settings.replyDeadline = std::chrono::milliseconds(20);
    auto connection = make({{1}});
    connection->armDeadline();
    deliver(Kind::ready);
    // With no reply before the armed 20 ms deadline, the connection is cancelled and ended without
    // a completion.
    ASSERT_TRUE(fakes::runUntil(io, [&] { return ended == 1; }));
    EXPECT_TRUE(fake->cancelled);
    EXPECT_TRUE(completions.empty());

    // Once invalidated by its flow, the deadline does nothing.
    auto quiet = make({{1}});
    quiet->armDeadline();
    quiet->invalidate();
    fakes::runUntil(
        io, [] { return false; }, std::chrono::milliseconds(60));
    EXPECT_FALSE(fake->cancelled);
}

// Once a query has gone to the send, its connection keeps what matching its reply
// reads: a query that ends in its flow's tag is kept as its header and question,
// any other whole. A ready after a restart sends each again as it first went out.
struct KeptQuery {
    // Also serves as the parameterised test's name.
    const char* name;
    Datagram query;
    bool cut;  // kept without the tag
};

class KeptQueries : public DNSServerConnectionTest, public ::testing::WithParamInterface<KeptQuery> {};

// The tail a tagged query ends in; the connection learns of it through taggedTail.
const Datagram kTag{0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 4, 0xFE, 0x78, 0, 0};

Datagram tagged(Datagram query) {
    // Appends the tail and sets the low byte of the additional-record count to 1, so the tail
    // counts as one record.
    query.insert(query.end(), kTag.begin(), kTag.end());
    query[11] = 1;
    return query;
}

TEST_P(KeptQueries, KeepWhatMatchingReadsAndSendTheSameBytesAgain) {
    const auto& row = GetParam();
    const Datagram other = tagged(query(0xB, "b.test"));
    auto connection = make({row.query, other});
    // taggedTail is set after make started the connection but before ready sends, and sending is
    // when a query's bytes are kept.
    connection->taggedTail = std::make_shared<const Datagram>(kTag);
    deliver(Kind::ready);
    ASSERT_EQ(fake->sent.size(), 2u);
    EXPECT_EQ(fake->sent[0].content, row.query);
    const auto end = dnsproxy::questionEnd(row.query);
    // Tagged rows keep bytes up to the question's end; every other row keeps the whole query.
    const Datagram kept(row.query.begin(),
                        row.query.begin() + static_cast<std::ptrdiff_t>(row.cut ? *end : row.query.size()));
    EXPECT_EQ(connection->datagrams[0], kept);
    // Restarted: the same bytes go out again, and a reply still finds its query.
    deliver(Kind::ready);
    ASSERT_EQ(fake->sent.size(), 4u);
    EXPECT_EQ(fake->sent[2].content, row.query);
    EXPECT_EQ(fake->sent[3].content, other);
    EXPECT_EQ(connection->datagrams[0], kept);
    Datagram answer = row.query;
    // The answer is the kept header and question, or at most the 12-byte header when no question
    // end is found. Byte 2's top bit marks it as a response.
    answer.resize(end.value_or(std::min<std::size_t>(answer.size(), 12)));
    if (answer.size() >= 3) answer[2] |= 0x80;
    auto forged = answer;
    // The forged copy differs in the id's low byte, so it matches no query and is dropped. The
    // true answer and the other query's reply complete the batch.
    if (forged.size() >= 2) forged[1] ^= 1;
    fake->reply(forged);
    fake->reply(answer);
    fake->reply(reply(other));
    fakes::drain(io);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].replies, (DNSServerConnection::Replies{answer, reply(other)}));
}

// Only an exact tail match is cut. A query with its own OPT, another tail, an extra trailing byte,
// or a question that does not parse all keep the whole datagram.
INSTANTIATE_TEST_SUITE_P(Rows, KeptQueries,
                         ::testing::Values(KeptQuery{"TaggedKeptToItsQuestion", tagged(query(0xA, "a.test")),
                                                     true},
                                           KeptQuery{"UntaggedKeptWhole", query(0xA, "a.test", true), false},
                                           KeptQuery{"AnotherTailKeptWhole", query(0xA, "a.test"), false},
                                           KeptQuery{"TagWithExtraBytesKeptWhole",
                                                     [] {
                                                         auto q = tagged(query(0xA, "a.test"));
                                                         q.push_back(0);
                                                         return q;
                                                     }(),
                                                     false},
                                           KeptQuery{"UnparsedQuestionKeptWhole",
                                                     [] {
                                                         auto q = tagged(query(0xA, "a.test"));
                                                         q[12] = 0xC0;  // a pointer where nothing precedes it
                                                         return q;
                                                     }(),
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every rcode of a header-only reply to a query with a question: an error answers
// it, NOERROR and NXDOMAIN (which speak of a name) do not.
class ErrorWithoutQuestion : public ::testing::TestWithParam<int> {};

TEST_P(ErrorWithoutQuestion, AnswersTheQueryOfItsIdWhenItIsAnError) {
    const int rcode = GetParam();
    const auto sent = query(0x4711, "www.example.test");
    // The reply is the query's 12-byte header with the response bit set, the rcode in byte 3, and
    // all four counts zeroed, so it carries no question.
    Datagram header(sent.begin(), sent.begin() + 12);
    header[2] |= 0x80;
    header[3] = static_cast<std::uint8_t>(rcode);
    std::fill(header.begin() + 4, header.end(), 0);
    EXPECT_EQ(dnsproxy::answersQuery(sent, header), rcode != 0 && rcode != 3);
    auto otherId = header;
    // Flipping the id's low byte makes the reply belong to another query.
    otherId[0] ^= 1;
    EXPECT_FALSE(dnsproxy::answersQuery(sent, otherId));
    auto notAResponse = header;
    notAResponse[2] &= 0x7F;
    EXPECT_FALSE(dnsproxy::answersQuery(sent, notAResponse));
    // A query without a question takes any such reply of its id, as before.
    auto bare = sent;
    // Cut to the header with the question count zeroed, the query has no question to compare.
    bare.resize(12);
    bare[5] = 0;
    EXPECT_TRUE(dnsproxy::answersQuery(bare, header));
}

INSTANTIATE_TEST_SUITE_P(Rcodes, ErrorWithoutQuestion, ::testing::Range(0, 16),
                         [](const auto& info) { return "rcode" + std::to_string(info.param); });

// A query whose question cannot be read is answered by any response with its id. A query with its
// own readable question is not answered by a response about abc.
TEST(AnswersQuery, AQueryThatDoesNotParseIsAnsweredByItsIdAlone) {
    const Datagram response = {0x12, 0x34, 0x81, 0x80, 0,   1, 0, 0, 0, 0, 0,
                               0,    3,    'a',  'b',  'c', 0, 0, 1, 0, 1};
    struct Case {
        const char* what;
        Datagram query;
        bool answered;
    };
    const Case cases[] = {
        {"a short header", {0x12, 0x34, 0x01}, true},
        {"a name that points", {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1}, true},
        {"a question cut short", {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a'}, true},
        {"another id", {0x12, 0x35, 0x01}, false},
        {"no id at all", {0x12}, false},
        {"a question of its own", query(0x1234, "xyz"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(dnsproxy::answersQuery(c.query, response), c.answered) << c.what;
    auto notAResponse = response;
    notAResponse[2] = 0x01;
    // A response without the response bit, or one shorter than the 12-byte header, never answers.
    EXPECT_FALSE(dnsproxy::answersQuery(cases[0].query, notAResponse));
    EXPECT_FALSE(dnsproxy::answersQuery(cases[0].query, Datagram(response.begin(), response.begin() + 11)));
}

}  // namespace
