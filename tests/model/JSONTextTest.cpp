/*
 * Tests parseJSON and JSON writing: the nesting cap at kMaxJSONNesting, rejection of malformed
 * text as dataCorrupted, duplicate keys, and text that the target encoding cannot carry. The last
 * test checks byte-for-byte agreement of sorted compact output with python's json.dumps. nested
 * builds deep documents without recursion, and TreeMaker generates random documents from a fixed
 * seed, so every run checks the same inputs.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "PythonOracle.hpp"
#include "fakes/RowNames.hpp"
#include "model/AnyJSONValue.hpp"
#include "model/DeviceConfiguration.hpp"
#include "model/JSONAny.hpp"
#include "model/JSONCoder.hpp"
#include "model/JSONText.hpp"

namespace model {
namespace {

// Writes depth copies of open, then inner, then depth copies of close; for example, nested(2, "[",
// "]") gives "[[]]". reserve sizes the buffer once for very large depths.
std::string nested(int depth, const std::string& open, const std::string& close,
                   const std::string& inner = "") {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

// Exactly kMaxJSONNesting levels must parse, both as arrays and as objects.
TEST(JSONParsing, NestingUpToTheCapIsAccepted) {
    EXPECT_TRUE(parseJSON(nested(kMaxJSONNesting, "[", "]")));
    auto objects = parseJSON(nested(kMaxJSONNesting, "{\"a\":", "}", "1"));
    ASSERT_TRUE(objects);
    EXPECT_TRUE(objects->is_object());
}

class HostileNesting : public ::testing::TestWithParam<std::string> {};

// Each input must fail as dataCorrupted from parseJSON, and also when decoded as JSONAny or
// AnyJSONValue. Depths up to 100000 check that the failure is reported rather than overflowing the
// call stack.
TEST_P(HostileNesting, FailsTheParseWithoutExhaustingTheStack) {
    auto parsed = parseJSON(GetParam());
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), CodingError::Kind::dataCorrupted);
    EXPECT_EQ(parsed.error().debugDescription(), "The given data was not valid JSON.");
    auto asAny = JSONDecoder{}.decode<JSONAny>(GetParam());
    EXPECT_FALSE(asAny);
    auto asValue = JSONDecoder{}.decode<AnyJSONValue>(GetParam());
    EXPECT_FALSE(asValue);
}

// The rows are one level past the cap, then very deep unterminated, terminated, object and
// alternating array/object forms.
INSTANTIATE_TEST_SUITE_P(Inputs, HostileNesting,
                         ::testing::Values(nested(kMaxJSONNesting + 1, "[", "]"),
                                           nested(kMaxJSONNesting + 1, "{\"a\":", "}", "1"),
                                           std::string(100000, '['),               // unterminated
                                           nested(100000, "[", "]"),               // terminated
                                           nested(100000, "{\"\":", "}", "null"),  // objects
                                           nested(50000, "[{\"k\":", "}]", "0")),
                         kiv::fakes::rowNames());  // alternating

class MalformedText : public ::testing::TestWithParam<std::string> {};

// underlying() carries the parser's own message, which must not be empty.
TEST_P(MalformedText, IsNotJSON) {
    auto parsed = parseJSON(GetParam());
    ASSERT_FALSE(parsed) << GetParam();
    EXPECT_EQ(parsed.error().kind(), CodingError::Kind::dataCorrupted);
    EXPECT_FALSE(parsed.error().underlying().empty());
}

// The rows cover empty and blank text, trailing commas, single quotes, truncated literals, leading
// zeros and signs, non-finite and overflowing numbers, escapes and raw bytes inside strings,
// trailing text, and comments. They also cover embedded NUL bytes, where the explicit length keeps
// the bytes after the NUL, and a raw newline inside a string.
INSTANTIATE_TEST_SUITE_P(Inputs, MalformedText,
                         ::testing::Values("", " ", "{", "}", "[1,]", "{\"a\":1,}", "{'a':1}", "tru", "nul",
                                           "01", "1.", ".5", "+1", "NaN", "Infinity", "-Infinity", "1e400",
                                           "-1e400", "[1e999]", "\"\\x\"", "\"\xff\"", "\"\xed\xa0\x80\"",
                                           "{} {}", "[1] x", "{\"a\" 1}", "/* c */ {}",
                                           std::string("{}\0", 3), std::string("{}\0garbage", 10),
                                           std::string("[\"a\0b\"]", 7), "\"a\nb\""),
                         kiv::fakes::rowNames());

// With a repeated key, the later value replaces the earlier one.
TEST(JSONParsing, RepeatedKeysKeepTheLastValue) {
    auto parsed = parseJSON(R"({"a":1,"a":2})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("a").get<int>(), 2);
}

// jsonString yields an expected holding an optional text: here both are present. Each of the two
// bytes in the domain becomes the same three-byte sequence in the output instead of causing an
// error.
TEST(JSONWriting, TextThatIsNotUTF8IsReplacedNotThrown) {
    ForwardingRule rule{.domain = std::string("bad\xff\xfe"
                                              "end"),
                        .resolvers = std::nullopt,
                        .rule = std::nullopt};
    auto text = rule.jsonString(TextEncoding::utf8);
    ASSERT_TRUE(text);
    ASSERT_TRUE(*text);
    EXPECT_EQ(**text,
              "{\"domain\":\"bad\xef\xbf\xbd\xef\xbf\xbd"
              "end\"}");
}

// When text cannot be carried in the requested encoding, the call succeeds but holds no text. The
// same rule in UTF-8 passes its bytes through unchanged.
TEST(JSONWriting, TextOutsideTheEncodingGivesNoText) {
    ForwardingRule rule{.domain =
                            "b\xc3\xbc"
                            "cher.example",
                        .resolvers = std::nullopt,
                        .rule = std::nullopt};
    auto ascii = rule.jsonString(TextEncoding::ascii);
    ASSERT_TRUE(ascii);
    EXPECT_FALSE(*ascii);
    auto utf8 = rule.jsonString(TextEncoding::utf8);
    ASSERT_TRUE(utf8 && *utf8);
    EXPECT_EQ(**utf8,
              "{\"domain\":\"b\xc3\xbc"
              "cher.example\"}");
}

// ---- byte-for-byte agreement with python's json.dumps(sort_keys, compact, ensure_ascii=False)

const char* kDumpsScript = R"PY(
import json, sys
docs = open(sys.argv[1], encoding='utf-8').read().split('\n')
out = [json.dumps(json.loads(d), sort_keys=True, separators=(",", ":"), ensure_ascii=False) for d in docs if d]
sys.stdout.buffer.write('\n'.join(out).encode('utf-8'))
)PY";

// Random trees without floating numbers (python writes those differently), with keys and texts
// that stress sorting (non-ASCII, prefixes) and escaping (quotes, backslashes, control bytes).
class TreeMaker {
public:
    explicit TreeMaker(unsigned seed) : random_(seed) {}

    // Beyond depth 4 only the scalar cases 0 to 3 can be picked, which bounds tree depth. Above
    // that, case 5 builds arrays of up to 3 elements and the default case builds objects of up to
    // 4 members.
    std::string value(int depth) {
        switch (pick(depth > 4 ? 4 : 7)) {
            case 0:
                return "null";
            case 1:
                return pick(2) ? "true" : "false";
            case 2:
                // The difference of two 32-bit draws spans negative and positive integers well
                // inside int64.
                return std::to_string(static_cast<long long>(random_()) - static_cast<long long>(random_()));
            case 3:
                return "\"" + text() + "\"";
            case 4:
                return std::to_string(random_() % 1000);
            case 5: {
                std::string out = "[";
                for (int i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + value(depth + 1);
                return out + "]";
            }
            default: {
                std::string out = "{";
                for (int i = 0, n = pick(5); i < n; ++i) {
                    out += (i ? "," : "") + std::string("\"") + text() + "\":" + value(depth + 1);
                }
                return out + "}";
            }
        }
    }

private:
    // Returns a value in [0, n); n must be positive.
    int pick(int n) { return static_cast<int>(random_() % n); }
    // Joins 0 to 3 pieces and may return empty text. The pieces are already JSON-escaped, since
    // they go between quotes unchanged, which is why backslashes are doubled.
    std::string text() {
        static const std::vector<std::string> pieces{"a",
                                                     "b",
                                                     "ab",
                                                     "B",
                                                     "Z",
                                                     "_",
                                                     "0",
                                                     "9",
                                                     " ",
                                                     "\\\"",
                                                     "\\\\",
                                                     "/",
                                                     "\\n",
                                                     "\\t",
                                                     "\\u0001",
                                                     "\\u001f",
                                                     "\xc3\xa9",
                                                     "e\xcc\x81",
                                                     "\xe2\x82\xac",
                                                     "\xf0\x9f\x98\x80",
                                                     "\xef\xbf\xbd",
                                                     "\x7f",
                                                     "\\u00e9",
                                                     "\\ud83d\\ude00"};
        std::string out;
        for (int i = 0, n = pick(4); i < n; ++i) out += pieces[pick(static_cast<int>(pieces.size()))];
        return out;
    }
    // Seeded in the constructor, so the same seed always gives the same sequence of documents.
    std::mt19937 random_;
};

// The hand-written edge cases come first, then 200 random trees. The documents go to python one
// per line, and its output is joined by newlines without a trailing one, so splitting yields
// exactly one line per document.
TEST(JSONWriting, SortedCompactTextMatchesPythonJsonDumps) {
    std::vector<std::string> documents{
        R"({})",
        R"([])",
        R"({"b":1,"a":{"d":[],"c":{}},"A":null})",
        R"({"é":1,"e":2,"z":3,"€":4,"😀":5,"￿":6})",
        R"({"s":"quote \" backslash \\ slash / tab \t nl \n ctl \u0001 \u001f del )"
        "\x7f"
        R"("})",
        R"({"n":[0,-0,1,-1,9223372036854775807,-9223372036854775808]})",
        R"({"ab":1,"a":2,"a\u0000":3,"":4})"};
    TreeMaker maker(20240611);
    for (int i = 0; i < 200; ++i) documents.push_back(maker.value(0));

    std::string input;
    for (const std::string& document : documents) input += document + "\n";
    auto output = modeltest::runPython(kDumpsScript, input);
    ASSERT_TRUE(output) << "python3 did not run";
    std::vector<std::string> expected;
    std::size_t start = 0;
    // The last piece is taken when find returns npos, because substr then reads to the end.
    while (true) {
        std::size_t end = output->find('\n', start);
        expected.push_back(output->substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(expected.size(), documents.size());

    for (std::size_t i = 0; i < documents.size(); ++i) {
        // As generic data of a reply's error, inside the configuration tree.
        std::string reply = R"({"error":{"code":1,"data":)" + documents[i] + R"(,"message":"m"}})";
        auto configuration = DeviceConfiguration::fromJSONString(reply, TextEncoding::utf8);
        ASSERT_TRUE(configuration) << documents[i] << ": " << configuration.error().message;
        auto text = configuration->jsonString(TextEncoding::utf8);
        ASSERT_TRUE(text && *text);
        // A null "data" is absent, and absent members are not written.
        std::string data = expected[i] == "null" ? "" : R"("data":)" + expected[i] + ",";
        EXPECT_EQ(**text, R"({"error":{"code":1,)" + data + R"("message":"m"}})") << documents[i];

        // And as a stand-alone generic value.
        auto value = JSONDecoder{}.decode<AnyJSONValue>(documents[i]);
        ASSERT_TRUE(value);
        auto written = JSONEncoder{.sortedKeys = true}.encode(*value);
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, expected[i]) << documents[i];
    }
}

}  // namespace
}  // namespace model
