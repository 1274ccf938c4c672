// brannockcloud: the managing application. Started by the installer with KEY=value arguments (the
// command-line road), or by the user's session without PWD in its environment (the normal road):
//   systemctl --user start brannockcloud     or     env -u PWD -u SUDO_COMMAND brannockcloud
// An argument that is no KEY=value (--help, --version, a mistake) is answered before either road
// starts: the installer road clears the settings first, and asking for help must not lose them.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/Logger/LogFacility.hpp"
#include "app/core/Settings.hpp"
#include "app/shell/AppDelegate.hpp"
#include "platform/Application.hpp"
#include "platform/CommandLine.hpp"
#include "platform/Dispatch.hpp"
#include "platform/SignalSource.hpp"

namespace {

// The manual page's synopsis.
constexpr const char* kUsage =
    "usage: sudo brannockcloud RPC_URL=url {INSTALL_KEY=key | DEVICE_KEY=key} [KEY=value]...\n"
    "       brannockcloud STOP=TRUE\n"
    "       brannockcloud RESET=true\n"
    "       systemctl --user start brannockcloud\n"
    "       brannockcloud --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    // No key starts with "-", so "--help=1" is an option, mistyped, too.
    const platform::StandardOptions options{
        kUsage, "brannockcloud " KIV_VERSION,
        [](const std::string& argument) {
            return argument.find('=') != std::string::npos && argument.front() != '-';
        },
        [](const std::string& argument) {
            return "brannockcloud: unknown argument " + (argument.empty() ? std::string("\"\"") : argument);
        }};
    if (const auto status =
            platform::answerStandardOptions({arguments.begin() + 1, arguments.end()}, options))
        return *status;
    // A quit must work even when whoever started us ignored these signals (a background job of a
    // script does): an ignored signal is dropped, blocked or not. Then blocked before any thread
    // starts, so that every thread inherits the mask and they reach only the application's run loop.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    platform::blockSignals({SIGINT, SIGTERM});
    // Lines reach an installer or a journal as they are printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    kiv::installSettingsLogDebugStore();
    platform::Application& application = platform::Application::shared();
    auto delegate = std::make_shared<kiv::AppDelegate>(application, std::move(arguments));
    application.setDelegate(delegate);
    const int ran = application.run();
    // A failed installer run ends with a non-zero status, whatever the run loop says.
    const int status = std::max(ran, delegate->exitStatus());
    // Log lines still queued are written before the process ends. The process then ends without
    // running static destructors: worker threads may still be finishing completions that use them.
    while (platform::runMainLoopOnce(std::chrono::milliseconds(0))) {
    }
    kiv::LogFacility::waitForPendingLines();
    std::fflush(nullptr);
    ::_exit(status);
}
