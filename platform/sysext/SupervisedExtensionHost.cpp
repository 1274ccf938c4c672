/*
 * Supervises extension daemons: each is started detached in a session of its own and recorded in a
 * JSON registry file per identifier (pid plus its /proc start time), so that a later host can
 * adopt it. Exits are seen through pidfds registered with the shared Reactor, and an optional
 * watchdog reads sd_notify beats from a private socket. Reactor handlers hold the host weakly and
 * only hop onto the serial queue_, where running_, cleanups_, quickExits_ and the observer are
 * read and changed. An exit either finishes a stop(), running its callbacks, or leads to a delayed
 * restart bounded by restartLimit; in both cases an optional cleanup run of the executable comes
 * first.
 */
#include "platform/sysext/SupervisedExtensionHost.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/AtomicFile.hpp"
#include "platform/Clock.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/PassedDescriptors.hpp"
#include "platform/Reactor.hpp"
#include "platform/SystemLog.hpp"
#include "platform/UserPaths.hpp"
#include "platform/sysext/ExtensionLocator.hpp"

// The process environment, copied by ownEnvironment() for every daemon the host spawns.
extern char** environ;

namespace platform {

// What a registry file holds: the pid and the start time together pick out one process, so a pid
// that was reused by another process does not pass as the daemon.
struct SupervisedExtensionHost::Entry {
    OSSystemExtensionProperties properties;
    pid_t pid = 0;
    unsigned long long startTime = 0;  // field 22 of /proc/<pid>/stat
};

// One watched daemon, either started here (child) or adopted from the registry. token is its
// pidfd's reactor registration, 0 when there is none; stopping is set by stop() so that
// afterExit() does not take the exit for a crash.
struct SupervisedExtensionHost::Running {
    std::string identifier;
    std::filesystem::path executable;
    pid_t pid = 0;
    FileDescriptor pidfd;
    std::uint64_t token = 0;
    // Only children are reaped with waitpid; an adopted daemon is another process's child.
    bool child = false;
    bool stopping = false;
    // Monotonic time at watch(); afterExit() compares it with stableAfter to tell a quick exit.
    std::chrono::nanoseconds startedAt{};
    std::vector<std::function<void()>> afterExit;
    // The watchdog's socket (owned by its reactor handler) and when the daemon last said it lives
    // (its start until it first does).
    int notifyFd = -1;
    std::uint64_t notifyToken = 0;
    std::chrono::nanoseconds lastBeat{};
};

// A cleanup process run without blocking the queue: `then` runs once it has ended or been killed,
// and token is its pidfd's reactor registration.
struct SupervisedExtensionHost::Cleanup {
    pid_t pid = 0;
    FileDescriptor pidfd;
    std::uint64_t token = 0;
    std::function<void()> then;
};

namespace {

// Never destroyed: a child's exit may still be handled on a queue worker while the process exits.
const SystemLog& hostLog() {
    static NoDestructor<SystemLog> log("com.kiv.veltrix", "SystemExtensions");
    return *log;
}

// Through syscall(2): the C library's declarations of these lack C linkage in some versions.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// No siginfo and flags 0; a signal sent through a pidfd reaches only the process it was opened on,
// never a later holder of the same pid.
int pidfdSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// One to 255 characters of ASCII letters, digits, '.', '-' and '_', with no leading dot; with no
// '/' possible, "a.b" maps to the file "a.b.json", and ".." is refused by the dot rule.
bool validIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > 255 || identifier[0] == '.') return false;
    return std::all_of(identifier.begin(), identifier.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_';
    });
}

// The environment variable when it is set and non-empty, else a folder under the home directory,
// else a folder under /run.
std::filesystem::path defaultRegistryFolder() {
    if (const char* folder = std::getenv(kSystemExtensionRegistryEnv); folder && *folder) return folder;
    if (const auto home = userHomeDirectory()) return *home / ".local" / "state" / "kiv" / "systemextensions";
    return "/run/kiv/systemextensions";
}

// The start time of `pid` in clock ticks since boot; 0 when it is gone.
unsigned long long processStartTime(pid_t pid) {
    // The stat line is short; 4096 bytes is the most read.
    const FileRead read = readWholeFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (read.status != FileRead::Status::read) return 0;
    // The name in parentheses may hold anything; the fields follow the last ')'.
    const auto close = read.content.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips ") " to the start of field 3; each pass then skips one field, so after 19 passes
    // (fields 3 to 21) `at` points at field 22.
    std::size_t at = close + 2;
    for (int field = 3; field < 22 && at < read.content.size(); ++field) {
        at = read.content.find(' ', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    // strtoull stops at the space after the number; a field that is not a number gives 0, which
    // callers take as "gone".
    return std::strtoull(read.content.c_str() + at, nullptr, 10);
}

// The keys here are exactly those readEntry() requires.
nlohmann::json toJSON(const SupervisedExtensionHost::Entry& entry) {
    const auto& p = entry.properties;
    return {{"identifier", p.bundleIdentifier},     {"version", p.bundleVersion},
            {"shortVersion", p.bundleShortVersion}, {"url", p.url.string()},
            {"executable", p.executable.string()},  {"pid", entry.pid},
            {"startTime", entry.startTime}};
}

// Reactor handler for a pidfd that became readable, which is when its process exits; onExit runs
// on the host's queue and is dropped if the host is gone by then.
class PidfdWatch final : public Reactor::Handler {
public:
    PidfdWatch(std::weak_ptr<SupervisedExtensionHost> host, DispatchQueuePtr queue, int fd,
               std::function<void(SupervisedExtensionHost&)> onExit)
        : host_(std::move(host)), queue_(std::move(queue)), fd_(fd), onExit_(std::move(onExit)) {}
    // Removes its own registration first so it fires once per exit.
    void onEvents(std::uint64_t token, std::uint32_t) override {
        Reactor::instance().remove(token, fd_);
        queue_->async([host = host_, onExit = onExit_] {
            if (auto self = host.lock()) onExit(*self);
        });
    }

private:
    std::weak_ptr<SupervisedExtensionHost> host_;
    DispatchQueuePtr queue_;
    int fd_;
    std::function<void(SupervisedExtensionHost&)> onExit_;
};

// The longest notification taken: sd_notify's lines are short, and the socket is anyone's to send to.
constexpr std::size_t kMaxNotification = 4096;

// none: nothing was read; other: a datagram that is ignored; beat: the daemon said it lives.
enum class Notification { none, other, beat };

// Reads one datagram of the watchdog's socket: a beat when it is the daemon's own (pid and uid
// from SO_PASSCRED) and holds the line WATCHDOG=1; none when nothing is left to read.
Notification readNotification(int fd, pid_t pid, uid_t uid) {
    // One byte more than the limit: with MSG_TRUNC the returned length is the datagram's full
    // size, so anything over kMaxNotification is seen and ignored.
    std::array<char, kMaxNotification + 1> text{};
    const ReceivedMessage received = receiveMessage(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_TRUNC);
    // A negative length (nothing queued, or an error) ends the caller's read loop.
    if (received.length < 0) return Notification::none;
    const ssize_t length = received.length;
    const bool daemons =
        received.credentials && received.credentials->pid == pid && received.credentials->uid == uid;
    // Passed descriptors or truncated control data (the credentials may be cut) make the datagram
    // untrustworthy, so it is never a beat.
    if (!daemons || received.descriptors > 0 || static_cast<std::size_t>(length) > kMaxNotification ||
        (received.flags & MSG_CTRUNC))
        return Notification::other;
    std::string_view rest(text.data(), static_cast<std::size_t>(length));
    // Each newline-separated line is compared whole: "STATUS=x\nWATCHDOG=1" is a beat,
    // "WATCHDOG=10" is not.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (rest.substr(0, end) == "WATCHDOG=1") return Notification::beat;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return Notification::other;
}

// The watchdog's socket: bound at a path in a folder of its own that only this user may enter, so
// that no other user can send to it; the folder goes with it.
struct NotifySocket {
    // Move-only; the move empties the source's folder, so only one destructor unlinks and removes
    // the files.
    NotifySocket() = default;
    NotifySocket(NotifySocket&& other) noexcept
        : fd(std::move(other.fd)), folder(std::exchange(other.folder, {})), path(std::move(other.path)) {}
    NotifySocket& operator=(NotifySocket&&) = delete;
    // An empty folder means nothing was made here, or it was moved away.
    ~NotifySocket() {
        if (folder.empty()) return;
        const int saved = errno;  // a failure to make it is told by errno
        ::unlink(path.c_str());
        ::rmdir(folder.c_str());
        // Datagrams still queued may hold descriptors, closed with it.
        closeReceivingSocket(fd.release());
        errno = saved;
    }
    FileDescriptor fd;
    std::string folder;
    std::string path;
};

// Owns the watchdog's socket of one daemon; gone with its reactor registration.
class NotifyWatch final : public Reactor::Handler {
public:
    // The uid is taken once here; beats must come from the daemon's pid under this same uid.
    NotifyWatch(std::weak_ptr<SupervisedExtensionHost> host, DispatchQueuePtr queue, NotifySocket socket,
                pid_t pid, std::function<void(SupervisedExtensionHost&)> onBeat)
        : host_(std::move(host)),
          queue_(std::move(queue)),
          socket_(std::move(socket)),
          pid_(pid),
          uid_(::getuid()),
          onBeat_(std::move(onBeat)) {}
    int fd() const { return socket_.fd.get(); }
    void onEvents(std::uint64_t, std::uint32_t) override {
        // A bounded number per wake-up: a flood from elsewhere cannot hold the reactor. Each beat
        // is handed on before the next datagram is read, so they reach the queue in their order.
        for (int i = 0; i < 64; ++i) {
            const auto read = readNotification(socket_.fd.get(), pid_, uid_);
            // Nothing left to read ends the batch; any other datagram is skipped and the next one
            // read.
            if (read == Notification::none) break;
            if (read != Notification::beat) continue;
            queue_->async([host = host_, onBeat = onBeat_] {
                if (auto self = host.lock()) onBeat(*self);
            });
        }
    }

private:
    std::weak_ptr<SupervisedExtensionHost> host_;
    DispatchQueuePtr queue_;
    NotifySocket socket_;
    pid_t pid_;
    uid_t uid_;
    std::function<void(SupervisedExtensionHost&)> onBeat_;
};

// A datagram socket taking senders' credentials and refusing their descriptors, at
// "<folder>/notify" in a new folder of mode 0700 under $XDG_RUNTIME_DIR (else the temporary
// folder); nothing when it cannot be made (errno).
std::optional<NotifySocket> openNotifySocket() {
    // Candidate base folders, tried in order: the runtime folder first, then the temporary one.
    std::vector<std::string> bases;
    // Only an absolute runtime path is used.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        bases.emplace_back(runtime);
    bases.emplace_back(std::filesystem::temp_directory_path().string());
    for (const auto& base : bases) {
        // mkdtemp replaces the Xs and creates the folder with mode 0700.
        std::string folder = base + "/kiv-watchdog-XXXXXX";
        sockaddr_un address{};
        // Seven characters of "/notify" plus the terminating NUL must fit: with Linux's 108-byte
        // sun_path the folder may be at most 100 characters long.
        if (folder.size() + 7 >= sizeof address.sun_path || ::mkdtemp(folder.data()) == nullptr) continue;
        NotifySocket socket;
        socket.folder = folder;
        socket.path = folder + "/notify";
        socket.fd = FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // Returning here destroys `socket`, which removes the new folder but keeps errno for the
        // caller's message.
        if (socket.fd.get() < 0) return std::nullopt;
        // Refused where the kernel can; readNotification() drops them otherwise.
        (void)refusePassedDescriptors(socket.fd.get());
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.path.data(), socket.path.size());
        const int on = 1;
        // SO_PASSCRED makes the kernel attach the sender's pid and uid, which readNotification()
        // checks against the daemon's.
        if (::setsockopt(socket.fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            ::bind(socket.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return std::nullopt;
        return std::optional<NotifySocket>(std::move(socket));
    }
    // Every base failed; errno tells the last failure.
    return std::nullopt;
}

// The process's environment, without a service manager's watchdog variables (the
// application's own, when it runs as a unit).
std::vector<std::string> ownEnvironment() {
    // The host's own watchdog variables are dropped, so a daemon never reports to the
    // application's service manager.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        if (variable.starts_with("NOTIFY_SOCKET=") || variable.starts_with("WATCHDOG_USEC=") ||
            variable.starts_with("WATCHDOG_PID="))
            continue;
        environment.emplace_back(variable);
    }
    return environment;
}

// A daemon's environment: `own`, with the host's watchdog variables when given.
std::vector<std::string> daemonEnvironment(std::vector<std::string> environment,
                                           const std::string& notifySocket,
                                           std::chrono::nanoseconds interval) {
    // An empty name means no watchdog: the daemon gets the filtered environment only. The interval
    // goes out in microseconds, e.g. 30 s becomes WATCHDOG_USEC=30000000.
    if (!notifySocket.empty()) {
        environment.push_back("NOTIFY_SOCKET=" + notifySocket);
        environment.push_back(
            "WATCHDOG_USEC=" +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(interval).count()));
    }
    return environment;
}

// Starts `arguments` in a session of its own, signals unblocked, standard input from /dev/null and
// its output to `output` when given; the failure's text, empty on success.
std::string spawn(std::vector<std::string> arguments, std::vector<std::string> environment,
                  const std::optional<std::filesystem::path>& output, pid_t& pid) {
    // The pointers point into `arguments` and `environment`, which are held by value until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so the daemon never reads the application's terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output->c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Standard error is a duplicate of the output file, so both streams append to the same
        // file.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The daemon is no part of the application's terminal session, and it gets its signals:
    // the application blocks SIGINT and SIGTERM for its own signalfd.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
    // The empty mask undoes the blocking the child would otherwise inherit from the application.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // argv[0] is used as the path with no PATH search; posix_spawn returns an error number rather
    // than setting errno.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? std::string() : arguments.front() + ": " + std::strerror(rc);
}

}  // namespace

// Always held by a shared_ptr, since the methods hand out shared_from_this() and weak_from_this().
std::shared_ptr<SupervisedExtensionHost> SupervisedExtensionHost::make(Options options) {
    return std::make_shared<SupervisedExtensionHost>(std::move(options));
}

SupervisedExtensionHost::SupervisedExtensionHost(Options options)
    : options_(std::move(options)),
      registryFolder_(options_.registryFolder.value_or(defaultRegistryFolder())),
      environment_(ownEnvironment()),
      queue_(makeSerialQueue("SupervisedExtensionHost.queue")) {
    // Without a locator of its own, extensions are looked up by findSystemExtension().
    if (!options_.locate) options_.locate = [](std::string_view id) { return findSystemExtension(id); };
}

SupervisedExtensionHost::~SupervisedExtensionHost() {
    // The daemons outlive the application, as system extensions do; only the watches end.
    for (auto& running : running_) {
        if (running->token) Reactor::instance().remove(running->token, running->pidfd.get());
        if (running->notifyToken) Reactor::instance().remove(running->notifyToken, running->notifyFd);
    }
    for (auto& cleanup : cleanups_) {
        if (cleanup->token) Reactor::instance().remove(cleanup->token, cleanup->pidfd.get());
    }
}

void SupervisedExtensionHost::setObserver(Observer observer) {
    // sync, so the observer is swapped on the queue and never while notify() runs.
    queue_->sync([&] { observer_ = std::move(observer); });
}

// Called on the queue only; an empty observer just drops the event.
void SupervisedExtensionHost::notify(Event event, pid_t pid) {
    if (observer_) observer_(event, pid);
}

std::filesystem::path SupervisedExtensionHost::entryPath(const std::string& identifier) const {
    return registryFolder_ / (identifier + ".json");
}

std::optional<SupervisedExtensionHost::Entry> SupervisedExtensionHost::readEntry(
    const std::string& identifier) const {
    // Registry files are small; 64 KiB is the most read.
    const FileRead read = readWholeFile(entryPath(identifier), 64 * 1024);
    if (read.status != FileRead::Status::read) return std::nullopt;
    // Parsed without exceptions: malformed JSON gives a discarded value, which is not an object.
    const auto json = nlohmann::json::parse(read.content, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    Entry entry;
    try {
        entry.properties.bundleIdentifier = json.at("identifier").get<std::string>();
        entry.properties.bundleVersion = json.at("version").get<std::string>();
        entry.properties.bundleShortVersion = json.at("shortVersion").get<std::string>();
        entry.properties.url = json.at("url").get<std::string>();
        entry.properties.executable = json.at("executable").get<std::string>();
        entry.pid = json.at("pid").get<pid_t>();
        entry.startTime = json.at("startTime").get<unsigned long long>();
    } catch (const nlohmann::json::exception&) {
        hostLog().error("Ignoring the malformed registry entry " + entryPath(identifier).string());
        return std::nullopt;
    }
    // A file must name the same identifier as its file name, or it is ignored.
    if (entry.properties.bundleIdentifier != identifier) return std::nullopt;
    return entry;
}

// Returns the failure's text, empty on success; the file is replaced atomically with mode 0600.
std::string SupervisedExtensionHost::writeEntry(const Entry& entry) const {
    std::error_code error;
    std::filesystem::create_directories(registryFolder_, error);
    if (error) return registryFolder_.string() + ": " + error.message();
    return writeFileAtomically(entryPath(entry.properties.bundleIdentifier), toJSON(entry).dump() + "\n",
                               0600);
}

// A missing file is no failure.
void SupervisedExtensionHost::removeEntry(const std::string& identifier) const {
    std::error_code ignored;
    std::filesystem::remove(entryPath(identifier), ignored);
}

// Synchronous: the caller waits until the queue has looked.
std::optional<pid_t> SupervisedExtensionHost::runningPid(const std::string& identifier) {
    std::optional<pid_t> pid;
    queue_->sync([&] {
        for (const auto& running : running_)
            if (running->identifier == identifier) pid = running->pid;
    });
    return pid;
}

void SupervisedExtensionHost::activate(std::shared_ptr<RequestReport> report) {
    // The strong reference keeps the host alive until the queued request has run.
    queue_->async([self = shared_from_this(), report = std::move(report)] { self->activateOnQueue(report); });
}

// Order: validate the identifier, locate the installed extension, then compare with the registry
// entry: a different version or executable asks for replacement, a matching entry whose daemon
// runs or can be adopted completes, and otherwise the daemon is started.
void SupervisedExtensionHost::activateOnQueue(const std::shared_ptr<RequestReport>& report) {
    const std::string& identifier = report->request().identifier();
    if (!validIdentifier(identifier)) {
        report->failed(makeSystemExtensionError(OSSystemExtensionError::extensionMissingIdentifier,
                                                "Not an extension identifier: \"" + identifier + "\""));
        return;
    }
    const auto properties = options_.locate(identifier);
    if (!properties) {
        report->failed(makeSystemExtensionError(OSSystemExtensionError::extensionNotFound,
                                                "No extension " + identifier + " is installed (looked in $" +
                                                    kExtensionPathEnv + " and <prefix>/libexec/kiv)"));
        return;
    }
    const auto entry = readEntry(identifier);
    const bool running = std::any_of(running_.begin(), running_.end(),
                                     [&](const auto& r) { return r->identifier == identifier; });
    // The answer may come on any thread, so it is handed onto the queue; the weak reference lets a
    // host that is gone drop it.
    if (entry && (entry->properties.bundleVersion != properties->bundleVersion ||
                  entry->properties.bundleShortVersion != properties->bundleShortVersion ||
                  entry->properties.executable != properties->executable)) {
        std::weak_ptr<SupervisedExtensionHost> weak = weak_from_this();
        report->askReplacement(
            entry->properties, *properties,
            [weak, report, old = *entry, properties = *properties](auto action) {
                auto self = weak.lock();
                if (!self) return;
                self->queue_->async([self, report, old, properties, action] {
                    if (action != OSSystemExtensionReplacementAction::replace) {
                        report->failed(makeSystemExtensionError(OSSystemExtensionError::requestCanceled,
                                                                "The replacement was declined"));
                        return;
                    }
                    // Adopting first puts a still-running old daemon into running_ so stop() can
                    // signal it; when none runs, stop() calls the continuation at once.
                    self->adopt(old);
                    self->stop(old.properties.bundleIdentifier,
                               [self, report, properties] { self->startAndReport(properties, report); });
                });
            });
        return;
    }
    // A matching entry whose process is gone (adopt() fails) falls through to a fresh start.
    if (entry && (running || adopt(*entry))) {
        report->finished(OSSystemExtensionRequestResult::completed);
        return;
    }
    startAndReport(*properties, report);
}

void SupervisedExtensionHost::startAndReport(const OSSystemExtensionProperties& properties,
                                             const std::shared_ptr<RequestReport>& report) {
    const std::string failure = start(properties);
    if (!failure.empty()) {
        report->failed(makeSystemExtensionError(OSSystemExtensionError::unknown, failure));
        return;
    }
    report->finished(OSSystemExtensionRequestResult::completed);
}

// Spawn, open a pidfd, write the registry entry, then watch; on a failure after the spawn the new
// process is killed and reaped before the failure's text is returned.
std::string SupervisedExtensionHost::start(const OSSystemExtensionProperties& properties) {
    std::vector<std::string> arguments{properties.executable.string()};
    arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
    // The watchdog's socket, before the spawn: the daemon is told its name.
    std::optional<NotifySocket> notifySocket =
        options_.watchdogInterval.count() > 0 ? openNotifySocket() : std::nullopt;
    std::string notifyName;
    if (options_.watchdogInterval.count() > 0) {
        if (notifySocket) notifyName = notifySocket->path;
        // errno comes from openNotifySocket(); the daemon then runs without a watchdog.
        if (notifyName.empty())
            hostLog().error(std::string("No watchdog for the extension: ") + std::strerror(errno));
    }
    pid_t pid = -1;
    if (auto failure = spawn(std::move(arguments),
                             daemonEnvironment(environment_, notifyName, options_.watchdogInterval),
                             options_.outputFile, pid);
        !failure.empty()) {
        return failure;
    }

    // The child is not reaped before this point, so its pid cannot yet belong to another process.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        std::string failure = std::string("pidfd_open: ") + std::strerror(errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return failure;
    }
    // The start time is recorded so that adopt() can later tell this process from a reused pid.
    Entry entry{properties, pid, processStartTime(pid)};
    if (std::string failure = writeEntry(entry); !failure.empty()) {
        pidfdSignal(pidfd, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(pidfd);
        return failure;
    }
    // child true: this host reaps it.
    Running& running = watch(properties.bundleIdentifier, pid, pidfd, true);
    running.executable = properties.executable;
    // The first interval counts from the start, until the daemon's first beat.
    running.lastBeat = running.startedAt;
    if (!notifyName.empty()) {
        auto handler =
            std::make_shared<NotifyWatch>(weak_from_this(), queue_, std::move(*notifySocket), pid,
                                          [pid](SupervisedExtensionHost& host) { host.onBeat(pid); });
        running.notifyFd = handler->fd();
        // The reactor's handler owns the socket; when add fails it returns 0, no check is
        // scheduled, and the handler's socket and folder go when it is released.
        running.notifyToken = Reactor::instance().add(running.notifyFd, EPOLLIN, handler);
        if (running.notifyToken != 0) checkBeats(pid, options_.watchdogInterval);
    }
    hostLog().notice("Started " + properties.executable.string() + " (pid " + std::to_string(pid) + ")");
    notify(Event::started, pid);
    return {};
}

// Updates every entry with that pid and tells the observer of each beat.
void SupervisedExtensionHost::onBeat(pid_t pid) {
    for (const auto& running : running_) {
        if (running->pid != pid) continue;
        running->lastBeat = processClock()->monotonic();
        notify(Event::beat, pid);
    }
}

// Reschedules itself while the daemon keeps beating; the chain ends once no entry has that pid.
void SupervisedExtensionHost::checkBeats(pid_t pid, std::chrono::nanoseconds after) {
    std::weak_ptr<SupervisedExtensionHost> weak = weak_from_this();
    queue_->asyncAfter(after, [weak, pid] {
        auto self = weak.lock();
        if (!self) return;
        const auto interval = self->options_.watchdogInterval;
        for (const auto& running : self->running_) {
            // A daemon being stopped is left to stop()'s own timeout.
            if (running->pid != pid || running->stopping) continue;
            // As a service manager does: killed once a whole interval passed since it last said it lives.
            const auto silent = processClock()->monotonic() - running->lastBeat;
            if (silent <= interval) {
                // Waits for the rest of the interval plus 1 ns: with a 10 s interval and 4 s of
                // silence, the next check comes 6 s later, just after a silent daemon would
                // overrun.
                self->checkBeats(pid, interval - silent + std::chrono::nanoseconds(1));
                return;
            }
            hostLog().error(running->identifier + " (pid " + std::to_string(pid) +
                            ") has not said it lives for the watchdog's interval: it hangs, killing it");
            self->killHung(*running);
            return;
        }
    });
}

// Blocks the queue for at most stopTimeout while the killed daemon dies, then handles the exit at
// once, with a cleanup that is also awaited here.
void SupervisedExtensionHost::killHung(Running& running) {
    pidfdSignal(running.pidfd.get(), SIGKILL);
    // Its exit is awaited here, and the cleanup and the restart go on from here: the reactor that
    // would tell of them is shared with sockets of other users.
    pollfd gone{running.pidfd.get(), POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options_.stopTimeout);
    // Retried on EINTR; a readable pidfd means the process has exited, and a timeout goes on
    // regardless.
    while (::poll(&gone, 1, static_cast<int>(wait.count())) < 0 && errno == EINTR) {
    }
    // Copied, since onExit() removes `running` from running_.
    const std::string identifier = running.identifier;
    onExit(identifier, running.pid, true);
}

// True when the identifier is already watched or the recorded process is verified alive; it is
// then watched as a non-child.
bool SupervisedExtensionHost::adopt(const Entry& entry) {
    const std::string& identifier = entry.properties.bundleIdentifier;
    for (const auto& running : running_)
        if (running->identifier == identifier) return true;
    // A zero pid or start time marks an entry afterExit() gave up on, which is never adopted.
    if (entry.pid <= 0 || entry.startTime == 0) return false;
    const int pidfd = pidfdOpen(entry.pid);
    if (pidfd < 0) return false;
    // Checked after the pidfd is held, so the pid cannot be reused between check and watch.
    std::error_code error;
    const auto executable =
        std::filesystem::read_symlink("/proc/" + std::to_string(entry.pid) + "/exe", error);
    // The start time, the readable /proc exe link and the executable path must all match the
    // entry.
    if (processStartTime(entry.pid) != entry.startTime || error ||
        executable != entry.properties.executable) {
        ::close(pidfd);
        return false;
    }
    watch(identifier, entry.pid, pidfd, false).executable = entry.properties.executable;
    return true;
}

// Adds the Running and registers its exit watch; when registration fails (token 0) it is still
// kept, but its exit goes unseen.
SupervisedExtensionHost::Running& SupervisedExtensionHost::watch(const std::string& identifier, pid_t pid,
                                                                 int pidfd, bool child) {
    auto running = std::make_unique<Running>();
    running->identifier = identifier;
    running->pid = pid;
    running->pidfd = FileDescriptor(pidfd);
    running->child = child;
    running->startedAt = processClock()->monotonic();
    auto handler = std::make_shared<PidfdWatch>(
        weak_from_this(), queue_, pidfd,
        [identifier, pid](SupervisedExtensionHost& host) { host.onExit(identifier, pid); });
    running->token = Reactor::instance().add(pidfd, EPOLLIN, handler);
    if (running->token == 0)
        hostLog().error("Cannot watch pid " + std::to_string(pid) + ": " + std::strerror(errno));
    running_.push_back(std::move(running));
    return *running_.back();
}

// No running daemon: the continuation runs at once. Otherwise SIGTERM now, and SIGKILL after
// stopTimeout if the same identifier and pid are still watched; the continuation runs from
// afterExit() once it has exited and been cleaned up.
void SupervisedExtensionHost::stop(const std::string& identifier, std::function<void()> then) {
    auto it = std::find_if(running_.begin(), running_.end(),
                           [&](const auto& r) { return r->identifier == identifier; });
    if (it == running_.end()) {
        then();
        return;
    }
    Running& running = **it;
    running.stopping = true;
    running.afterExit.push_back(std::move(then));
    pidfdSignal(running.pidfd.get(), SIGTERM);
    std::weak_ptr<SupervisedExtensionHost> weak = weak_from_this();
    const pid_t pid = running.pid;
    queue_->asyncAfter(options_.stopTimeout, [weak, identifier, pid] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& r : self->running_) {
            if (r->identifier == identifier && r->pid == pid) {
                hostLog().error("pid " + std::to_string(pid) + " did not stop: killing it");
                pidfdSignal(r->pidfd.get(), SIGKILL);
            }
        }
    });
}

// Only the watch matching both identifier and pid is handled, so a late event for an old pid does
// nothing.
void SupervisedExtensionHost::onExit(const std::string& identifier, pid_t pid, bool waitHere) {
    auto it = std::find_if(running_.begin(), running_.end(),
                           [&](const auto& r) { return r->identifier == identifier && r->pid == pid; });
    if (it == running_.end()) return;
    // Taken out of running_ into a shared_ptr that the cleanup's continuation holds until
    // afterExit() has run.
    std::shared_ptr<Running> running = std::move(*it);
    running_.erase(it);
    // The pidfd is readable, so the child has exited and WNOHANG reaps it without blocking.
    if (running->child) ::waitpid(pid, nullptr, WNOHANG);
    if (running->token) Reactor::instance().remove(running->token, running->pidfd.get());
    running->token = 0;
    if (running->notifyToken) Reactor::instance().remove(running->notifyToken, running->notifyFd);
    running->notifyToken = 0;
    std::weak_ptr<SupervisedExtensionHost> weak = weak_from_this();
    cleanUp(
        running->executable,
        [weak, running] {
            if (auto self = weak.lock()) self->afterExit(*running);
        },
        waitHere);
}

// Runs "<executable> cleanupArguments" without watchdog variables, then `then`; a failure to spawn
// or watch it is logged and `then` still runs.
void SupervisedExtensionHost::cleanUp(const std::filesystem::path& executable, std::function<void()> then,
                                      bool waitHere) {
    // Nothing to run: the continuation follows at once.
    if (options_.cleanupArguments.empty() || executable.empty()) {
        then();
        return;
    }
    std::vector<std::string> arguments{executable.string()};
    arguments.insert(arguments.end(), options_.cleanupArguments.begin(), options_.cleanupArguments.end());
    pid_t pid = -1;
    const std::string failure =
        spawn(arguments, daemonEnvironment(environment_, {}, {}), options_.outputFile, pid);
    // A pidfd is opened only when the spawn succeeded.
    const int pidfd = failure.empty() ? pidfdOpen(pid) : -1;
    if (pidfd < 0) {
        hostLog().error("Cannot clean up after " + executable.string() + ": " +
                        (failure.empty() ? std::string("pidfd_open: ") + std::strerror(errno) : failure));
        // Spawned but unwatchable: reaped by waiting for its end.
        if (failure.empty()) ::waitpid(pid, nullptr, 0);
        then();
        return;
    }
    // Called from killHung(): the cleanup is awaited on the queue for at most stopTimeout, then
    // killed if still running.
    if (waitHere) {
        pollfd ended{pidfd, POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options_.stopTimeout);
        int ready = -1;
        while ((ready = ::poll(&ended, 1, static_cast<int>(wait.count()))) < 0 && errno == EINTR) {
        }
        // A cleanup that hangs is killed: the host goes on in any case.
        if (ready == 0) pidfdSignal(pidfd, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(pidfd);
        then();
        return;
    }
    // Otherwise it is watched through the reactor and `then` runs when its pidfd fires.
    auto cleanup = std::make_unique<Cleanup>();
    cleanup->pid = pid;
    cleanup->pidfd = FileDescriptor(pidfd);
    cleanup->then = std::move(then);
    // Looked up by pid, since the Cleanup is owned by cleanups_; an entry already gone means
    // nothing to do.
    const auto ended = [pid](SupervisedExtensionHost& host) {
        const auto it = std::find_if(host.cleanups_.begin(), host.cleanups_.end(),
                                     [&](const auto& c) { return c->pid == pid; });
        if (it == host.cleanups_.end()) return;
        const auto done = std::move(*it);
        host.cleanups_.erase(it);
        ::waitpid(pid, nullptr, WNOHANG);
        done->then();
    };
    cleanup->token = Reactor::instance().add(
        pidfd, EPOLLIN, std::make_shared<PidfdWatch>(weak_from_this(), queue_, pidfd, ended));
    // Not watchable: the queue waits for its end here instead.
    if (cleanup->token == 0) {
        ::waitpid(pid, nullptr, 0);
        cleanup->then();
        return;
    }
    cleanups_.push_back(std::move(cleanup));
    // A cleanup that hangs is killed: the host goes on in any case.
    std::weak_ptr<SupervisedExtensionHost> weak = weak_from_this();
    // A cleanup that has already ended is no longer in cleanups_ and is not signalled.
    queue_->asyncAfter(options_.stopTimeout, [weak, pid] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& c : self->cleanups_) {
            if (c->pid == pid) pidfdSignal(c->pidfd.get(), SIGKILL);
        }
    });
}

// The end of every exit, on the queue once any cleanup is done.
void SupervisedExtensionHost::afterExit(const Running& running) {
    const std::string& identifier = running.identifier;
    const pid_t pid = running.pid;
    // Stopped on request: the exit is told and every stop() continuation runs, in the order they
    // were added.
    if (running.stopping) {
        notify(Event::exited, pid);
        for (auto& then : running.afterExit) then();
        return;
    }
    // Exited on its own: started again while it stays registered. The observer hears of the exit
    // only once the restart is armed, so that whoever acts on the exit (a clock moved on) finds it.
    auto entry = readEntry(identifier);
    // No entry left (deactivated): nothing is restarted.
    if (!entry) {
        notify(Event::exited, pid);
        return;
    }
    // Counts consecutive quick exits: with stableAfter 10 s, an exit 3 s after the start adds one,
    // and an exit after a longer run resets the count to 0; with restartLimit 3 the fourth quick
    // exit in a row gives up.
    const bool quick = processClock()->monotonic() - running.startedAt < options_.stableAfter;
    int& count = quickExits_[identifier];
    count = quick ? count + 1 : 0;
    if (count > options_.restartLimit) {
        hostLog().error(identifier + " keeps exiting: not started again until it is activated again");
        count = 0;
        // Zeroed so that adopt() refuses the entry; the properties stay, so a later activate()
        // finds it unadoptable and starts the daemon afresh.
        entry->pid = 0;
        entry->startTime = 0;
        (void)writeEntry(*entry);
        notify(Event::exited, pid);
        return;
    }
    hostLog().notice(identifier + " (pid " + std::to_string(pid) + ") exited: starting it again");
    std::weak_ptr<SupervisedExtensionHost> weak = weak_from_this();
    // The delay may see a deactivation or another start meanwhile, so the entry and running_ are
    // checked again before starting.
    queue_->asyncAfter(options_.restartDelay, [weak, identifier] {
        auto self = weak.lock();
        if (!self) return;
        const auto entry = self->readEntry(identifier);
        const bool running = std::any_of(self->running_.begin(), self->running_.end(),
                                         [&](const auto& r) { return r->identifier == identifier; });
        if (!entry || running) return;
        if (const std::string failure = self->start(entry->properties); !failure.empty())
            hostLog().error("Cannot start " + identifier + " again: " + failure);
    });
    notify(Event::exited, pid);
}

// Fails when the identifier is invalid or has no registry entry; otherwise the daemon is stopped
// and the report finished once it has exited.
void SupervisedExtensionHost::deactivate(std::shared_ptr<RequestReport> report) {
    queue_->async([self = shared_from_this(), report = std::move(report)] {
        const std::string& identifier = report->request().identifier();
        const auto entry = validIdentifier(identifier) ? self->readEntry(identifier) : std::nullopt;
        if (!entry) {
            report->failed(makeSystemExtensionError(OSSystemExtensionError::extensionNotFound,
                                                    "No extension " + identifier + " is activated"));
            return;
        }
        // Adopting puts a daemon started by an earlier host into running_, so stop() can signal
        // it.
        self->adopt(*entry);
        // Forgotten first, so that its exit is not taken for a crash.
        self->removeEntry(identifier);
        // The report finishes only after the daemon has exited and been cleaned up, or at once
        // when none was running.
        self->stop(identifier, [report] { report->finished(OSSystemExtensionRequestResult::completed); });
    });
}

}  // namespace platform
