/*
 * Drives the application's start and its quit. startApplication takes the command-line road when
 * Utils reports a command-line run, and the normal road otherwise. The command-line road runs its
 * steps in a fixed order, then waits for asynchronous work: the certificate download, the
 * extension deactivation and the installer run. Their completions record failures in
 * commandLineFailed_ and end in application_.terminate(). On quit, prepareForTermination answers
 * at once, or defers its answer until unloadAndDeactivate reports that both extension calls have
 * answered. The "uninstalling" flag in user defaults carries a user quit that never finished over
 * to the next normal launch.
 */
#include "app/shell/AppDelegate.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/Logger/StandardOutput.hpp"
#include "app/core/Utils.hpp"
#include "app/core/XNCServerInfoSection.hpp"
#include "app/netext/NetworkExtensionManager.hpp"
#include "app/shell/DownloadCertManager.hpp"
#include "app/shell/KIVStatusBarController.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/RunningApplications.hpp"
#include "platform/SystemLog.hpp"

namespace kiv {
namespace {

using K = XNCServerInfoSection;

void print(const std::string& line) { printLine(line); }

// Only whether the variable is set counts; an empty value still counts as present.
bool environmentHas(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

const platform::SystemLog& defaultLog() {
    // Never destroyed: completions on other queues may log while the process ends.
    static platform::NoDestructor<platform::SystemLog> log("com.kiv.veltrix", "AppDelegate");
    return *log;
}

}  // namespace

// The concurrent queue is created once and kept for the delegate's lifetime.
AppDelegate::AppDelegate(platform::Application& application, std::vector<std::string> arguments)
    : application_(application),
      arguments_(std::move(arguments)),
      userDefaultsHelper{platform::UserDefaults::standard()},
      concurrentQueue(platform::makeConcurrentQueue("AppDelegate.queue")) {}

void AppDelegate::applicationDidFinishLaunching() { startApplication(); }

platform::TerminateReply AppDelegate::applicationShouldTerminate() { return prepareForTermination(); }

void AppDelegate::applicationWillTerminate() { print("applicationWillTerminate"); }

// Services are registered before either road, because both roads use the injected helpers and
// settings.
void AppDelegate::startApplication() {
    appHelper.registerServices();
    // The menu's Quit entry ends the extension first, like the installer's failed argument check.
    KIVStatusBarController::setQuitHandler([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->endExtensionAndQuit();
    });
    if (Utils::isRunFromCommandLine()) {
        runCommandLineRoad();
    } else {
        runNormalRoad();
    }
}

// The order matters. The settings are cleared first, so the argument step and the certificate step
// read only what this run supplies.
void AppDelegate::runCommandLineRoad() {
    print("wasRunFromCommandLine");
    removeSettingsExceptInstallKey();
    applyInstallerArguments();
    downloadCertIfNeeded();
    // Both checks are evaluated before the test, so STOP and RESET are each handled even when the
    // other is set.
    const bool stopHandled = stopProxyIfNeeded();
    const bool resetHandled = resetExtensionIfNeeded();
    // The installer step is skipped only when both STOP and RESET were handled. With just one of
    // them, the installer still runs and then quits.
    if (!(stopHandled && resetHandled)) runInstallerStep(true);
}

void AppDelegate::runNormalRoad() {
    print("was not run from the command line");
    // The config file is reloaded only when the installer's files were actually picked up.
    if (appHelper.fileSetup.pickUpInstallerConfiguration()) _settings->loadConfigFile();
    appHelper.fileSetup.watchApplicationFiles();
    appHelper.fileSetup.watchRootFiles();
    _settings->set("false", K::showTestMenu);
    // A leftover "uninstalling" flag means the previous user quit never reached finishTermination,
    // for example after a system quit. This launch then skips activation once, and the flag is
    // cleared on the next line.
    if (shouldInstallExtension() && !userDefaultsHelper.userDefaults->boolForKey(kUninstallingKey)) {
        NetworkExtensionManager::shared().activate();
    }
    userDefaultsHelper.userDefaults->removeObject(kUninstallingKey);
    registerDefaultSettings();
    appHelper._changeObserver->start();
}

// Every other server-info key is removed, and the store is synchronized after each removal rather
// than once at the end.
void AppDelegate::removeSettingsExceptInstallKey() {
    for (K key : allServerInfoSections()) {
        if (key == K::installKey) continue;
        userDefaultsHelper.userDefaults->removeObject(std::string(rawValue(key)));
        userDefaultsHelper.userDefaults->synchronize();
    }
}

void AppDelegate::applyInstallerArguments() {
    // Under an XCTest run the installer arguments are neither parsed nor validated.
    if (environmentHas("XCTestConfigurationFilePath")) return;
    InstallerHelper& installer = *appHelper._installerHelper;
    installer.saveInstallerDict = InstallerArguments::parse(arguments_);
    // numberOfArguments counts the parsed KEY=value pairs, not the raw arguments.
    installer.numberOfArguments = installer.saveInstallerDict.size();
    if (installer.validateAndSave()) {
        _settings->writeConfiguration(true, false);
    } else {
        // When the installer gives no reason, this generic text goes to standard error. The run
        // then removes the extension and terminates, so exitStatus() is 1.
        commandLineStepFailed(installer.validationFailure.value_or("the installer arguments are not valid"));
        endExtensionAndQuit();
    }
}

std::optional<platform::URL> AppDelegate::certificateURL(const std::string& rpcURL) {
    // Only the scheme changes: a host or path that contains "https" is someone's name.
    constexpr std::string_view kSecure = "https:";
    // Each character of the input is lowercased and compared with the lowercase "https:", so any
    // mix of cases matches.
    const bool secure = rpcURL.size() >= kSecure.size() &&
                        std::equal(kSecure.begin(), kSecure.end(), rpcURL.begin(), [](char a, char b) {
                            return a == std::tolower(static_cast<unsigned char>(b));
                        });
    // substr keeps everything after "https:", including the "//", so prefixing "http:" rebuilds a
    // complete URL.
    auto url = platform::URL::parse(secure ? "http:" + rpcURL.substr(kSecure.size()) : rpcURL);
    if (!url) return std::nullopt;
    std::string path = url->path();
    if (path.empty() || path.back() != '/') path += '/';
    path += "ssl/ca.der";
    // When the path and port cannot be replaced, the parsed URL is returned as it was, without the
    // certificate path.
    if (auto withoutPort = url->withPathAndNoPort(path)) return withoutPort;
    return url;
}

void AppDelegate::downloadCertIfNeeded() {
    const auto rpcURL = userDefaultsHelper.userDefaults->stringForKey(std::string(rawValue(K::rpcURL)));
    if (!rpcURL) return;
    // The download runs only for the exact text "true"; any other value, or no value, skips it.
    if (userDefaultsHelper.userDefaults->stringForKey(std::string(rawValue(K::importCert))) != "true") return;
    const auto url = certificateURL(*rpcURL);
    if (!url) return;
    DownloadCertManager::downloadAndInstallCertFrom(
        *url, [self = shared_from_this()](const std::optional<std::string>& failure) {
            if (failure) self->commandLineStepFailed(*failure);
        });
}

bool AppDelegate::stopProxyIfNeeded() {
    _logger->log("stopProxyIfNeeded", model::LogLevel::production);
    // Only the exact uppercase "TRUE" triggers the stop. Returning true tells runCommandLineRoad
    // that STOP was handled.
    if (userDefaultsHelper.userDefaults->stringForKey(std::string(rawValue(K::stop))) != "TRUE") return false;
    NetworkExtensionManager::shared().stopProxy();
    return true;
}

bool AppDelegate::resetExtensionIfNeeded() {
    _logger->log("resetExtensionIfNeeded", model::LogLevel::production);
    // RESET is checked against the lowercase "true", unlike STOP.
    if (userDefaultsHelper.userDefaults->stringForKey(std::string(rawValue(K::reset))) != "true")
        return false;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The application pointer lets the process terminate even if the delegate has already been
    // destroyed when the deactivation answers.
    platform::Application* application = &application_;
    NetworkExtensionManager::shared().deactivate(
        [weak, application](const std::optional<std::string>& error) {
            if (auto self = weak.lock()) {
                self->deactivationFinished(error);
            } else {
                application->terminate();
            }
        });
    return true;
}

// Either way the process terminates. On success, other instances of the program are ended first.
void AppDelegate::deactivationFinished(const std::optional<std::string>& error) {
    if (!error) {
        terminateOtherInstances();
    } else {
        // Not a failed run: a RESET of an extension that is not activated has nothing to undo.
        _logger->log("failed to removed extension", model::LogLevel::production);
    }
    application_.terminate();
}

void AppDelegate::terminateOtherInstances() { (void)platform::terminateOtherInstancesOfThisProgram(); }

void AppDelegate::runInstallerStep(bool quitWhenDone) {
    // A run as root writes the configuration and terminates without running the installer. It
    // first waits for the certificate job started earlier, so that job can install its certificate
    // before the process ends.
    if (Utils::isRoot()) {
        _settings->writeConfiguration(true, true);
        // The certificate job started by this run installs the certificate only if the run lasts.
        DownloadCertManager::waitForRunningJobs(DownloadCertManager::kJobLimit);
        application_.terminate();
        return;
    }
    auto self = shared_from_this();
    // The installer's completion may run on any queue. It records a failure immediately, then
    // finishes on the main queue.
    appHelper._installerHelper->run(true, [self, quitWhenDone] {
        if (const auto failure = self->appHelper._installerHelper->stepFailure()) {
            self->commandLineStepFailed(*failure);
        }
        platform::mainQueue()->async([self, quitWhenDone] { self->installerStepFinished(quitWhenDone); });
    });
}

void AppDelegate::installerStepFinished(bool quitWhenDone) {
    // With quitWhenDone false the application stays running after the installer step.
    if (!quitWhenDone) return;
    // Only the exact value "running" keeps the process alive for the debugger.
    if (environmentValue("XCODE") == "running") {
        print("Is running in xCode");
        return;
    }
    auto self = shared_from_this();
    // The quit is delayed by three seconds; self keeps the delegate alive until it fires.
    platform::mainQueue()->asyncAfter(std::chrono::seconds(3), [self] { self->quitNow(); });
}

void AppDelegate::quitNow() {
    print("quitting");
    // The certificate's outcome decides the exit status too.
    DownloadCertManager::waitForRunningJobs(DownloadCertManager::kJobLimit);
    application_.terminate();
}

void AppDelegate::commandLineStepFailed(const std::string& reason) {
    // The flag is atomic because completions on other queues report failures and exitStatus() may
    // read it from any thread.
    commandLineFailed_ = true;
    std::fprintf(stderr, "brannockcloud: %s\n", reason.c_str());
}

int AppDelegate::exitStatus() const { return commandLineFailed_ ? 1 : 0; }

void AppDelegate::endExtensionAndQuit() {
    // Termination follows the removal's answer whatever its outcome; the error is ignored.
    platform::Application* application = &application_;
    NetworkExtensionManager::shared().removeFromPreferences(
        true, [application](const std::optional<std::string>&) { application->terminate(); });
}

// Only the exact value "false" disables activation; an unset variable enables it.
bool AppDelegate::shouldInstallExtension() const { return environmentValue("INSTALLEXTENSION") != "false"; }

// Registers fallback values for the tray type, debug logging and the test menu, then synchronizes
// the store.
void AppDelegate::registerDefaultSettings() {
    userDefaultsHelper.userDefaults->registerDefaults({
        {std::string(rawValue(K::trayType)), "2"},
        {"LogDebug", true},
        {std::string(rawValue(K::showTestMenu)), "true"},
    });
    userDefaultsHelper.userDefaults->synchronize();
}

bool AppDelegate::isSystemQuit() {
    const auto event = application_.currentEvent();
    // With no current event, the quit is treated as a user quit.
    if (!event) return false;
    // An event without a reason is also treated as a user quit.
    if (!event->reason) {
        print("Apple event quit ...");
        return false;
    }
    // Only the six listed reasons count as a system quit. A zero reason and any other value count
    // as a user quit and differ only in the line they print.
    switch (*event->reason) {
        case platform::fourCharCode("logo"):
        case platform::fourCharCode("rlgo"):
        case platform::fourCharCode("rest"):
        case platform::fourCharCode("rrst"):
        case platform::fourCharCode("shut"):
        case platform::fourCharCode("rsdn"):
            return true;
        case 0:
            print("We don't know");
            return false;
        default:
            print("Apple event quit ...");
            return false;
    }
}

platform::TerminateReply AppDelegate::prepareForTermination() {
    // A command-line run terminates without touching the extension or the flag.
    if (Utils::isRunFromCommandLine()) return platform::TerminateReply::terminateNow;
    // The flag is set before the system-quit check. It is cleared only in finishTermination, so a
    // system quit leaves it set for the next launch.
    userDefaultsHelper.userDefaults->setBool(kUninstallingKey, true);
    appHelper._changeObserver->cancelSubscriptions();
    // A logout, restart or shutdown must not wait for us: the proxy configuration and the extension
    // stay for the next session, and the system may go on at once.
    if (isSystemQuit()) return platform::TerminateReply::terminateNow;
    // self keeps the delegate alive until both extension calls have answered and finishTermination
    // has replied.
    auto self = shared_from_this();
    unloadAndDeactivate(
        NetworkExtensionManager::shared(),
        [](const std::optional<std::string>& error) {
            if (error) {
                defaultLog().notice("Error removing preferences " + *error);
            } else {
                defaultLog().notice("Removed extension from preferences");
            }
        },
        [self] { self->finishTermination(); });
    return platform::TerminateReply::terminateLater;
}

void unloadAndDeactivate(NetworkExtensionManager& manager, NetworkExtensionManager::Completion removed,
                         std::function<void()> finished) {
    // A removal that waits behind a configuration in progress is issued only when that save is done:
    // a process that ended at the deactivation's answer would never issue it, and the proxy would
    // stay configured after the quit.
    auto unanswered = std::make_shared<std::atomic<int>>(2);
    // The counter starts at two, one for each call. It is atomic because the two answers may
    // arrive on different queues. `finished` runs once, on whichever answer brings the counter to
    // zero.
    auto answered = [unanswered, finished = std::move(finished)] {
        if (--*unanswered == 0 && finished) finished();
    };
    manager.removeFromPreferences(
        false, [answered, removed = std::move(removed)](const std::optional<std::string>& error) {
            // The removal's outcome is reported before that answer is counted, so `removed` always
            // runs before `finished`.
            if (removed) removed(error);
            answered();
        });
    // The deactivation's error is discarded; its answer only counts toward the two.
    manager.deactivate([answered](const std::optional<std::string>&) { answered(); });
}

void AppDelegate::finishTermination() {
    // The flag is cleared before the deferred termination is approved, so the next normal launch
    // activates the extension again.
    userDefaultsHelper.userDefaults->removeObject(kUninstallingKey);
    application_.replyToApplicationShouldTerminate(true);
}

}  // namespace kiv
