// The helper program over its real socket: every command, its argument checks, its
// authorization (the caller named by the kernel, the rights database), and its effects on the
// product folder and the trust store.
#include <gtest/gtest.h>

#include <functional>

#include "fakes/LoopbackHTTPServer.hpp"
#include "fakes/RowNames.hpp"
#include "tests/helper/HelperServiceFixture.hpp"

namespace kiv::testing {
namespace {

using platform::Bytes;
using platform::XPCArguments;
using platform::XPCValue;
namespace sel = helper::selector;

// kParamErr is the code expected whenever an argument or the authorization's form is refused;
// kDenied is the code expected whenever the rights check refuses the caller.
constexpr std::int64_t kParamErr = -50;
constexpr std::int64_t kDenied = -60005;
// Passed to call so the client runs under a user other than root.
constexpr uid_t kNobodyUid = 65534;

// Exactly 32 characters, all letters, digits or one underscore. The accepted LocationKey row
// writes it as is, and dropping its first character leaves the 31 that the LocationKeyShort row
// expects to be refused.
const std::string kKey32 = "0123456789abcdefABCDEF_012345678";

// One row of the root command table. The test appends the authorization bytes itself, so
// arguments() builds only the command's own values, and builds them fresh for each run.
struct CommandCase {
    std::string name;
    std::string selector;
    std::function<XPCArguments()> arguments;  // without the authorization
    std::optional<std::int64_t> code;         // nullopt: a nil reply
    std::string configAfter;                  // "" : unchanged
    std::string logLine;                      // a line the log must hold, if any
};

// gtest appends this name to each instance, so every row's name must be unique and made only of
// letters, digits or underscores.
std::string printName(const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; }

class HelperCommandTest : public HelperServiceFixture, public ::testing::WithParamInterface<CommandCase> {};

// Runs each row as root, then checks the reply code, the whole text of config.ini and, if a log
// line is given, that line.
TEST_P(HelperCommandTest, AnswersAndActsAsExpectedForRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "the commands are open to root and the administrators only";
    const auto& c = GetParam();
    auto arguments = c.arguments();
    // The authorization always goes last, after the command's own arguments.
    arguments.push_back(Bytes(externalForm()));
    const Outcome outcome = call(c.selector, arguments);
    // ASSERT stops the row if the connection closed without a reply, so no code from a reply that
    // never came is compared.
    ASSERT_TRUE(outcome.replied);
    EXPECT_EQ(outcome.code, c.code);
    // An empty configAfter stands for an unchanged file, so every refused row also proves that
    // nothing was written.
    EXPECT_EQ(readText(product() / "config.ini"), c.configAfter.empty() ? kInitialConfig : c.configAfter);
    if (!c.logLine.empty()) {
        EXPECT_NE(logText().find(c.logLine), std::string::npos) << logText();
    }
}

// Builds the expected config.ini by replacing the first occurrence of from in kInitialConfig. from
// must occur there: otherwise find yields npos, replace throws std::out_of_range, and the
// instantiation fails. For example, config("TrayType=2", "TrayType=3") changes only that one
// entry.
std::string config(const std::string& from, const std::string& to) {
    std::string text = kInitialConfig;
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Accepted rows expect a nil reply and a changed config. Refused rows expect kParamErr and an
// untouched config. Tray types 0 and 3 pass while -1 and 4 fail, which brackets the accepted range
// from both sides.
INSTANTIATE_TEST_SUITE_P(
    Commands, HelperCommandTest,
    ::testing::Values(
        CommandCase{"LogDebugOn", sel::setLogDebug, [] { return XPCArguments{true}; }, std::nullopt,
                    config("LogDebug=false", "LogDebug=true"), "Setting LogDebug info to: true"},
        CommandCase{"TrayTypeThree", sel::setTrayType, [] { return XPCArguments{3}; }, std::nullopt,
                    config("TrayType=2", "TrayType=3"), "Updating tray type to: 3"},
        CommandCase{"TrayTypeZero", sel::setTrayType, [] { return XPCArguments{0}; }, std::nullopt,
                    config("TrayType=2", "TrayType=0"), "TrayType updated successfully"},
        CommandCase{"TrayTypeFour", sel::setTrayType, [] { return XPCArguments{4}; }, kParamErr, "",
                    "Invalid tray type specified"},
        CommandCase{"TrayTypeNegative", sel::setTrayType, [] { return XPCArguments{-1}; }, kParamErr, "",
                    "Invalid tray type specified"},
        CommandCase{"TrayTypeMissing", sel::setTrayType, [] { return XPCArguments{XPCValue()}; }, kParamErr,
                    "", ""},
        CommandCase{"LocationKey", sel::writeLocation, [] { return XPCArguments{kKey32}; }, std::nullopt,
                    config("LocationKey=none", "LocationKey=" + kKey32), "LocationKey updated successfully"},
        CommandCase{"LocationKeyShort", sel::writeLocation, [] { return XPCArguments{kKey32.substr(1)}; },
                    kParamErr, "", "Invalid location key"},
        // 32 characters that would add a line of their own to config.ini.
        CommandCase{"LocationKeyNewline", sel::writeLocation,
                    [] { return XPCArguments{std::string("abc\nLogDebug=true\n[x]\n0123456789ab")}; },
                    kParamErr, "", "Invalid location key"},
        CommandCase{"LocationKeyShell", sel::writeLocation,
                    [] { return XPCArguments{std::string("$(touch /tmp/kiv-owned)`id`;|&x")}; }, kParamErr,
                    "", ""},
        CommandCase{"LocationKeyRegex", sel::writeLocation,
                    [] { return XPCArguments{std::string(".*=\\w*\\n$1$0....................")}; }, kParamErr,
                    "", ""},
        CommandCase{"DownloadFileScheme", sel::downloadCert,
                    [] {
                        // The name ca.der is accepted in the download tests, so kParamErr here
                        // comes from the URL's scheme alone.
                        return XPCArguments{std::string("file:///etc/shadow"), std::string("ca.der")};
                    },
                    kParamErr, "", ""},
        CommandCase{"DownloadFtpScheme", sel::downloadCert,
                    [] {
                        return XPCArguments{std::string("ftp://127.0.0.1/ca.der"), std::string("ca.der")};
                    },
                    kParamErr, "", ""},
        CommandCase{"DownloadShellURL", sel::downloadCert,
                    [] {
                        // The scheme is http and the host is loopback, so only the quote,
                        // semicolon and $( ) text in the path can cause the refusal.
                        return XPCArguments{std::string("http://127.0.0.1/$(reboot)\"; reboot"),
                                            std::string("ca.der")};
                    },
                    kParamErr, "", ""},
        CommandCase{"ServersWithShellText", sel::modifyDNS,
                    [] {
                        // The expected log banner shows that modifyDNS is entered and logs before
                        // it refuses these entries.
                        return XPCArguments{std::vector<std::string>{"192.0.2.1; reboot", "$(id)"}};
                    },
                    kParamErr, "", "======== Modify DNS ======="},
        CommandCase{"ServicesWithShellText", sel::modifyDNSForServices,
                    [] {
                        // Both lists are bad at once: the server entry carries a newline and a
                        // second nameserver line, and the service names hold a path climb and
                        // backquotes.
                        return XPCArguments{std::vector<std::string>{"192.0.2.1\nnameserver 203.0.113.9"},
                                            std::vector<std::string>{"../../etc", "lo`id`"}};
                    },
                    kParamErr, "", ""},
        CommandCase{"ImportRelativePath", sel::importCert, [] { return XPCArguments{std::string("ca.pem")}; },
                    kParamErr, "", ""},
        CommandCase{"ImportMissingPath", sel::importCert, [] { return XPCArguments{XPCValue()}; }, kParamErr,
                    "", ""}),
    printName);

// Names that are not one plain file of the product folder, or name the helper's own files.
class DownloadNameTest : public HelperServiceFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(DownloadNameTest, IsABadParameter) {
    if (::geteuid() != 0) GTEST_SKIP() << "the command is open to root and the administrators only";
    const Outcome outcome = call(
        sel::downloadCert, {std::string("http://127.0.0.1:9/ca.der"), GetParam(), Bytes(externalForm())});
    ASSERT_TRUE(outcome.replied);
    EXPECT_EQ(outcome.code, kParamErr);
    EXPECT_EQ(readText(product() / "config.ini"), kInitialConfig);
}

// "ca\0der" is built with an explicit length of 6 so the NUL stays inside the string, where a
// plain literal would stop at it. The upper-case spellings expect the same refusal as their
// lower-case forms, and the last name is 256 characters long.
INSTANTIATE_TEST_SUITE_P(Names, DownloadNameTest,
                         ::testing::Values("../ca.der", "../../etc/passwd", "sub/ca.der", "/etc/passwd",
                                           "config.ini", "CONFIG.INI", "kivHelper.log", "KIVHELPER.log.bak",
                                           ".hidden", ".", "..", "", "ca\n.der", std::string("ca\0der", 6),
                                           std::string(256, 'a')),
                         kiv::fakes::rowNames());

// The authorization value itself, before any right is looked at.
struct AuthorizationCase {
    std::string name;
    // A function rather than bytes, so each case can derive its value from externalForm() when the
    // test runs.
    std::function<XPCValue()> value;
    std::int64_t code;
};

class AuthorizationFormTest : public HelperServiceFixture,
                              public ::testing::WithParamInterface<AuthorizationCase> {};

// There is no root check, since a bad form is expected to be refused before any rights lookup,
// under any user.
TEST_P(AuthorizationFormTest, IsRefusedAndNothingRuns) {
    // The authorization sits second, directly after setLogDebug's single bool.
    const Outcome outcome = call(sel::setLogDebug, {true, GetParam().value()});
    ASSERT_TRUE(outcome.replied);
    EXPECT_EQ(outcome.code, GetParam().code);
    EXPECT_EQ(readText(product() / "config.ini"), kInitialConfig);
    // Every form, the nil one included, must leave this same log line.
    EXPECT_NE(logText().find("Authentication error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Forms, AuthorizationFormTest,
                         ::testing::Values(AuthorizationCase{"None", [] { return XPCValue(); }, kParamErr},
                                           AuthorizationCase{"Short",
                                                             [] {
                                                                 // Short drops the last byte and Long appends one
                                                                 // zero byte. Both expect kParamErr, while Forged
                                                                 // expects errAuthorizationInvalidRef instead.
                                                                 auto f = externalForm();
                                                                 f.pop_back();
                                                                 return XPCValue(Bytes(f));
                                                             },
                                                             kParamErr},
                                           AuthorizationCase{"Long",
                                                             [] {
                                                                 auto f = externalForm();
                                                                 f.push_back(0);
                                                                 return XPCValue(Bytes(f));
                                                             },
                                                             kParamErr},
                                           AuthorizationCase{"Forged", [] { return XPCValue(Bytes(32, 0)); },
                                                             helper::errAuthorizationInvalidRef}),
                         [](const auto& info) { return info.param.name; });

// A local user who is neither root nor an administrator.
struct OtherUserCase {
    std::string selector;
    std::function<XPCArguments()> arguments;
    std::optional<std::int64_t> code;
};

class OtherUserTest : public HelperServiceFixture, public ::testing::WithParamInterface<OtherUserCase> {};

TEST_P(OtherUserTest, MayOnlyFlush) {
    // Root is needed because call switches the client to kNobodyUid.
    if (::geteuid() != 0) GTEST_SKIP() << "running a client under another user needs root";
    auto arguments = GetParam().arguments();
    arguments.push_back(Bytes(externalForm()));
    const Outcome outcome = call(GetParam().selector, arguments, kNobodyUid);
    ASSERT_TRUE(outcome.replied);
    // Every selector but flushDNS expects kDenied; flushDNS expects a nil reply.
    EXPECT_EQ(outcome.code, GetParam().code);
    EXPECT_EQ(readText(product() / "config.ini"), kInitialConfig);
    // An empty CA folder shows that no certificate was imported, even for the downloadCert and
    // importCert rows.
    EXPECT_TRUE(fs::is_empty(root_ / "usr/local/share/ca-certificates"));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OtherUserTest,
    ::testing::Values(
        OtherUserCase{sel::setLogDebug, [] { return XPCArguments{true}; }, kDenied},
        OtherUserCase{sel::setTrayType, [] { return XPCArguments{1}; }, kDenied},
        OtherUserCase{sel::writeLocation, [] { return XPCArguments{kKey32}; }, kDenied},
        OtherUserCase{sel::modifyDNS, [] { return XPCArguments{std::vector<std::string>{"192.0.2.1"}}; },
                      kDenied},
        OtherUserCase{sel::rollbackDNS, [] { return XPCArguments{}; }, kDenied},
        OtherUserCase{
            sel::modifyDNSForServices,
            [] {
                return XPCArguments{std::vector<std::string>{"192.0.2.1"}, std::vector<std::string>{"lo"}};
            },
            kDenied},
        OtherUserCase{sel::rollbackDNSForServices,
                      [] { return XPCArguments{std::vector<std::string>{"lo"}}; }, kDenied},
        OtherUserCase{
            sel::downloadCert,
            [] {
                return XPCArguments{std::string("http://127.0.0.1:9/ca.der"), std::string("ca.der")};
            },
            kDenied},
        OtherUserCase{sel::importCert, [] { return XPCArguments{std::string("/etc/hostname")}; }, kDenied},
        OtherUserCase{sel::flushDNS, [] { return XPCArguments{}; }, std::nullopt}),
    kiv::fakes::rowNames(&OtherUserCase::selector));

TEST_F(HelperServiceFixture, UntrustedOrMissingRightsDatabaseRefusesEvenTheFlush) {
    // Mode 0666 lets any user write the rights file, and even the flush must then be refused. The
    // three steps depend on the file state each one leaves, so their order matters.
    fs::permissions(root_ / "etc/kiv/kivhelper.rights", fs::perms(0666));
    EXPECT_EQ(call(sel::flushDNS, {Bytes(externalForm())}).code, kDenied);
    fs::remove(root_ / "etc/kiv/kivhelper.rights");
    EXPECT_EQ(call(sel::flushDNS, {Bytes(externalForm())}).code, kDenied);
    // With the allow line written back, the same call must succeed, which ties the earlier denials
    // to the file's state.
    writeRights("com.veltrix.kivHelper.flushDNSwithAuthorization allow\n");
    EXPECT_EQ(call(sel::flushDNS, {Bytes(externalForm())}).code, std::nullopt);
}

TEST_F(HelperServiceFixture, MalformedOrHugeFramesCloseOnlyTheirConnection) {
    // An announced length past the cap, a body that is no message, arguments of the wrong types.
    const std::string huge = std::string("\x00\x50\x00\x00", 4) + std::string(64, '{');
    EXPECT_FALSE(request(huge).replied);
    EXPECT_FALSE(request(std::string("\x00\x00\x00\x05", 4) + "hello").replied);
    // A string where setLogDebug takes a bool gets no reply at all, whereas a nil value for
    // setTrayType in the command table gets kParamErr.
    EXPECT_FALSE(call(sel::setLogDebug, {std::string("true"), Bytes(externalForm())}).replied);
    EXPECT_FALSE(call("unknownCommand:withReply:", {Bytes(externalForm())}).replied);
    // The same header as the first frame, this time followed by 5 << 20 bytes (5,242,880), so the
    // oversized body actually arrives.
    EXPECT_FALSE(request(std::string("\x00\x50\x00\x00", 4) + std::string(5 << 20, '[')).replied);
    // A normal call after the bad frames must still be answered, showing that only their
    // connections closed. The unchanged config shows that none of them ran setLogDebug.
    EXPECT_EQ(call(sel::flushDNS, {Bytes(externalForm())}).code, std::nullopt);
    EXPECT_EQ(readText(product() / "config.ini"), kInitialConfig);
}

// Downloads from a loopback server: the body is stored whatever it is, but only from http(s),
// only within the size cap, and never through a redirect to another scheme.
struct DownloadCase {
    std::string name;
    std::string path;
    bool stored;
    std::string logLine;
};

class DownloadTest : public HelperServiceFixture, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadTest, StoresOnlyWhatItShould) {
    if (::geteuid() != 0) GTEST_SKIP() << "the command is open to root and the administrators only";
    // A fresh loopback server for each row; url(path) gives its address for that path.
    fakes::LoopbackHTTPServer server;
    const Outcome outcome =
        call(sel::downloadCert, {server.url(GetParam().path), std::string("ca.der"), Bytes(externalForm())});
    ASSERT_TRUE(outcome.replied);
    // Every row, failed downloads included, expects a nil reply. A failure shows only as a missing
    // file and the log line.
    EXPECT_EQ(outcome.code, std::nullopt);
    EXPECT_EQ(fs::exists(product() / "ca.der"), GetParam().stored);
    // Only the /echo body has known content, so only there is the stored file checked for a
    // "method" key.
    if (GetParam().stored && GetParam().path == "/echo") {
        EXPECT_NE(readText(product() / "ca.der").find("\"method\""), std::string::npos);
    }
    EXPECT_NE(logText().find(GetParam().logLine), std::string::npos) << logText();
}

INSTANTIATE_TEST_SUITE_P(Sources, DownloadTest,
                         ::testing::Values(DownloadCase{"Plain", "/echo", true, "File is saved to"},
                                           DownloadCase{"ErrorPage", "/status/404", true, "File is saved to"},
                                           DownloadCase{"RedirectToFile", "/redirect?to=file:///etc/passwd",
                                                        false, "Download Error:"},
                                           DownloadCase{"OverCap", "/big/1048577", false, "Download Error:"},
                                           DownloadCase{"Closed", "/close", false, "Download Error:"}),
                         [](const auto& info) { return info.param.name; });

// Trust: the certificate lands in the local CA folder and the update builds the bundle that
// openssl then verifies against.
class ImportTest : public HelperServiceFixture {
protected:
    // True only when the bundle exists and openssl verify exits with 0. Its output is discarded,
    // so a failure shows only as false.
    bool verifies(const fs::path& certificate) {
        const std::string command =
            "openssl verify -CAfile " + bundle().string() + " " + certificate.string() + " >/dev/null 2>&1";
        return fs::exists(bundle()) && std::system(command.c_str()) == 0;
    }
    // Makes a self-signed P-256 CA, valid one day, with its key beside it in folder_. EXPECT_EQ
    // lets the test continue with a missing file, which later calls then fail on. The name goes
    // unquoted into the shell command, so callers pass plain words.
    fs::path makeCA(const std::string& name) {
        const fs::path pem = folder_.path() / (name + ".pem");
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=" +
            name + " -keyout " + (folder_.path() / (name + ".key")).string() + " -out " + pem.string() +
            " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return pem;
    }
};

TEST_F(ImportTest, TrustsTheCertificateThroughTheUpdateProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "the command is open to root and the administrators only";
    const fs::path pem = makeCA("BrannockTestRoot");
    const fs::path der = product() / "ca.der";
    // The DER copy in the product folder is what gets imported; the PEM stays outside as the
    // certificate that verify checks.
    ASSERT_EQ(
        std::system(("openssl x509 -in " + pem.string() + " -outform der -out " + der.string()).c_str()), 0);
    // Checked before the import so that the later pass shows the import made the difference.
    EXPECT_FALSE(verifies(pem));
    EXPECT_EQ(call(sel::importCert, {der.string(), Bytes(externalForm())}).code, std::nullopt);
    EXPECT_TRUE(verifies(pem));
    // The update program's output is expected in the log after "Command", its path and "output".
    EXPECT_NE(logText().find("Command " + updateScript().string() + " output Updating certificates"),
              std::string::npos)
        << logText();
}

// The helper ignores SIGPIPE and blocks its stop signals; the update program must start with
// neither, as a shell pipeline inside it would otherwise never end on a closed pipe. The shell
// becomes the reader of its own status: a shell that starts a command blocks every signal for
// a moment, so its masks read from another process would be those of that moment. Ignored and
// blocked signals both pass through exec unchanged.
TEST_F(ImportTest, UpdateProgramStartsWithDefaultSignalsAndNoneBlocked) {
    if (::geteuid() != 0) GTEST_SKIP() << "the command is open to root and the administrators only";
    const fs::path seen = folder_.path() / "signals";
    // Overwrites the update program with a script of mode 0755 that records its masks into
    // folder_, outside the product folder.
    writeText(updateScript(),
              "#!/bin/sh\necho \"Updating certificates... done.\"\nexec grep -E '^Sig(Ign|Blk):' "
              "/proc/self/status > " +
                  seen.string() + "\n",
              fs::perms(0755));
    const fs::path pem = makeCA("SignalsRoot");
    // Here a PEM outside the product folder is imported directly, with no DER copy.
    EXPECT_EQ(call(sel::importCert, {pem.string(), Bytes(externalForm())}).code, std::nullopt);
    const std::string text = readText(seen);
    // Reads one mask as hex. It finds the field followed by ":\t", skips the name, colon and tab,
    // and parses up to 16 hex digits. It returns nullopt when the field is missing, for example if
    // the script never ran. "SigBlk:\t0000000000000000" gives 0.
    auto mask = [&](const std::string& field) -> std::optional<unsigned long long> {
        const auto at = text.find(field + ":\t");
        if (at == std::string::npos) return std::nullopt;
        return std::stoull(text.substr(at + field.size() + 2, 16), nullptr, 16);
    };
    // Signals 1-31 (SIGPIPE is bit 12); the C library reserves 32 and 33 for itself.
    ASSERT_TRUE(mask("SigIgn") && mask("SigBlk")) << text;
    // 0x7FFFFFFF covers bits 0 to 30, which are signals 1 to 31.
    EXPECT_EQ(*mask("SigIgn") & 0x7FFFFFFFull, 0u) << text;
    // The whole blocked mask, the reserved bits included, must be zero.
    EXPECT_EQ(*mask("SigBlk"), 0u) << text;
}

TEST_F(ImportTest, TrustsNothingForLinksNonCertificatesAndShellText) {
    if (::geteuid() != 0) GTEST_SKIP() << "the command is open to root and the administrators only";
    const fs::path pem = makeCA("LinkedRoot");
    // A link in the product folder pointing at a real CA outside it; it is expected not to be
    // trusted.
    fs::create_symlink(pem, product() / "linked.pem");
    writeText(product() / "garbage.pem",
              "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    // Only a name, never created, so its import fails. What matters is that its text reaches no
    // shell, which would create /tmp/kiv-owned.
    const std::string shell = (product() / "x\"; touch /tmp/kiv-owned; \"$(id)`id`.pem").string();
    for (const auto& path : {(product() / "linked.pem").string(), (product() / "garbage.pem").string(), shell,
                             std::string("/dev/zero"), std::string("/nonexistent/ca.pem")}) {
        // Each import gets a nil reply even though it fails; the refusal shows in the empty CA
        // folder and the log.
        EXPECT_EQ(call(sel::importCert, {path, Bytes(externalForm())}).code, std::nullopt) << path;
    }
    EXPECT_TRUE(fs::is_empty(root_ / "usr/local/share/ca-certificates"));
    EXPECT_FALSE(fs::exists("/tmp/kiv-owned"));
    EXPECT_NE(logText().find("Cannot import"), std::string::npos);
}

}  // namespace
}  // namespace kiv::testing
