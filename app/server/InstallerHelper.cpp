/*
 * Parses the installer's KEY=value arguments, checks the required ones and stores the given values
 * and their defaults in the settings, then runs the installer step. The step either registers
 * through DeviceConfigManager and writes the configuration, or fetches the configuration with a
 * device key that is already known. The registering_ flag stops fetchConfigWithDeviceKey from
 * starting a second registration while one it started is still under way. run works on a
 * concurrent queue and holds the helper only weakly until that work starts.
 */
#include "app/server/InstallerHelper.hpp"

#include <optional>

#include "app/Logger/StandardOutput.hpp"
#include "app/server/CommmonValidator.hpp"

namespace kiv {
namespace {

using K = XNCServerInfoSection;

// A key that is present with an empty value still counts as given.
std::optional<std::string> given(const std::map<XNCServerInfoSection, std::string>& values, K key) {
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::map<XNCServerInfoSection, std::string> InstallerArguments::parse(
    const std::vector<std::string>& arguments) {
    std::map<XNCServerInfoSection, std::string> parsed;
    for (const std::string& argument : arguments) {
        const auto equals = argument.find('=');
        // "KEY=v" is kept, while "KEY" and "KEY=a=b" are skipped; "KEY=" gives an empty value. A
        // later argument for the same key overwrites the earlier one.
        if (equals == std::string::npos || argument.find('=', equals + 1) != std::string::npos) continue;
        const auto key = serverInfoSectionFromRawValue(argument.substr(0, equals));
        // Keys that are not settings keys are dropped silently.
        if (!key) continue;
        parsed[*key] = argument.substr(equals + 1);
    }
    return parsed;
}

InstallerHelper::InstallerHelper()
    : InstallerHelper(Injected<Settings>(), Injected<KIVLogger>(), Injected<DeviceConfigManager>(),
                      Injected<NotificationPublisher>()) {}

InstallerHelper::InstallerHelper(Injected<Settings> settings, Injected<KIVLogger> logger,
                                 Injected<DeviceConfigManager> deviceConfiguration,
                                 Injected<NotificationPublisher> notificationPublisher)
    : _settings(std::move(settings)),
      _logger(std::move(logger)),
      _deviceConfiguration(std::move(deviceConfiguration)),
      _notificationPublisher(std::move(notificationPublisher)),
      concurrentQueue(platform::makeConcurrentQueue("InstallerHelper.queue")) {}

void InstallerHelper::log(const std::string& message) const {
    _logger->log(message, model::LogLevel::production);
}

std::optional<std::string> InstallerHelper::stored(K key) const {
    return _settings->userDefaults()->stringForKey(std::string(rawValue(key)));
}

// Order matters: a given RESET is stored first. STOP is then stored and ends the check with true,
// and so does RESET on its own, without any of the required values. Values stored before a failure
// stay in the settings.
bool InstallerHelper::validateAndSave() {
    Settings& settings = *_settings;
    const auto& values = saveInstallerDict;
    // Cleared first, so a reason from an earlier run does not survive a run that succeeds.
    validationFailure.reset();
    const auto fail = [&](std::string reason) {
        log("failed to validate a required setting: bailing");
        validationFailure = std::move(reason);
        return false;
    };
    const auto reset = given(values, K::reset);
    if (reset) settings.set(*reset, K::reset);
    if (const auto stop = given(values, K::stop)) {
        settings.set(*stop, K::stop);
        return true;
    }
    if (reset) return true;

    const auto rpcURL = given(values, K::rpcURL);
    if (!rpcURL) {
        log("Missing value for RPC_URL. Please provide a URL in the command line");
        return fail("RPC_URL is missing: give the device server's address as RPC_URL=https://...");
    }
    if (!CommmonValidator::isValidURL(*rpcURL)) {
        printLine(" RPC_URL value \"" + *rpcURL + "\" is invalid, please check again");
        return fail("RPC_URL value \"" + *rpcURL + "\" is not a valid URL");
    }
    // Stored before the key check, so a missing key still leaves the new RPC_URL in the settings.
    settings.set(*rpcURL, K::rpcURL);

    // An INSTALL_KEY wins: when it is given, any DEVICE_KEY argument is not stored.
    if (const auto installKey = given(values, K::installKey)) {
        settings.set(*installKey, K::installKey);
    } else {
        log("Missing install Key");
        const auto deviceKey = given(values, K::deviceKey);
        if (!deviceKey) return fail("INSTALL_KEY is missing (and no DEVICE_KEY is given)");
        settings.set(*deviceKey, K::deviceKey);
    }

    if (const auto name = given(values, K::deviceName)) {
        const auto prefix = given(values, K::deviceNamePrefix);
        // A prefix applies only together with a name, e.g. prefix "lab" and name "pc1" are stored
        // as "lab-pc1".
        settings.set(prefix ? *prefix + "-" + *name : *name, K::deviceName);
    }
    if (const auto port = given(values, K::rpcPort)) settings.set(*port, K::rpcPort);
    // Written on every successful validation, so an absent location stores "" and an absent tray
    // type stores "1", replacing what was stored before.
    settings.set(given(values, K::locationName).value_or(""), K::locationName);
    settings.set(given(values, K::trayType).value_or("1"), K::trayType);
    if (const auto email = given(values, K::customerEmail)) {
        if (CommmonValidator::isValidEmail(*email)) {
            settings.set(*email, K::customerEmail);
        } else {
            // A bad email is reported but does not fail validation; the previously stored email
            // stays.
            printLine(" Email is in invalid format, please try again");
        }
    }
    settings.set(given(values, K::showTestMenu).value_or("TRUE"), K::showTestMenu);
    // These flags are written only when given, so earlier stored values otherwise remain.
    for (K key : {K::ignoreVPNS, K::allowWeakKey, K::importCert}) {
        if (const auto value = given(values, key)) settings.set(*value, key);
    }
    return true;
}

std::optional<std::string> InstallerHelper::stepFailure() const {
    return _deviceConfiguration->lastFailure();
}

// The registration path holds the helper strongly until the manager's completion has run
// finishRegistration. The other path fetches or starts its own registration, announces onStartup
// and runs the completion at once; onStartup is published only on that path.
void InstallerHelper::run(bool force, std::function<void()> completion) {
    std::weak_ptr<InstallerHelper> weak = weak_from_this();
    concurrentQueue->async([weak, force, completion = std::move(completion)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        const bool needed = self->needToGetMainConfig();
        if (needed || force) {
            self->_deviceConfiguration->registerAndFetch(
                force, [self, completion = std::move(completion)] { self->finishRegistration(completion); });
            return;
        }
        self->fetchConfigWithDeviceKey();
        self->_notificationPublisher->publish(ChangeType::onStartup);
        if (completion) completion();
    });
}

// Without an install key this is false; with one it is still false when a device key is stored or
// the held config file already has a result.
bool InstallerHelper::needToGetMainConfig() {
    if (!stored(K::installKey)) {
        log("needToGetMainConfig:: no install key in settings.getValue, checking for device key");
        return false;
    }
    if (stored(K::deviceKey)) return false;
    const auto file = _settings->configFile();
    return !(file && file->result);
}

// A stored DEVICE_KEY is preferred; otherwise the device from the config file's result is used.
bool InstallerHelper::fetchWithKnownDeviceKey() {
    std::optional<std::string> key = stored(K::deviceKey);
    if (!key) {
        const auto file = _settings->configFile();
        if (file && file->result) key = file->result->device;
    }
    if (!key) return false;
    _deviceConfiguration->fetchConfig(*key);
    return true;
}

void InstallerHelper::fetchConfigWithDeviceKey(std::function<void()> registered) {
    // Returns once a fetch has started, or when there is no install key to register with.
    if (fetchWithKnownDeviceKey() || !stored(K::installKey)) return;
    // The first registration failed (no server, no network): without this the device would stay
    // unregistered, and its DNS unfiltered, until the installer ran again.
    if (registering_.exchange(true)) return;
    log("no device key yet: registering with the install key");
    std::weak_ptr<InstallerHelper> weak = weak_from_this();
    _deviceConfiguration->registerAndFetch(true, [weak, registered = std::move(registered)] {
        // The flag is cleared through a weak pointer, but `registered` runs even when the helper
        // is gone.
        if (const auto self = weak.lock()) self->registering_ = false;
        if (registered) registered();
    });
}

// Runs whether or not the registration succeeded. The two writeConfiguration calls differ only in
// their first argument, and the saved defaults are logged between them.
void InstallerHelper::finishRegistration(const std::function<void()>& completion) {
    // The registration just ended: a failed one is tried again by the next change or poll.
    fetchWithKnownDeviceKey();
    _settings->writeConfiguration(false, false);
    logSavedDefaults();
    _settings->writeConfiguration(true, false);
    if (completion) completion();
}

// Logs every stored setting except the device key.
void InstallerHelper::logSavedDefaults() {
    std::string text = "\nSaved as default::\n";
    for (K key : allServerInfoSections()) {
        if (key == K::deviceKey) continue;
        if (const auto value = stored(key)) text += std::string(rawValue(key)) + " = " + *value + "\n";
    }
    log(text);
}

// One shared InstallerHelper for the whole program.
Service installerHelperService() {
    return Service::make<InstallerHelper>(Service::LifeCycle::global,
                                          [] { return std::make_shared<InstallerHelper>(); });
}

}  // namespace kiv
