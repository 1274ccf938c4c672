/*
 * Reacts to system change notifications and to a timed poll by reading the device configuration,
 * updating the status-bar menu, and reconfiguring the network extension. Each outside effect goes
 * through an Environment hook, so tests can replace it; withDefaults fills every unset hook. An
 * event flows from receivedChange to handleOnChange. That posts apply on the main queue, which
 * calls updateMenuAndExtension; after a barrier on the concurrent queue, applyConfiguration runs
 * back on the main queue. The main-queue steps share menuInteraction_, config_, lastKnownIP_ and
 * timerVariance_. start() must be called before any events arrive. cancelSubscriptions stops the
 * notifications and extension updates, but the poll keeps firing.
 */
#include "app/shell/ChangeObserver.hpp"

#include <sstream>

#include "app/core/Utils.hpp"
#include "app/netext/DNSResolver.hpp"
#include "app/netext/NetworkCheck.hpp"
#include "app/netext/SharedDefaultsManager.hpp"
#include "app/netext/VPNMonitor.hpp"
#include "app/server/InstallerHelper.hpp"
#include "app/shell/ActionManager.hpp"
#include "app/shell/KIVHelperProxy.hpp"
#include "app/shell/KIVUserNotification.hpp"
#include "model/JSONText.hpp"
#include "platform/dbus/UserNotificationCenter.hpp"

namespace kiv {
namespace {

using model::LogLevel;
using Key = XNCServerInfoSection;

// Example: 3.0 prints as "3.0" and 2.5 as "2.500". A whole number gets one decimal place, anything
// else three.
std::string decimal(double seconds) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(seconds == static_cast<double>(static_cast<long long>(seconds)) ? 1 : 3);
    text << seconds;
    return text.str();
}

// Only these four change types produce a user notification; every other type yields nothing.
std::optional<std::string> notificationText(ChangeType type) {
    switch (type) {
        case ChangeType::connected:
            return "Network has connected";
        case ChangeType::disconnected:
            return "network has disconnected";
        case ChangeType::onShutdown:
            return "KIV will stop";
        case ChangeType::intranet:
            return "Intranet detected";
        default:
            return std::nullopt;
    }
}

// Optional("text") or nil, as the extension's log lines print them.
std::string optionalText(const std::optional<std::string>& value) {
    return value ? "Optional(\"" + *value + "\")" : "nil";
}

// Example: {"a","b"} prints as ["a", "b"], and an empty list prints as [].
std::string listText(const std::vector<std::string>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", \"" : "\"") + values[i] + "\"";
    return text + "]";
}

// Each hook the caller left unset gets its default; hooks the caller supplied are kept.
ChangeObserver::Environment withDefaults(ChangeObserver::Environment env) {
    if (!env.center) env.center = &platform::NotificationCenter::defaultCenter();
    if (!env.pathSatisfied) env.pathSatisfied = [] { return Injected<NetworkCheck>()->isSatisfied(); };
    if (!env.fetch) {
        env.fetch = [] {
            Injected<InstallerHelper>()->fetchConfigWithDeviceKey();
            Injected<Settings>()->loadConfigFile();
        };
    }
    if (!env.vpnRunning) {
        // Watching starts once, with the observer; the monitor itself ignores a second start.
        Injected<VPNMonitor>()->startMonitoring();
        env.vpnRunning = [](const model::DeviceConfiguration& config) {
            Injected<VPNMonitor> monitor;
            monitor->setDeviceConfig(config);
            return monitor->isVPNRunning();
        };
    }
    if (!env.externalAddress) {
        env.externalAddress = [](const std::vector<std::string>& resolvers) {
            return DNSResolver::resolveDNSUsingCorvel(resolvers);
        };
    }
    if (!env.extensionState)
        env.extensionState = [] { return NetworkExtensionManager::shared().extensionState(); };
    if (!env.handleChange) {
        env.handleChange = [](ChangeType type, const NetworkExtConfig& record) {
            NetworkExtensionManager::shared().handleChange(type, record);
        };
    }
    if (!env.resetExtension) {
        env.resetExtension = [](const NetworkExtConfig& record) {
            NetworkExtensionManager::shared().resetExtension(record);
        };
    }
    if (!env.flushDNS) env.flushDNS = [] { KIVHelperProxy::sharedInstance().flushDNS(); };
    if (!env.lastNotification)
        env.lastNotification = [] { return Injected<KIVUserNotification>()->lastNotification(); };
    if (!env.setLastNotification) {
        env.setLastNotification = [](const std::string& text) {
            Injected<KIVUserNotification>()->setLastNotification(text);
        };
    }
    if (!env.postNotification) {
        env.postNotification = [](const std::string& body, std::function<void(bool)> completion) {
            auto center = platform::dbus::UserNotificationCenter::current();
            // With no notification center, the completion gets false at once and nothing is
            // posted.
            if (!center) return completion(false);
            center->getNotificationSettings(
                [body, completion = std::move(completion)](platform::dbus::NotificationSettings settings) {
                    Injected<KIVUserNotification>()->post(settings, std::string("KIV Notification"), body,
                                                          completion);
                });
        };
    }
    if (!env.makeMenu) {
        env.makeMenu = [](TrayType trayType, bool showTestMenu) {
            return std::make_shared<MenuInteraction>(trayType, showTestMenu);
        };
    }
    if (!env.saveShared) {
        env.saveShared = [](const model::DeviceConfiguration& config) {
            Injected<SharedDefaultsManager>()->save(config);
        };
    }
    return env;
}

}  // namespace

// ---- configuration parts ----

std::optional<std::string> configurationUUID(const model::DeviceConfiguration& config) {
    // Any missing level along result, cfg and runtime yields nothing.
    if (!config.result || !config.result->cfg || !config.result->cfg->runtime) return std::nullopt;
    return config.result->cfg->runtime->user;
}

std::optional<std::string> configurationLocationTag(const model::DeviceConfiguration& config) {
    if (!config.result || !config.result->cfg || !config.result->cfg->runtime) return std::nullopt;
    // Only the first location's tag is used; an empty list yields nothing.
    const auto& locations = config.result->cfg->runtime->locations;
    if (locations.empty()) return std::nullopt;
    return locations.front().tag;
}

std::vector<std::string> configurationResolvers(const model::DeviceConfiguration& config) {
    std::vector<std::string> list;
    if (!config.result || !config.result->filters) return list;
    // The resolvers of all filter rules are concatenated in rule order, and duplicates are kept.
    for (const auto& rule : *config.result->filters)
        if (rule.resolvers) list.insert(list.end(), rule.resolvers->begin(), rule.resolvers->end());
    return list;
}

// Compares the two configurations by their UTF-8 JSON text. Two configurations that are both
// absent or both unencodable compare equal; if only one of them is, they differ.
bool sameConfigurationText(const std::optional<model::DeviceConfiguration>& a,
                           const std::optional<model::DeviceConfiguration>& b) {
    auto text = [](const std::optional<model::DeviceConfiguration>& config) -> std::optional<std::string> {
        if (!config) return std::nullopt;
        auto encoded = config->jsonString(model::TextEncoding::utf8);
        if (!encoded) return std::nullopt;
        return encoded.value();
    };
    const auto first = text(a);
    const auto second = text(b);
    if (!first && !second) return true;
    if (!first || !second) return false;
    return *first == *second;
}

// ---- the observer ----

std::shared_ptr<ChangeObserver> ChangeObserver::make() { return make(Environment{}); }

std::shared_ptr<ChangeObserver> ChangeObserver::make(Environment environment) {
    return std::make_shared<ChangeObserver>(std::move(environment));
}

ChangeObserver::ChangeObserver(Environment environment)
    : env_(withDefaults(std::move(environment))),
      concurrentQueue_(env_.queue ? env_.queue : platform::makeConcurrentQueue("ChangeObserver.queue")) {}

void ChangeObserver::log(const std::string& message, LogLevel level) const { _logger->log(message, level); }

void ChangeObserver::start() {
    // A second call does nothing, so the poll and the observers are set up only once.
    if (started_) return;
    started_ = true;
    // The first poll is scheduled before the observers are attached.
    schedulePoll();
    std::weak_ptr<ChangeObserver> weak = weak_from_this();
    for (ChangeType type : allCases()) {
        // Polling comes from the timer, not from a notification, so it gets no observer.
        if (type == ChangeType::pollingInterval) continue;
        // Attached here and now, so no event posted after start() returns is missed.
        cancellables_[type] = env_.center->addObserver(
            std::string(rawValue(type)), platform::mainQueue(),
            [weak, type](const platform::Notification& note) {
                if (auto self = weak.lock())
                    self->receivedChange(type, note.object.has_value() ? &note.object : nullptr);
            });
    }
}

void ChangeObserver::cancelSubscriptions() {
    subscriptionsCancelled_ = true;
    // Setting the flag also makes the two extension updates return early. The poll timer is not
    // stopped.
    for (auto& [type, observation] : cancellables_) observation.cancel();
}

void ChangeObserver::schedulePoll() {
    // Example: with a table [a, b, c] the polls fire after a, b, c, c and so on. The index
    // advances after each poll and stops at the last entry. A connected or willSleep event resets
    // it to 0, which takes effect when the next poll is scheduled.
    const double interval = timerVariance_.timeInterval[timerVariance_.index];
    const auto clock = platform::processClock();
    const auto scheduled = clock->monotonic();
    std::weak_ptr<ChangeObserver> weak = weak_from_this();
    platform::mainQueue()->asyncAfter(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval)),
        [weak, clock, scheduled] {
            auto self = weak.lock();
            // The callback holds the observer weakly, so polling stops once the observer is
            // destroyed.
            if (!self) return;
            const auto waited = std::chrono::duration<double>(clock->monotonic() - scheduled).count();
            self->log("Firing polling interval after " + decimal(waited));
            auto& variance = self->timerVariance_;
            if (++variance.index >= variance.timeInterval.size())
                variance.index = variance.timeInterval.size() - 1;
            self->receivedChange(ChangeType::pollingInterval, nullptr);
            self->schedulePoll();
        });
}

bool ChangeObserver::userAcceptedExtension() const {
    const auto state = env_.extensionState();
    // The extension counts as accepted unless its state contains failedToInstall or notStarted.
    return !state.contains(ExtensionStatus::failedToInstall) && !state.contains(ExtensionStatus::notStarted);
}

void ChangeObserver::receivedChange(ChangeType type, const std::any* object) {
    const std::string name(rawValue(type));
    log("received change of type " + name);
    // For a poll this is already the next entry, because the timer advances the index before
    // calling here.
    const double interval = timerVariance_.timeInterval[timerVariance_.index];
    if (type == ChangeType::pollingInterval) log("next poll in " + decimal(interval) + " seconds");
    // Acceptance is read once per event, before any handling, and the same value is passed down to
    // every step.
    const bool accepted = userAcceptedExtension();
    if (type == ChangeType::willSleep || type == ChangeType::connected) {
        log("resetting timer becasue of change " + name);
        timerVariance_.index = 0;
    }
    if (type == ChangeType::VPNDidStop || type == ChangeType::connected ||
        type == ChangeType::deviceConfigEditedLocally) {
        log("reloading config changeType based on change " + name);
        requestFetch();
    }
    showNotification(type);
    handleOnChange(object, type, accepted);
}

void ChangeObserver::requestFetch() {
    // Without a usable network path nothing is fetched.
    if (!env_.pathSatisfied()) return;
    if (fetching_) {
        log("a configuration fetch is already waiting: not starting another");
        return;
    }
    fetching_ = true;
    // fetching_ is true only while the fetch hook runs, so a fetch requested from inside it
    // returns early instead of starting again.
    env_.fetch();
    fetching_ = false;
}

void ChangeObserver::showNotification(ChangeType type) {
    const auto text = notificationText(type);
    if (type == ChangeType::pollingInterval || !text || text->empty()) return;
    log("Showing notification on " + std::string(rawValue(type)));
    // A text equal to the last one shown is not posted again. The skip is logged with the same
    // message as a failed post.
    if (*text == env_.lastNotification()) {
        log("Local notifications failed", LogLevel::diagnose);
        return;
    }
    // The text is recorded before posting, so a post that fails still suppresses the same text
    // next time.
    env_.setLastNotification(*text);
    env_.postNotification(*text, [logger = _logger](bool added) {
        if (!added) logger->log("Local notifications failed", LogLevel::diagnose);
    });
}

std::optional<model::DeviceConfiguration> ChangeObserver::readConfiguration(const std::any* object,
                                                                            ChangeType type) {
    // Sources are tried in a fixed order: the test device-config file, the test configuration, the
    // notification's object, and finally the stored configuration.
    if (auto config = Utils::readTestDeviceConfigFile(*_settings)) return config;
    if (auto config = Utils::deviceConfigurationWithTestConfig(*_settings)) return config;
    // The object is used only for these three types, and only when it actually holds a
    // DeviceConfiguration.
    if (object && (type == ChangeType::connected || type == ChangeType::VPNDidStop ||
                   type == ChangeType::deviceConfigRefreshed)) {
        if (const auto* config = std::any_cast<model::DeviceConfiguration>(object)) return *config;
    }
    return Utils::readDeviceConfiguration();
}

void ChangeObserver::handleOnChange(const std::any* object, ChangeType type, bool accepted) {
    const auto config = readConfiguration(object, type);
    if (!config) {
        log("handleOnChange::  !!MISSING OR INVALID CONFIGURATION!!: not trying extension");
        // With no configuration, a fetch is requested and the menu shows the missing-device-key
        // state.
        requestFetch();
        haveUpdatedMenuWithConfig_ = false;
        setMenubarStatus(ChangeType::missingDeviceKey, false, true, false);
        return;
    }
    // The cells are shared by both apply calls for this event, so a type changed to
    // ipAddressChanged by the first call is seen by the second.
    auto cells = std::make_shared<EventCells>(type);
    cells->vpnRunning = env_.vpnRunning(*config);
    // The stored address is applied first and the queried one later, whatever the query's speed:
    // the application with the stored address is queued on the main queue before the query
    // starts. The other way round, a query answered at once let the stale address be applied
    // last and stored over the new one.
    apply(*config, _settings->getString(Key::externalIP).value_or(""), cells, accepted);
    // The external address is queried only when the network connects or the VPN stops; other
    // events apply just the stored address.
    if (type == ChangeType::connected || type == ChangeType::VPNDidStop) {
        std::weak_ptr<ChangeObserver> weak = weak_from_this();
        concurrentQueue_->async([weak, config = *config, cells, accepted] {
            auto self = weak.lock();
            const auto resolvers = self ? configurationResolvers(config) : std::vector<std::string>{};
            // The address query blocks the concurrent queue, never the main queue.
            if (!self) return;
            const auto address = self->env_.externalAddress(resolvers);
            self->apply(config, address, cells, accepted);
        });
    }
}

void ChangeObserver::apply(const model::DeviceConfiguration& config, const std::string& address,
                           const std::shared_ptr<EventCells>& cells, bool accepted) {
    log("handleOnChange::  have configuration - setting menu and extension with external ip " + address +
        " with change event : " + std::string(rawValue(cells->type.load())));
    std::weak_ptr<ChangeObserver> weak = weak_from_this();
    platform::mainQueue()->async([weak, config, address, cells, accepted] {
        auto self = weak.lock();
        if (!self) return;
        // A disconnection forgets the last known address, using the event type current at that
        // moment.
        if (cells->type.load() == ChangeType::disconnected) self->lastKnownIP_.clear();
        self->setMenubarStatus(cells->type.load(), !address.empty(), accepted, cells->vpnRunning);
        // An empty address is passed on to the menu as it is.
        if (self->menuInteraction_) self->menuInteraction_->statusMenu->updateExternalIp(address);
        const auto stored = self->_settings->getString(Key::externalIP).value_or("");
        if (!address.empty()) {
            if (address != stored) cells->type.store(ChangeType::ipAddressChanged);
            self->log("EXTERNAL IP IS CREATED : " + address);
            self->_settings->set(address, Key::externalIP);
        } else {
            // An empty address never overwrites the stored one.
            self->log("Empty IP External Address created");
        }
        self->haveUpdatedMenuWithConfig_ = true;
        self->updateMenuAndExtension(config, cells->type.load(), address);
    });
}

void ChangeObserver::setMenubarStatus(ChangeType type, bool hasIpAddress, bool accepted, bool vpnRunning) {
    log("setMenubarStatus based on changeType " + std::string(rawValue(type)));
    // The first call only creates the menu. Status updates begin with the next call.
    if (!menuInteraction_) {
        log("creating menu");
        // The test menu appears only when the setting is exactly "TRUE"; when it is absent the
        // menu stays hidden.
        const bool showTestMenu = _settings->getString(Key::showTestMenu).value_or("FALSE") == "TRUE";
        log(std::string("showTestMenuStr is ") + (showTestMenu ? "true" : "false"));
        menuInteraction_ = env_.makeMenu(_settings->trayType(), showTestMenu);
    } else {
        menuInteraction_->updateStatus(type, hasIpAddress, accepted, vpnRunning);
    }
    updateDeviceKey();
    updateUserName();
}

void ChangeObserver::updateDeviceKey() {
    // The device key from the settings wins. The config file's device is used only when no key is
    // stored.
    auto key = _settings->getString(Key::deviceKey);
    if (!key) {
        const auto file = _settings->configFile();
        if (file && file->result) key = file->result->device;
    }
    if (key && menuInteraction_) menuInteraction_->statusMenu->updateDeviceKey(*key);
}

void ChangeObserver::updateUserName() {
    const auto name = _settings->getString(Key::userName);
    if (name && menuInteraction_) menuInteraction_->statusMenu->updateUserName(*name);
}

// ---- configuration apply ----

void ChangeObserver::updateMenuAndExtension(const model::DeviceConfiguration& config, ChangeType type,
                                            const std::string& address) {
    std::weak_ptr<ChangeObserver> weak = weak_from_this();
    // Waits for the address queries already on the queue, then applies on the main queue.
    concurrentQueue_->barrierAsync([weak, config, address] {
        platform::mainQueue()->async([weak, config, address] {
            if (auto self = weak.lock()) self->applyConfiguration(config, address);
        });
    });
    // The extension update and the DNS flush below run now, before applyConfiguration runs on the
    // main queue.
    const std::string name(rawValue(type));
    const ActionManager actionManager(config, std::nullopt, _logger->appVersion());
    if (const auto actions = actionManager.actionsDescription()) {
        log("updateMenuAndExtension::  actionManager for change " + name + ". actionManager is " + *actions);
    }
    log("updateMenuAndExtension::  updated configuration for change " + name +
        ". Reconfiguring NETWORK EXTENSION for ipAddress " + address);
    updateNetworkExtension(type, config);
    env_.flushDNS();
}

void ChangeObserver::applyConfiguration(const model::DeviceConfiguration& config,
                                        const std::string& address) {
    _settings->loadConfigFile();
    // This is the second menu update for the same address; this one runs after the address queries
    // have finished.
    if (menuInteraction_) menuInteraction_->statusMenu->updateExternalIp(address);
    updateDeviceKey();
    if (menuInteraction_) menuInteraction_->statusMenu->updateLogDebug();
    updateDebugMenu(config);
    env_.saveShared(config);
    // An empty address leaves both lastKnownIP_ and the stored address unchanged.
    if (!address.empty()) {
        lastKnownIP_ = address;
        _settings->set(address, Key::externalIP);
    }
    // The extension is reset only when the configuration's text changed. config_ is updated even
    // when the reset returns early, so the same text never triggers another reset.
    if (!sameConfigurationText(config, config_)) {
        resetNetworkExtension(config);
        config_ = config;
    }
}

void ChangeObserver::updateDebugMenu(const model::DeviceConfiguration& config) {
    // A log level set by the configuration is applied globally before the logger's level is read
    // back for the menu.
    _logger->setDeviceConfigResponse(config);
    if (config.result && config.result->cfg && config.result->cfg->runtime &&
        config.result->cfg->runtime->kiv && config.result->cfg->runtime->kiv->logLevel) {
        KIVLogger::setLogLevel(*config.result->cfg->runtime->kiv->logLevel);
    }
    if (!menuInteraction_) return;
    // Each of the four log levels maps to a menu title, and only "none" turns the debug entry off.
    switch (_logger->logLevel()) {
        case LogLevel::none:
            return menuInteraction_->statusMenu->updateDebugMenu("No Debugging", false);
        case LogLevel::warning:
            return menuInteraction_->statusMenu->updateDebugMenu("warning", true);
        case LogLevel::production:
            return menuInteraction_->statusMenu->updateDebugMenu("Logging Debug Info", true);
        case LogLevel::diagnose:
            return menuInteraction_->statusMenu->updateDebugMenu("Log Diagnostic Info", true);
    }
}

void ChangeObserver::resetNetworkExtension(const model::DeviceConfiguration& config) {
    // After cancelSubscriptions, or while the extension is not accepted, nothing is reset.
    if (subscriptionsCancelled_ || !userAcceptedExtension()) return;
    auto uuid = configurationUUID(config);
    // Unlike updateNetworkExtension, a reset falls back to the stored user ID when the
    // configuration names no user.
    if (!uuid) uuid = _settings->getString(Key::userID);
    const auto tag = configurationLocationTag(config);
    const auto resolvers = configurationResolvers(config);
    // A reset needs a user, a location tag and at least one resolver; without any one of them,
    // only a warning is logged.
    if (!uuid) return log("resetNetworkExtension:: missing uuid in #file:Failing", LogLevel::warning);
    if (!tag) return log("resetNetworkExtension:: missing locationTag in #file:Failing", LogLevel::warning);
    if (resolvers.empty())
        return log("resetNetworkExtension:: missing resolvers in #file:Failing", LogLevel::warning);
    env_.resetExtension(NetworkExtConfig{*uuid, *tag, resolvers, config});
}

void ChangeObserver::updateNetworkExtension(ChangeType type, const model::DeviceConfiguration& config) {
    if (subscriptionsCancelled_) return;
    const auto uuid = configurationUUID(config);
    const auto tag = configurationLocationTag(config);
    const auto resolvers = configurationResolvers(config);
    log("updateNetworkExtension:: have uuid " + optionalText(uuid) + " for ip " +
        optionalText(_settings->getString(Key::externalIP)) + " and locationTag " + optionalText(tag) +
        " and resolvers = " + listText(resolvers));
    // These failures are logged at the default level, and the extension is not told about the
    // change.
    if (!uuid) return log("ERROR::updateNetworkExtension:: missing uuid in #file:Failing");
    if (!tag) return log("ERROR:updateNetworkExtension:: missing locationTag in #file:Failing");
    if (resolvers.empty()) return log("updateNetworkExtension:: missing resolvers in #file:Failing");
    env_.handleChange(type, NetworkExtConfig{*uuid, *tag, resolvers, config});
}

Service changeObserverService() {
    // A global lifecycle: the service creates one observer and shares it.
    return Service::make<ChangeObserver>(Service::LifeCycle::global, [] { return ChangeObserver::make(); });
}

}  // namespace kiv
