// Raw bytes sent to a listener by a peer that does not play by the rules: the serving
// connection is invalidated, the process lives on and the listener keeps serving.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>

#include "fakes/LingeringSocket.hpp"
#include "platform/xpc/XPCListener.hpp"
#include "platform/xpc/XPCServiceAddress.hpp"
#include "platform/xpc/XPCTestServer.hpp"

namespace platform {
namespace {

#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

// This process's end of the one connection the listener in `folder` accepted (named by the file
// the listener was bound at); -1 when none.
int acceptedEnd(int client) {
    // Named as its listener was bound (through a private folder, not by the service's path),
    // which is the name the client's end sees as its peer's.
    sockaddr_un peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return -1;
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_un name{};
        socklen_t length = sizeof name;
        int listening = 1;
        socklen_t size = sizeof listening;
        if (fd != client && ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) == 0 &&
            name.sun_family == AF_UNIX && length == peerLength &&
            std::memcmp(name.sun_path, peer.sun_path, length - offsetof(sockaddr_un, sun_path)) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 0)
            return fd;
    }
    return -1;
}

constexpr const char* kHostileFrameService = "com.test.hostile";

using xpctest::frame;

struct Hostile {
    const char* name;
    std::string bytes;
    bool hangUp;  // close right after writing instead of waiting for the server to close
    // The bytes carry a TCP socket that lingers on close (SCM_RIGHTS): refused by the kernel
    // (EPERM, then we hang up), else the connection is closed, and no thread of the server's
    // sleeps in its close.
    bool passLingeringSocket = false;
    // The server's socket takes descriptors again, as before Linux 6.16: the connection is closed
    // and the descriptor closed elsewhere.
    bool asAnOlderKernel = false;
    friend void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }
};

class XPCHostileFrame : public ::testing::TestWithParam<Hostile> {};

TEST_P(XPCHostileFrame, InvalidatesOnlyThatConnection) {
    xpctest::TempRunDir runDir;
    auto server = std::make_shared<xpctest::TestServer>();
    auto listener = XPCListener::makeWithMachServiceName(kHostileFrameService);
    listener->setDelegate(server);
    ASSERT_TRUE(listener->resume());

    const XPCServiceAddress address = xpcServiceAddress(kHostileFrameService);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), sizeof address.address), 0);
    const std::string& bytes = GetParam().bytes;
    kiv::fakes::LingeringSocket lingering;
    bool hangUp = GetParam().hangUp;
    if (GetParam().passLingeringSocket) {
        ASSERT_TRUE(lingering);
        if (GetParam().asAnOlderKernel) {
            int accepted = -1;
            for (int i = 0; i < 1000 && (accepted = acceptedEnd(fd)) < 0; ++i) ::poll(nullptr, 0, 10);
            ASSERT_GE(accepted, 0);
            const int on = 1;
            ASSERT_EQ(::setsockopt(accepted, SOL_SOCKET, SO_PASSRIGHTS, &on, sizeof on), 0);
        }
        if (lingering.passOver(fd) == 1) {
            lingering.closeOwnCopy();
        } else {
            EXPECT_EQ(errno, EPERM);
            hangUp = true;
        }
    } else {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    if (hangUp) {
        ::close(fd);
    } else {
        // The server closes its end: we read end-of-file, never a reply.
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 0);
        ::close(fd);
    }
    ASSERT_TRUE(server->events->waitFor("server-invalidated"));
    EXPECT_TRUE(server->service(0)->selectors().empty());

    auto events = std::make_shared<xpctest::Recorder>();
    auto good = xpctest::makeClient(kHostileFrameService, events);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = xpctest::callAsync(*good, "echoText:withReply:", {XPCValue{"fine"}});
    ASSERT_TRUE(outcome->wait());
    // A passed socket's lingering close on the reactor would hold it for as long as the linger
    // (an hour); a loaded machine may take a few seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(outcome->reply.has_value());
    EXPECT_EQ(*outcome->reply->at(0).text(), "fine");
    good->invalidate();
    listener->invalidate();
    server->invalidateAll();
    xpctest::drainReactor();
}

const std::string kEcho =
    R"({"kind":"call","selector":"echoText:withReply:","id":1,"args":[{"t":"text","v":"x"}]})";

INSTANTIATE_TEST_SUITE_P(
    Table, XPCHostileFrame,
    ::testing::Values(
        // Length header announcing 4 GiB: refused before any body is read.
        Hostile{"huge_length", std::string("\xFF\xFF\xFF\xFF", 4) + "{}", false},
        // Length 0.
        Hostile{"empty_frame", std::string("\0\0\0\0", 4), false},
        // A complete frame whose JSON stops half-way.
        Hostile{"truncated_json", frame(kEcho.substr(0, kEcho.size() / 2)), false},
        // Not JSON at all.
        Hostile{"garbage", frame("\x01\x02\x03 not json"), false},
        // Right selector, wrong argument type (integer for text).
        Hostile{
            "wrong_argument_type",
            frame(R"({"kind":"call","selector":"echoText:withReply:","id":1,"args":[{"t":"int","v":5}]})"),
            false},
        // Right selector, one argument too many.
        Hostile{"extra_argument",
                frame(R"({"kind":"call","selector":"note:","args":[{"t":"int","v":5},{"t":"int","v":6}]})"),
                false},
        // A selector the interface does not have.
        Hostile{"unknown_selector", frame(R"({"kind":"call","selector":"rm:","args":[]})"), false},
        // A method with a reply block called without one, and the other way round.
        Hostile{"missing_reply_id",
                frame(R"({"kind":"call","selector":"echoText:withReply:","args":[{"t":"text","v":"x"}]})"),
                false},
        Hostile{"unexpected_reply_id",
                frame(R"({"kind":"call","selector":"note:","id":3,"args":[{"t":"int","v":1}]})"), false},
        // Replies and abandon notices for messages never sent.
        Hostile{"reply_for_unknown_id", frame(R"({"kind":"reply","id":99,"args":[]})"), false},
        Hostile{"abandon_for_unknown_id", frame(R"({"kind":"abandon","id":99})"), false},
        // Half a frame, then the peer hangs up.
        Hostile{"partial_frame_then_hang_up", frame(kEcho).substr(0, 10), true},
        // One byte carrying a socket whose close would sleep for an hour.
        Hostile{"lingering_socket_passed", "x", false, true},
        Hostile{"lingering_socket_passed_past_an_older_kernel", "x", false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform
