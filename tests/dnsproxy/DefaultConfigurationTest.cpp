/*
 * Checks how the provider's vendor data, a JSON object, becomes the default configuration. The
 * tests cover which inputs make it valid, how values of the wrong JSON type are dropped instead of
 * converted, and how the entries of one filter fold into one forwarding rule. The last test reads
 * the sample file under docs, which must give no configurationProblems and must yield each kind of
 * forwarding rule.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "dnsproxy/DefaultConfiguration.hpp"

namespace {

using dnsproxy::makeDefaultConfiguration;
using dnsproxy::makeForwardingRule;
using nlohmann::json;

// The smallest vendor data the cases count as valid: a uuid, a non-empty location tag and a list
// of one resolver text.
json valid() { return json{{"uuid", "u-1"}, {"locationTag", "home"}, {"resolvers", {"127.0.0.1"}}}; }

TEST(DefaultConfiguration, ValidityAndCasts) {
    struct Case {
        const char* what;
        json vendorData;
        bool valid;
    };
    // Valid needs uuid and locationTag as text with the tag non-empty, and resolvers as a
    // non-empty list holding only text; an empty resolver text still counts.
    const Case cases[] = {
        {"uuid, tag and one resolver", valid(), true},
        {"one empty resolver text still counts",
         json{{"uuid", "u"}, {"locationTag", "t"}, {"resolvers", {""}}}, true},
        {"empty resolver list", json{{"uuid", "u"}, {"locationTag", "t"}, {"resolvers", json::array()}},
         false},
        {"uuid as a number", json{{"uuid", 5}, {"locationTag", "t"}, {"resolvers", {"r"}}}, false},
        {"resolvers as one text", json{{"uuid", "u"}, {"locationTag", "t"}, {"resolvers", "r"}}, false},
        {"resolvers with a number", json{{"uuid", "u"}, {"locationTag", "t"}, {"resolvers", {"r", 1}}},
         false},
        {"empty tag", json{{"uuid", "u"}, {"locationTag", ""}, {"resolvers", {"r"}}}, false},
        {"empty dictionary", json::object(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(makeDefaultConfiguration(c.vendorData).isValid(), c.valid) << c.what;

    // A wrong JSON type is ignored, not cast: the numeric uuid leaves uuid empty, and localDNS as
    // one text leaves dchpServers empty. Filters holding an object without "filter" and a number
    // give no rules, and the unknown key is passed over. internalIp and externalIp land in
    // ipAddress and externalIPAddress.
    auto config = makeDefaultConfiguration(json{{"uuid", 5},
                                                {"internalIp", "10.0.0.2"},
                                                {"externalIp", "198.51.100.1"},
                                                {"localDNS", "127.0.0.53"},
                                                {"filters", {json::object(), 3}},
                                                {"unknown", true}});
    EXPECT_EQ(config.uuid, "");
    EXPECT_EQ(config.ipAddress, "10.0.0.2");
    EXPECT_EQ(config.externalIPAddress, "198.51.100.1");
    EXPECT_TRUE(config.dchpServers.empty());      // a text is not a list
    EXPECT_TRUE(config.forwardingRules.empty());  // not a list of dictionaries
    // localDNS as a list of text is taken as given, in order.
    config = makeDefaultConfiguration(json{{"localDNS", {"127.0.0.53", "::1"}}});
    EXPECT_EQ(config.dchpServers, (std::vector<std::string>{"127.0.0.53", "::1"}));
}

TEST(DefaultConfiguration, FoldsFilterEntries) {
    // The two resolvers entries show that the last resolvers list wins over the first, while
    // domain and rule come from the only entries that hold them.
    const json items = {{{"resolvers", {"10.0.0.1"}}},
                        {{"domain", "example.org"}},
                        {{"rule", "192.0.2.0/24"}},
                        {{"resolvers", {"10.0.0.2", "10.0.0.3"}}}};
    auto rule = makeForwardingRule(json{{"filter", items}});
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->domain, "example.org");
    EXPECT_EQ(rule->rule, "192.0.2.0/24");
    EXPECT_EQ(rule->resolvers, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));

    // For domain the first non-empty text wins: the empty one is passed over and B does not
    // replace A. Fields that no entry sets come out as empty text and an empty list, not unset.
    rule = makeForwardingRule(json{{"filter", {{{"domain", ""}}, {{"domain", "A"}}, {{"domain", "B"}}}}});
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->domain, "A");
    EXPECT_EQ(rule->rule, "");
    EXPECT_EQ(rule->resolvers, std::vector<std::string>{});

    // An empty filter list still yields a rule, with every field empty.
    rule = makeForwardingRule(json{{"filter", json::array()}});
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->domain, "");
    EXPECT_EQ(rule->rule, "");
    EXPECT_EQ(rule->resolvers, std::vector<std::string>{});

    // A "resolvers" that is not a list of text keeps what was taken before.
    rule = makeForwardingRule(json{{"filter", {{{"resolvers", {"r"}}}, {{"resolvers", "s"}}}}});
    EXPECT_EQ(rule->resolvers, std::vector<std::string>{"r"});

    // No rule comes from an entry without a filter key, from a filter given as text, or from a
    // filter that is a list of numbers.
    for (const json& entry :
         {json::object(), json{{"other", 1}}, json{{"filter", "text"}}, json{{"filter", {1, 2}}}}) {
        EXPECT_FALSE(makeForwardingRule(entry)) << entry.dump();
    }
}

TEST(DefaultConfiguration, KeepsUsableFilterEntriesInOrder) {
    // The unusable empty entry in the middle is skipped without disturbing the others, so the
    // rules keep the order a, b.
    const auto config = makeDefaultConfiguration(json{
        {"filters",
         {json{{"filter", {{{"domain", "a"}}}}}, json::object(), json{{"filter", {{{"domain", "b"}}}}}}}});
    ASSERT_EQ(config.forwardingRules.size(), 2u);
    EXPECT_EQ(config.forwardingRules[0].domain, "a");
    EXPECT_EQ(config.forwardingRules[1].domain, "b");
}

// docs/provider.example.json, the sample the README points at: every key read, nothing to mend.
TEST(DefaultConfiguration, TheSampleHoldsEveryKeyAndNoProblem) {
    // json::parse with exceptions off returns a discarded value on bad input, so a missing or
    // broken sample fails the is_object check instead of throwing.
    std::ifstream in(KIV_SOURCE_DIR "/docs/provider.example.json");
    const auto sample = json::parse(in, nullptr, false);
    ASSERT_TRUE(sample.is_object());
    EXPECT_EQ(dnsproxy::configurationProblems(sample), std::vector<std::string>{});
    const auto config = makeDefaultConfiguration(sample);
    EXPECT_TRUE(config.isValid());
    EXPECT_FALSE(config.ipAddress.empty());
    EXPECT_FALSE(config.externalIPAddress.empty());
    EXPECT_FALSE(config.dchpServers.empty());
    // The sample must hold all three kinds of rule: a domain with resolvers, a domain without
    // resolvers, and an address rule. A field that is unset or empty counts as absent.
    bool domainRule = false, localRule = false, addressRule = false;
    for (const auto& rule : config.forwardingRules) {
        const bool hasDomain = rule.domain && !rule.domain->empty();
        const bool hasResolvers = rule.resolvers && !rule.resolvers->empty();
        domainRule = domainRule || (hasDomain && hasResolvers);
        localRule = localRule || (hasDomain && !hasResolvers);
        addressRule = addressRule || (rule.rule && !rule.rule->empty());
    }
    EXPECT_TRUE(domainRule && localRule && addressRule);
}

}  // namespace
