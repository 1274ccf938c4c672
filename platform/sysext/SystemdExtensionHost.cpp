/*
 * Activates and deactivates the extension as a systemd unit by calling the systemd manager over
 * the system D-Bus. Activation enables the unit file, reloads the manager and starts the unit;
 * deactivation stops the unit, disables its file and reloads. A Chain sends these calls one after
 * another and reports to the RequestReport. It hands each call to a Bus, which owns one sd-bus
 * connection used only on the reactor thread and opened lazily on the first call. The Bus drives
 * sd_bus_process from reactor events on a duplicate of the bus descriptor and from timers armed
 * for sd-bus's deadlines.
 */
#include "platform/sysext/SystemdExtensionHost.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/Reactor.hpp"
#include "platform/SystemLog.hpp"

namespace platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
// The error a call gets when it was sent without interactive authorization and polkit must ask the
// user. Chain retries on it once; toExtensionError maps it to authorizationRequired.
constexpr const char* kInteractionRequired = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
// The user may take a while to answer the polkit agent.
constexpr std::uint64_t kInteractiveTimeoutMicroseconds = 10ull * 60 * 1000 * 1000;

const SystemLog& hostLog() {
    static NoDestructor<SystemLog> log("com.kiv.veltrix", "SystemExtensions");
    return *log;
}

// Microseconds on CLOCK_MONOTONIC, the clock of the absolute deadlines that sd_bus_get_timeout
// gives, so process() can turn a deadline into a delay.
std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// On success ok is true and both names stay empty; otherwise they carry the D-Bus error name and
// message that Chain and toExtensionError inspect.
struct CallResult {
    bool ok = false;
    std::string errorName;
    std::string errorMessage;
};

// One method call of the manager: its member and how its arguments are appended.
struct Step {
    std::string member;
    // Empty for a method without arguments (Reload), in which case callOnReactor skips it; returns
    // a negative errno on failure, as sd-bus calls do.
    std::function<int(sd_bus_message*)> append;
};

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

}  // namespace

// One system-bus connection shared by all calls of a host. Its members are touched on the reactor
// thread only: call() and shutdown() post there, and each posted task holds a shared_ptr, so the
// Bus outlives it.
struct SystemdExtensionHost::Bus final : Reactor::Handler, std::enable_shared_from_this<Bus> {
    // One outstanding method call, kept in `pending` under its id; its address is the userdata
    // that sd-bus hands back to onReply.
    struct Pending {
        Bus* bus = nullptr;
        std::uint64_t id = 0;
        sd_bus_slot* slot = nullptr;
        std::function<void(CallResult)> done;
        ~Pending() { sd_bus_slot_unref(slot); }
    };

    explicit Bus(std::optional<std::string> address) : address(std::move(address)) {}
    ~Bus() override {
        if (fd >= 0) ::close(fd);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Any thread: the call goes out on the reactor thread; `done` runs there.
    void call(Step step, bool interactive, std::function<void(CallResult)> done) {
        Reactor::instance().post(
            [self = shared_from_this(), step = std::move(step), interactive,
             done = std::move(done)]() mutable { self->callOnReactor(step, interactive, std::move(done)); });
    }

    // Closing fails every outstanding call with Disconnected; a later call opens a new connection.
    void shutdown() {
        Reactor::instance().post([self = shared_from_this()] { self->close(); });
    }

    void onEvents(std::uint64_t, std::uint32_t) override { process(); }

private:
    // Returns an empty string when a connection exists or was just made, else the failure text. A
    // failure keeps nothing, so the next call tries again.
    std::string open() {
        if (bus) return {};
        sd_bus* made = nullptr;
        int r = 0;
        // As sd_bus_open_system() would, but taking no descriptors: the bus would hand us those of
        // any of its users, and their close could hold the reactor.
        const char* system = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
        r = sd_bus_new(&made);
        // Address order: the Bus's own address, then a non-empty DBUS_SYSTEM_BUS_ADDRESS
        // (secure_getenv gives null in a setuid process), then the standard system socket.
        if (r >= 0)
            r = sd_bus_set_address(made, address             ? address->c_str()
                                         : system && *system ? system
                                                             : "unix:path=/run/dbus/system_bus_socket");
        if (r >= 0) r = sd_bus_set_bus_client(made, 1);
        if (r >= 0) r = sd_bus_negotiate_fds(made, 0);
        if (r >= 0) r = sd_bus_start(made);
        if (r < 0) {
            sd_bus_unref(made);
            return std::string("cannot connect to the system bus: ") + std::strerror(-r);
        }
        bus.reset(made);
        // The reactor watches a descriptor of ours: sd-bus closes its own as the
        // connection fails, before the watch is removed, and the number may be another
        // thread's file by then.
        fd = ::fcntl(sd_bus_get_fd(made), F_DUPFD_CLOEXEC, 0);
        // A failed dup leaves token at 0, and the failure text below then carries fcntl's errno.
        if (fd >= 0) {
            token = Reactor::instance().add(fd, static_cast<std::uint32_t>(sd_bus_get_events(made)),
                                            shared_from_this());
        }
        if (token == 0) {
            std::string failure = std::string("cannot watch the bus: ") + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            fd = -1;
            bus.reset();
            return failure;
        }
        return {};
    }

    // The watch is removed before the duplicate is closed. Pending calls are moved out and failed
    // only after the connection is dropped, so their callbacks run against a closed Bus.
    void close() {
        if (token) Reactor::instance().remove(token, fd);
        token = 0;
        if (fd >= 0) ::close(fd);
        fd = -1;
        auto failed = std::move(pending);
        pending.clear();
        bus.reset();
        for (auto& [id, call] : failed) {
            if (call->done)
                call->done(CallResult{false, "org.freedesktop.DBus.Error.Disconnected", "The bus went away"});
        }
    }

    // A failed message build or flag skips the send; then, as for a failed sd_bus_call_async,
    // `done` runs at once with Failed and the member's name. Timeout 0 leaves sd-bus's default,
    // while an interactive call waits up to ten minutes.
    void callOnReactor(const Step& step, bool interactive, std::function<void(CallResult)> done) {
        if (const std::string failure = open(); !failure.empty()) {
            done(CallResult{false, "org.freedesktop.DBus.Error.NoServer", failure});
            return;
        }
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(bus.get(), &message, kDestination, kPath, kManager,
                                               step.member.c_str());
        if (r >= 0 && step.append) r = step.append(message);
        if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(message, interactive ? 1 : 0);
        auto call = std::make_unique<Pending>();
        call->bus = this;
        call->id = ++nextId;
        call->done = std::move(done);
        if (r >= 0) {
            r = sd_bus_call_async(bus.get(), &call->slot, message, &Bus::onReply, call.get(),
                                  interactive ? kInteractiveTimeoutMicroseconds : 0);
        }
        sd_bus_message_unref(message);
        if (r < 0) {
            call->done(CallResult{false, "org.freedesktop.DBus.Error.Failed",
                                  step.member + ": " + std::strerror(-r)});
            return;
        }
        pending.emplace(call->id, std::move(call));
        // Processing now writes the queued message and updates the watched events and the timer
        // for the reply's deadline.
        process();
    }

    // Extracting the node keeps the Pending and its `done` alive through the callback; on return
    // the node is destroyed, which unrefs the slot.
    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* call = static_cast<Pending*>(userdata);
        auto node = call->bus->pending.extract(call->id);
        CallResult result;
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            result.errorName = error->name ? error->name : "";
            result.errorMessage = error->message ? error->message : "";
        } else {
            result.ok = true;
        }
        if (call->done) call->done(std::move(result));
        return 1;
    }

    // Runs sd-bus until it has nothing left to do, then sets the events the reactor should wait
    // for. A processing error logs, closes the bus and fails every pending call.
    void process() {
        if (!bus) return;
        int r = 0;
        while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        if (r < 0) {
            hostLog().error(std::string("The system bus connection failed: ") + std::strerror(-r));
            close();
            return;
        }
        Reactor::instance().modify(token, fd, static_cast<std::uint32_t>(sd_bus_get_events(bus.get())));
        std::uint64_t until = std::numeric_limits<std::uint64_t>::max();
        // A timer is armed only for a deadline earlier than the one already armed: with a timer
        // due 5 s from now, a deadline 3 s away arms another and one 7 s away arms none. The
        // maximum value means no deadline and arms nothing. A fired timer resets armedDeadline and
        // processes, which arms the next timer.
        if (sd_bus_get_timeout(bus.get(), &until) < 0 || until >= armedDeadline) return;
        armedDeadline = until;
        const std::uint64_t now = monotonicMicroseconds();
        const auto delay = std::chrono::microseconds(until > now ? until - now : 0);
        // The timer keeps only a weak reference and runs its work on the reactor thread, so a Bus
        // that has been dropped is neither kept alive nor touched.
        std::weak_ptr<Bus> weak = weak_from_this();
        globalQueue()->asyncAfter(delay, [weak] {
            Reactor::instance().post([weak] {
                if (auto self = weak.lock()) {
                    self->armedDeadline = std::numeric_limits<std::uint64_t>::max();
                    self->process();
                }
            });
        });
    }

    const std::optional<std::string> address;
    // Reactor thread only. The calls go before the bus: their slots belong to it.
    std::unique_ptr<sd_bus, BusClose> bus;
    std::map<std::uint64_t, std::unique_ptr<Pending>> pending;
    std::uint64_t nextId = 0;
    std::uint64_t token = 0;
    int fd = -1;
    std::uint64_t armedDeadline = std::numeric_limits<std::uint64_t>::max();
};

namespace {

// Access denial and required interaction become authorizationRequired, a missing unit or unit file
// becomes extensionNotFound, and anything else becomes unknown; the text keeps the D-Bus name and
// message.
ErrorObject toExtensionError(const CallResult& result) {
    const std::string text = result.errorName + ": " + result.errorMessage;
    if (result.errorName == "org.freedesktop.DBus.Error.AccessDenied" ||
        result.errorName == kInteractionRequired) {
        return makeSystemExtensionError(OSSystemExtensionError::authorizationRequired, text);
    }
    if (result.errorName == "org.freedesktop.systemd1.NoSuchUnit" ||
        result.errorName == "org.freedesktop.DBus.Error.FileNotFound") {
        return makeSystemExtensionError(OSSystemExtensionError::extensionNotFound, text);
    }
    return makeSystemExtensionError(OSSystemExtensionError::unknown, text);
}

// Runs `steps` in order on `bus`; the first that needs interaction is told once and sent again
// interactively (as is every later step).
class Chain : public std::enable_shared_from_this<Chain> {
public:
    Chain(std::shared_ptr<SystemdExtensionHost::Bus> bus, std::vector<Step> steps,
          std::shared_ptr<RequestReport> report)
        : bus_(std::move(bus)), steps_(std::move(steps)), report_(std::move(report)) {}

    // The callback's shared_ptr keeps the chain alive until the last step answers; only passing
    // the last step reports completed.
    void next() {
        if (index_ == steps_.size()) {
            report_->finished(OSSystemExtensionRequestResult::completed);
            return;
        }
        bus_->call(steps_[index_], interactive_,
                   [self = shared_from_this()](const CallResult& result) { self->answered(result); });
    }

private:
    // A success moves to the next step. The first InteractiveAuthorizationRequired sends the same
    // step again, interactively, with the index unchanged. A second one, or any other error, fails
    // the request and ends the chain.
    void answered(const CallResult& result) {
        if (result.ok) {
            ++index_;
            next();
            return;
        }
        if (result.errorName == kInteractionRequired && !interactive_) {
            interactive_ = true;
            report_->needsUserApproval();
            next();
            return;
        }
        report_->failed(toExtensionError(result));
    }

    std::shared_ptr<SystemdExtensionHost::Bus> bus_;
    std::vector<Step> steps_;
    std::shared_ptr<RequestReport> report_;
    std::size_t index_ = 0;
    bool interactive_ = false;
};

// Arguments: a string array holding just the unit, then runtime false so that the change is
// persistent; EnableUnitFiles also takes force, which is sent as true.
Step unitFiles(const char* member, const std::string& unit, bool enable) {
    return Step{member, [unit, enable](sd_bus_message* m) {
                    int r = sd_bus_message_append_strv(
                        m, std::vector<char*>{const_cast<char*>(unit.c_str()), nullptr}.data());
                    if (r < 0) return r;
                    // runtime false; EnableUnitFiles also takes force true.
                    return enable ? sd_bus_message_append(m, "bb", 0, 1) : sd_bus_message_append(m, "b", 0);
                }};
}

// Mode "replace" lets the start or stop job replace a conflicting job already queued for the unit.
Step unitJob(const char* member, const std::string& unit) {
    return Step{member, [unit](sd_bus_message* m) {
                    return sd_bus_message_append(m, "ss", unit.c_str(), "replace");
                }};
}

}  // namespace

SystemdExtensionHost::SystemdExtensionHost(Options options)
    : options_(std::move(options)), bus_(std::make_shared<Bus>(options_.busAddress)) {}

// Outstanding calls then fail with Disconnected; the posted task keeps the Bus alive until it has
// closed.
SystemdExtensionHost::~SystemdExtensionHost() { bus_->shutdown(); }

void SystemdExtensionHost::activate(std::shared_ptr<RequestReport> report) {
    const std::string& unit = options_.unitName;
    // The unit file is enabled first and the manager reloaded, so that StartUnit runs with the
    // unit's configuration as now installed.
    std::vector<Step> steps{unitFiles("EnableUnitFiles", unit, true), Step{"Reload", {}},
                            unitJob("StartUnit", unit)};
    std::make_shared<Chain>(bus_, std::move(steps), std::move(report))->next();
}

void SystemdExtensionHost::deactivate(std::shared_ptr<RequestReport> report) {
    const std::string& unit = options_.unitName;
    // The unit is stopped while its file is still enabled; Reload comes last, after the links are
    // removed.
    std::vector<Step> steps{unitJob("StopUnit", unit), unitFiles("DisableUnitFiles", unit, false),
                            Step{"Reload", {}}};
    std::make_shared<Chain>(bus_, std::move(steps), std::move(report))->next();
}

}  // namespace platform
