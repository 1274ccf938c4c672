/*
 * Turns the daemon's command-line arguments into a DaemonOptions or an error text, and supplies
 * the usage text. parseDaemonOptions walks the arguments once, in order. Bare flags set booleans,
 * and each valued option consumes the next argument. Numeric values pass through number or
 * seconds, which refuse partial parses and out-of-range values. An argument that matches no option
 * is explained by notAnOption, which uses kFlags and kValued to tell a mistaken "--name=value"
 * form apart from an unknown option.
 */
#include "dnsproxy/DaemonOptions.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>

#include "platform/ne/DNSProxyPreferences.hpp"

namespace dnsproxy {

namespace {

// Requires the whole text to be one decimal unsigned value no greater than max. from_chars stops
// at the first non-digit, so the end check refuses "53x". The empty check refuses "", and a sign
// or an overflow sets ec. Example: number("70000", 65535) parses but exceeds max, so nullopt.
std::optional<unsigned long> number(const std::string& text, unsigned long max) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

// strtod accepts fractions and exponents, so "0.5" gives 500000000 ns. The end check refuses
// trailing text, and the range (0, 86400] refuses zero, negatives, NaN and infinity.
std::optional<std::chrono::nanoseconds> seconds(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 ||
        value > 86400) {
        return std::nullopt;
    }
    // The 86400 bound keeps value * 1e9 at most 8.64e13, well within int64.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(value * 1e9));
}

}  // namespace

// Splices in the same table constant the interception code names, so the text cannot drift from
// it.
std::string daemonUsage() {
    return "usage: kivdnsproxy [--vendor-data FILE | --preferences FILE] [--listen ADDRESS]...\n"
           "                   [--port N] [--upstream-port N] [--reply-timeout SECONDS]\n"
           "                   [--resolv-conf FILE] [--threads N] [--max-flows N] [--syslog]\n"
           "                   [--no-intercept] [--stall-loop N]\n"
           "       kivdnsproxy --clear-interception\n"
           "       kivdnsproxy --help | --version\n"
           "\n"
           "While the proxy runs, every UDP DNS query of this computer is sent to it (nftables table\n"
           "inet " +
           std::string(platform::ne::kInterceptionTable) +
           ", needs CAP_NET_ADMIN). --no-intercept, or \"intercept\": false in the\n"
           "preferences file, keeps it listening only. --clear-interception removes the table\n"
           "(left by a daemon that was killed) and exits. --stall-loop N is a test aid: SIGUSR1\n"
           "then makes io loop N (from 0) stop turning, as a hung loop would, and the watchdog\n"
           "stops telling the service manager that the daemon lives.\n";
}

namespace {

// Used only by notAnOption to explain "--flag=x"; the parser matches flags by direct comparison,
// so a new flag belongs in both places. std::less<> lets count take a string_view.
const std::set<std::string, std::less<>> kFlags = {
    "--help", "-h", "--version", "--syslog", "--no-intercept", "--clear-interception"};
// The parser refuses any non-flag name absent here, so a new valued option needs an entry here as
// well as a branch in parseDaemonOptions.
const std::set<std::string, std::less<>> kValued = {
    "--vendor-data",   "--preferences", "--listen",  "--port",       "--upstream-port",
    "--reply-timeout", "--resolv-conf", "--threads", "--stall-loop", "--max-flows"};

// Why `argument` is none of the options, said so that the mend is plain.
std::string notAnOption(const std::string& argument) {
    // Only a "--" argument can be a "name=value" slip; "--port=53" splits at '=' into the name
    // "--port".
    if (argument.rfind("--", 0) == 0) {
        const auto equals = argument.find('=');
        // With no '=', equals is npos and substr keeps the whole argument.
        const std::string_view name = std::string_view(argument).substr(0, equals);
        if (equals != std::string::npos && kFlags.count(name)) {
            return std::string(name) + " takes no value: " + argument;
        }
        // Example: "--port=53" gives "--port takes its value after a space: --port 53".
        if (equals != std::string::npos && kValued.count(name)) {
            return std::string(name) + " takes its value after a space: " + std::string(name) + " " +
                   argument.substr(equals + 1);
        }
    }
    // An argument not starting with '-', the empty one included, is a stray positional.
    if (argument.empty() || argument.front() != '-') return "unexpected argument " + argument;
    return "unknown option " + argument;
}

}  // namespace

// A repeated single-valued option keeps its last value, while --listen accumulates. The first bad
// argument ends parsing with its error.
ParsedOptions parseDaemonOptions(const std::vector<std::string>& arguments) {
    DaemonOptions options;
    // Defaults are set before the loop so that later arguments override them.
    options.preferencesPath = platform::ne::defaultDNSProxyPreferencesPath();
    options.host.interception.enabled = true;
    bool listenGiven = false;
    bool preferencesGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        if (name == "--version") {
            options.version = true;
            continue;
        }
        if (name == "--syslog") {
            options.syslog = true;
            continue;
        }
        if (name == "--no-intercept") {
            options.host.interception.enabled = false;
            continue;
        }
        if (name == "--clear-interception") {
            options.clearInterception = true;
            continue;
        }
        // Reached only by names that matched no flag above.
        if (!kValued.count(name)) return {std::nullopt, notAnOption(name)};
        // A valued option given as the last argument has nothing to consume.
        if (i + 1 >= arguments.size()) return {std::nullopt, name + " needs a value"};
        const std::string& value = arguments[++i];
        // Captures name and value by reference and builds the error only on failure.
        const auto bad = [&] {
            return ParsedOptions{std::nullopt,
                                 std::string("bad value for ").append(name).append(": ").append(value)};
        };
        if (name == "--vendor-data") {
            options.vendorDataPath = value;
        } else if (name == "--preferences") {
            options.preferencesPath = value;
            preferencesGiven = true;
        } else if (name == "--listen") {
            // The first --listen replaces the default list held in host settings, and later ones
            // append. Example: "--listen a --listen b" gives [a, b].
            if (!listenGiven) options.host.listenAddresses.clear();
            listenGiven = true;
            options.host.listenAddresses.push_back(value);
        } else if (name == "--port") {
            // Zero passes for --port, unlike --upstream-port below.
            const auto port = number(value, 65535);
            if (!port) return bad();
            options.host.port = static_cast<std::uint16_t>(*port);
        } else if (name == "--upstream-port") {
            const auto port = number(value, 65535);
            if (!port || *port == 0) return bad();
            options.proxy.upstreamPort = static_cast<std::uint16_t>(*port);
        } else if (name == "--reply-timeout") {
            const auto timeout = seconds(value);
            if (!timeout) return bad();
            options.proxy.replyDeadline = *timeout;
        } else if (name == "--resolv-conf") {
            options.proxy.resolvConfPath = value;
            options.resolvConfGiven = true;
        } else if (name == "--threads") {
            // An explicit 0 is refused, so the struct's default 0 remains only when --threads is
            // absent.
            const auto threads = number(value, 256);
            if (!threads || *threads == 0) return bad();
            options.threads = static_cast<unsigned>(*threads);
        } else if (name == "--stall-loop") {
            const auto loop = number(value, 255);
            // Only 0..255 is checked here; the header notes that the comparison with the thread
            // count happens in main.
            if (!loop) return bad();
            options.stallLoop = static_cast<unsigned>(*loop);
        } else if (name == "--max-flows") {
            const auto flows = number(value, 1'000'000);
            if (!flows || *flows == 0) return bad();
            options.host.maxLiveFlows = *flows;
        }
    }
    // The proxy follows one of the two, never both: which one was meant cannot be guessed.
    if (options.vendorDataPath && preferencesGiven) {
        // preferencesGiven is needed because preferencesPath always holds a default, so its value
        // cannot tell whether it was named.
        return {std::nullopt,
                "--vendor-data and --preferences cannot be used together: the first starts the proxy "
                "with its file, the second follows the application's preferences"};
    }
    // On success the error text stays empty.
    return {std::move(options), {}};
}

}  // namespace dnsproxy
