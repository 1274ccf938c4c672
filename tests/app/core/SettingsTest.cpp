// The settings store: where a stored value lands (defaults, the held registration answer, the
// saved values), the server URL and tray type readers, the round trip through the cookie file,
// and use from several threads at once.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "app/Logger/LogDebugDefault.hpp"
#include "app/core/CoreTestSupport.hpp"
#include "app/core/ParameterParser.hpp"
#include "app/core/Settings.hpp"
#include "app/core/Utils.hpp"
#include "fakes/RowNames.hpp"

namespace kiv {
namespace {

using testing::CoreTest;
using K = XNCServerInfoSection;

constexpr const char* kRegistered =
    R"({"id":7,"jsonrpc":"2.0","result":{"device":"dev-old","name":"n","type":"t"}})";
constexpr const char* kNoFile = "";  // load with no config.json: the placeholder answer

struct SetCase {
    const char* name;
    const char* configJSON;  // nullptr: never loaded
    K key;
    std::optional<std::string> value;  // nothing: no set()
    std::optional<std::string> read;   // getString afterwards
    bool inDefaults;
    bool saved;
};
void PrintTo(const SetCase& c, std::ostream* out) { *out << c.name; }

class SettingsSetTest : public CoreTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SettingsSetTest, StoresWhereItShould) {
    const SetCase& c = GetParam();
    auto settings = makeSettings();
    if (c.configJSON) {
        if (*c.configJSON) testing::writeText(appFolder() / "config.json", c.configJSON);
        settings->loadConfigFile();
    }
    if (c.value) settings->set(*c.value, c.key);
    const std::string raw(rawValue(c.key));
    EXPECT_EQ(settings->getString(c.key), c.read);
    EXPECT_EQ(settings->userDefaults()->stringForKey(raw).has_value(), c.inDefaults);
    EXPECT_EQ(settings->saveDictionary().count(raw), c.saved ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSetTest,
    ::testing::Values(
        SetCase{"deviceKeyBeforeLoad", nullptr, K::deviceKey, "dk", "dk", true, true},
        SetCase{"deviceKeyAfterLoadGoesIntoTheAnswer", kRegistered, K::deviceKey, "dk", "dk", false, false},
        SetCase{"deviceKeyReadFromTheAnswer", kRegistered, K::deviceKey, std::nullopt, "dev-old", false,
                false},
        SetCase{"deviceKeyAfterFailedLoadIsDropped", kNoFile, K::deviceKey, "dk", std::nullopt, false, false},
        SetCase{"identifierWithNothingIsZero", nullptr, K::identifier, std::nullopt, "0", false, false},
        SetCase{"identifierFromTheAnswer", kRegistered, K::identifier, std::nullopt, "7", false, false},
        SetCase{"identifierOfThePlaceholderIsZero", kNoFile, K::identifier, std::nullopt, "0", false, false},
        SetCase{"identifierStoredWins", kRegistered, K::identifier, "12", "12", true, true},
        SetCase{"userNameIsNotSaved", nullptr, K::userName, "alice", "alice", true, false},
        SetCase{"capitalTrueStaysAsGiven", nullptr, K::importCert, "TRUE", "TRUE", true, true},
        SetCase{"emptyValueIsAValue", nullptr, K::locationName, "", "", true, true},
        SetCase{"absentKeyIsNothing", kRegistered, K::rpcURL, std::nullopt, std::nullopt, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, FailedLoadLogsAndHoldsThePlaceholder) {
    testing::writeText(appFolder() / "config.json", "{not json");
    auto settings = makeSettings();
    settings->loadConfigFile();
    ASSERT_TRUE(settings->configFile());
    EXPECT_EQ(settings->configFile()->jsonrpc, "2.0");
    EXPECT_FALSE(settings->configFile()->result);
    ASSERT_EQ(logger_->messages().size(), 1u);
    EXPECT_EQ(logger_->messages()[0].rfind("missing config file ", 0), 0u);
}

struct URLCase {
    const char* text;
    std::optional<std::string> expected;
};
void PrintTo(const URLCase& c, std::ostream* out) { *out << c.text; }

class ServerURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(ServerURLTest, KeepsHostPortAndPathOnly) {
    auto url = Settings::serverURL(GetParam().text);
    EXPECT_EQ(url ? std::optional(url->text()) : std::nullopt, GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerURLTest,
    ::testing::Values(URLCase{"http://192.0.2.1/api", "https://192.0.2.1:8443/api"},
                      URLCase{"https://192.0.2.1:9000", "https://192.0.2.1:9000/"},
                      URLCase{"https://user:secret@192.0.2.1/api?key=1#top", "https://192.0.2.1:8443/api"},
                      URLCase{"http://[2001:db8::1]:444/x", "https://[2001:db8::1]:444/x"},
                      URLCase{"not a url", std::nullopt}, URLCase{"", std::nullopt},
                      URLCase{"/relative/path", std::nullopt}),
    kiv::fakes::rowNames(&URLCase::text));

TEST_F(CoreTest, TrayTypeReadsAnUnsignedNumberOrOne) {
    const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases{
        {std::nullopt, 1}, {"2", 2}, {"0", 0}, {"4294967295", 4294967295u},
        {"4294967296", 1}, {"", 1},  {"x", 1}, {" 2", 1},
        {"-1", 1},         {"+3", 3}};
    auto settings = makeSettings();
    for (const auto& [text, expected] : cases) {
        if (text) {
            settings->set(*text, K::trayType);
        } else {
            settings->userDefaults()->removeObject("TRAY_TYPE");
        }
        EXPECT_EQ(settings->trayType(), expected) << text.value_or("(absent)");
    }
    settings->userDefaults()->removeObject("TRAY_TYPE");
    settings->userDefaults()->registerDefaults({{"TRAY_TYPE", 2}});
    EXPECT_EQ(settings->trayType(), 2u);
}

// A root run's saved values reach the user's application through the cookie file: what the
// writer puts there, the parser reads back the same, except userName.
TEST_F(CoreTest, SavedValuesRoundTripThroughTheCookieFile) {
    auto root = makeSettings("root");
    root->set("https://kiv.example:8443", K::rpcURL);
    root->set("key-1", K::installKey);
    root->set("alice", K::userName);
    root->set("true", K::showTestMenu);
    root->writeConfiguration(true, true);
    EXPECT_EQ(pauses_, 1);

    auto user = makeSettings("user");
    ::testing::internal::CaptureStdout();
    parseParameters(testing::readText(cookieFolder() / ".kivcookie"), *user);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(user->saveDictionary(), root->saveDictionary());
    EXPECT_EQ(user->getString(K::userName), std::nullopt);
}

// The logger's "LogDebug" flag lives in the standard user defaults once the store is installed.
TEST_F(CoreTest, LogDebugFlagLivesInTheUserDefaults) {
    installSettingsLogDebugStore();
    KIVLogger::setLogLevel(model::LogLevel::diagnose);
    EXPECT_TRUE(platform::UserDefaults::standard()->boolForKey(kLogDebugKey));
    EXPECT_EQ(readLogDebug(), true);
    KIVLogger::setLogLevel(model::LogLevel::none);
    EXPECT_FALSE(platform::UserDefaults::standard()->objectForKey(kLogDebugKey));
    EXPECT_EQ(readLogDebug(), std::nullopt);
    installLogDebugStore(nullptr, nullptr);
}

TEST_F(CoreTest, UsedFromFourThreadsAtOnce) {
    testing::writeText(appFolder() / "config.json", kRegistered);
    auto settings = makeSettings();
    settings->loadConfigFile();
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    const K keys[kThreads] = {K::rpcURL, K::locationName, K::customerEmail, K::deviceName};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                settings->set(std::to_string(t) + "-" + std::to_string(i), keys[t]);
                settings->set("dk-" + std::to_string(t), K::deviceKey);
                EXPECT_TRUE(settings->getString(keys[t]));
                EXPECT_TRUE(settings->getString(K::identifier));
                if (i % 5 == t) settings->loadConfigFile();
                if (i % 8 == t) settings->writeConfiguration(true, i % 2 == 0);
                (void)settings->saveDictionary();
                (void)settings->configFile();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::string last = std::to_string(t) + "-" + std::to_string(kRounds - 1);
        EXPECT_EQ(settings->getString(keys[t]), last);
        EXPECT_EQ(settings->saveDictionary().at(std::string(rawValue(keys[t]))), last);
    }
    // The answer was loaded before the threads started, so no device key reached the defaults.
    EXPECT_FALSE(settings->userDefaults()->stringForKey("DEVICE_KEY"));
}

}  // namespace
}  // namespace kiv
