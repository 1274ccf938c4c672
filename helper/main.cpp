// kivhelper: the privileged helper service. Started on demand by the service manager, which
// hands over the listening socket (socket activation), or by hand, when it serves the socket
// of its service name itself. Runs until SIGTERM or SIGINT. Takes no options but --help and
// --version, each answered without serving.
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <optional>
#include <string>

#include "helper/DNSSettingsModifier.hpp"
#include "helper/HelperPaths.hpp"
#include "helper/KIVHelper.hpp"
#include "helper/protocol/KIVHelperProtocol.hpp"
#include "platform/CommandLine.hpp"
#include "platform/Dispatch.hpp"
#include "platform/SignalSource.hpp"
#include "platform/http/HTTPClient.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kivhelper\n"
    "       kivhelper --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
    // A mistyped option must not start the root service.
    const platform::StandardOptions options{
        kUsage, "kivhelper " KIV_VERSION, [](const std::string&) { return false; },
        [](const std::string& argument) {
            return std::string("kivhelper: ") +
                   (argument.empty() || argument.front() != '-' ? "unexpected argument "
                                                                : "unknown option ") +
                   argument;
        }};
    if (const auto status = platform::answerStandardOptions({argv + 1, argv + argc}, options)) return *status;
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
