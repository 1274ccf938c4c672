// The DNS settings modifier against a resolv.conf in a temporary root: changes, backups and
// rollbacks, refused input, and walks of several threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <thread>

#include "fakes/RowNames.hpp"
#include "helper/DNSSettingsFixture.hpp"
#include "platform/NotificationCenter.hpp"

namespace kiv::tests {
namespace {

using helper::DNSModifyHelper;
using helper::Resolvers;
using nlohmann::json;

// A file with a comment, search domains, two nameservers and options. Several tests start from it
// and compare the file after a rollback byte for byte against it.
constexpr const char* kInstallerFile =
    "# resolv.conf written by the network setup\n"
    "search corp.example lab.example\n"
    "nameserver 10.0.0.1\n"
    "nameserver 10.0.0.2\n"
    "options edns0 timeout:2\n";

// One change-and-rollback scenario. `original` is written before setResolvers. The other fields
// are the expected file after the change, the JSON backup and the expected file after
// rollbackResolvers.
struct FileCase {
    const char* name;
    std::optional<std::string> original;  // none: no resolv.conf
    Resolvers servers;
    std::string afterChange;
    json backup;  // of every service
    std::string afterRollback;
};

// "ScatteredNameservers" puts the new server where the first nameserver stood and drops the rest.
// Its rollback puts both old lines back together at that place, so the comment then follows them,
// and the last line, which had no newline, gains one. "MissingFile" backs up an empty
// ServerAddresses and rolls back to an empty file, not to no file. "NoNameserverLines" appends the
// server at the end and backs up the domain line as DomainName. An empty server list removes every
// nameserver line.
const FileCase kFileCases[] = {
    {"CommentsSearchAndOptionsKept",
     kInstallerFile,
     {"127.0.0.53"},
     "# resolv.conf written by the network setup\n"
     "search corp.example lab.example\n"
     "nameserver 127.0.0.53\n"
     "options edns0 timeout:2\n",
     {{"ServerAddresses", {"10.0.0.1", "10.0.0.2"}},
      {"SearchDomains", {"corp.example", "lab.example"}},
      {"Options", {"edns0", "timeout:2"}}},
     kInstallerFile},
    {"IPv6Servers",
     "nameserver 192.0.2.53\n",
     {"::1", "fd00:53::1", "127.0.0.1"},
     "nameserver ::1\nnameserver fd00:53::1\nnameserver 127.0.0.1\n",
     {{"ServerAddresses", {"192.0.2.53"}}},
     "nameserver 192.0.2.53\n"},
    {"NoNameserverLines",
     "domain corp.example\n",
     {"127.0.0.53"},
     "domain corp.example\nnameserver 127.0.0.53\n",
     {{"ServerAddresses", json::array()}, {"DomainName", "corp.example"}},
     "domain corp.example\n"},
    {"ScatteredNameserversGatherWhereTheFirstStood",
     "nameserver 10.0.0.1\n; local\nnameserver 10.0.0.2",
     {"127.0.0.9"},
     "nameserver 127.0.0.9\n; local\n",
     {{"ServerAddresses", {"10.0.0.1", "10.0.0.2"}}},
     "nameserver 10.0.0.1\nnameserver 10.0.0.2\n; local\n"},
    {"MissingFile",
     std::nullopt,
     {"127.0.0.53"},
     "nameserver 127.0.0.53\n",
     {{"ServerAddresses", json::array()}},
     ""},
    {"EmptyListMeansDHCP",
     "search a.example\nnameserver 10.0.0.1\n",
     {},
     "search a.example\n",
     {{"ServerAddresses", {"10.0.0.1"}}, {"SearchDomains", {"a.example"}}},
     "search a.example\nnameserver 10.0.0.1\n"},
};

class DNSSettingsFileTest : public ::testing::TestWithParam<FileCase> {};

// Both services share the one resolv.conf, so eth0 and wlan0 are expected to hold identical
// backups of it.
TEST_P(DNSSettingsFileTest, ChangeBacksUpAndRollbackRestores) {
    const FileCase& c = GetParam();
    DNSSettingsFixture fixture;
    // With no original the fixture writes nothing, so the change starts from an absent file.
    if (c.original) fixture.write(*c.original);

    EXPECT_TRUE(DNSModifyHelper::setResolvers(c.servers));
    EXPECT_EQ(fixture.read(), c.afterChange);
    for (const char* service : {"eth0", "wlan0"}) {
        EXPECT_EQ(fixture.backup(service), c.backup) << service;
        EXPECT_TRUE(fixture.log().contains(std::string(service) + "'s configuration is backed up"));
    }
    EXPECT_TRUE(fixture.log().contains(c.original ? "eth0 had an existing configuration"
                                                  : "eth0 had no existing configuration"));
    // The log names the first server only, as the start of a bracketed list, or DHCP when the list
    // is empty.
    EXPECT_TRUE(fixture.log().contains(c.servers.empty() ? "Setting eth0's resolvers to DHCP"
                                                         : "Setting eth0's resolvers to [" + c.servers[0]));

    EXPECT_TRUE(DNSModifyHelper::rollbackResolvers());
    EXPECT_EQ(fixture.read(), c.afterRollback);
    EXPECT_EQ(fixture.backup("eth0"), std::nullopt);
    EXPECT_EQ(fixture.backup("wlan0"), std::nullopt);
    // Masking with 07777 keeps the permission bits and the setuid, setgid and sticky bits. The
    // result must be exactly 0644, also in the MissingFile case, where the change itself created
    // the file.
    struct stat info {};
    ASSERT_EQ(::stat(fixture.resolvConf().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// Rows are named by FileCase::name as it stands, so each name must already be letters, digits and
// '_' only.
INSTANTIATE_TEST_SUITE_P(Cases, DNSSettingsFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Texts that must never reach resolv.conf or resolved: each is refused and nothing changes.
class DNSSettingsHostileServerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DNSSettingsHostileServerTest, RefusedAndNothingChanges) {
    DNSSettingsFixture fixture;
    fixture.write(kInstallerFile);
    // The bad text is refused on both paths: after a valid server in the whole-set change, and
    // alone in the listed change. Neither path may write a backup or reach the "Setting" step.
    EXPECT_FALSE(DNSModifyHelper::setResolvers({"127.0.0.1", GetParam()}));
    EXPECT_FALSE(DNSModifyHelper::setResolversForServices({GetParam()}, {"eth0"}));
    EXPECT_EQ(fixture.read(), kInstallerFile);
    EXPECT_EQ(fixture.backup("eth0"), std::nullopt);
    EXPECT_TRUE(fixture.log().contains("Refusing DNS server"));
    EXPECT_FALSE(fixture.log().contains("Setting eth0's resolvers"));
}

// The rows hold newline and shell injections, an empty text, surrounding spaces or comment text, a
// port, a scope id, a host name, an octet out of range, a prefix length and two non-ASCII bytes.
// The explicit length 8 keeps the embedded '\0' in its row. rowNames() with no part prints the
// whole string.
INSTANTIATE_TEST_SUITE_P(Texts, DNSSettingsHostileServerTest,
                         ::testing::Values("1.2.3.4\nnameserver 6.6.6.6", "1.2.3.4; rm -rf /", "$(reboot)",
                                           "`id`", "", " 1.2.3.4", "1.2.3.4 #", "1.2.3.4:53", "fe80::1%eth0",
                                           std::string("1.2.3.4\0", 8), "localhost", "999.1.1.1", "::1/128",
                                           "\xff\xfe"),
                         kiv::fakes::rowNames());

TEST(DNSSettingsSymbolicLinkTest, NeitherFollowedNorReplaced) {
    DNSSettingsFixture fixture;
    const auto target = fixture.folder().path() / "managed-resolv.conf";
    std::ofstream(target) << "nameserver 10.9.9.9\n";
    std::filesystem::create_symlink(target, fixture.resolvConf());

    // A link at the resolv.conf path makes the change fail before any backup. The link and its
    // target both stay exactly as they were.
    EXPECT_FALSE(DNSModifyHelper::setResolvers({"127.0.0.53"}));
    EXPECT_TRUE(std::filesystem::is_symlink(fixture.resolvConf()));
    EXPECT_EQ(std::filesystem::read_symlink(fixture.resolvConf()), target);
    EXPECT_EQ(DNSSettingsFixture::readFile(target), "nameserver 10.9.9.9\n");
    EXPECT_EQ(fixture.backup("eth0"), std::nullopt);
    EXPECT_TRUE(fixture.log().contains("is a symbolic link"));
    // Nothing to roll back: success, and still nothing written.
    EXPECT_TRUE(DNSModifyHelper::rollbackResolvers());
    EXPECT_TRUE(std::filesystem::is_symlink(fixture.resolvConf()));
}

// A second change finds eth0's backup already stored and keeps it, so the backup still holds the
// very first file.
TEST(DNSSettingsBackupTest, SecondChangeKeepsFirstBackupAndSecondRollbackFindsNone) {
    DNSSettingsFixture fixture;
    fixture.write("nameserver 10.0.0.1\n");
    ASSERT_TRUE(DNSModifyHelper::setResolvers({"127.0.0.53"}));
    ASSERT_TRUE(DNSModifyHelper::setResolvers({"127.0.0.54"}));
    EXPECT_EQ(fixture.read(), "nameserver 127.0.0.54\n");
    EXPECT_EQ(fixture.backup("eth0"), (json{{"ServerAddresses", {"10.0.0.1"}}}));
    EXPECT_TRUE(
        fixture.log().contains("eth0's configuration was already there won't overwrite, previous value: "
                               "{\"ServerAddresses\":[\"10.0.0.1\"]}"));

    ASSERT_TRUE(DNSModifyHelper::rollbackResolvers());
    EXPECT_EQ(fixture.read(), "nameserver 10.0.0.1\n");
    // Lines logged so far are counted, so the loop looks only at what the second rollback logged.
    // It finds no "Setting" line, because with no backup left there is nothing to restore.
    const auto linesBefore = fixture.log().lines().size();
    EXPECT_TRUE(DNSModifyHelper::rollbackResolvers());
    EXPECT_EQ(fixture.read(), "nameserver 10.0.0.1\n");
    for (std::size_t i = linesBefore; i < fixture.log().lines().size(); ++i) {
        EXPECT_EQ(fixture.log().lines()[i].find("Setting"), std::string::npos);
    }
}

TEST(DNSSettingsBackupTest, ChangeAfterRollbackBacksUpAgain) {
    DNSSettingsFixture fixture;
    fixture.write("nameserver 10.0.0.1\n");
    ASSERT_TRUE(DNSModifyHelper::setResolvers({"127.0.0.53"}));
    ASSERT_TRUE(DNSModifyHelper::rollbackResolvers());
    fixture.write("nameserver 10.0.0.7\n");  // the network changed in between
    ASSERT_TRUE(DNSModifyHelper::setResolvers({"127.0.0.53"}));
    EXPECT_EQ(fixture.backup("wlan0"), (json{{"ServerAddresses", {"10.0.0.7"}}}));
}

TEST(DNSSettingsBackupTest, FailedRollbackKeepsItsBackup) {
    DNSSettingsFixture fixture;
    fixture.write("nameserver 10.0.0.1\n");
    ASSERT_TRUE(DNSModifyHelper::setResolvers({"127.0.0.53"}));
    // Another resolver manager took the file over: the rollback cannot be written.
    const auto taken = fixture.folder().path() / "taken";
    // Moving the file away and linking to it leaves the same content behind a link, which the
    // rollback refuses to write through.
    std::filesystem::rename(fixture.resolvConf(), taken);
    std::filesystem::create_symlink(taken, fixture.resolvConf());
    EXPECT_FALSE(DNSModifyHelper::rollbackResolvers());
    EXPECT_EQ(fixture.backup("eth0"), (json{{"ServerAddresses", {"10.0.0.1"}}}));
    EXPECT_TRUE(fixture.log().contains("Unable to restore eth0's configuration; keeping its backup"));

    std::filesystem::remove(fixture.resolvConf());
    std::filesystem::rename(taken, fixture.resolvConf());
    EXPECT_TRUE(DNSModifyHelper::rollbackResolvers());
    EXPECT_EQ(fixture.read(), "nameserver 10.0.0.1\n");
    EXPECT_EQ(fixture.backup("eth0"), std::nullopt);
}

TEST(DNSSettingsBackupTest, ServiceIsNotChangedWhenItsBackupCannotBeStored) {
    DNSSettingsFixture fixture;
    fixture.write("nameserver 10.0.0.1\n");
    // A folder that is a file: no write there succeeds, for root neither.
    std::ofstream(fixture.folder().path() / "file") << "x";
    // The store's path runs through a regular file, so it can never be created. The failure must
    // stop eth0's change, not just be logged.
    fixture.setBackups(platform::UserDefaults::atPath(
        "com.veltrix.kivHelper", (fixture.folder().path() / "file" / "backups.json").string()));
    EXPECT_FALSE(DNSModifyHelper::setResolvers({"127.0.0.53"}));
    EXPECT_EQ(fixture.read(), "nameserver 10.0.0.1\n");
    EXPECT_TRUE(fixture.log().contains("Unable to back up eth0's configuration; not changing it"));
}

TEST(DNSSettingsWalkTest, DisabledServiceFailsWhileTheOthersAreChanged) {
    // The walk goes on past the disabled wlan0: eth0 is still changed and the store still touched,
    // yet the overall result is false and wlan0 gets no backup.
    DNSSettingsFixture fixture({service("eth0", 2), service("wlan0", 3, /*enabled=*/false)});
    fixture.write("nameserver 10.0.0.1\n");
    EXPECT_FALSE(DNSModifyHelper::setResolvers({"127.0.0.53"}));
    EXPECT_EQ(fixture.read(), "nameserver 127.0.0.53\n");
    EXPECT_TRUE(fixture.log().contains("wlan0 is disabled"));
    EXPECT_EQ(fixture.backup("wlan0"), std::nullopt);
    EXPECT_TRUE(fixture.log().contains("DynamicStore updated"));
}

TEST(DNSSettingsWalkTest, ServicesWithoutDNSSupportFail) {
    // The lo and ghost services get no backup and the walk reports failure, while eth0 is still
    // changed.
    DNSSettingsFixture fixture({service("eth0", 2), helper::NetworkService{"lo", "lo", 1, true, true},
                                helper::NetworkService{"ghost", "ghost", 0, true, false}});
    fixture.write("nameserver 10.0.0.1\n");
    EXPECT_FALSE(DNSModifyHelper::setResolvers({"127.0.0.53"}));
    EXPECT_EQ(fixture.read(), "nameserver 127.0.0.53\n");
    EXPECT_EQ(fixture.backup("lo"), std::nullopt);
    EXPECT_EQ(fixture.backup("ghost"), std::nullopt);
}

TEST(DNSSettingsWalkTest, ListedWalkSkipsUnknownServices) {
    DNSSettingsFixture fixture;
    fixture.write("nameserver 10.0.0.1\n");
    // An unknown name in the list is skipped without failing the walk. wlan0 is not listed, so it
    // is left without a backup. The rollback's list order does not matter.
    EXPECT_TRUE(DNSModifyHelper::setResolversForServices({"127.0.0.53"}, {"nosuch0", "eth0"}));
    EXPECT_EQ(fixture.read(), "nameserver 127.0.0.53\n");
    EXPECT_NE(fixture.backup("eth0"), std::nullopt);
    EXPECT_EQ(fixture.backup("wlan0"), std::nullopt);
    EXPECT_TRUE(DNSModifyHelper::rollbackResolversForServices({"eth0", "nosuch0"}));
    EXPECT_EQ(fixture.read(), "nameserver 10.0.0.1\n");
    // An empty list visits nothing, writes nothing and succeeds.
    EXPECT_TRUE(DNSModifyHelper::setResolversForServices({"127.0.0.9"}, {}));
    EXPECT_EQ(fixture.read(), "nameserver 10.0.0.1\n");
}

TEST(DNSSettingsWalkTest, WholeSetChangesPostTheNotificationListedOnesDoNot) {
    DNSSettingsFixture fixture;
    std::vector<std::string> objects;
    // Only the whole-set calls post the notification, one per call, each with the string
    // "DNSModifyHelper" as its object. The listed calls post none.
    const auto observation = platform::NotificationCenter::defaultCenter().addObserver(
        helper::kConfigurationChangedNotification, nullptr, [&](const platform::Notification& notification) {
            objects.push_back(std::any_cast<std::string>(notification.object));
        });
    ASSERT_TRUE(DNSModifyHelper::setResolversForServices({"127.0.0.53"}, {"eth0"}));
    ASSERT_TRUE(DNSModifyHelper::rollbackResolversForServices({"eth0"}));
    EXPECT_TRUE(objects.empty());
    ASSERT_TRUE(DNSModifyHelper::setResolvers({"127.0.0.53"}));
    ASSERT_TRUE(DNSModifyHelper::rollbackResolvers());
    EXPECT_EQ(objects, (std::vector<std::string>{"DNSModifyHelper", "DNSModifyHelper"}));
}

TEST(DNSSettingsWalkTest, LockIsHeldUntilTheChangeIsCommitted) {
    DNSSettingsFixture fixture;
    fixture.write("nameserver 10.0.0.1\n");
    std::vector<std::pair<bool, std::optional<std::string>>> atTouch;
    // The log hook fires at the commit line and records, at that moment, whether the lock is held
    // and what the file holds.
    fixture.onLog([&](const std::string& line) {
        if (line == "DynamicStore updated") atTouch.emplace_back(fixture.lockHeldElsewhere(), fixture.read());
    });
    bool heldInBlock = false;
    EXPECT_TRUE(DNSModifyHelper::applyToNetworkServices(
        [&](const helper::NetworkService& s) {
            heldInBlock = fixture.lockHeldElsewhere();
            return DNSModifyHelper::setResolversTo({"127.0.0.53"}, s, true);
        },
        true));
    EXPECT_TRUE(heldInBlock);
    ASSERT_EQ(atTouch.size(), 1u);
    // Together these show the file is written and committed before the lock is let go. After the
    // walk returns the lock is free again.
    EXPECT_TRUE(atTouch[0].first);                            // still locked...
    EXPECT_EQ(atTouch[0].second, "nameserver 127.0.0.53\n");  // ...and already written
    EXPECT_FALSE(fixture.lockHeldElsewhere());
}

TEST(DNSSettingsWalkTest, WalkInsideAWalkIsRefusedNotDeadlocked) {
    DNSSettingsFixture fixture;
    bool inner = true;
    EXPECT_TRUE(DNSModifyHelper::applyToNetworkServices(
        [&](const helper::NetworkService&) {
            // The nested setResolvers returns false rather than waiting on the lock the outer walk
            // holds. The outer walk succeeds because the block returns true.
            inner = DNSModifyHelper::setResolvers({"127.0.0.53"});
            return true;
        },
        true));
    EXPECT_FALSE(inner);
    EXPECT_TRUE(fixture.log().contains("A DNS walk cannot start inside another one"));
    // Outside a walk the per-service steps have nothing to change.
    EXPECT_FALSE(DNSModifyHelper::setResolversTo({"127.0.0.53"}, service("eth0", 2), true));
    // No original was written and neither step changed anything, so the file is still absent.
    EXPECT_EQ(fixture.read(), std::nullopt);
}

// Changes and rollbacks of several threads, each a whole walk: with the walks serialised every
// rollback restores what was there before the change it undoes, so the last one finds the
// installer's file whatever the interleaving was.
TEST(DNSSettingsWalkTest, ConcurrentWalksAreSerialised) {
    DNSSettingsFixture fixture;
    fixture.write(kInstallerFile);
    // Each thread runs 20 rounds, a change on even rounds and a rollback on odd ones, so every
    // thread ends on a rollback: 10 of each per thread, 80 calls in all.
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const Resolvers mine{"127.0.1." + std::to_string(t + 1), "::" + std::to_string(t + 1)};
            for (int round = 0; round < kRounds; ++round) {
                const bool ok = round % 2 == 0
                                    ? DNSModifyHelper::setResolvers(mine)
                                    : DNSModifyHelper::rollbackResolversForServices({"wlan0", "eth0"});
                if (!ok) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Every thread ended on a rollback, so this one finds nothing to undo. It must still succeed
    // and leave the installer's file and no backups.
    ASSERT_TRUE(DNSModifyHelper::rollbackResolvers());
    EXPECT_EQ(fixture.read(), kInstallerFile);
    EXPECT_EQ(fixture.backup("eth0"), std::nullopt);
    EXPECT_EQ(fixture.backup("wlan0"), std::nullopt);
}

TEST(DNSSettingsWalkTest, BackupKeyFormat) {
    // The key is a fixed prefix, then the service name, then "/IPv4". For "eth0" the whole key is
    // the one shown.
    EXPECT_EQ(DNSModifyHelper::backupKey("eth0"), "KIVDNSModifier:Backup/Network/Service/eth0/IPv4");
}

}  // namespace
}  // namespace kiv::tests
