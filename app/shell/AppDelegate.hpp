#pragma once
// The application delegate: the two start-up roads and the quit sequence.
//
// Command-line road (the environment holds SUDO_COMMAND or PWD: an installer ran us with KEY=value
// arguments): clear the settings but the install key, check and save the arguments, download the
// certificate when asked, handle STOP and RESET, then run the installer step once and quit. Each
// failure (the arguments, the certificate, the registration or the configuration fetch) is said on
// standard error, and the run then ends with exitStatus() 1, so that an installer script can tell
// it from success.
// Normal road: pick up the installer's files, watch the stored files, activate the extension,
// register the defaults and start the change observer.
//
// Quit: a command-line run terminates at once. A normal run marks "uninstalling" and cancels its
// event subscriptions; a user quit then removes the DNS-proxy configuration and deactivates the
// extension, and terminates only when both have completed (the removal may wait for a configuration
// in progress); a system quit (logout, restart, shutdown) leaves both in place and terminates at once.
//
// Threads: every callback on the main thread; completions reach the application from any queue.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Logger/KIVLogger.hpp"
#include "app/core/Injected.hpp"
#include "app/core/Settings.hpp"
#include "app/netext/NetworkExtensionManager.hpp"
#include "app/shell/ApplicationStartHelper.hpp"
#include "platform/Application.hpp"
#include "platform/Dispatch.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/http/URL.hpp"

namespace kiv {

inline constexpr const char* kUninstallingKey = "uninstalling";
inline constexpr const char* kApplicationBundleIdentifier = "com.kiv.veltrix";

struct UserDefaultsHelper {
    platform::UserDefaultsPtr userDefaults;
};

// A user quit's work on the extension: removes the DNS-proxy configuration (after a configuration
// in progress, if any; `removed` receives the outcome) and deactivates the extension; `finished`
// runs once both have answered.
void unloadAndDeactivate(NetworkExtensionManager& manager, NetworkExtensionManager::Completion removed,
                         std::function<void()> finished);

class AppDelegate final : public platform::ApplicationDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
public:
    // `arguments`: the process's whole argument list, program path first.
    AppDelegate(platform::Application& application, std::vector<std::string> arguments);

    void applicationDidFinishLaunching() override;
    platform::TerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;

    void startApplication();
    // Removes the DNS-proxy configuration, then terminates. Returns at once.
    void endExtensionAndQuit();

    // The certificate's address for an RPC_URL: an https scheme made http, "ssl/ca.der" appended to
    // the path, the port removed, the rest kept; nothing when the text is no URL.
    static std::optional<platform::URL> certificateURL(const std::string& rpcURL);
    // True for a quit event whose reason is a logout, restart or shutdown.
    bool isSystemQuit();
    // 1 when a step of the command-line road failed, otherwise 0. Any thread.
    int exitStatus() const;

private:
    void runCommandLineRoad();
    void runNormalRoad();
    void removeSettingsExceptInstallKey();
    void applyInstallerArguments();
    void downloadCertIfNeeded();
    bool stopProxyIfNeeded();
    bool resetExtensionIfNeeded();
    void runInstallerStep(bool quitWhenDone);
    void installerStepFinished(bool quitWhenDone);
    void quitNow();
    void deactivationFinished(const std::optional<std::string>& error);
    void terminateOtherInstances();
    void finishTermination();
    bool shouldInstallExtension() const;
    void registerDefaultSettings();
    platform::TerminateReply prepareForTermination();
    // Says why a step of the command-line road failed, on standard error. Any thread.
    void commandLineStepFailed(const std::string& reason);

    platform::Application& application_;
    std::vector<std::string> arguments_;

    ApplicationStartHelper appHelper;
    Injected<KIVLogger> _logger;
    Injected<Settings> _settings;
    UserDefaultsHelper userDefaultsHelper;
    platform::DispatchQueuePtr concurrentQueue;
    std::atomic<bool> commandLineFailed_{false};
};

}  // namespace kiv
