#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "fakes/LingeringSocket.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/PassedDescriptors.hpp"

namespace platform {
namespace {

// A pipe whose read end tells when the write end is closed: read() then gives end of file.
struct Pipe {
    FileDescriptor read;
    FileDescriptor write;

    Pipe() {
        std::array<int, 2> fds{};
        EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
        read = FileDescriptor(fds[0]);
        write = FileDescriptor(fds[1]);
    }

    // The write end is gone and everything before was read: a blocking read ends with 0.
    bool writerClosed() {
        char byte;
        ssize_t got;
        do {
            got = ::read(read.get(), &byte, 1);
        } while (got < 0 && errno == EINTR);
        return got == 0;
    }
};

// A descriptor number no open file can have: the process may not open that many.
int neverOpenDescriptor() {
    rlimit limit{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    return static_cast<int>(limit.rlim_cur);
}

TEST(FileDescriptor, DestroyingTheOwnerCloses) {
    Pipe pipe;
    { FileDescriptor owner(pipe.write.release()); }
    EXPECT_TRUE(pipe.writerClosed());
}

TEST(FileDescriptor, MovingHandsOverOwnership) {
    Pipe pipe;
    const int fd = pipe.write.get();
    FileDescriptor moved(std::move(pipe.write));
    EXPECT_EQ(pipe.write.get(), -1);  // NOLINT(bugprone-use-after-move): moved-from state is the contract
    EXPECT_EQ(moved.get(), fd);
    EXPECT_TRUE(writeAll(moved.get(), "x"));  // still open
    EXPECT_TRUE(moved.close());
    char byte = 0;
    EXPECT_EQ(::read(pipe.read.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_TRUE(pipe.writerClosed());
}

TEST(FileDescriptor, MoveAssignmentClosesWhatWasOwned) {
    Pipe first, second;
    FileDescriptor owner(first.write.release());
    owner = std::move(second.write);
    EXPECT_TRUE(first.writerClosed());
    EXPECT_TRUE(writeAll(owner.get(), "y"));
    FileDescriptor& same = owner;
    owner = std::move(same);  // self-assignment keeps the descriptor
    EXPECT_TRUE(writeAll(owner.get(), "z"));
}

TEST(FileDescriptor, ReleaseGivesUpWithoutClosing) {
    Pipe pipe;
    int raw = -1;
    {
        FileDescriptor owner(pipe.write.release());
        raw = owner.release();
        EXPECT_EQ(owner.get(), -1);
    }
    EXPECT_TRUE(writeAll(raw, "still open"));
    EXPECT_EQ(::close(raw), 0);
}

TEST(FileDescriptor, CloseReportsWhatCloseSaid) {
    Pipe pipe;
    EXPECT_TRUE(pipe.write.close());
    EXPECT_EQ(pipe.write.get(), -1);
    EXPECT_TRUE(pipe.writerClosed());
    EXPECT_TRUE(pipe.write.close());          // nothing owned any more: nothing to report
    EXPECT_TRUE(FileDescriptor().close());    // nor when nothing was ever owned
    EXPECT_TRUE(FileDescriptor(-1).close());  // a failed open owns nothing

    FileDescriptor bad(neverOpenDescriptor());
    EXPECT_FALSE(bad.close());  // EBADF from close(2)
    EXPECT_EQ(bad.get(), -1);   // and it is not tried again on destruction
}

TEST(WriteAll, WritesMoreThanOnePipeBuffer) {
    Pipe pipe;
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    std::string received;
    std::thread reader([&] {
        std::array<char, 4096> buffer{};
        for (;;) {
            const ssize_t got = ::read(pipe.read.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            received.append(buffer.data(), static_cast<std::size_t>(got));
        }
    });
    EXPECT_TRUE(writeAll(pipe.write.get(), data));
    EXPECT_TRUE(pipe.write.close());
    reader.join();
    EXPECT_EQ(received, data);
}

TEST(WriteAll, FailsWithTheErrorOfTheWrite) {
    Pipe pipe;
    EXPECT_TRUE(writeAll(pipe.write.get(), ""));  // nothing to write is no error
    errno = 0;
    EXPECT_FALSE(writeAll(pipe.read.get(), "to the read end"));
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_FALSE(writeAll(-1, "x"));
    EXPECT_EQ(errno, EBADF);
}

// A TCP socket that lingers on close, passed over a Unix-domain socket of ours: the kernel refuses
// it where asked to, and otherwise it is read with its message and closed elsewhere, at once
// (the peer sees the reset), while the reader goes on.
struct PassedCase {
    const char* name;
    int type;
    bool credentials;  // SO_PASSCRED on the receiver: the sender's still come through
    bool refuse;       // SO_PASSRIGHTS off on the receiver
};

class PassedDescriptors : public ::testing::TestWithParam<PassedCase> {};

TEST_P(PassedDescriptors, NeverReachTheReader) {
    const PassedCase& c = GetParam();
    std::array<int, 2> pair{};
    ASSERT_EQ(::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, pair.data()), 0);
    const FileDescriptor sender(pair[0]);
    const FileDescriptor receiver(pair[1]);
    const int on = 1;
    if (c.credentials) {
        ASSERT_EQ(::setsockopt(receiver.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    }
    if (c.refuse && !refusePassedDescriptors(receiver.get()))
        GTEST_SKIP() << "this kernel cannot refuse passed descriptors";
    kiv::fakes::LingeringSocket lingering;
    ASSERT_TRUE(lingering);
    const ssize_t sent = lingering.passOver(sender.get());
    if (c.refuse) {
        EXPECT_EQ(sent, -1);
        EXPECT_EQ(errno, EPERM);
        return;
    }
    ASSERT_EQ(sent, 1);
    lingering.closeOwnCopy();

    std::array<char, 16> buffer{};
    const auto start = std::chrono::steady_clock::now();
    const ReceivedMessage got = receiveMessage(receiver.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the linger
    EXPECT_EQ(got.length, 1);
    EXPECT_EQ(got.descriptors, 1u);
    EXPECT_EQ(got.credentials.has_value(), c.credentials);
    if (got.credentials) {
        EXPECT_EQ(got.credentials->pid, ::getpid());
    }

    // The last copy was closed without lingering: the peer is reset.
    pollfd reset{lingering.peer(), 0, 0};
    ASSERT_EQ(::poll(&reset, 1, 10000), 1);
    int error = 0;
    socklen_t length = sizeof error;
    ASSERT_EQ(::getsockopt(lingering.peer(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, ECONNRESET);
}

INSTANTIATE_TEST_SUITE_P(Table, PassedDescriptors,
                         ::testing::Values(PassedCase{"stream_read", SOCK_STREAM, false, false},
                                           PassedCase{"datagram_read_with_credentials", SOCK_DGRAM, true,
                                                      false},
                                           PassedCase{"stream_refused", SOCK_STREAM, false, true},
                                           PassedCase{"datagram_refused", SOCK_DGRAM, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform
