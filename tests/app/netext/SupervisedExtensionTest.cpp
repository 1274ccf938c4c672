// The extension's daemon run for real by the supervising host: the application activates it,
// enables and disables the proxy through the preferences file, hears its stop reports, still
// hears them after the daemon was restarted, and deactivates it; a later run of the
// application finds the daemon that an earlier one started; a daemon that hangs is killed one
// interval after its last beat, its interception table removed, and started again, also while
// the supervisor's reactor is held; no other user reaches the watchdog's socket.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ManagerTestSupport.hpp"
#include "fakes/LingeringSocket.hpp"
#include "fakes/Process.hpp"
#include "fakes/TestFolders.hpp"
#include "platform/DispatchTimer.hpp"
#include "platform/Reactor.hpp"
#include "platform/ne/InNamespace.hpp"
#include "platform/sysext/ExtensionLocator.hpp"
#include "platform/sysext/SupervisedExtensionHost.hpp"

namespace kiv {
namespace {

using namespace netexttest;
using platform::SupervisedExtensionHost;
using Status = ExtensionStatus;

const std::string kIdentifier = "com.kiv.veltrax.KIVDNSProxy";

using kiv::fakes::readText;

class SupervisedExtensionTest : public ManagerEnvironment {
protected:
    void TearDown() override {
        // Whatever the test left running goes.
        for (auto& host : hosts_) {
            if (auto pid = host->runningPid(kIdentifier)) ::kill(*pid, SIGKILL);
        }
        drainMainQueue();
        ManagerEnvironment::TearDown();
    }

    // `arguments` after the listening address; the cleanup after an exit runs only in a network
    // namespace of the test's own, where the nftables it changes are the test's.
    std::shared_ptr<SupervisedExtensionHost> makeHost(
        std::vector<std::string> arguments = {"--threads", "1", "--no-intercept"},
        std::chrono::nanoseconds watchdogInterval = std::chrono::seconds(30)) {
        SupervisedExtensionHost::Options o;
        o.registryFolder = folder_.path() / "registry";
        // A port of the kernel's choosing: one picked here and let go could be another test's by the
        // time the daemon (or its restart) binds it.
        o.arguments = {"--listen", "127.0.0.1", "--port", "0"};
        o.arguments.insert(o.arguments.end(), arguments.begin(), arguments.end());
        o.outputFile = daemonOutput();
        o.watchdogInterval = watchdogInterval;
        if (!kiv_test_namespace::inside()) o.cleanupArguments.clear();
        auto host = SupervisedExtensionHost::make(std::move(o));
        host->setObserver([events = events_](SupervisedExtensionHost::Event event, pid_t pid) {
            const char* name = event == SupervisedExtensionHost::Event::started  ? "started "
                               : event == SupervisedExtensionHost::Event::exited ? "exited "
                                                                                 : "beat ";
            events->add(name + std::to_string(pid));
        });
        hosts_.push_back(host);
        return host;
    }
    std::shared_ptr<RecordingManager> makeManagerOn(std::shared_ptr<SupervisedExtensionHost> host) {
        auto o = options(std::move(host));
        o.locateExtension = nullptr;  // found through KIV_EXTENSION_PATH, as a build tree is
        return std::make_shared<RecordingManager>(std::move(o));
    }
    std::filesystem::path daemonOutput() const { return folder_.path() / "daemon.log"; }
    std::filesystem::path socketPath() const { return runFolder() / (kIdentifier + ".sock"); }
    std::size_t registrations() {
        return logLines().count("KIVNetExtMgr: Register worked Registered extension KIVDNSProxy");
    }

    fakes::ScopedEnvironment extensionPath_{"KIV_EXTENSION_PATH", std::string(KIV_BINARY_DIR) + "/dnsproxy"};
    fakes::ScopedEnvironment preferences_{"KIV_DNSPROXY_PREFERENCES",
                                          (folder_.path() / "dnsproxy" / "preferences.json").string()};
    std::shared_ptr<Lines> events_ = std::make_shared<Lines>();
    std::vector<std::shared_ptr<SupervisedExtensionHost>> hosts_;
};

TEST_F(SupervisedExtensionTest, BuildTreeExtensionIsFoundThroughTheVariable) {
    const auto found = platform::findSystemExtension(kIdentifier);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->executable, std::filesystem::path(KIV_BINARY_DIR) / "dnsproxy" / "kivdnsproxy");
    EXPECT_FALSE(found->bundleVersion.empty());
    EXPECT_FALSE(platform::findSystemExtension("com.example.other"));
}

// The folders searched end with the program's own, whose bundle is the application's: a valid
// bundle, but not the extension's. Only the extension's identifier is taken, wherever it comes.
TEST_F(SupervisedExtensionTest, OnlyTheExtensionsOwnBundleIsTaken) {
    const auto application = folder_.path() / "bin";
    std::filesystem::create_directories(application);
    std::ofstream(application / "Info.plist")
        << R"({"CFBundleIdentifier": "com.kiv.veltrix", "CFBundleExecutable": "brannockcloud"})";
    std::ofstream(application / "brannockcloud") << "";
    const auto extension = std::filesystem::path(KIV_BINARY_DIR) / "dnsproxy";

    const auto found = platform::systemExtensionBundle(kIdentifier, {application, extension});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bundlePath(), extension);
    EXPECT_NE(found->objectForInfoDictionaryKey("NetworkExtension"), nullptr);
    EXPECT_FALSE(platform::systemExtensionBundle(kIdentifier, {application}));
    EXPECT_FALSE(platform::systemExtensionBundle(kIdentifier, {}));
    // Through the variable, as a build tree finds it.
    const auto located = platform::systemExtensionBundle(kIdentifier);
    ASSERT_TRUE(located);
    EXPECT_EQ(located->bundlePath(), extension);
}

TEST_F(SupervisedExtensionTest, DaemonRunsWhileActiveAndTheAppHearsItsStopsAcrossARestart) {
    auto host = makeHost();
    auto manager = makeManagerOn(host);
    manager->activate();
    ASSERT_TRUE(
        turnUntil([&] { return manager->extensionState() == ExtensionStatusSet{Status::userAccepted}; }));
    ASSERT_TRUE(turnUntil([&] { return !posts().empty(); }));
    EXPECT_EQ(posts(), std::vector<std::string>{"deviceConfigRefreshed@0"});
    const auto firstPid = host->runningPid(kIdentifier);
    ASSERT_TRUE(firstPid);
    ASSERT_TRUE(turnUntil([&] { return std::filesystem::exists(socketPath()); }));

    // Enabled: the daemon starts its proxy; the application registers with it.
    ASSERT_EQ(configure(*manager, sampleRecord(), true), std::nullopt);
    ASSERT_TRUE(turnUntil([&] { return registrations() == 1; }));
    ASSERT_TRUE(
        turnUntil([&] { return readText(daemonOutput()).find("proxy started") != std::string::npos; }));

    // The daemon goes away on its own; the supervisor starts it again a second later.
    ASSERT_EQ(::kill(*firstPid, SIGTERM), 0);
    ASSERT_TRUE(turnUntil([&] { return events_->contains("exited " + std::to_string(*firstPid)); }));
    ASSERT_TRUE(turnUntil([&] { return ipc_->currentConnection() == nullptr; }))
        << "the link must forget a connection whose extension went away";
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(turnUntil([&] {
        auto pid = host->runningPid(kIdentifier);
        return pid && *pid != *firstPid;
    }));
    ASSERT_TRUE(turnUntil([&] { return std::filesystem::exists(socketPath()); }));

    // The next save registers anew, so the restarted daemon's stop report reaches the application.
    manager->reports.clear();
    ASSERT_EQ(configure(*manager, sampleRecord(), true), std::nullopt);
    ASSERT_TRUE(turnUntil([&] { return registrations() == 2; }));
    // Only a running proxy reports its stop: wait until the restarted daemon has started its own.
    ASSERT_TRUE(turnUntil([&] {
        const std::string output = readText(daemonOutput());
        const auto first = output.find("proxy started");
        return first != std::string::npos && output.find("proxy started", first + 1) != std::string::npos;
    }));
    ASSERT_EQ(configure(*manager, sampleRecord(), false), std::nullopt);
    ASSERT_TRUE(turnUntil([&] { return manager->reports.contains("stopped 9"); }))
        << "configurationDisabled from the restarted daemon";

    // Deactivated: the daemon stops and is forgotten.
    const auto secondPid = *host->runningPid(kIdentifier);
    std::optional<std::optional<std::string>> outcome;
    manager->deactivate([&](const std::optional<std::string>& error) { outcome = error; });
    ASSERT_TRUE(turnUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_TRUE(events_->contains("exited " + std::to_string(secondPid)));
    EXPECT_FALSE(host->runningPid(kIdentifier));
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "registry" / (kIdentifier + ".json")));
    EXPECT_NE(::kill(secondPid, 0), 0);
}

TEST_F(SupervisedExtensionTest, LaterRunFindsTheRunningDaemonAndCanStopIt) {
    auto first = makeHost();
    auto manager = makeManagerOn(first);
    manager->activate();
    ASSERT_TRUE(
        turnUntil([&] { return manager->extensionState() == ExtensionStatusSet{Status::userAccepted}; }));
    const auto pid = first->runningPid(kIdentifier);
    ASSERT_TRUE(pid);

    // The next run of the application: a host of its own on the same registry.
    auto second = makeHost();
    auto later = makeManagerOn(second);
    events_->clear();
    later->activate();
    ASSERT_TRUE(
        turnUntil([&] { return later->extensionState() == ExtensionStatusSet{Status::userAccepted}; }));
    EXPECT_EQ(second->runningPid(kIdentifier), pid);
    EXPECT_TRUE(events_->all().empty()) << "nothing new started";

    std::optional<std::optional<std::string>> outcome;
    later->deactivate([&](const std::optional<std::string>& error) { outcome = error; });
    ASSERT_TRUE(turnUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, std::nullopt);
    ASSERT_TRUE(turnUntil([&] { return !first->runningPid(kIdentifier); }));
    EXPECT_NE(::kill(*pid, 0), 0);

    // Nothing is registered any more.
    outcome.reset();
    later->deactivate([&](const std::optional<std::string>& error) { outcome = error; });
    ASSERT_TRUE(turnUntil([&] { return outcome.has_value(); }));
    ASSERT_TRUE(outcome->has_value());
}

TEST_F(SupervisedExtensionTest, OtherVersionRegisteredIsReplacedWithTheDelegatesConsent) {
    std::filesystem::create_directories(folder_.path() / "registry");
    std::ofstream(folder_.path() / "registry" / (kIdentifier + ".json")) << nlohmann::json{
        {"identifier", kIdentifier},
        {"version", "0"},
        {"shortVersion", "1.9"},
        {"url", "/nowhere"},
        {"executable", "/nowhere/kivdnsproxy"},
        {"pid", 0},
        {"startTime", 0}}.dump();
    auto host = makeHost();
    auto manager = makeManagerOn(host);
    manager->activate();
    ASSERT_TRUE(
        turnUntil([&] { return manager->extensionState() == ExtensionStatusSet{Status::userAccepted}; }));
    EXPECT_TRUE(logLines().contains("KIVNetExtMgr: Allowing replacement of 0 with "));
    EXPECT_TRUE(host->runningPid(kIdentifier));
    std::optional<std::optional<std::string>> outcome;
    manager->deactivate([&](const std::optional<std::string>& error) { outcome = error; });
    ASSERT_TRUE(turnUntil([&] { return outcome.has_value(); }));
}

TEST_F(SupervisedExtensionTest, MissingExtensionFailsTheActivation) {
    fakes::ScopedEnvironment nowhere{"KIV_EXTENSION_PATH", (folder_.path() / "empty").string()};
    auto host = makeHost();
    auto manager = makeManagerOn(host);
    manager->activate();
    ASSERT_TRUE(
        turnUntil([&] { return manager->extensionState() == ExtensionStatusSet{Status::failedToInstall}; }));
    EXPECT_TRUE(events_->all().empty());
}

// Sends to a daemon's NOTIFY_SOCKET from this process, as any local process may: none of it
// may count as the daemon's beat.
class ForgedBeats {
public:
    explicit ForgedBeats(pid_t daemon) {
        const std::string environment = readText("/proc/" + std::to_string(daemon) + "/environ");
        const auto at = environment.find("NOTIFY_SOCKET=/");
        if (at == std::string::npos) return;
        path_ = environment.substr(at + 14, environment.find('\0', at) - at - 14);
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path, path_.data(), std::min(path_.size(), sizeof address_.sun_path - 1));
        length_ = sizeof address_;
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~ForgedBeats() {
        if (fd_ >= 0) ::close(fd_);
    }
    explicit operator bool() const { return fd_ >= 0; }
    // WATCHDOG=1 plain, oversized, and with a descriptor passed along.
    void send(int passed) const {
        ::sendto(fd_, "WATCHDOG=1", 10, 0, reinterpret_cast<const sockaddr*>(&address_), length_);
        const std::string big = "WATCHDOG=1\n" + std::string(8000, 'x');
        ::sendto(fd_, big.data(), big.size(), 0, reinterpret_cast<const sockaddr*>(&address_), length_);
        fakes::sendWithControl(fd_, address(), length_, "WATCHDOG=1", SCM_RIGHTS, passed);
    }

    // Once the supervisor has read every datagram sent from here (each stays charged to its
    // sender until then), turning the main loop meanwhile; false when that took 10 s.
    bool allRead() const {
        for (int turn = 0; turn < 1000; ++turn) {
            int unread = 0;
            if (::ioctl(fd_, SIOCOUTQ, &unread) != 0) return false;
            if (unread == 0) return true;
            platform::runMainLoopOnce(std::chrono::milliseconds(10));
        }
        return false;
    }
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t length() const { return length_; }
    // `text` with the credentials `pid` and `uid` (any, for root; the kernel refuses others).
    bool sendAs(pid_t pid, uid_t uid, const std::string& text) const {
        const ucred credentials{pid, uid, ::getgid()};
        return fakes::sendWithControl(fd_, address(), length_, text, SCM_CREDENTIALS, credentials) ==
               static_cast<ssize_t>(text.size());
    }

private:
    int fd_ = -1;
    std::string path_;
    sockaddr_un address_{};
    socklen_t length_ = 0;
};

// Holds the process's reactor, as an attacker holding its thread in a close would, until let go.
class ReactorHold {
public:
    ReactorHold() {
        platform::Reactor::instance().post([state = state_] {
            std::unique_lock lock(state->mutex);
            state->entered = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->entered; });
    }
    ~ReactorHold() { release(); }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct HungCase {
    const char* name;
    bool holdReactor;  // the supervisor's reactor is held from the stall until the restart
};

class SupervisedHungDaemonTest : public SupervisedExtensionTest,
                                 public ::testing::WithParamInterface<HungCase> {};

// One io loop of the daemon stops turning (--stall-loop, SIGUSR1): the process runs on, but
// the supervisor hears no WATCHDOG=1, and one interval after the last one it kills the daemon,
// removes its interception table and starts it again, all without its reactor. Beats forged
// by another process do not keep it alive, and a descriptor passed with them is refused.
TEST_P(SupervisedHungDaemonTest, KilledOneIntervalAfterItsLastBeatItsTableRemovedAndStartedAgain) {
    KIV_RUN_IN_OWN_NETWORK_NAMESPACE();
    ASSERT_TRUE(kiv_test_namespace::shell("ip link set lo up"));
    const auto vendor = folder_.path() / "vendor.json";
    std::ofstream(vendor) << nlohmann::json{{"uuid", "00112233-4455-6677-8899-AABBCCDDEEFF"},
                                            {"locationTag", "abc"},
                                            {"resolvers", {"127.0.0.1"}},
                                            {"internalIp", "10.1.2.3"},
                                            {"externalIp", "198.51.100.7"},
                                            {"localDNS", nlohmann::json::array()},
                                            {"filters", nlohmann::json::array()}}
                                 .dump();
    using namespace std::chrono_literals;
    constexpr auto kInterval = 200ms;  // the daemon says it lives every 100 ms
    auto host =
        makeHost({"--threads", "2", "--vendor-data", vendor.string(), "--stall-loop", "1"}, kInterval);
    auto manager = makeManagerOn(host);
    manager->activate();
    ASSERT_TRUE(
        turnUntil([&] { return manager->extensionState() == ExtensionStatusSet{Status::userAccepted}; }));
    const auto pid = host->runningPid(kIdentifier);
    ASSERT_TRUE(pid);
    const std::string beat = "beat " + std::to_string(*pid);
    const auto tables = [] { return kiv_test_namespace::output("nft list tables"); };
    ASSERT_TRUE(turnUntil([&] {
        return readText(daemonOutput()).find("proxy started, intercepting") != std::string::npos;
    })) << readText(daemonOutput());
    EXPECT_EQ(tables(), "table inet kivdnsproxy\n");

    // Alive: every interval holds a beat of its own.
    for (int interval = 0; interval < 3; ++interval) {
        events_->clear();
        ASSERT_TRUE(turnUntil([&] { return events_->contains(beat); }));
        advance(kInterval);
        EXPECT_FALSE(events_->contains("exited")) << interval;
    }

    // The descriptor goes last: once every copy of the pipe's write end is closed (its read end
    // sees the hang-up), the forged beats before it were read, and handed on if taken.
    const ForgedBeats forged(*pid);
    ASSERT_TRUE(forged);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    forged.send(pipe[1]);
    ::close(pipe[1]);
    pollfd hangUp{pipe[0], POLLIN, 0};
    EXPECT_EQ(::poll(&hangUp, 1, 10000), 1);
    EXPECT_TRUE(hangUp.revents & POLLHUP) << "a descriptor passed along stays open";
    ::close(pipe[0]);

    // Its last beat at this clock's time: the daemon stalls right after one.
    events_->clear();
    ASSERT_TRUE(turnUntil([&] { return events_->contains(beat); }));
    ASSERT_EQ(::kill(*pid, SIGUSR1), 0);
    // Its watchdog saw the stall and says so once; the beats it sent before that line were read
    // by the reactor and handed to the host's queue, whose look at the pid comes after them.
    ASSERT_TRUE(turnUntil([&] {
        return readText(daemonOutput()).find("stopped turning") != std::string::npos;
    })) << readText(daemonOutput());
    for (int turn = 0; turn < 2; ++turn) ReactorHold().release();  // a readiness seen with the first
    ASSERT_TRUE(host->runningPid(kIdentifier));
    const auto lastBeat = clock_->monotonic();
    std::optional<ReactorHold> hold;
    if (GetParam().holdReactor) hold.emplace();

    advance(kInterval);
    for (int i = 0; i < 15; ++i) platform::runMainLoopOnce(20ms);
    EXPECT_FALSE(events_->contains("exited")) << "killed before a whole interval passed";
    // The look at the beats that found a whole interval not yet passed is armed again from the
    // host's queue, by the clock as it read it then: moved on before that, it would look too late.
    ASSERT_TRUE(turnUntil([&] {
        return platform::dispatch::DispatchTimer::instance().hasWorkDueAt(lastBeat + kInterval +
                                                                          std::chrono::nanoseconds(1));
    }));
    advance(1ms);
    ASSERT_TRUE(turnUntil([&] { return events_->contains("exited " + std::to_string(*pid)); }))
        << readText(daemonOutput());
    EXPECT_TRUE(
        logLines().contains(" has not said it lives for the watchdog's interval: it hangs, killing it"));
    EXPECT_EQ(tables(), "") << "the table outlived the hung daemon";

    advance(1s);
    ASSERT_TRUE(turnUntil([&] {
        const auto now = host->runningPid(kIdentifier);
        return now && *now != *pid;
    }));
    hold.reset();
    ASSERT_TRUE(turnUntil([&] {
        const auto restarted = host->runningPid(kIdentifier);
        return restarted && events_->contains("beat " + std::to_string(*restarted));
    }));
}

INSTANTIATE_TEST_SUITE_P(Rows, SupervisedHungDaemonTest,
                         ::testing::Values(HungCase{"loop_free", false}, HungCase{"loop_held", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The daemon's NOTIFY_SOCKET is a path in a folder only its user may enter: another user cannot
// send to it, a descriptor from its own user is refused, and the daemon's beats are heard on
// time while both try (the clock kept at real pace; an interval of 2 s, so a loaded machine's late
// beat is no hang, while a daemon whose beats go unheard through the tries is still killed).
TEST_F(SupervisedExtensionTest, TheWatchdogsSocketIsOutOfOtherUsersReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    using namespace std::chrono_literals;
    auto host = makeHost({"--threads", "1", "--no-intercept"}, 2s);
    auto manager = makeManagerOn(host);
    manager->activate();
    ASSERT_TRUE(turnUntil([&] { return host->runningPid(kIdentifier).has_value(); }));
    const pid_t pid = *host->runningPid(kIdentifier);
    ASSERT_TRUE(turnUntil([&] { return events_->contains("beat " + std::to_string(pid)); }));
    const ForgedBeats forged(pid);
    ASSERT_TRUE(forged) << "NOTIFY_SOCKET is no path";
    const auto folder = std::filesystem::path(forged.path()).parent_path();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    const std::string attack =
        "import array, socket, struct, sys\n"
        "l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)\n"
        "s = socket.create_connection(l.getsockname()); p, _ = l.accept()\n"
        "u = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
        "try:\n"
        "    u.sendmsg([b'WATCHDOG=1'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', "
        "[s.fileno()]))],"
        " 0, sys.argv[1])\n"
        "    print('sent', flush=True)\n"
        "except OSError as e:\n"
        "    print(type(e).__name__, flush=True)\n";
    fakes::Process attacker({"/usr/bin/python3", "-c", attack, forged.path()}, {},
                            (folder_.path() / "attack.err").string(), {true, 65534});
    EXPECT_EQ(attacker.readLine(std::chrono::seconds(30)).value_or("(nothing)"), "PermissionError")
        << readText(folder_.path() / "attack.err");
    attacker.wait(std::chrono::seconds(10));

    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        fakes::LingeringSocket lingering;
        ASSERT_TRUE(lingering);
        EXPECT_EQ(lingering.passOver(forged.fd(), forged.address(), forged.length()), -1);
        EXPECT_EQ(errno, EPERM);
        const auto turned = std::chrono::steady_clock::now();
        platform::runMainLoopOnce(50ms);
        advance(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - turned));
    }
    EXPECT_FALSE(events_->contains("exited")) << "the daemon was killed";
    EXPECT_EQ(host->runningPid(kIdentifier), pid);
}

// Root may send in the daemon's name: a beat with the daemon's pid but another uid, or one
// with its pid and uid but longer than a notification may be, is no beat, and a hung daemon
// is killed all the same. (Outside a namespace of the test's own, where root may forge any
// pid and uid; the daemon neither intercepts nor is cleaned up after.)
TEST_F(SupervisedExtensionTest, BeatsInTheDaemonsNameFromAnotherUidOrOfAnySizeDoNotKeepItAlive) {
    if (::geteuid() != 0) GTEST_SKIP() << "forging a sender's credentials needs root";
    const auto vendor = folder_.path() / "vendor.json";
    std::ofstream(vendor) << nlohmann::json{{"uuid", "00112233-4455-6677-8899-AABBCCDDEEFF"},
                                            {"locationTag", "abc"},
                                            {"resolvers", {"127.0.0.1"}},
                                            {"localDNS", nlohmann::json::array()},
                                            {"filters", nlohmann::json::array()}}
                                 .dump();
    using namespace std::chrono_literals;
    constexpr auto kInterval = 200ms;
    auto host =
        makeHost({"--threads", "2", "--vendor-data", vendor.string(), "--no-intercept", "--stall-loop", "1"},
                 kInterval);
    auto manager = makeManagerOn(host);
    manager->activate();
    ASSERT_TRUE(
        turnUntil([&] { return manager->extensionState() == ExtensionStatusSet{Status::userAccepted}; }));
    const auto pid = host->runningPid(kIdentifier);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(turnUntil([&] {
        return readText(daemonOutput()).find("proxy started") != std::string::npos;
    })) << readText(daemonOutput());
    // Alive, as in the test above, before its loop is stalled.
    for (int interval = 0; interval < 2; ++interval) {
        events_->clear();
        ASSERT_TRUE(turnUntil([&] { return events_->contains("beat " + std::to_string(*pid)); }));
        advance(kInterval);
    }
    const ForgedBeats forged(*pid);
    ASSERT_TRUE(forged);
    if (!forged.sendAs(*pid, ::getuid() + 4242, "STATUS=forged"))
        GTEST_SKIP() << "this root may not send as another process (a user namespace)";
    ASSERT_EQ(::kill(*pid, SIGUSR1), 0);
    // Sent while the daemon lives (the kernel refuses the pid of one that has gone).
    int forgedSent = 0;
    ASSERT_TRUE(turnUntil([&] {
        forgedSent += forged.sendAs(*pid, ::getuid() + 4242, "WATCHDOG=1") ? 1 : 0;
        forgedSent += forged.sendAs(*pid, ::getuid(), "WATCHDOG=1\n" + std::string(5000, 'x')) ? 1 : 0;
        // Read by the supervisor before the clock moves on, or a beat it would count came late.
        EXPECT_TRUE(forged.allRead());
        advance(kInterval);
        return events_->contains("exited " + std::to_string(*pid));
    })) << readText(daemonOutput());
    EXPECT_GE(forgedSent, 2);
    EXPECT_TRUE(
        logLines().contains(" has not said it lives for the watchdog's interval: it hangs, killing it"));
}

}  // namespace
}  // namespace kiv
