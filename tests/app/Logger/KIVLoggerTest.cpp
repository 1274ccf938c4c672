// The application logger end to end: into a temporary application folder, through the main
// queue, onto standard output and into KIV.log.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "DeviceConfigurations.hpp"
#include "LoggerTestSupport.hpp"
#include "app/Logger/KIVLogger.hpp"
#include "app/Logger/LogDebugDefault.hpp"
#include "app/support/AppDirectory.hpp"
#include "fakes/RowNames.hpp"
#include "platform/Dispatch.hpp"

namespace kiv {
namespace {

using model::LogLevel;
using testing::configurationWithLevel;

// Runs the main loop with a zero wait until a turn reports nothing done, so tasks that post
// further tasks are run too.
void turnMainLoop() {
    while (platform::runMainLoopOnce(std::chrono::milliseconds(0))) {
    }
}

class KIVLoggerTest : public testing::FacilityTest {
protected:
    // The main loop is turned before the stored log-debug value is cleared, so that tasks left
    // over from an earlier test cannot write to it afterwards; each test then starts with
    // readLogDebug() at nullopt.
    void SetUp() override {
        FacilityTest::SetUp();
        turnMainLoop();
        installLogDebugStore(nullptr, nullptr);
        writeLogDebug(std::nullopt);
    }
    // Pending main-queue tasks run here, while the temporary folder and captured output still
    // exist.
    void TearDown() override {
        turnMainLoop();
        FacilityTest::TearDown();
    }

    // The defaults "2.5.1" and "42" are the version texts inside the expected lines; the fixed
    // destination environment supplies the fixed date and time those lines contain.
    KIVLogger::Environment environment(std::optional<std::string> version = "2.5.1",
                                       std::optional<std::string> build = "42") {
        KIVLogger::Environment env = KIVLogger::defaultEnvironment();
        env.appVersion = std::move(version);
        env.buildVersion = std::move(build);
        env.destinations = testing::fixedEnvironment();
        return env;
    }

    // Runs the main queue, then waits for the destinations to write.
    void settle(const KIVLogger& logger) {
        // The main loop runs first because setup and each log call are posted to the main queue;
        // only then do the destinations hold anything to drain.
        turnMainLoop();
        if (auto console = logger.consoleDestination()) testing::drain(*console);
        if (auto file = logger.fileDestination()) testing::drain(*file);
    }

    std::filesystem::path logFile() const { return dataHome() / "BrannockCloud" / "KIV.log"; }
    std::filesystem::path dataHome() const { return temp_.path() / ".local" / "share"; }

    testing::TemporaryFolder temp_;
    // Members are initialised in declaration order, so temp_ exists before its path is placed in
    // KIV_HOME.
    testing::ScopedEnvironment home_{"KIV_HOME", temp_.path().string()};
    testing::CapturedOutput output_;
};

// The line printed directly by the main-queue task and the line written by the console destination
// are not in a fixed order, so tests compare them sorted.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A production message yields a plain "verbose" line printed directly, a formatted VERBOSE line
// from the console destination and one dated line in the file.
TEST_F(KIVLoggerTest, ProductionMessageReachesStandardOutputTwiceAndTheFileOnce) {
    auto logger = std::make_shared<KIVLogger>(environment());
    logger->log("hello", LogLevel::production);
    EXPECT_FALSE(logger->hasSetup());  // nothing happens before the main queue runs
    EXPECT_TRUE(output_.lines().empty());
    settle(*logger);
    EXPECT_TRUE(logger->hasSetup());
    EXPECT_EQ(LogFacility::countDestinations(), 2);
    EXPECT_EQ(sorted(output_.lines()),
              sorted({"09:07:09 VERBOSE 2.5.1 (42) :  hello", "verbose 2.5.1 (42) :  hello"}));
    EXPECT_EQ(testing::readFile(logFile()), "2024-03-05 09:07:09.123 VERBOSE: 2.5.1 (42) :  hello\n");
}

// Diagnose maps to DEBUG. The directly printed line keeps the trailing spaces of "details  ",
// while both destination lines have them trimmed.
TEST_F(KIVLoggerTest, DiagnoseMessageIsLoggedAtDebug) {
    auto logger = std::make_shared<KIVLogger>(environment());
    logger->log("details  ", LogLevel::diagnose);
    settle(*logger);
    EXPECT_EQ(sorted(output_.lines()),
              sorted({"09:07:09 DEBUG 2.5.1 (42) :  details", "diagnose 2.5.1 (42) :  details  "}));
    EXPECT_EQ(testing::readFile(logFile()), "2024-03-05 09:07:09.123 DEBUG: 2.5.1 (42) :  details\n");
}

// Warning and none are below what this logger writes, but the first call still runs setup, and no
// log file is created.
TEST_F(KIVLoggerTest, WarningAndNoneProduceNothingButSetUpStillRuns) {
    auto logger = std::make_shared<KIVLogger>(environment());
    logger->log("w", LogLevel::warning);
    logger->log("n", LogLevel::none);
    settle(*logger);
    EXPECT_TRUE(logger->hasSetup());
    EXPECT_TRUE(output_.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(logFile()));
}

// Two messages still leave two destinations attached, so setup attaches only once.
TEST_F(KIVLoggerTest, SetUpMakesTheCachesFolderAndAttachesOnce) {
    auto logger = std::make_shared<KIVLogger>(environment());
    logger->log("a", LogLevel::production);
    logger->log("b", LogLevel::production);
    settle(*logger);
    EXPECT_EQ(LogFacility::countDestinations(), 2);
    EXPECT_TRUE(std::filesystem::is_directory(temp_.path() / ".cache" / program_invocation_short_name));
    EXPECT_EQ(logger->fileDestination()->logFileURL, logFile());
    EXPECT_EQ(logger->consoleDestination()->format, KIVLogger::kConsoleFormat);
    EXPECT_EQ(logger->fileDestination()->format, KIVLogger::kFileFormat);
}

// When the application folder cannot be found, the file destination has no URL and nothing is
// written to disk, yet both standard-output lines still appear.
TEST_F(KIVLoggerTest, NoApplicationFolderMeansNoFileButConsoleGoesOn) {
    auto env = environment();
    env.applicationDirectory = [](std::error_code& error) {
        error = std::make_error_code(std::errc::permission_denied);
        return std::filesystem::path();
    };
    auto logger = std::make_shared<KIVLogger>(env);
    logger->log("still here", LogLevel::production);
    settle(*logger);
    EXPECT_FALSE(logger->fileDestination()->logFileURL);
    EXPECT_EQ(output_.lines().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(logFile()));
}

// With both versions missing the prefix keeps its parentheses, which are simply empty.
TEST_F(KIVLoggerTest, MissingVersionValuesLeaveEmptyParentheses) {
    auto logger = std::make_shared<KIVLogger>(environment(std::nullopt, std::nullopt));
    EXPECT_EQ(logger->versionPrefix(), " () :  ");
    logger->log("m", LogLevel::production);
    settle(*logger);
    EXPECT_EQ(testing::readFile(logFile()), "2024-03-05 09:07:09.123 VERBOSE:  () :  m\n");
}

// The version texts come from the program's Info.plist, as the build writes it.
TEST_F(KIVLoggerTest, DefaultVersionsComeFromTheMainBundle) {
    // In the Info.plist the build version 77 is a JSON number, not a string, so it is read as
    // absent while the short version string is kept.
    const auto bundle = temp_.path() / "bundle";
    std::filesystem::create_directories(bundle);
    std::ofstream(bundle / "Info.plist")
        << R"({"CFBundleShortVersionString": "3.1.4", "CFBundleVersion": 77})";
    testing::ScopedEnvironment mainBundle{"KIV_MAIN_BUNDLE", bundle.string()};
    const KIVLogger::Environment env = KIVLogger::defaultEnvironment();
    EXPECT_EQ(env.appVersion, "3.1.4");
    EXPECT_EQ(env.buildVersion, std::nullopt);  // not text
}

// Four threads each log fifty messages, 200 in all; versions "1" and "1" keep the prefixes that
// the check strips short and fixed.
TEST_F(KIVLoggerTest, LinesFromManyThreadsKeepTheMainQueueOrder) {
    auto logger = std::make_shared<KIVLogger>(environment("1", "1"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 50; ++i)
                logger->log(std::to_string(t) + "-" + std::to_string(i), LogLevel::production);
        });
    }
    for (auto& t : threads) t.join();
    settle(*logger);
    // The direct lines are printed by the main-queue tasks themselves, so they give the order in
    // which those tasks ran; the file must hold the same messages in that order.
    std::vector<std::string> mainOrder;
    for (const std::string& line : output_.lines()) {
        // Only the directly printed lines start with "verbose "; cutting off the prefix leaves the
        // message text, for example "2-17".
        if (line.rfind("verbose ", 0) == 0)
            mainOrder.push_back(line.substr(std::string("verbose 1 (1) :  ").size()));
    }
    std::vector<std::string> fileOrder;
    std::istringstream file(testing::readFile(logFile()));
    const std::string filePrefix = "2024-03-05 09:07:09.123 VERBOSE: 1 (1) :  ";
    // Each file line loses its fixed date and prefix, so it compares equal to the matching
    // main-queue message.
    for (std::string line; std::getline(file, line);) fileOrder.push_back(line.substr(filePrefix.size()));
    ASSERT_EQ(mainOrder.size(), 200u);
    EXPECT_EQ(fileOrder, mainOrder);
    // And each thread's own messages stay in its order.
    for (int t = 0; t < 4; ++t) {
        // `next` is the index expected for thread t's next message; when the loop ends it must
        // have reached fifty.
        int next = 0;
        for (const std::string& m : fileOrder) {
            if (m.rfind(std::to_string(t) + "-", 0) == 0) {
                EXPECT_EQ(m, std::to_string(t) + "-" + std::to_string(next++));
            }
        }
        EXPECT_EQ(next, 50);
    }
}

// The logger is released before its posted setup task runs, so that task finds nothing to log and
// attaches no destination.
TEST_F(KIVLoggerTest, ALoggerGoneBeforeTheMainQueueRunsLogsNothing) {
    auto logger = std::make_shared<KIVLogger>(environment());
    logger->log("lost", LogLevel::production);
    logger.reset();
    turnMainLoop();
    EXPECT_TRUE(output_.lines().empty());
    EXPECT_EQ(LogFacility::countDestinations(), 0);
}

// Diagnose stores true, while none and a missing level both store nullopt. The six lines are three
// messages times two, because the logger's own level gates output.
TEST_F(KIVLoggerTest, HeldConfigurationStoresItsLevelAndKeepsLogging) {
    auto logger = std::make_shared<KIVLogger>(environment());
    logger->setDeviceConfigResponse(configurationWithLevel(LogLevel::diagnose));
    logger->log("a", LogLevel::production);
    EXPECT_EQ(readLogDebug(), true);
    logger->setDeviceConfigResponse(configurationWithLevel(LogLevel::none));
    logger->log("b", LogLevel::production);
    EXPECT_EQ(readLogDebug(), std::nullopt);
    logger->setDeviceConfigResponse(configurationWithLevel(std::nullopt));
    logger->log("c", LogLevel::production);
    EXPECT_EQ(readLogDebug(), std::nullopt);
    settle(*logger);
    EXPECT_EQ(output_.lines().size(), 6u);  // the logger's own level (production) gates, not the server's
}

// While 200 configurations are set from another thread, all 200 messages are still printed, giving
// two lines each.
TEST_F(KIVLoggerTest, ConfigurationMayChangeWhileOthersLog) {
    auto logger = std::make_shared<KIVLogger>(environment());
    std::thread writer([&logger] {
        for (int i = 0; i < 200; ++i)
            logger->setDeviceConfigResponse(configurationWithLevel(LogLevel::production));
    });
    for (int i = 0; i < 200; ++i) logger->log("x", LogLevel::production);
    writer.join();
    settle(*logger);
    EXPECT_EQ(output_.lines().size(), 400u);
}

// The store's reader always answers nullopt, yet repeats are skipped. Tracing the levels diagnose,
// diagnose, none, nullopt, none, production gives the writes true (changed), nothing, nullopt
// (changed), nothing, nothing, true (changed).
TEST_F(KIVLoggerTest, LevelIsStoredOnlyWhenItChanges) {
    std::vector<std::optional<bool>> written;
    installLogDebugStore([&](std::optional<bool> v) { written.push_back(v); },
                         [] { return std::optional<bool>(); });
    auto logger = std::make_shared<KIVLogger>(environment());
    const std::optional<LogLevel> levels[] = {LogLevel::diagnose, LogLevel::diagnose, LogLevel::none,
                                              std::nullopt,       LogLevel::none,     LogLevel::production};
    for (const auto& level : levels) {
        logger->setDeviceConfigResponse(configurationWithLevel(level));
        logger->log("a", LogLevel::production);
        logger->log("b", LogLevel::production);
    }
    // The default store is put back before checking, so later tests no longer write through the
    // lambda that captures `written`.
    installLogDebugStore(nullptr, nullptr);
    EXPECT_EQ(written, (std::vector<std::optional<bool>>{true, std::nullopt, true}));
}

// Any level other than none, warning and production included, stores true; none stores nullopt.
TEST(KIVLoggerLevelSetter, StoresLogDebug) {
    installLogDebugStore(nullptr, nullptr);
    KIVLogger::setLogLevel(LogLevel::warning);
    EXPECT_EQ(readLogDebug(), true);
    KIVLogger::setLogLevel(LogLevel::none);
    EXPECT_EQ(readLogDebug(), std::nullopt);
    std::vector<std::optional<bool>> written;
    installLogDebugStore([&](std::optional<bool> v) { written.push_back(v); },
                         [] { return std::optional<bool>(); });
    KIVLogger::setLogLevel(LogLevel::production);
    KIVLogger::setLogLevel(LogLevel::none);
    installLogDebugStore(nullptr, nullptr);
    EXPECT_EQ(written, (std::vector<std::optional<bool>>{true, std::nullopt}));
}

struct VersionCase {
    std::optional<std::string> appVersion;
    std::optional<std::int64_t> major;
    std::optional<std::int64_t> minor;
};

class KIVLoggerVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(KIVLoggerVersions, MajorAndMinor) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(KIVLogger::majorVersion(c.appVersion), c.major);
    EXPECT_EQ(KIVLogger::minorVersion(c.appVersion), c.minor);
}

// As the rows show, the major version needs at least two parts and the minor version at least
// three, and each part is parsed on its own: "2.5" has no minor, while " 2.5.1", ".5.1" and an
// overflowing first part lose only the major. Rows are named by their appVersion.
INSTANTIATE_TEST_SUITE_P(
    Table, KIVLoggerVersions,
    ::testing::Values(VersionCase{"2.5.1", 2, 5}, VersionCase{"2.5", 2, std::nullopt},
                      VersionCase{"3", std::nullopt, std::nullopt}, VersionCase{"2.x.1", 2, std::nullopt},
                      VersionCase{std::nullopt, std::nullopt, std::nullopt},
                      VersionCase{"", std::nullopt, std::nullopt}, VersionCase{".5.1", std::nullopt, 5},
                      VersionCase{"2..1", 2, std::nullopt}, VersionCase{"10.20.30.40", 10, 20},
                      VersionCase{" 2.5.1", std::nullopt, 5},
                      VersionCase{"99999999999999999999.1.0", std::nullopt, 1}),
    kiv::fakes::rowNames(&VersionCase::appVersion));

}  // namespace
}  // namespace kiv
