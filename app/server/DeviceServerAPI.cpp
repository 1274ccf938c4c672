/*
 * Builds and sends the device server's two JSON-RPC calls: registering the computer with an
 * install key, and requesting its configuration with a device key. Each call rebuilds the
 * Networking transport from the stored server address, encodes its request and posts it. It then
 * blocks on a semaphore in a shared Cells record until the reply handler fills that record or a
 * time limit passes. The newest transport is kept under mutex_ for networking(), and both calls
 * return an empty reply whenever nothing could be sent or nothing came back in time.
 */
#include "app/server/DeviceServerAPI.hpp"

#include <algorithm>
#include <random>

#include "app/Logger/StandardOutput.hpp"
#include "app/server/CommmonValidator.hpp"
#include "model/JSONCoder.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using K = XNCServerInfoSection;

// How long past the transport's own limit a caller waits for a completion that never comes.
constexpr std::chrono::milliseconds kBackstop = 5s;
// The longest single wait on the main thread before the main loop is run once more, so main-thread
// work keeps moving while a call blocks there.
constexpr std::chrono::milliseconds kMainThreadWait = 1s;

// Gives a request identifier from 1 to 999: the distribution yields 0..998, then 1 is added. Each
// thread seeds its own generator once, so no lock is needed.
std::int64_t randomIdentifier() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::int64_t>(0, 998)(generator) + 1;
}

// What a reply handler stores for its waiting caller; shared because a handler may run after a
// backstopped caller has gone.
template <class Reply>
struct Cells {
    std::mutex mutex;
    Reply reply;  // guarded by mutex
    // Signalled by the reply handler after it has written `reply`; the caller waits on it.
    platform::Semaphore done;
};

}  // namespace

// Each function asks a new HostIdentity, so interfaces and OS version are read when a request is
// built, not when the API is made.
DeviceServerAPI::SystemFacts DeviceServerAPI::SystemFacts::system() {
    return SystemFacts{[] { return platform::HostIdentity().networkInterfaces(); },
                       [] { return platform::HostIdentity().osVersion(); }};
}

// Collaborators come from the registry and the transport gets default NetworkingOptions.
DeviceServerAPI::DeviceServerAPI()
    : DeviceServerAPI(Injected<Settings>(), Injected<KIVLogger>(), Injected<ComputerNameManager>(), {}) {}

DeviceServerAPI::DeviceServerAPI(Injected<Settings> settings, Injected<KIVLogger> logger,
                                 Injected<ComputerNameManager> computerNameManager,
                                 NetworkingOptions transport, SystemFacts facts)
    : _settings(std::move(settings)),
      _logger(std::move(logger)),
      _computerNameManager(std::move(computerNameManager)),
      concurrentQueue(platform::makeConcurrentQueue("DeviceServerAPI.queue")),
      transport_(std::move(transport)),
      facts_(std::move(facts)) {}

void DeviceServerAPI::log(const std::string& message) const {
    _logger->log(message, model::LogLevel::production);
}

// The transport that configuredSnapshot last stored, read under mutex_ because calls may run on
// several threads.
std::shared_ptr<Networking> DeviceServerAPI::networking() const {
    std::lock_guard lock(mutex_);
    return networking_;
}

// Only the side effect is wanted: the stored transport is rebuilt from the current settings.
void DeviceServerAPI::configureNetworking() { (void)configuredSnapshot(); }

// Makes a new Networking on every call, so a changed RPC_URL or weak-key setting takes effect on
// the next request. Without a usable address it changes nothing and returns the previously stored
// transport, whatever that is.
std::shared_ptr<Networking> DeviceServerAPI::configuredSnapshot() {
    const auto& defaults = _settings->userDefaults();
    std::optional<platform::URL> url;
    if (const auto text = defaults->stringForKey(std::string(rawValue(K::rpcURL))))
        url = Settings::serverURL(*text);
    if (!url) {
        log("missing RTC_URL in configureNetworking");
        return networking();
    }
    // Only the exact text "true" turns peer verification off; "TRUE" or "1" leave it on.
    const bool allowWeakKey = defaults->stringForKey(std::string(rawValue(K::allowWeakKey))) == "true";
    auto made = std::make_shared<Networking>(std::move(*url), allowWeakKey, transport_, _logger);
    // The lock covers only publishing the new transport; building it needs no lock.
    std::lock_guard lock(mutex_);
    networking_ = made;
    return made;
}

// Off the main thread this is one plain wait. On the main thread the wait is cut into slices, and
// the main loop runs between them; for a 3.5 s limit that is 1 s, 1 s, 1 s, then 0.5 s. A timeout
// is silent, and the caller then reads whatever the Cells record holds.
void DeviceServerAPI::waitForReply(platform::Semaphore& done, std::chrono::milliseconds limit) const {
    if (!platform::isMainThread()) {
        (void)done.waitFor(limit);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline has passed without a signal; the caller gets the record as it stands,
        // normally empty.
        if (left <= 0ms) return;
        if (done.waitFor(std::min(left, kMainThreadWait))) return;
        platform::runMainLoopOnce(0ms);
    }
}

Payload DeviceServerAPI::registrationPayload(const std::string& key, const std::string& name,
                                             std::int64_t identifier) {
    Payload payload;
    payload.jsonrpc = kJSONRPCVersion;
    payload.identifier = identifier;
    payload.method = std::string(rawValue(ServerMethods::accountAddDevice));
    payload.params = PayloadParams{key, name, kRegistrationType, kClientVersion};
    return payload;
}

// Returns an empty reply when encoding fails, when no transport exists, or when the wait runs out.
// The Cells record is shared with the handler, so a reply arriving after a timeout writes into
// memory that still exists.
DeviceServerAPI::RegistrationReply DeviceServerAPI::registerDevice(const std::string& key,
                                                                   const std::string& name) {
    auto cells = std::make_shared<Cells<RegistrationReply>>();
    const auto transport = configuredSnapshot();
    auto data = registrationPayload(key, name, randomIdentifier()).toData();
    if (!data) {
        printLine("error in converting the payload to data: " + data.error().description());
        log("Failed to extract data from dataFromPayload()");
        return {};
    }
    if (!transport) return {};  // nothing to send with: no reply will ever come
    // Posted from here, not from other work that holds the transport: a reply may come before such
    // work ends, and the transport would outlive the call that waited for it.
    transport->post(std::move(*data), ServerMethods::accountAddDevice,
                    serverPath(ServerMethods::accountAddDevice),
                    [cells](std::optional<ServerResponse> reply, std::optional<platform::HTTPError> error,
                            const std::optional<model::DeviceError>&) {
                        {
                            std::lock_guard lock(cells->mutex);
                            // Only a registration result is kept as the reply; the transport error
                            // is stored either way, possibly as nothing.
                            if (reply && std::holds_alternative<model::MainConfiguration>(*reply)) {
                                cells->reply.reply = std::get<model::MainConfiguration>(std::move(*reply));
                            }
                            cells->reply.error = std::move(error);
                        }
                        cells->done.signal();
                    });
    // The wait allows the transport's own limit plus the backstop, for example 30 s + 5 s = 35 s.
    waitForReply(cells->done, transport->timeLimit() + kBackstop);
    // Locked because after a timeout the handler may still be writing the record.
    std::lock_guard lock(cells->mutex);
    return cells->reply;
}

std::string DeviceServerAPI::checkedEmail(const std::string& email) {
    return CommmonValidator::contains(email, R"(^\S+@\S+\.\S+$)") ? email : email + ".local";
}

// Lists each network interface by name and wireless flag, with both other NIC members empty. The
// OS is reported as "major.minor", and a default OSVersion is used when the version is unknown.
DeviceRequestModel DeviceServerAPI::configurationRequest(const std::string& deviceKey,
                                                         const std::optional<std::string>& locationName,
                                                         const std::string& email,
                                                         const std::string& userName) const {
    Extra extra;
    for (const auto& interface : facts_.interfaces()) {
        extra.nics.push_back(NIC{interface.name, interface.wireless, std::nullopt, std::nullopt});
    }
    const auto version = facts_.osVersion().value_or(platform::OSVersion{});
    extra.os = OperatingSystemInfo{kOperatingSystemType,
                                   std::to_string(version.major) + "." + std::to_string(version.minor)};

    DeviceRequestModel request;
    request.jsonrpc = kJSONRPCVersion;
    request.method = std::string(rawValue(ServerMethods::configDevice));
    request.params.device = Device{deviceKey, kClientVersion};
    request.params.extra = std::move(extra);
    // The second Location member is true when the name is absent or empty.
    request.params.location = model::Location{locationName, !locationName || locationName->empty()};
    request.params.user = User{email, userName, std::nullopt};
    return request;
}

// The user email is the stored customer email when one exists, otherwise the computer's own email,
// and either way it passes through checkedEmail. Failures produce an empty reply, as in
// registerDevice.
DeviceServerAPI::ConfigurationReply DeviceServerAPI::configureDevice(
    const std::string& deviceKey, const std::optional<std::string>& locationName) {
    auto cells = std::make_shared<Cells<ConfigurationReply>>();
    const auto transport = configuredSnapshot();
    const auto customer = _settings->userDefaults()->stringForKey(std::string(rawValue(K::customerEmail)));
    const std::string userName = _computerNameManager->fullUserName();
    const std::string email = checkedEmail(customer ? *customer : _computerNameManager->getEMail());
    log("Calling configureDevice with username " + userName + " for email " + email);

    model::JSONEncoder encoder{.sortedKeys = true,
                               .dateEncodingStrategy = model::DateEncodingStrategy::iso8601};
    auto data = encoder.encode(configurationRequest(deviceKey, locationName, email, userName));
    if (!data) {
        printLine("error in converting the payload to data: " + data.error().description());
        log("Failed to extract data from dataFromConfigRequest()");
        return {};
    }
    if (!transport) return {};
    transport->post(std::move(*data), ServerMethods::configDevice, serverPath(ServerMethods::configDevice),
                    [cells](std::optional<ServerResponse> reply, std::optional<platform::HTTPError> error,
                            const std::optional<model::DeviceError>& deviceError) {
                        {
                            std::lock_guard lock(cells->mutex);
                            if (reply && std::holds_alternative<model::DeviceConfiguration>(*reply)) {
                                auto& configuration = std::get<model::DeviceConfiguration>(*reply);
                                // An error inside a decoded configuration is copied into
                                // deviceError, and the configuration itself is still kept as the
                                // reply.
                                if (configuration.error) cells->reply.deviceError = configuration.error;
                                cells->reply.reply = std::move(configuration);
                            }
                            cells->reply.error = std::move(error);
                            (void)deviceError;  // the configuration's own error member is the one kept
                        }
                        cells->done.signal();
                    });
    waitForReply(cells->done, transport->timeLimit() + kBackstop);
    std::lock_guard lock(cells->mutex);
    return cells->reply;
}

// One shared DeviceServerAPI for the whole program.
Service deviceServerAPIService() {
    return Service::make<DeviceServerAPI>(Service::LifeCycle::global,
                                          [] { return std::make_shared<DeviceServerAPI>(); });
}

}  // namespace kiv
