// The rights database and its rules, and the rights table that both programs share.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/RowNames.hpp"
#include "fakes/TestFolders.hpp"
#include "helper/protocol/Authorization.hpp"
#include "helper/protocol/Common.hpp"
#include "tests/helper/HelperServiceFixture.hpp"

namespace kiv::testing {
namespace {

using helper::AuthorizationCaller;
using helper::RightsDatabase;

struct RuleCase {
    std::string rule;
    AuthorizationCaller caller;
    bool allowed;
};

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

// Each row asks ruleAllows whether `rule` lets `caller` through, and the row prints the rule when
// the answer differs.
TEST_P(RuleTest, LetsThroughOnlyWhomItNames) {
    EXPECT_EQ(RightsDatabase::ruleAllows(GetParam().rule, GetParam().caller), GetParam().allowed)
        << GetParam().rule;
}

// The three values follow the order of the struct's declaration. kRoot has zero throughout and
// lists group 0. kNobody has 65534 in both leading places and no groups, so no root or group rule
// can match it.
const AuthorizationCaller kRoot{0, 0, {0}};
const AuthorizationCaller kNobody{65534, 65534, {}};
// gid 0 is "root" on every system, so membership tests need no group of their own.
const AuthorizationCaller kMemberOfRoot{65534, 65534, {0}};

// rowNames(&RuleCase::rule) names each row from the printed rule, quotes included. Row 5,
// "group:root", becomes "5_group_root"; row 12, "", becomes "12". The rows say that "root" takes
// only the caller itself being root, so membership of group 0 is not enough. They also say that
// case, a trailing space, an empty or unknown group name and an empty rule all deny.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleTest,
    ::testing::Values(RuleCase{"allow", kNobody, true}, RuleCase{"deny", kRoot, false},
                      RuleCase{"root", kRoot, true}, RuleCase{"root", kNobody, false},
                      RuleCase{"root", kMemberOfRoot, false}, RuleCase{"group:root", kRoot, true},
                      RuleCase{"group:root", kMemberOfRoot, true}, RuleCase{"group:root", kNobody, false},
                      RuleCase{"group:no-such-group-kiv", kNobody, false}, RuleCase{"group:", kRoot, false},
                      RuleCase{"Allow", kNobody, false}, RuleCase{"allow ", kNobody, false},
                      RuleCase{"", kRoot, false}),
    kiv::fakes::rowNames(&RuleCase::rule));

// One database object is read again at each call, so the file can be written, re-permissioned and
// re-owned under it between lookups.
TEST(RightsDatabaseTest, TrustsOnlyAFileItsOwnerAloneMayWrite) {
    fakes::TemporaryFolder folder;
    const auto file = folder.path() / "rights";
    const RightsDatabase database(file);
    std::string rule;
    // With no file at all the lookup is denied, not treated as an empty rule set.
    EXPECT_EQ(database.rightGet("a.b", rule), helper::errAuthorizationDenied);  // missing
    // A whole-line comment is ignored, as is the text after '#' and the spaces around fields, so
    // "a.b" maps to exactly "group:sudo". Lookups match whole names, so "a" finds nothing.
    writeText(file, "# comment\n a.b   group:sudo  # trailing\na.c allow\na.d whatever\n", fs::perms(0644));
    EXPECT_EQ(database.rightGet("a.b", rule), helper::errAuthorizationSuccess);
    EXPECT_EQ(rule, "group:sudo");
    EXPECT_EQ(database.rightGet("a", rule), helper::errAuthorizationDenied);
    EXPECT_EQ(database.copyRights("a.c", kNobody), helper::errAuthorizationSuccess);
    EXPECT_EQ(database.copyRights("a.d", kRoot), helper::errAuthorizationDenied);
    // Write permission for the group (0664) or for others (0646) is enough to distrust the file,
    // so a right it allows becomes denied.
    for (auto perms : {fs::perms(0664), fs::perms(0646)}) {
        fs::permissions(file, perms);
        EXPECT_EQ(database.copyRights("a.c", kNobody), helper::errAuthorizationDenied);
    }
    fs::permissions(file, fs::perms(0644));
    // A link to the same well-formed file is refused, so the path is opened without following
    // links.
    fs::create_symlink(file, folder.path() / "link");
    EXPECT_EQ(RightsDatabase(folder.path() / "link").copyRights("a.c", kNobody),
              helper::errAuthorizationDenied);
    // Only root can give the file away. Once uid 65534 owns it, mode 0644 no longer helps and the
    // allowed right is denied.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(database.copyRights("a.c", kNobody), helper::errAuthorizationDenied);
    }
}

TEST(RightsTableTest, NamesEveryCommandsRightAfterItsSelector) {
    // The table holds ten commands. A right's name is the helper's prefix followed by the selector
    // up to its first ':'. "nothing:" is no command, so no right is returned.
    EXPECT_EQ(helper::Common::commandInfo().size(), 10u);
    EXPECT_EQ(helper::Common::authorizationRightForCommand("setLogDebug:authorization:withReply:"),
              "com.veltrix.kivHelper.setLogDebug");
    EXPECT_EQ(helper::Common::authorizationRightForCommand("flushDNSwithAuthorization:withReply:"),
              "com.veltrix.kivHelper.flushDNSwithAuthorization");
    EXPECT_EQ(helper::Common::authorizationRightForCommand("nothing:"), std::nullopt);
    int open = 0;
    // Every default rule must pass validRule and carry a prompt, and exactly one must be "allow".
    helper::Common::enumerateRights(
        [&](const std::string&, const std::string& rule, const std::string& prompt) {
            EXPECT_TRUE(RightsDatabase::validRule(rule));
            EXPECT_FALSE(prompt.empty());
            open += rule == "allow";
        });
    EXPECT_EQ(open, 1);  // the flush alone
}

TEST(RightsTableTest, SetupOnlyReportsAndNeverWritesTheDatabase) {
    fakes::TemporaryFolder folder;
    const auto file = folder.path() / "rights";
    writeText(file, "com.veltrix.kivHelper.flushDNSwithAuthorization deny\n");
    helper::AuthorizationRef reference;
    ASSERT_EQ(helper::authorizationCreate(reference), helper::errAuthorizationSuccess);
    std::vector<std::string> lines;
    // Setup runs twice against the same file, so a write in the first run would change what the
    // second one reports.
    for (int run = 0; run < 2; ++run) {
        helper::Common::setupAuthorizationRights(reference, RightsDatabase(file),
                                                 [&](const std::string& line) { lines.push_back(line); });
    }
    // Of the ten rights the file names one, so nine are reported missing. The flush's stored
    // "deny" is narrower than its default "allow", so it is reported too. That makes ten lines per
    // run, twenty over two.
    EXPECT_EQ(lines.size(), 20u);  // nine missing, one narrower, twice
    EXPECT_EQ(readText(file), "com.veltrix.kivHelper.flushDNSwithAuthorization deny\n");
}

TEST(ExternalFormTest, RoundTripsAndRefusesOtherBytes) {
    helper::AuthorizationRef made;
    ASSERT_EQ(helper::authorizationCreate(made), helper::errAuthorizationSuccess);
    helper::AuthorizationExternalForm form;
    ASSERT_EQ(helper::authorizationMakeExternalForm(made, form), helper::errAuthorizationSuccess);
    helper::AuthorizationRef back;
    EXPECT_EQ(helper::authorizationCreateFromExternalForm({form.begin(), form.end()}, back),
              helper::errAuthorizationSuccess);
    EXPECT_EQ(back.form, made.form);
    // Thirty-one bytes is the wrong length and gives paramErr. Thirty-two bytes of the right
    // length that match no reference give errAuthorizationInvalidRef, so the length is checked
    // before the content.
    EXPECT_EQ(helper::authorizationCreateFromExternalForm(std::vector<std::uint8_t>(31, 1), back),
              helper::paramErr);
    EXPECT_EQ(helper::authorizationCreateFromExternalForm(std::vector<std::uint8_t>(32, 1), back),
              helper::errAuthorizationInvalidRef);
    helper::AuthorizationRef other;
    helper::authorizationCreate(other);
    // Two creates give different forms, so a form cannot be predicted from an earlier one.
    EXPECT_NE(other.form, made.form);
}

}  // namespace
}  // namespace kiv::testing
