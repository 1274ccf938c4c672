/*
 * Checks how a Bundle reads a folder's JSON Info.plist: the identifier, the display name and
 * nested keys. It also covers an empty dictionary for a missing or unusable file, no bundle for a
 * missing folder, and a main bundle taken from the kMainBundleEnv variable. A last group checks
 * where ofProgram looks for a program's Info.plist. Each test writes into a fresh temporary
 * folder, and TearDown unsets the variable so a failing test cannot leak it into the next.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <vector>

#include "platform/Bundle.hpp"
#include "platform/xpc/TestSupport.hpp"

namespace platform {
namespace {

class BundleTest : public ::testing::Test {
protected:
    // Overwrites Info.plist on every call, so one test can try several contents in turn.
    void write(const std::string& text) { std::ofstream(dir.path() / "Info.plist") << text; }
    void TearDown() override { ::unsetenv(kMainBundleEnv); }
    xpctest::TempRunDir dir;
};

TEST_F(BundleTest, ReadsInfoDictionary) {
    write(R"({"CFBundleIdentifier":"com.kiv.veltrax.KIVDNSProxy","CFBundleDisplayName":"KIVDNSProxy",
              "NetworkExtension":{"NEMachServiceName":"svc"}})");
    const auto bundle = Bundle::atPath(dir.path());
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->bundleIdentifier(), "com.kiv.veltrax.KIVDNSProxy");
    EXPECT_EQ(bundle->displayName(), "KIVDNSProxy");
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("NetworkExtension")->at("NEMachServiceName"), "svc");
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("missing"), nullptr);
}

TEST_F(BundleTest, UnusableInfoPlistGivesAnEmptyDictionary) {
    // The cases are empty, malformed, non-object and wrongly typed contents; the last shows that a
    // present key with a non-string value still yields no display name.
    for (const char* text : {"", "not json", "[1]", R"({"CFBundleDisplayName": 5})"}) {
        write(text);
        const auto bundle = Bundle::atPath(dir.path());
        ASSERT_TRUE(bundle.has_value());
        EXPECT_TRUE(bundle->infoDictionary().is_object()) << text;
        EXPECT_EQ(bundle->displayName(), std::nullopt) << text;
    }
    std::filesystem::remove(dir.path() / "Info.plist");
    // With the file removed the folder is still a bundle, only with an empty dictionary.
    EXPECT_TRUE(Bundle::atPath(dir.path())->infoDictionary().empty());
}

TEST_F(BundleTest, MissingFolderIsNoBundle) { EXPECT_FALSE(Bundle::atPath(dir.path() / "nope").has_value()); }

TEST_F(BundleTest, MainBundleFollowsTheEnvironment) {
    write(R"({"CFBundleDisplayName":"first"})");
    ::setenv(kMainBundleEnv, dir.path().c_str(), 1);
    EXPECT_EQ(Bundle::main().displayName(), "first");
    EXPECT_EQ(Bundle::main().bundlePath(), dir.path());
    ::unsetenv(kMainBundleEnv);
    // main() is looked up afresh on each call, so once the variable is unset it no longer points
    // at this folder.
    EXPECT_NE(Bundle::main().bundlePath(), dir.path());
}

// Where a program's Info.plist is found: beside it, or, for one installed in <prefix>/bin,
// with the package's data in <prefix>/share/kiv/<name>.
struct ProgramCase {
    const char* name;
    const char* program;               // below the temporary prefix
    std::vector<const char*> plists;   // Info.plist files written, each naming its own folder
    std::optional<std::string> found;  // the folder whose Info.plist the bundle reads
};

class ProgramBundleTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramBundleTest, FindsTheInfoPlist) {
    const auto& c = GetParam();
    xpctest::TempRunDir prefix;
    for (const char* folder : c.plists) {
        std::filesystem::create_directories(prefix.path() / folder);
        // Each Info.plist stores its own folder as the identifier, so bundleIdentifier tells which
        // file was read.
        std::ofstream(prefix.path() / folder / "Info.plist")
            << R"({"CFBundleIdentifier":")" << folder << R"("})";
    }
    const auto bundle = Bundle::ofProgram(prefix.path() / c.program);
    // bundlePath is the program's own folder in every row, even when the Info.plist that is read
    // lies under share.
    EXPECT_EQ(bundle.bundlePath(), (prefix.path() / c.program).parent_path());
    EXPECT_EQ(bundle.bundleIdentifier(), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Bundle, ProgramBundleTest,
    ::testing::Values(
        ProgramCase{
            "InstalledInBin", "bin/brannockcloud", {"share/kiv/brannockcloud"}, "share/kiv/brannockcloud"},
        ProgramCase{"BesideWinsInBin", "bin/brannockcloud", {"bin", "share/kiv/brannockcloud"}, "bin"},
        ProgramCase{
            "OwnFolder", "libexec/kiv/kivdnsproxy", {"libexec/kiv", "share/kiv/kivdnsproxy"}, "libexec/kiv"},
        ProgramCase{
            "OwnFolderNeverShare", "libexec/kiv/kivdnsproxy", {"share/kiv/kivdnsproxy"}, std::nullopt},
        ProgramCase{"AnotherProgramsData", "bin/other", {"share/kiv/brannockcloud"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform
