/*
 * Registers the device with the device server and fetches its configuration. registerAndFetch runs
 * the whole sequence as one barrier task on its own concurrent queue. It clears the last failure
 * and gets a device key: by registering with a stored install key, else from the stored key or the
 * configuration file. It keeps that key, dropping the install key once the key is stored, then
 * fetches the configuration, writes device.json, publishes the refresh and finally writes the
 * settings. The first failure reason of a run is kept under failureMutex_ for lastFailure.
 */
#include "app/server/DeviceConfigManager.hpp"

#include "app/Logger/StandardOutput.hpp"
#include "app/core/Utils.hpp"

namespace kiv {
namespace {

using K = XNCServerInfoSection;

// Absent when the settings hold no string for that key.
std::optional<std::string> stored(const Settings& settings, K key) {
    return settings.userDefaults()->stringForKey(std::string(rawValue(key)));
}

}  // namespace

// Takes every collaborator from its registered injection.
DeviceConfigManager::DeviceConfigManager()
    : DeviceConfigManager(Injected<Settings>(), Injected<DeviceServerAPI>(), Injected<KIVLogger>(),
                          Injected<ComputerNameManager>(), Injected<NotificationPublisher>(),
                          Injected<ConfigFileWriter>()) {}

DeviceConfigManager::DeviceConfigManager(Injected<Settings> settings,
                                         Injected<DeviceServerAPI> deviceInteraction,
                                         Injected<KIVLogger> logger,
                                         Injected<ComputerNameManager> computerNameManager,
                                         Injected<NotificationPublisher> notificationPublisher,
                                         Injected<ConfigFileWriter> configWriter)
    : _settings(std::move(settings)),
      _deviceInteraction(std::move(deviceInteraction)),
      _logger(std::move(logger)),
      _computerNameManager(std::move(computerNameManager)),
      _notificationPublisher(std::move(notificationPublisher)),
      _configWriter(std::move(configWriter)),
      concurrentQueue(platform::makeConcurrentQueue("DeviceInteraction.queue")) {}

void DeviceConfigManager::log(const std::string& message) const {
    _logger->log(message, model::LogLevel::production);
}

std::optional<std::string> DeviceConfigManager::deviceKey() const {
    // A stored key wins over the device in the configuration file.
    if (auto key = stored(*_settings, K::deviceKey)) return key;
    const auto file = _settings->configFile();
    if (file && file->result) return file->result->device;
    return std::nullopt;
}

std::string DeviceConfigManager::deviceName(const std::optional<std::string>& prefix) const {
    // Example: prefix "lab" and name "mac1" give "lab-mac1"; prefix "mac1" gives just "mac1".
    std::string name = stored(*_settings, K::deviceName).value_or(_computerNameManager->getComputerName());
    if (!prefix || *prefix == name) return name;
    return *prefix + "-" + name;
}

void DeviceConfigManager::registerAndFetch(bool force, std::function<void()> completion) {
    std::weak_ptr<DeviceConfigManager> weak = weak_from_this();
    // As a barrier, the run has the queue to itself; the weak capture lets a released manager skip
    // it.
    concurrentQueue->barrierAsync([weak, force, completion = std::move(completion)] {
        const auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->failureMutex_);
            // Reset so that lastFailure reports this run only.
            self->lastFailure_.reset();
        }
        const auto key = self->registerForDeviceKey(force);
        if (!key) self->noteFailure("the device was not registered (no device key)");
        if (key) {
            Settings& settings = *self->_settings;
            settings.set(*key, K::deviceKey);
            const auto file = settings.configFile();
            // The key counts as kept when either the settings store or the configuration file now
            // holds it.
            if (stored(settings, K::deviceKey) == *key ||
                (file && file->result && file->result->device == *key)) {
                settings.userDefaults()->removeObject(std::string(rawValue(K::installKey)));
            } else {
                // The key could not be kept (no configuration file took it): the install key is the
                // only way back to the device, so it stays.
                self->log("device key not stored; keeping the install key");
            }
            self->fetchConfig(*key);
        }
        // Runs whether or not a key was found.
        self->_settings->writeConfiguration(true, false);
        if (completion) completion();
    });
}

std::optional<std::string> DeviceConfigManager::lastFailure() const {
    std::lock_guard lock(failureMutex_);
    return lastFailure_;
}

void DeviceConfigManager::noteFailure(std::string reason) {
    std::lock_guard lock(failureMutex_);
    // The first reason wins: a server refusal noted during registration outlasts the generic "no
    // device key" noted after it.
    if (!lastFailure_) lastFailure_ = std::move(reason);
}

std::optional<std::string> DeviceConfigManager::registerForDeviceKey(bool force) {
    // With an install key present, the key comes only from a new registration; the stored key is
    // not consulted.
    if (stored(*_settings, K::installKey)) {
        const auto reply = registerWithServer(force);
        if (reply && reply->result) return reply->result->device;
        if (reply && reply->error) {
            noteFailure("the device server refused the registration: " + reply->error->message);
        } else if (reply) {
            noteFailure("the device server's registration reply holds no device");
        }
        return std::nullopt;
    }
    return deviceKey();
}

std::optional<model::MainConfiguration> DeviceConfigManager::registerWithServer(bool force) {
    if (!force) {
        auto held = _settings->configFile();
        if (!held || !held->result) return held;
    }
    if (!deviceKey() && !stored(*_settings, K::installKey)) {
        log("Fatal error!:: missing deviceKey or install key");
        return std::nullopt;
    }
    const auto installKey = stored(*_settings, K::installKey);
    // Registration needs the install key, even when a device key exists.
    if (!installKey) {
        log("Fatal error!: The config file is missing a device and a location key. You should reinstall");
        return std::nullopt;
    }
    // The device name is built from the stored prefix, if any.
    const std::string name = deviceName(stored(*_settings, K::deviceNamePrefix));
    auto reply = sendRegistration(*installKey, name);
    if (!reply) return std::nullopt;
    // An answer without a result (the server refused) must not replace the held file: that file
    // carries the device key of an earlier registration.
    if (reply->result) adoptConfigurationFile(*reply);
    return reply;
}

void DeviceConfigManager::adoptConfigurationFile(const model::MainConfiguration& reply) {
    // The settings store takes its configuration file from config.json: write it there and have
    // the store read it back.
    _configWriter->writeConfigFile(reply, true);
    _settings->loadConfigFile();
}

std::optional<model::MainConfiguration> DeviceConfigManager::sendRegistration(const std::string& installKey,
                                                                              const std::string& name) {
    auto [reply, error] = _deviceInteraction->registerDevice(installKey, name);
    // A transport error is logged and kept as the failure reason, and no reply is returned.
    if (error) {
        log("register failed with error " + std::string(platform::toString(error->code)) + ": " +
            error->message);
        noteFailure("registration failed: " + std::string(platform::toString(error->code)) + ": " +
                    error->message);
        return std::nullopt;
    }
    if (!reply) return std::nullopt;
    // An encoding error is logged; an empty encoding prints nothing.
    auto text = reply->jsonString(model::TextEncoding::utf8);
    if (!text) {
        log(text.error().description());
    } else if (*text) {
        log("SERVER RESULT:: " + **text);
    }
    return reply;
}

void DeviceConfigManager::fetchConfig(const std::string& deviceKey) {
    std::optional<std::string> locationName = stored(*_settings, K::locationName);
    // An empty stored location name is replaced by the computer name; an absent one stays absent.
    if (locationName && locationName->empty()) locationName = _computerNameManager->getComputerName();
    auto [configuration, error, deviceError] = _deviceInteraction->configureDevice(deviceKey, locationName);
    handleConfigurationReply(configuration, error, deviceError);
}

void DeviceConfigManager::handleConfigurationReply(
    const std::optional<model::DeviceConfiguration>& configuration,
    const std::optional<platform::HTTPError>& error, const std::optional<model::DeviceError>& deviceError) {
    if (deviceError) {
        noteFailure("the device server refused the configuration: " + deviceError->message);
        // An "Unauthorized" refusal reloads the installer parameter file into the settings.
        if (deviceError->message == "Unauthorized") Utils::getValuesFromInstaller(*_settings);
        return;
    }
    if (!configuration) {
        noteFailure(error ? "the configuration fetch failed: " +
                                std::string(platform::toString(error->code)) + ": " + error->message
                          : std::string("the device server sent no configuration"));
        return;
    }
    if (const auto* locations = configuration->locations(); locations && !locations->empty()) {
        // The first location's tag becomes the stored user ID.
        _settings->set(locations->front().tag, K::userID);
    }
    writeDeviceConfiguration(*configuration);
    _notificationPublisher->publish(ChangeType::deviceConfigRefreshed, *configuration);
}

void DeviceConfigManager::writeDeviceConfiguration(const model::DeviceConfiguration& configuration) {
    auto text = configuration.jsonString(model::TextEncoding::utf8);
    // Nothing is written when encoding fails or gives no text.
    if (!text || !*text) return;
    const auto path = Utils::deviceJSONPath();
    if (!path) return;
    printLine("writing DeviceConfiguration to " + Utils::fileURLText(*path));
    (void)_configWriter->save(**text, *path);
}

Service deviceConfigManagerService() {
    // One global instance, built with the default constructor's injections.
    return Service::make<DeviceConfigManager>(Service::LifeCycle::global,
                                              [] { return std::make_shared<DeviceConfigManager>(); });
}

}  // namespace kiv
