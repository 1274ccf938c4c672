/*
 * Checks the daemon's command-line parser, parseDaemonOptions, which returns a result whose
 * options are empty when it refuses and whose error then holds the reason. One test passes every
 * option at once and reads each back. The other test covers the defaults of an empty command line,
 * the usage text and a table of argument lists that must each be refused.
 */
#include <gtest/gtest.h>

#include "dnsproxy/DaemonOptions.hpp"

namespace {

using dnsproxy::parseDaemonOptions;

TEST(DaemonOptions, ReadsEverySetting) {
    // --listen is given twice, and the result holds exactly these two addresses in this order, so
    // they replace the default pair instead of adding to it.
    const auto parsed = parseDaemonOptions(
        {"--vendor-data", "/tmp/v.json",    "--listen",        "::1",  "--listen",        "127.0.0.2",
         "--port",        "5353",           "--upstream-port", "5300", "--reply-timeout", "0.25",
         "--resolv-conf", "/tmp/r",         "--threads",       "3",    "--max-flows",     "10",
         "--syslog",      "--no-intercept", "--stall-loop",    "2"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const auto& o = *parsed.options;
    EXPECT_EQ(o.vendorDataPath, "/tmp/v.json");
    EXPECT_EQ(o.host.listenAddresses, (std::vector<std::string>{"::1", "127.0.0.2"}));
    EXPECT_EQ(o.host.port, 5353);
    EXPECT_EQ(o.proxy.upstreamPort, 5300);
    // The reply timeout is read as decimal seconds, so 0.25 becomes 250 ms.
    EXPECT_EQ(o.proxy.replyDeadline, std::chrono::milliseconds(250));
    EXPECT_EQ(o.proxy.resolvConfPath, "/tmp/r");
    EXPECT_EQ(o.threads, 3u);
    EXPECT_EQ(o.host.maxLiveFlows, 10u);
    EXPECT_TRUE(o.syslog);
    // --no-intercept turns interception off but leaves clearInterception false; only
    // --clear-interception sets that.
    EXPECT_FALSE(o.host.interception.enabled);
    EXPECT_FALSE(o.clearInterception);
    EXPECT_EQ(o.stallLoop, 2u);
}

TEST(DaemonOptions, DefaultsAndRefusals) {
    const auto defaults = parseDaemonOptions({});
    ASSERT_TRUE(defaults.options);
    EXPECT_EQ(defaults.options->host.port, 53);
    EXPECT_EQ(defaults.options->proxy.upstreamPort, 53);
    EXPECT_EQ(defaults.options->proxy.replyDeadline, std::chrono::seconds(5));
    EXPECT_EQ(defaults.options->host.listenAddresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_FALSE(defaults.options->vendorDataPath);
    EXPECT_FALSE(defaults.options->stallLoop);
    // The daemon is the computer's DNS proxy: it intercepts unless told not to.
    EXPECT_TRUE(defaults.options->host.interception.enabled);
    EXPECT_EQ(defaults.options->host.interception.table, "kivdnsproxy");
    EXPECT_TRUE(parseDaemonOptions({"--clear-interception"}).options->clearInterception);
    for (const char* named :
         {"--no-intercept", "--clear-interception", "\"intercept\": false", "--stall-loop N is a test aid"}) {
        // The usage text must name each of these, including the preferences key that turns
        // interception off.
        EXPECT_NE(dnsproxy::daemonUsage().find(named), std::string::npos) << named;
    }

    // Refused: a missing value, --port 65536, upstream port, threads or max-flows of 0, a reply
    // timeout not above zero or above 86400 s (nan included), a stall loop of -1 or 256, a value
    // glued on with "=", an unknown flag, and --vendor-data together with --preferences.
    const std::vector<std::vector<std::string>> bad = {
        {"--port"},
        {"--port", "65536"},
        {"--port", "x"},
        {"--upstream-port", "0"},
        {"--threads", "0"},
        {"--reply-timeout", "0"},
        {"--reply-timeout", "-1"},
        {"--reply-timeout", "nan"},
        {"--reply-timeout", "86400.001"},  // a day at most
        {"--reply-timeout", "86401"},
        {"--reply-timeout", "1e10"},
        {"--max-flows", "0"},
        {"--unknown", "1"},
        {"--no-intercept=1"},
        {"--intercept"},
        {"--stall-loop", "-1"},
        {"--stall-loop", "256"},
        {"--stall-loop"},
        {"--vendor-data", "a", "--preferences", "b"},
    };
    for (const auto& args : bad) {
        EXPECT_FALSE(parseDaemonOptions(args).options) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
    // The upper bound is inclusive: exactly 86400 seconds is accepted and becomes 24 hours.
    const auto day = parseDaemonOptions({"--reply-timeout", "86400"});
    ASSERT_TRUE(day.options) << day.error;
    EXPECT_EQ(day.options->proxy.replyDeadline, std::chrono::hours(24));
}

}  // namespace
