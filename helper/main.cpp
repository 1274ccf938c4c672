// kivhelper: the privileged helper service. Started on demand by the service manager, which
// hands over the listening socket (socket activation), or by hand, when it serves the socket
// of its service name itself. Runs until SIGTERM or SIGINT. Takes no options but --help and
// --version, each answered without serving.
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "helper/DNSSettingsModifier.hpp"
#include "helper/HelperPaths.hpp"
#include "helper/KIVHelper.hpp"
#include "helper/protocol/KIVHelperProtocol.hpp"
#include "platform/Dispatch.hpp"
#include "platform/SignalSource.hpp"
#include "platform/http/HTTPClient.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kivhelper\n"
    "       kivhelper --help | --version\n";

// The exit status of a command line that asks for something else than serving; nothing when it
// asks for nothing. A mistyped option must not start the root service.
std::optional<int> answerCommandLine(int argc, char** argv) {
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else {
            std::fprintf(
                stderr, "kivhelper: %s %s\n%s",
                argument.empty() || argument.front() != '-' ? "unexpected argument" : "unknown option",
                argv[i], kUsage);
            return 2;
        }
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (version) {
        std::puts("kivhelper " KIV_VERSION);
        return 0;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = answerCommandLine(argc, argv)) return *status;
    platform::blockSignals({SIGTERM, SIGINT, SIGHUP});
    ::signal(SIGPIPE, SIG_IGN);
    // Refused before anything is opened: which of several sockets would be ours is anyone's guess.
    std::optional<int> activated;
    const int handed = sd_listen_fds(1);
    if (handed > 1) {
        std::fprintf(stderr, "kivhelper: expected one socket from the service manager, got %d\n", handed);
        return 1;
    }
    if (handed == 1) activated = SD_LISTEN_FDS_START;

    const helper::HelperPaths paths = helper::HelperPaths::fromEnvironment();
    auto service = helper::KIVHelper::make(paths, platform::makeHTTPClient());

    helper::DNSModifierEnvironment dns;
    dns.root = paths.root;
    dns.busAddress = paths.resolveBusAddress;
    dns.log = [service](const std::string& line) { service->log().log(line); };
    helper::DNSModifyHelper::setEnvironment(std::move(dns));

    if (!service->run(activated)) {
        std::fprintf(stderr, "kivhelper: %s\n", service->lastError().c_str());
        return 1;
    }
    std::printf("kivhelper: serving %s\n", helper::kHelperServiceName);
    std::fflush(stdout);

    // main returns only once the requests' work has ended: the threads that ran it would
    // otherwise still read what the process's exit destroys.
    platform::SignalSource stopSignals(
        {SIGTERM, SIGINT, SIGHUP}, platform::mainQueue(), [service](const platform::SignalInfo&) {
            service->stop([] { platform::mainQueue()->async([] { platform::stopMainLoop(); }); });
        });
    platform::runMainLoop();
    return 0;
}
