/*
 * Tests JSONAny, the generic value that JSONDecoder produces and JSONEncoder writes. The tests
 * check which C++ type each JSON kind becomes, how numbers split between int64 and double, and how
 * failures report their kind, description and coding path. JSONNull and JSONCodingKey basics are
 * covered too. decodedAny and written wrap decoding and sorted-key encoding and record failures as
 * non-fatal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fakes/RowNames.hpp"
#include "model/JSONAny.hpp"
#include "model/JSONCoder.hpp"
#include "model/JSONCodingKey.hpp"
#include "model/JSONNull.hpp"

namespace model {
namespace {

// Attaches the decoder's error description to the failure so the offending text is visible.
JSONAny decodedAny(const std::string& text) {
    auto value = JSONDecoder{}.decode<JSONAny>(text);
    if (!value) ADD_FAILURE() << text << ": " << value.error().description();
    return std::move(*value);
}

std::string written(const JSONAny& value) {
    auto text = JSONEncoder{.sortedKeys = true}.encode(value);
    if (!text) ADD_FAILURE() << text.error().description();
    // Returns an empty string on failure, so the caller's comparison fails instead of
    // dereferencing an absent value.
    return text.value_or("");
}

TEST(JSONAny, BooleansStayBooleansAndNumbersStayNumbers) {
    EXPECT_EQ(*decodedAny("true").value().get<bool>(), true);
    EXPECT_EQ(*decodedAny("false").value().get<bool>(), false);
    EXPECT_EQ(*decodedAny("1").value().get<std::int64_t>(), 1);
    EXPECT_EQ(*decodedAny("0").value().get<std::int64_t>(), 0);
    EXPECT_EQ(written(decodedAny("true")), "true");
    EXPECT_EQ(written(decodedAny("1")), "1");
}

// One number row: integer says whether the text must decode to int64 rather than double, and
// writtenBack is the text the encoder must produce.
struct AnyNumberCase {
    std::string text;
    bool integer;
    double value;
    std::string writtenBack;
};

class NumberKinds : public ::testing::TestWithParam<AnyNumberCase> {};

// Integer results are widened to double only for comparison with the row's value; the stored kind
// is checked first by the non-null get.
TEST_P(NumberKinds, IntegerOnlyWhenWrittenAsAnIntegerInRange) {
    const AnyNumberCase& c = GetParam();
    JSONAny value = decodedAny(c.text);
    if (c.integer) {
        ASSERT_NE(value.value().get<std::int64_t>(), nullptr) << c.text;
        EXPECT_EQ(static_cast<double>(*value.value().get<std::int64_t>()), c.value);
    } else {
        ASSERT_NE(value.value().get<double>(), nullptr) << c.text;
        EXPECT_EQ(*value.value().get<double>(), c.value);
    }
    EXPECT_EQ(written(value), c.writtenBack);
}

// Integer text within int64 stays an int64 and writes back exactly, "-0" included. A fraction or
// exponent makes a double even when whole, written with ".0", so 1e2 gives "100.0". One past
// either int64 end becomes a double in shortest exponent form, so 9223372036854775808 gives
// "9.223372036854776e+18".
INSTANTIATE_TEST_SUITE_P(
    Table, NumberKinds,
    ::testing::Values(
        AnyNumberCase{"42", true, 42, "42"}, AnyNumberCase{"-7", true, -7, "-7"},
        AnyNumberCase{"-0", true, 0, "0"}, AnyNumberCase{"4.5", false, 4.5, "4.5"},
        AnyNumberCase{"1.0", false, 1.0, "1.0"}, AnyNumberCase{"1e2", false, 100.0, "100.0"},
        AnyNumberCase{"-0.0", false, -0.0, "-0.0"},
        AnyNumberCase{"9223372036854775807", true, 9223372036854775807.0, "9223372036854775807"},
        AnyNumberCase{"-9223372036854775808", true, -9223372036854775808.0, "-9223372036854775808"},
        AnyNumberCase{"9223372036854775808", false, 9223372036854775808.0, "9.223372036854776e+18"},
        AnyNumberCase{"-9223372036854775809", false, -9223372036854775808.0, "-9.223372036854776e+18"},
        AnyNumberCase{"18446744073709551616", false, 18446744073709551616.0, "1.8446744073709552e+19"}),
    kiv::fakes::rowNames(&AnyNumberCase::text));

// null decodes to JSONNull both at the top and inside containers, and a null member is written
// back rather than dropped.
TEST(JSONAny, NullBecomesJSONNullAtEveryDepth) {
    EXPECT_NE(decodedAny("null").value().get<JSONNull>(), nullptr);
    JSONAny list = decodedAny("[null]");
    EXPECT_NE(list.value().get<JSONAnyArray>()->at(0).get<JSONNull>(), nullptr);
    EXPECT_EQ(written(decodedAny("{\"a\":null}")), "{\"a\":null}");
}

TEST(JSONAny, EmptyContainersRoundTrip) {
    EXPECT_TRUE(decodedAny("[]").value().get<JSONAnyArray>()->empty());
    EXPECT_TRUE(decodedAny("{}").value().get<JSONAnyObject>()->empty());
    EXPECT_EQ(written(decodedAny("[]")), "[]");
    EXPECT_EQ(written(decodedAny("{}")), "{}");
}

TEST(JSONAny, MixedArrayDecodesToPlainValues) {
    JSONAny value = decodedAny(R"([1,"a",null,[true],{"k":2.5}])");
    const JSONAnyArray& array = *value.value().get<JSONAnyArray>();
    ASSERT_EQ(array.size(), 5u);
    EXPECT_EQ(*array[0].get<std::int64_t>(), 1);
    EXPECT_EQ(*array[1].get<std::string>(), "a");
    EXPECT_NE(array[2].get<JSONNull>(), nullptr);
    EXPECT_EQ(*array[3].get<JSONAnyArray>()->at(0).get<bool>(), true);
    EXPECT_EQ(*array[4].get<JSONAnyObject>()->at("k").get<double>(), 2.5);
    EXPECT_EQ(written(value), R"([1,"a",null,[true],{"k":2.5}])");
}

TEST(JSONAny, NestingBeyondTheCapFailsEvenInADocumentBuiltByHand) {
    // Documents built in code bypass the parser's cap; the decoder must still refuse them.
    JSONValue deep;
    JSONValue* at = &deep;
    // Each pass replaces the current null slot with a one-element array and steps into it, so the
    // innermost element stays null after kMaxJSONNesting + 10 levels.
    for (int i = 0; i < kMaxJSONNesting + 10; ++i) {
        *at = JSONValue::array({nullptr});
        at = &(*at)[0];
    }
    auto value = JSONDecoder{}.decodeDocument<JSONAny>(deep);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), CodingError::Kind::dataCorrupted);
    // The coding path has exactly kMaxJSONNesting entries, locating the depth at which decoding
    // stopped.
    EXPECT_EQ(value.error().codingPath().size(), static_cast<std::size_t>(kMaxJSONNesting));
}

// A binary value has no JSON kind, so one bad element fails the whole decode with typeMismatch
// even though "ok" is valid.
TEST(JSONAny, AValueOfNoJSONKindFailsTheWholeValueWithTheContainersPath) {
    JSONValue document = JSONValue::object();
    document["ok"] = 1;
    document["bad"] = JSONValue::array({1, JSONValue::binary({1, 2})});
    auto value = JSONDecoder{}.decodeDocument<JSONAny>(document);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), CodingError::Kind::typeMismatch);
    EXPECT_EQ(value.error().debugDescription(), "Cannot decode JSONAny");
    // The enclosing array's path, without the element's index.
    ASSERT_EQ(value.error().codingPath().size(), 1u);
    EXPECT_EQ(value.error().codingPath()[0].stringValue, "bad");

    // A bare binary document fails with the same description.
    auto top = JSONDecoder{}.decodeDocument<JSONAny>(JSONValue::binary({1}));
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().debugDescription(), "Cannot decode JSONAny");
}

TEST(JSONAny, NonFiniteNumbersFailToEncode) {
    // A NaN nested inside an array fails the whole encode with invalidValue, not just that
    // element.
    JSONAny value(JSONAnyValue{JSONAnyArray{JSONAnyValue{std::nan("")}}});
    auto text = JSONEncoder{}.encode(value);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), CodingError::Kind::invalidValue);
    EXPECT_EQ(text.error().debugDescription(), "Cannot encode JSONAny");
}

// Every JSONNull equals every other and hashes to zero through both hashValue and std::hash.
// Decoding accepts only null and reports anything else as typeMismatch.
TEST(JSONNull, AllNullsAreEqualAndHashToZero) {
    EXPECT_EQ(JSONNull{}, JSONNull{});
    EXPECT_EQ(JSONNull{}.hashValue(), 0u);
    EXPECT_EQ(std::hash<JSONNull>{}(JSONNull{}), 0u);
    EXPECT_TRUE(JSONDecoder{}.decode<JSONNull>("null"));
    auto wrong = JSONDecoder{}.decode<JSONNull>("0");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), CodingError::Kind::typeMismatch);
    EXPECT_EQ(wrong.error().debugDescription(), "Wrong type for JSONNull");
    EXPECT_EQ(*JSONEncoder{}.encode(JSONNull{}), "null");
}

// Keys are built only from text: fromIntValue gives nothing, empty text is still a valid key,
// intValue is always absent, and description equals debugDescription.
TEST(JSONCodingKey, HasTextOnly) {
    EXPECT_FALSE(JSONCodingKey::fromIntValue(3));
    auto empty = JSONCodingKey::fromStringValue("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stringValue(), "");
    EXPECT_FALSE(empty->intValue());
    const auto key = JSONCodingKey::fromStringValue("k");
    EXPECT_EQ(key->debugDescription(), "JSONCodingKey(stringValue: \"k\", intValue: nil)");
    EXPECT_EQ(key->debugDescription(), key->description());
}

}  // namespace
}  // namespace model
