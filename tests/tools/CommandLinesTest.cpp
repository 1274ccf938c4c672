// What a user meets first: the programs and the development tools run as a user would type them,
// each row checked by its exit status and the first line it prints that names the program or is
// its usage (on standard output, else standard error). Everything a run writes stays in a folder
// of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/Process.hpp"
#include "tools/DeviceServerProcess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The uid and gid given to every entry of the run's folder and to the brannockcloud run when the
// test itself runs with an effective uid of 0.
constexpr uid_t kNobody = 65534;

// One row of the table: how to start one program, what to hand it, and what its exit status and
// first telling line must be.
struct CommandLine {
    std::string name;
    std::string program;  // kivdnsproxy, brannockcloud, kivhelper, kiv-device-server, kiv-test-resolver
    std::vector<std::string> arguments;    // "{dir}" is the run's folder, "{source}" the source tree
    std::vector<std::string> environment;  // besides the run's own folders
    // Compared with WEXITSTATUS, so it only counts when the program exits on its own; a death by
    // signal fails the WIFEXITED check whatever this holds.
    int status;
    // A prefix, not the whole line: the line is the first output line that starts with the
    // program's name or with "usage: ", and it only has to begin with this text.
    std::string firstLine;       // the first line naming the program starts with this ("{dir}" replaced)
    // Only one SIGTERM is ever sent, and the row still expects a normal exit with its status, so
    // the program has to catch the signal and exit on its own.
    std::string stopAfter = {};  // a program that keeps running: SIGTERM once it printed this
    // Empty means no settings file is written or checked; otherwise it is written byte for byte
    // before the run and must read back unchanged afterwards.
    std::string settings = {};   // brannockcloud's settings file before the run, the same after it
};

// Lets gtest print a parameter by its row name when reporting it.
std::ostream& operator<<(std::ostream& out, const CommandLine& row) { return out << row.name; }

// "{server}" is the URL of a development device server that the row starts (its own CA: the row
// lets the application skip the verification).
std::string replaced(std::string text, const fs::path& dir, const std::string& server = {}) {
    // Placeholders are handled in a fixed order: {dir}, then {source}, then {server}; with no
    // server given, "{server}" is simply removed.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{dir}", dir.string()},
                                   std::pair<std::string, std::string>{"{source}", KIV_SOURCE_DIR},
                                   std::pair<std::string, std::string>{"{server}", server}}) {
        // The next search starts after the inserted text, so a replacement that itself contains
        // the placeholder cannot loop; for example "{dir}/p.json" with dir
        // /tmp/kiv-command-lines-ab12cd becomes "/tmp/kiv-command-lines-ab12cd/p.json".
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

// Each row runs in a fresh folder made in SetUp and removed in TearDown, so no row sees another
// row's files.
class CommandLinesTest : public ::testing::TestWithParam<CommandLine> {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so after the call the array holds the created
        // path; the ASSERT ends the test before anything uses dir_.
        char pattern[] = "/tmp/kiv-command-lines-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // home, tmp, run and root are handed to the programs through KIV_* variables, and server
        // holds the development device server's store.
        for (const char* folder : {"home", "tmp", "run", "root", "server"})
            fs::create_directories(dir_ / folder);
        // Fixtures that rows reach as {dir}/not-json.json and {dir}/store.json.
        std::ofstream(dir_ / "not-json.json") << "this is not JSON\n";
        std::ofstream(dir_ / "store.json") << "{\"accounts\": {}, \"devices\": {}}\n";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Lies under the folder given to brannockcloud as KIV_HOME, which is where the row's settings
    // are written and read back.
    fs::path settingsFile() const { return dir_ / "home/.config/kiv/com.kiv.veltrix.json"; }

    fs::path dir_;
};

// Builds the command line and environment for the row's program, runs it with a 30 second limit,
// then checks its exit status, the first line that names it, and any settings file.
TEST_P(CommandLinesTest, ExitsWithItsStatusAndSaysWhy) {
    const CommandLine& row = GetParam();
    std::vector<std::string> arguments;
    // The environment for kivdnsproxy and the Python tools; the brannockcloud and kivhelper
    // branches replace it entirely.
    std::vector<std::string> environment{"KIV_RUN_DIR=" + (dir_ / "run").string()};
    kiv::fakes::Process::Options options;
    if (row.program == "kivdnsproxy") {
        arguments = {KIV_BINARY_DIR "/dnsproxy/kivdnsproxy"};
    } else if (row.program == "brannockcloud") {
        arguments = {KIV_BINARY_DIR "/app/shell/brannockcloud"};
        // With inheritEnvironment off, the environment is built only from this list and the row's
        // own variables.
        options.inheritEnvironment = false;
        // KIV_TMP_DIR and KIV_RUN_DIR both point at tmp, and the D-Bus addresses point at socket
        // paths inside the run's folder that SetUp never creates.
        environment = {
            "PATH=/usr/bin:/bin",
            "KIV_HOME=" + (dir_ / "home").string(),
            "KIV_TMP_DIR=" + (dir_ / "tmp").string(),
            "KIV_RUN_DIR=" + (dir_ / "tmp").string(),
            "KIV_ROOT=" + (dir_ / "root").string(),
            "KIV_DNSPROXY_PREFERENCES=" + (dir_ / "preferences.json").string(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "no-system-bus").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-session-bus").string(),
        };
        // The settings are written before the ownership change below, so the ownership change
        // covers them too.
        if (!row.settings.empty()) {
            fs::create_directories(settingsFile().parent_path());
            std::ofstream(settingsFile()) << row.settings;
        }
        // The installer's road as an ordinary user: a root run only writes the settings out.
        if (::geteuid() == 0) {
            // Every entry is changed with lchown so symbolic links themselves change owner; the
            // folder itself gets a separate chown because recursive_directory_iterator never
            // yields its own root.
            options.runAs = kNobody;
            for (const auto& entry : fs::recursive_directory_iterator(dir_))
                ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
        }
    } else if (row.program == "kivhelper") {
        // Started as the service manager starts it, descriptors 3 and 4 its own (sockets when
        // LISTEN_FDS says so), with a run folder where it could make no socket: no row serves.
        arguments = {"/bin/sh", "-c", "exec 3</dev/null 4</dev/null; LISTEN_PID=$$ exec \"$0\" \"$@\"",
                     KIV_BINARY_DIR "/helper/kivhelper"};
        // The row's arguments are appended after the helper's path, so in the sh command $0 is the
        // helper and "$@" holds the row's arguments; exec keeps the shell's pid, so LISTEN_PID=$$
        // equals the helper's pid.
        options.inheritEnvironment = false;
        // A run folder under /proc, where no folder can be created.
        environment = {"PATH=/usr/bin:/bin", "KIV_ROOT=" + (dir_ / "root").string(),
                       "KIV_RUN_DIR=/proc/kiv-no-such-folder"};
    } else {
        // Any other program name is a Python tool, run from the source tree's tools folder.
        arguments = {"/usr/bin/python3", KIV_SOURCE_DIR "/tools/" + row.program};
    }
    // Started only when an argument contains {server}, and at most once per row; its port must not
    // be 0.
    std::unique_ptr<kiv::fakes::DeviceServerProcess> server;
    for (const auto& argument : row.arguments) {
        if (argument.find("{server}") != std::string::npos && !server) {
            server = std::make_unique<kiv::fakes::DeviceServerProcess>(dir_ / "server" / "store.json", false);
            ASSERT_NE(server->port(), 0);
        }
        // Later arguments reuse the same server, so they all get the same URL.
        arguments.push_back(replaced(argument, dir_, server ? server->url() : ""));
    }
    // Environment values are replaced without a server URL, so a "{server}" in them becomes empty.
    for (const auto& variable : row.environment) environment.push_back(replaced(variable, dir_));
    // Standard error goes to a file and is read only after the program has exited.
    const fs::path errors = dir_ / "stderr.txt";
    kiv::fakes::Process process(arguments, environment, errors.string(), options);

    std::vector<std::string> lines;
    // Lines are read with a 100 ms timeout, and the exit status is polled with wait(0ms) only when
    // no line arrives, so a program that keeps printing is not reaped until it falls quiet or the
    // 30 second limit passes.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<int> status;
    bool stopped = false;
    while (!status && std::chrono::steady_clock::now() < deadline) {
        if (auto line = process.readLine(100ms)) {
            lines.push_back(*line);
            // stopped keeps a second matching line from sending another SIGTERM.
            if (!row.stopAfter.empty() && !stopped && line->find(row.stopAfter) != std::string::npos) {
                process.signal(SIGTERM);
                stopped = true;
            }
            continue;
        }
        status = process.wait(0ms);
    }
    // A program still running after 30 seconds fails the row here.
    ASSERT_TRUE(status) << "still running";
    while (auto line = process.readLine(100ms)) lines.push_back(*line);
    // Standard error lines come after every standard output line, so a matching line on standard
    // output wins when both streams have one.
    std::ifstream errorText(errors);
    for (std::string line; std::getline(errorText, line);) lines.push_back(line);

    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), row.status);
    // A row with stopAfter whose text never appeared fails here even when its status matches; a
    // row without stopAfter must never be signalled.
    EXPECT_EQ(row.stopAfter.empty(), !stopped);
    std::string said;
    for (const auto& line : lines) {
        // rfind with position 0 is a starts-with test: "kiv-device-server serve: argument
        // --port..." matches the program kiv-device-server.
        if (line.rfind(row.program, 0) == 0 || line.rfind("usage: ", 0) == 0) {
            said = line;
            break;
        }
    }
    // The full output is joined only to go into the failure message.
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    // When no line matched, said stays empty and the check fails, since every row's firstLine is
    // non-empty.
    EXPECT_EQ(said.rfind(replaced(row.firstLine, dir_), 0), 0u) << "first line: " << said << "\nall:\n"
                                                                << all;
    // The file is read in binary and compared exactly, so an added trailing newline or any rewrite
    // of the content fails the row.
    if (!row.settings.empty()) {
        std::ifstream in(settingsFile(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), row.settings);
    }
}

// Shared by both Python tools; each row puts its own program or subcommand prefix in front of it.
const std::string kPortRange = "argument --port: a port is 0 to 65535 (0: any free one): 70000";
// What an install with a server address and a location leaves.
const std::string kInstalled =
    R"({"INSTALL_KEY":"new-key","LOCATION_NAME":"Lab","RPC_URL":"https://127.0.0.1:1/base"})";

// Row fields are in order: name, program, arguments, environment, status, firstLine, then the
// optional stopAfter and settings. Each name becomes the test's name, so names must be unique and
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLinesTest,
    ::testing::Values(
        CommandLine{"kivdnsproxy_unknown_option",
                    "kivdnsproxy",
                    {"--bogus"},
                    {},
                    2,
                    "kivdnsproxy: unknown option --bogus"},
        CommandLine{"kivdnsproxy_unknown_option_before_a_value",
                    "kivdnsproxy",
                    {"--bogus", "1"},
                    {},
                    2,
                    "kivdnsproxy: unknown option --bogus"},
        CommandLine{"kivdnsproxy_version", "kivdnsproxy", {"--version"}, {}, 0, "kivdnsproxy " KIV_VERSION},
        CommandLine{"kivdnsproxy_stray_argument",
                    "kivdnsproxy",
                    {"foo"},
                    {},
                    2,
                    "kivdnsproxy: unexpected argument foo"},
        CommandLine{"kivdnsproxy_flag_with_a_value",
                    "kivdnsproxy",
                    {"--syslog=1"},
                    {},
                    2,
                    "kivdnsproxy: --syslog takes no value: --syslog=1"},
        CommandLine{"kivdnsproxy_value_after_an_equals_sign",
                    "kivdnsproxy",
                    {"--port=5353"},
                    {},
                    2,
                    "kivdnsproxy: --port takes its value after a space: --port 5353"},
        CommandLine{"kivdnsproxy_vendor_data_and_preferences",
                    "kivdnsproxy",
                    {"--vendor-data", "{source}/docs/provider.example.json", "--preferences", "{dir}/p.json"},
                    {},
                    2,
                    "kivdnsproxy: --vendor-data and --preferences cannot be used together"},
        CommandLine{"kivdnsproxy_missing_resolv_conf",
                    "kivdnsproxy",
                    {"--resolv-conf", "{dir}/no-resolv.conf", "--no-intercept", "--listen", "127.0.0.1",
                     "--port", "0", "--vendor-data", "{source}/docs/provider.example.json"},
                    {},
                    1,
                    "kivdnsproxy: cannot read the --resolv-conf file: {dir}/no-resolv.conf"},
        CommandLine{"kivdnsproxy_runs_the_sample_provider_configuration",
                    "kivdnsproxy",
                    {"--vendor-data", "{source}/docs/provider.example.json", "--no-intercept", "--listen",
                     "127.0.0.1", "--port", "0"},
                    {},
                    0,
                    "kivdnsproxy: listening on 127.0.0.1 port",
                    "proxy started"},
        CommandLine{"brannockcloud_installer_without_RPC_URL",
                    "brannockcloud",
                    {"INSTALL_KEY=new-key"},
                    {"PWD=/home/alice"},
                    1,
                    "brannockcloud: RPC_URL is missing"},
        CommandLine{"brannockcloud_installer_with_an_invalid_RPC_URL",
                    "brannockcloud",
                    {"RPC_URL=not a url", "INSTALL_KEY=new-key"},
                    {"PWD=/home/alice"},
                    1,
                    "brannockcloud: RPC_URL value \"not a url\" is not a valid URL"},
        CommandLine{"brannockcloud_installer_with_an_unreachable_server",
                    "brannockcloud",
                    {"RPC_URL=https://127.0.0.1:1/base", "INSTALL_KEY=new-key"},
                    {"PWD=/home/alice"},
                    1,
                    "brannockcloud: registration failed: "},
        CommandLine{"brannockcloud_installer_with_a_wrong_install_key",
                    "brannockcloud",
                    {"RPC_URL={server}/api", "INSTALL_KEY=not-a-key", "ALLOW_WEAK_KEY=true"},
                    {"PWD=/home/alice"},
                    1,
                    "brannockcloud: the device server refused the registration: "},
        CommandLine{"brannockcloud_help",
                    "brannockcloud",
                    {"--help"},
                    {"PWD=/home/alice"},
                    0,
                    "usage: sudo brannockcloud RPC_URL=url",
                    {},
                    kInstalled},
        CommandLine{"brannockcloud_version",
                    "brannockcloud",
                    {"--version"},
                    {"PWD=/home/alice"},
                    0,
                    "brannockcloud " KIV_VERSION,
                    {},
                    kInstalled},
        CommandLine{"brannockcloud_unknown_argument_among_settings",
                    "brannockcloud",
                    {"RPC_URL=https://127.0.0.1:1/other", "--bogus"},
                    {"PWD=/home/alice"},
                    2,
                    "brannockcloud: unknown argument --bogus",
                    {},
                    kInstalled},
        CommandLine{"kivhelper_help", "kivhelper", {"-h"}, {}, 0, "usage: kivhelper"},
        CommandLine{"kivhelper_version", "kivhelper", {"--version"}, {}, 0, "kivhelper " KIV_VERSION},
        CommandLine{
            "kivhelper_unknown_option", "kivhelper", {"--bogus"}, {}, 2, "kivhelper: unknown option --bogus"},
        CommandLine{"kivhelper_two_sockets_handed_over",
                    "kivhelper",
                    {},
                    {"LISTEN_FDS=2"},
                    1,
                    "kivhelper: expected one socket from the service manager, got 2"},
        CommandLine{"device_server_port_out_of_range",
                    "kiv-device-server",
                    {"serve", "--port", "70000"},
                    {},
                    2,
                    "kiv-device-server serve: " + kPortRange},
        CommandLine{"device_server_store_not_JSON",
                    "kiv-device-server",
                    {"serve", "--plain", "--store", "{dir}/not-json.json"},
                    {},
                    1,
                    "kiv-device-server: the store {dir}/not-json.json is not JSON"},
        CommandLine{"device_server_store_in_a_missing_folder",
                    "kiv-device-server",
                    {"serve", "--plain", "--store", "{dir}/missing/store.json"},
                    {},
                    1,
                    "kiv-device-server: the store's folder {dir}/missing does not exist"},
        CommandLine{"device_server_show_of_a_store_not_JSON",
                    "kiv-device-server",
                    {"show", "--store", "{dir}/not-json.json"},
                    {},
                    1,
                    "kiv-device-server: the store {dir}/not-json.json is not JSON"},
        CommandLine{"device_server_set_an_empty_device_key",
                    "kiv-device-server",
                    {"set", "--store", "{dir}/store.json", "--device", ""},
                    {},
                    2,
                    "kiv-device-server set: argument --device: a device key cannot be empty"},
        CommandLine{"device_server_revoke_an_empty_key",
                    "kiv-device-server",
                    {"revoke", "--store", "{dir}/store.json", ""},
                    {},
                    2,
                    "kiv-device-server revoke: argument key: a key cannot be empty"},
        CommandLine{"device_server_unknown_option",
                    "kiv-device-server",
                    {"--bogus"},
                    {},
                    2,
                    "kiv-device-server: unrecognized arguments: --bogus"},
        CommandLine{"test_resolver_port_out_of_range",
                    "kiv-test-resolver",
                    {"--port", "70000"},
                    {},
                    2,
                    "kiv-test-resolver: " + kPortRange},
        CommandLine{"test_resolver_record_in_a_missing_folder",
                    "kiv-test-resolver",
                    {"--record", "{dir}/missing/queries.jsonl"},
                    {},
                    1,
                    "kiv-test-resolver: {dir}/missing/queries.jsonl: No such file or directory"},
        CommandLine{"test_resolver_answer_not_an_address",
                    "kiv-test-resolver",
                    {"--answer", "x"},
                    {},
                    2,
                    "kiv-test-resolver: argument --answer: not an IPv4 address: x"}),
    [](const ::testing::TestParamInfo<CommandLine>& info) { return info.param.name; });

}  // namespace
