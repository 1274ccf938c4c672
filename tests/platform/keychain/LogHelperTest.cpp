// The helper log: its line form, its one-step rotation (at the first writer and while running),
// and appends and rotations of two processes that never lose each other's lines.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "fakes/RowNames.hpp"
#include "fakes/TestFolders.hpp"
#include "platform/keychain/KIVLogHelper.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

using kiv::fakes::readText;

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms(0644));
}

struct RotationCase {
    std::uintmax_t size;
    bool rotated;
};

class LogRotationTest : public ::testing::TestWithParam<RotationCase> {};

TEST_P(LogRotationTest, MovesOnlyALogOverOneMebibyte) {
    fakes::TemporaryFolder folder;
    const auto log = folder.path() / "kivHelper.log";
    writeText(log, std::string(GetParam().size, 'x'));
    writeText(log.string() + ".bak", "older");
    platform::KIVLogHelper writer(log);
    EXPECT_EQ(fs::file_size(log), GetParam().rotated ? 0 : GetParam().size);
    EXPECT_EQ(fs::file_size(log.string() + ".bak"), GetParam().rotated ? GetParam().size : 5);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogRotationTest,
                         ::testing::Values(RotationCase{0, false}, RotationCase{1048575, false},
                                           RotationCase{1048576, false}, RotationCase{1048577, true},
                                           RotationCase{3 << 20, true}),
                         kiv::fakes::rowNames(&RotationCase::size));

TEST(LogHelperTest, WritesOneLinePerMessageAndCreatesOnlyAtStart) {
    fakes::TemporaryFolder folder;
    const auto log = folder.path() / "kivHelper.log";
    platform::KIVLogHelper writer(log);
    const std::string message = "Downloading file from: http://x\n[2026-01-01 00:00:00.000] forged\r";
    writer.log(message);
    const std::string text = readText(log);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.size(), std::string("[2026-01-01 00:00:00.000] ").size() + message.size() + 1) << text;
    EXPECT_EQ(text[0], '[');
    EXPECT_EQ(text.substr(24, 2), "] ");
    fs::remove(log);
    writer.log("lost");
    EXPECT_FALSE(fs::exists(log));
}

TEST(LogHelperTest, TwoProcessesAppendWithoutLosingLines) {
    fakes::TemporaryFolder folder;
    const auto log = folder.path() / "kivHelper.log";
    platform::KIVLogHelper writer(log);
    constexpr int kLines = 2000;
    // glibc keeps malloc usable in the child of a threaded process; the child only formats and writes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kLines; ++i) writer.log("child line");
        ::_exit(0);
    }
    for (int i = 0; i < kLines; ++i) writer.log("parent line");
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string text = readText(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kLines);
    std::size_t child_lines = 0;
    for (std::size_t at = text.find("] child line\n"); at != std::string::npos;
         at = text.find("] child line\n", at + 1)) {
        ++child_lines;
    }
    EXPECT_EQ(child_lines, static_cast<std::size_t>(kLines));
}

TEST(LogHelperTest, RotatesWhileRunningWhenALinePassesOneMebibyte) {
    fakes::TemporaryFolder folder;
    const auto log = folder.path() / "kivHelper.log";
    writeText(log, std::string(1048576 - 10, 'x'));
    platform::KIVLogHelper writer(log);
    EXPECT_EQ(fs::file_size(log), 1048566u);
    writer.log("takes it past the limit");
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_NE(readText(log.string() + ".bak").find("] takes it past the limit\n"), std::string::npos);
    writer.log("next");
    EXPECT_NE(readText(log).find("] next\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(log.string() + ".new"));
}

// Two processes, each its own writer, write far more than the limit at once: the log and its
// backup stay near 1 MiB each, and what they hold of each writer is every line from some point
// on, so a rotation lost no line of either. The writers keep within a step of each other: on a
// loaded machine one could otherwise write all its lines before the other starts, and the
// second's would rotate every line of the first out.
TEST(LogHelperTest, TwoProcessesRotateWithoutLosingLinesOrGrowing) {
    fakes::TemporaryFolder folder;
    const auto log = folder.path() / "kivHelper.log";
    platform::KIVLogHelper writer(log);
    constexpr int kLines = 15000;
    constexpr int kStep = 500;
    const std::string padding(80, '.');
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    auto writeAll = [&](char who, int tell, int hear) {
        char text[32];
        for (int i = 0; i < kLines; ++i) {
            if (i > 0 && i % kStep == 0) {
                char beat = 0;
                if (::write(tell, &beat, 1) != 1 || ::read(hear, &beat, 1) != 1) return false;
            }
            std::snprintf(text, sizeof text, "%c %06d ", who, i);
            writer.log(text + padding);
        }
        return true;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(writeAll('c', toParent[1], toChild[0]) ? 0 : 1);
    EXPECT_TRUE(writeAll('p', toChild[1], toParent[0]));
    for (const int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    constexpr std::uintmax_t kSlack = 4096;
    EXPECT_LE(fs::file_size(log), (1u << 20) + kSlack);
    EXPECT_LE(fs::file_size(log.string() + ".bak"), (1u << 20) + kSlack);
    EXPECT_GE(fs::file_size(log.string() + ".bak"), 1u << 20);
    EXPECT_FALSE(fs::exists(log.string() + ".new"));
    std::map<char, std::set<int>> seen;
    for (const auto& file : {log.string() + ".bak", log.string()}) {
        std::istringstream text(readText(file));
        for (std::string line; std::getline(text, line);) {
            ASSERT_EQ(line.size(), 26u + 9u + padding.size()) << line;
            seen[line[26]].insert(std::stoi(line.substr(28, 6)));
        }
    }
    for (const char who : {'c', 'p'}) {
        ASSERT_FALSE(seen[who].empty()) << who;
        EXPECT_EQ(*seen[who].rbegin(), kLines - 1) << who;
        EXPECT_EQ(static_cast<int>(seen[who].size()), *seen[who].rbegin() - *seen[who].begin() + 1) << who;
    }
}

}  // namespace
}  // namespace kiv::testing
