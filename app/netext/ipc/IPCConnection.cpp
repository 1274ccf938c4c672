/*
 * Carries the link between the application and its network extension over the platform's XPC
 * connections. shared() gives one process-wide instance. It acts as a client on the application
 * side (registerWithExtension) and as listener and exported provider on the extension side
 * (startListener, shouldAcceptNewConnection). Listener, current connection, provider proxy,
 * delegate and the last received network configuration live together behind members_. Handlers
 * hold only weak references, and invalidation, interruption and proxy errors all end in
 * dropConnection, which forgets a connection only while it is still the current one.
 */
#include "app/netext/ipc/IPCConnection.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <utility>

#include "model/JSONCoder.hpp"
#include "platform/NoDestructor.hpp"

namespace kiv {
namespace {

// The platform's default log: no subsystem, no category.
const platform::SystemLog& defaultLog() {
    // Never destroyed, so logging stays usable while statics are torn down at exit.
    static platform::NoDestructor<platform::SystemLog> log("", "");
    return *log;
}

// Logs a fault and writes to stderr before aborting; being noreturn lets machServiceName end
// without a return value.
[[noreturn]] void stopProcess(std::string_view message) {
    platform::SystemLog(IPCConnection::kLogSubsystem, IPCConnection::kLogCategory)
        .log(platform::LogType::fault, message);
    std::cerr << "BrannockCloud/IPCConnection: Fatal error: " << message << std::endl;
    std::abort();
}

// The link is the application's: only root and the members of the group that the
// installation puts the application's users in may connect. The largest message is a
// configuration (up to 1 MiB of JSON, base64-encoded in the frame).
platform::XPCListenerLimits linkLimits() {
    platform::XPCListenerLimits limits;
    const char* group = std::getenv(IPCConnection::kLinkGroupEnv);
    // An unset or empty variable falls back to the group "kiv".
    limits.accessGroup = group != nullptr && *group != '\0' ? group : "kiv";
    // 1 MiB of JSON base64-encodes to about 1.34 MiB, which leaves room under 2 MiB for the
    // frame's other fields.
    limits.perConnection.maxFrameSize = 2 * 1024 * 1024;
    return limits;
}

// A bundle without a display name replies as "unknown".
std::string displayNameOrUnknown() { return platform::Bundle::main().displayName().value_or("unknown"); }

}  // namespace

std::shared_ptr<IPCConnection> IPCConnection::shared() {
    // Created on the first call and never destroyed; every later call returns the same shared
    // pointer.
    static platform::NoDestructor<std::shared_ptr<IPCConnection>> instance(create());
    return *instance;
}

std::shared_ptr<IPCConnection> IPCConnection::create() { return std::make_shared<IPCConnection>(); }

// A missing NetworkExtension entry, a non-object entry, or a missing or non-string
// NEMachServiceName ends the process.
std::string IPCConnection::machServiceName(const platform::Bundle& bundle) {
    const auto* networkExtension = bundle.objectForInfoDictionaryKey("NetworkExtension");
    if (networkExtension != nullptr && networkExtension->is_object()) {
        auto it = networkExtension->find("NEMachServiceName");
        if (it != networkExtension->end() && it->is_string()) return it->get<std::string>();
    }
    stopProcess("Mach service name is missing from the Info.plist");
}

void IPCConnection::dropConnection(const std::shared_ptr<platform::XPCConnection>& connection) {
    // Declared before the lock guard so that they outlive it: the released connection and proxy
    // are destroyed after the lock is let go.
    std::shared_ptr<platform::XPCConnection> dropped;
    std::shared_ptr<ProviderCommunication> droppedProxy;
    auto m = members_.lock();
    // A handler for a replaced connection, or one whose weak pointer has expired (null), leaves
    // the current state alone.
    if (!connection || m->currentConnection != connection) return;
    dropped = std::move(m->currentConnection);
    m->currentConnection.reset();
    droppedProxy = std::move(m->providerProxy);  // it sends on the same connection
    m->providerProxy.reset();
}

// ---- application side ----

void IPCConnection::registerWithExtension(const platform::Bundle& extensionBundle,
                                          const std::weak_ptr<AppCommunication>& delegate,
                                          std::function<void(std::string)> completionHandler) {
    std::shared_ptr<platform::XPCConnection> connection;
    // Holds any replaced connection until the lock is released, so its destruction runs outside
    // the lock.
    std::shared_ptr<platform::XPCConnection> released;
    {
        auto m = members_.lock();
        m->delegate = delegate;
        // An existing connection means no new one is built, and the caller hears "already
        // registered" below.
        if (!m->currentConnection) {
            connection = platform::XPCConnection::makeWithMachServiceName(machServiceName(extensionBundle));
            // Without a service manager the daemon is this process's child, of its user: for a run
            // as root, a listener of anyone else (the run folder's owner) is an impostor.
            std::error_code ignored;
            // Without the systemd runtime folder there is no service manager, so a root run
            // accepts only a listener of uid 0.
            if (::geteuid() == 0 && !std::filesystem::is_directory("/run/systemd/system", ignored))
                connection->setRequiredListenerUid(0);
            connection->setExportedInterface(AppCommunication::interface());
            if (auto exported = delegate.lock())
                connection->setExportedObject(AppCommunication::exported(exported));
            connection->setRemoteObjectInterface(ProviderCommunication::interface());
            // When the extension goes away (it restarts, or it is stopped), the connection is
            // forgotten, so that the next registration connects and registers anew; otherwise
            // it would answer "already registered" forever and the new extension's stop
            // reports would have nobody to go to.
            std::weak_ptr<IPCConnection> weakSelf = weak_from_this();
            std::weak_ptr<platform::XPCConnection> weakConnection = connection;
            connection->setInvalidationHandler([weakSelf, weakConnection] {
                if (auto self = weakSelf.lock()) self->dropConnection(weakConnection.lock());
            });
            // An interruption is turned into invalidation of the same connection.
            connection->setInterruptionHandler([weakConnection] {
                if (auto lost = weakConnection.lock()) lost->invalidate();
            });
            released = std::exchange(m->currentConnection, connection);
        }
    }
    if (!connection) {
        defaultLog().notice("Already registered with the provider");
        completionHandler("already registered");
        return;
    }
    // Resumed after the lock is released, once every handler is in place.
    connection->resume();

    std::weak_ptr<IPCConnection> weakSelf = weak_from_this();
    std::weak_ptr<platform::XPCConnection> weakConnection = connection;
    auto proxy = connection->remoteObjectProxyWithErrorHandler(
        [weakSelf, weakConnection, completionHandler](const platform::ErrorObject& error) {
            const std::string description = error.localizedDescription();
            defaultLog().notice("Failed to register with the provider: " + description);
            const std::string text = "Failed to register with the provider: " + description + ")";
            // The connection this message went out on, not whatever is current now.
            if (auto failed = weakConnection.lock()) {
                failed->invalidate();
                if (auto self = weakSelf.lock()) self->dropConnection(failed);
            }
            completionHandler(text);
        });
    auto provider = ProviderCommunication::remote(std::move(proxy));
    if (!provider) {
        log_.info("Failed to create a remote object proxy for the provider");
        return;
    }
    {
        auto m = members_.lock();
        // A connection dropped in the meantime does not get the proxy stored for it.
        if (m->currentConnection == connection) m->providerProxy = provider;
    }
    // The completion handler is moved here; the error handler above holds its own copy.
    provider->registerApp(std::move(completionHandler));
}

// ---- extension side ----

void IPCConnection::startListener() {
    const std::string serviceName = machServiceName(platform::Bundle::main());
    defaultLog().notice("Starting XPC listener for mach service " + serviceName);
    std::shared_ptr<platform::XPCListener> previous;
    {
        auto m = members_.lock();
        // The old listener is taken out under the lock and invalidated outside it, before the new
        // one claims the service name.
        previous = std::move(m->listener);
        m->listener.reset();
    }
    if (previous) previous->invalidate();  // frees the name for the new one
    auto listener = platform::XPCListener::makeWithMachServiceName(serviceName);
    // This object decides on each incoming connection through shouldAcceptNewConnection.
    listener->setDelegate(std::static_pointer_cast<platform::XPCListenerDelegate>(shared_from_this()));
    listener->setLimits(linkLimits());
    listener->resume();  // a failure is logged by the listener
    // Stored only after resume, so listener() gives nothing while the restart is in progress.
    members_.lock()->listener = std::move(listener);
}

bool IPCConnection::shouldAcceptNewConnection(platform::XPCListener&,
                                              const std::shared_ptr<platform::XPCConnection>& newConnection) {
    // Each accepted connection exports this object as the provider and expects the application's
    // interface back.
    newConnection->setExportedInterface(ProviderCommunication::interface());
    newConnection->setExportedObject(
        ProviderCommunication::exported(std::static_pointer_cast<ProviderCommunication>(shared_from_this())));
    newConnection->setRemoteObjectInterface(AppCommunication::interface());
    std::weak_ptr<IPCConnection> weakSelf = weak_from_this();
    std::weak_ptr<platform::XPCConnection> weakConnection = newConnection;
    // Invalidation and interruption are handled alike: either one forgets this connection if it is
    // still current.
    auto forget = [weakSelf, weakConnection] {
        if (auto self = weakSelf.lock()) self->dropConnection(weakConnection.lock());
    };
    newConnection->setInvalidationHandler(forget);
    newConnection->setInterruptionHandler(forget);
    std::shared_ptr<platform::XPCConnection> released;
    {
        auto m = members_.lock();
        // An earlier connection is released, not invalidated; its handlers no longer touch this one.
        released = std::exchange(m->currentConnection, newConnection);
    }
    // Every connection is accepted; which applications may connect is limited by the listener's
    // access group from linkLimits.
    newConnection->resume();
    return true;
}

void IPCConnection::registerApp(Reply completionHandler) {
    completionHandler("Registered extension " + displayNameOrUnknown());
}

void IPCConnection::updateConfigWithConfig(std::vector<std::uint8_t> configData, Reply completionHandler) {
    log_.info("Received configData from the app");
    auto config = decodeNetworkConfig(configData);
    if (config) {
        // Only a decoded configuration replaces the stored one; a bad message leaves the previous
        // one in place.
        members_.lock()->networkConfig = std::move(*config);
        completionHandler(displayNameOrUnknown() + " updated config");
    } else {
        completionHandler(displayNameOrUnknown() + " failed to unwrap the config");
    }
}

std::optional<NetworkExtConfig> IPCConnection::decodeNetworkConfig(const std::vector<std::uint8_t>& data) {
    std::cout << "Fetching device config" << std::endl;
    // The bytes are viewed in place, not copied, for the decoder.
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    auto decoded = model::JSONDecoder{}.decode<NetworkExtConfig>(bytes);
    if (!decoded) {
        std::cout << "Unable to decode device config (" << decoded.error().description() << ")" << std::endl;
        return std::nullopt;
    }
    return std::move(*decoded);
}

bool IPCConnection::proxyStopped(std::int64_t reason) {
    // Uses whichever connection is current, which is the last one accepted from the application.
    auto connection = currentConnection();
    if (!connection) {
        defaultLog().notice("Cannot prompt user because the app isn't registered");
        return false;
    }
    std::weak_ptr<IPCConnection> weakSelf = weak_from_this();
    std::weak_ptr<platform::XPCConnection> weakConnection = connection;
    auto proxy = connection->remoteObjectProxyWithErrorHandler(
        [weakSelf, weakConnection, log = log_](const platform::ErrorObject& error) {
            log.info("Failed to prompt the user: " + error.localizedDescription());
            if (auto self = weakSelf.lock()) self->dropConnection(weakConnection.lock());
        });
    auto app = AppCommunication::remote(std::move(proxy));
    if (!app) {
        log_.info("Failed to create a remote object proxy for the app");
        return false;
    }
    // true means the message went out, not that the application received it.
    app->proxyStoppedWithReason(reason);
    return true;
}

// These accessors copy their member out under the lock.
std::shared_ptr<platform::XPCListener> IPCConnection::listener() { return members_.lock()->listener; }

std::shared_ptr<platform::XPCConnection> IPCConnection::currentConnection() {
    return members_.lock()->currentConnection;
}

std::optional<NetworkExtConfig> IPCConnection::networkConfig() { return members_.lock()->networkConfig; }

}  // namespace kiv
