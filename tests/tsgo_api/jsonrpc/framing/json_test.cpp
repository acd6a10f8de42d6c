/*
 * Pins down the strict JSON reader, the top-level member scan, the compact writer and the
 * conversion from simdjson, using tables of input and expected text. The accepted and refused
 * tables are shared: the reader is run over them first, then the scan is run over both together,
 * so a new row tests the two at once. Results are compared as text through the writer, which means
 * that a writer fault can show up as a reader failure. Refusals are compared with their line and
 * column, so the wording and the position are both part of the contract.
 */
#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestal::framing {
namespace {

using nlohmann::json;

// Wraps the inner text in matching brackets: depth 2 around 1 gives [[1]]. The depth must not be
// negative, because the cast to an unsigned size would turn it into a huge count.
std::string nested(int depth, std::string_view inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// What the strict reader makes of a text: "ok <compact text>" or "error <description>".
std::string outcome(std::string_view text) {
  // The error text is read only when there is no value. The prefix puts verdict and content into
  // one string, so a single comparison catches a wrong verdict as well as a wrong value.
  auto value = parseJsonStrict(text);
  return value.ok() ? "ok " + writeJson(value.value()) : "error " + value.error();
}

struct Case {
  std::string_view name;
  // Owned rather than viewed, since some rows build their text at run time and one contains a NUL
  // byte that must count as input.
  std::string input;
  std::string want;
};

// Rows sit on both sides of a limit where there is one: 18446744073709551615 stays an integer,
// while one more is read as a double and written 1.8446744073709552e+19. Arrays and objects draw
// on the same depth budget, so 126 arrays around one object make 127 levels and still pass.
std::vector<Case> acceptedCases() {
  return {
      {"object sorted", R"({"b":1,"a":2})", R"(ok {"a":2,"b":1})"},
      {"last duplicate wins", R"({"a":1,"b":0,"a":2})", R"(ok {"a":2,"b":0})"},
      {"surrounding white space", " \t\r\n{} \r\n\t", "ok {}"},
      {"scalar root", "true", "ok true"},
      {"string root", R"("x")", R"(ok "x")"},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e9")", "ok \"\\\"\\\\/\\b\\f\\n\\r\\tA\xc3\xa9\""},
      {"surrogate pair", R"("\ud83d\ude00")", "ok \"\xf0\x9f\x98\x80\""},
      {"raw utf-8", "\"\xe6\x97\xa5\xf0\x9f\x98\x80\"", "ok \"\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"delete is not a control", "\"\x7f\"", "ok \"\x7f\""},
      {"largest unsigned", "18446744073709551615", "ok 18446744073709551615"},
      {"beyond unsigned is a double", "18446744073709551616", "ok 1.8446744073709552e+19"},
      {"smallest signed", "-9223372036854775808", "ok -9223372036854775808"},
      {"below signed is a double", "-9223372036854775809", "ok -9.223372036854776e+18"},
      {"minus zero integer", "-0", "ok 0"},
      {"minus zero double", "-0.0", "ok -0.0"},
      {"whole double", "1.0", "ok 1.0"},
      {"exponent", "1E2", "ok 100.0"},
      {"underflow to zero", "1e-400", "ok 0.0"},
      {"huge exponent digits", "1e0000000000000000000000000001", "ok 10.0"},
      {"127 nested arrays", nested(127, ""), "ok " + nested(127, "")},
      {"127 nested ending in a member", nested(126, R"({"a":1})"),
       "ok " + nested(126, R"({"a":1})")},
  };
}

TEST(StrictReader, AcceptedValues) {
  for (const Case &c : acceptedCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.input), c.want);
  }
}

std::vector<Case> refusedCases() {
  return {
      {"empty", "", "error EOF while parsing a value at line 1 column 0"},
      {"white space only", "  ", "error EOF while parsing a value at line 1 column 2"},
      {"two values", "{} {}", "error trailing characters at line 1 column 4"},
      {"letter after value", "{}x", "error trailing characters at line 1 column 3"},
      {"nul after value", std::string("{}\0", 3), "error trailing characters at line 1 column 3"},
      {"byte order mark", "\xef\xbb\xbf{}", "error expected value at line 1 column 1"},
      {"128 nested arrays", nested(128, ""), "error recursion limit exceeded at line 1 column 128"},
      {"128 nested ending in a member", nested(127, R"({"a":1})"),
       "error recursion limit exceeded at line 1 column 128"},
      {"line and column after newlines", "{\r\n\"a\":1,\r\n}",
       "error trailing comma at line 3 column 1"},
      {"trailing comma in list", "[1,]", "error trailing comma at line 1 column 4"},
      {"unclosed list", "[", "error EOF while parsing a list at line 1 column 1"},
      {"unclosed object", R"({"a":1)", "error EOF while parsing an object at line 1 column 6"},
      {"unclosed string", R"("abc)", "error EOF while parsing a string at line 1 column 4"},
      {"missing colon", R"({"a" 1})", "error expected `:` at line 1 column 6"},
      {"key not a string", "{1:2}", "error key must be a string at line 1 column 2"},
      {"missing comma", "[1 2]", "error expected `,` or `]` at line 1 column 4"},
      {"missing member comma", R"({"a":1 "b":2})", "error expected `,` or `}` at line 1 column 8"},
      {"bad literal", "trux", "error expected ident at line 1 column 4"},
      {"short literal", "tru", "error EOF while parsing a value at line 1 column 3"},
      {"unknown token", "+1", "error expected value at line 1 column 1"},
      {"leading zero", "01", "error invalid number at line 1 column 2"},
      {"lone minus", "-", "error EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "error invalid number at line 1 column 2"},
      {"point without digits", "1.e5", "error invalid number at line 1 column 3"},
      {"exponent without digits", "1e+", "error EOF while parsing a value at line 1 column 3"},
      {"double overflow", "[1e400]", "error number out of range at line 1 column 2"},
      {"tab in string", "\"a\tb\"",
       "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"unknown escape", R"("\x")", "error invalid escape at line 1 column 3"},
      {"bad hex digit", R"("\u12g4")", "error invalid escape at line 1 column 6"},
      {"lone leading surrogate", R"("\ud800x")",
       "error lone leading surrogate in hex escape at line 1 column 2"},
      {"two leading surrogates", R"("\ud800\ud800")",
       "error lone leading surrogate in hex escape at line 1 column 2"},
      {"lone trailing surrogate", R"("\udc00")",
       "error lone trailing surrogate in hex escape at line 1 column 2"},
      {"invalid utf-8 byte", "\"a\xff\"", "error invalid UTF-8 in string at line 1 column 3"},
      {"overlong utf-8", "\"\xc0\xaf\"", "error invalid UTF-8 in string at line 1 column 2"},
      {"utf-8 surrogate", "\"\xed\xa0\x80\"", "error invalid UTF-8 in string at line 1 column 2"},
      {"truncated utf-8", "\"\xe2\x82", "error invalid UTF-8 in string at line 1 column 2"},
  };
}

TEST(StrictReader, RefusalsNameWhatAndWhere) {
  for (const Case &c : refusedCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.input), c.want);
  }
}

// The scan is judged against the strict reader itself: same verdict, same text.
TEST(ObjectScan, AcceptsAndRefusesAsTheStrictReader) {
  std::vector<Case> cases = acceptedCases();
  // The loop keeps the returned vector alive until it ends, and its elements are not const, so
  // they can be moved from.
  for (Case &c : refusedCases()) {
    cases.push_back(std::move(c));
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // No names are asked for, yet the whole text still has to be checked: a fault anywhere in it
    // must be reported, and a root that is not an object is still accepted.
    const auto scanned = scanJsonObject(c.input, {});
    const std::string got = scanned.ok() ? "ok" : "error " + scanned.error();
    // A scan returns no rewritten document, so for accepted rows only the verdict is compared.
    // Refused rows must match in full, position included.
    EXPECT_EQ(got, c.want.starts_with("ok") ? "ok" : c.want);
  }
}

TEST(ObjectScan, LocatesTheLastValueOfEachNamedTopLevelMember) {
  struct ScanCase {
    std::string_view name;
    std::string input;
    // Per asked name: "absent", or the value's text and how many values it holds.
    std::vector<std::string> want;
    // A valid root of another kind is not an error: the scan succeeds, reports false here and
    // finds none of the names.
    bool isObject = true;
  };
  const ScanCase cases[] = {
      {"members in any order, others skipped",
       R"({"params":[1,{"a":"b"}],"x":{"id":2},"id":"q","method":"m"})",
       {R"("q" 1)", R"("m" 1)", R"([1,{"a":"b"}] 4)"}},
      {"absent members", R"({"id":7})", {"7 1", "absent", "absent"}},
      {"the last duplicate decides", R"({"id":1,"id":[2,3]})", {"[2,3] 3", "absent", "absent"}},
      {"nested names do not count",
       R"({"p":{"id":1,"method":"m"}})",
       {"absent", "absent", "absent"}},
      {"escaped member name", R"({"\u0069d" : null })", {"null 1", "absent", "absent"}},
      {"array root", R"([{"id":1}])", {"absent", "absent", "absent"}, false},
      {"string root", R"("id")", {"absent", "absent", "absent"}, false},
  };
  // The expected lists follow this order, not the order of members in the input.
  const std::string_view names[] = {"id", "method", "params"};
  for (const ScanCase &c : cases) {
    SCOPED_TRACE(c.name);
    const auto scanned = scanJsonObject(c.input, names);
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    EXPECT_EQ(scanned.value().isObject, c.isObject);
    std::vector<std::string> got;
    for (const auto &member : scanned.value().members) {
      // The count includes the value itself and what is nested in it, but not member names:
      // [1,{"a":"b"}] holds the array, 1, the object and "b", which makes 4. The text is the value
      // alone, without the white space around it.
      got.push_back(member ? std::string(member->text) + " " + std::to_string(member->values)
                           : "absent");
    }
    EXPECT_EQ(got, c.want);
  }
}

// A million open brackets are refused at the depth budget, without recursing into them.
TEST(ObjectScan, DeepNestingStopsAtTheBudget) {
  // Nothing closes these brackets, so the depth error has to come before the end-of-input error
  // that a shorter run of them would give.
  const std::string deep(1'000'000, '[');
  const auto scanned = scanJsonObject(deep, {});
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonWriter, CompactWithStandardEscapes) {
  struct Case {
    std::string_view name;
    json value;
    std::string want;
  };
  const Case cases[] = {
      {"members in byte order",
       {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}},
       "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}"},
      {"escapes", "\"\\\b\f\n\r\t\x01\x1f/\x7f\xc3\xa9",
       "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f\xc3\xa9\""},
      {"integers", json::array({0, -3, std::uint64_t{18446744073709551615U}}),
       "[0,-3,18446744073709551615]"},
      {"doubles", json::array({1.0, 0.5, -2.25, 1e21}), "[1.0,0.5,-2.25,1e+21]"},
      {"nesting", {{"a", json::array({nullptr, true, json::object()})}}, R"({"a":[null,true,{}]})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeJson(c.value), c.want);
  }
}

TEST(SimdjsonConversion, MatchesTheStrictReader) {
  // The first input repeats a member: simdjson keeps both occurrences, so the conversion itself
  // must let the last one win. The second crosses the signed limit, where 9223372036854775807 fits
  // and the next integer needs the unsigned type.
  const std::string_view inputs[] = {
      R"({"b":[1,-2,1.5,"s",true,false,null],"a":{},"a":{"x":[]}})",
      R"([9223372036854775807,9223372036854775808,18446744073709551615,-1,0,-0])",
      R"("\u00e9\n\"")",
      R"({"id":1,"result":{"items":[{"label":"x","kind":3}]}})",
  };
  // The parser owns the document that the root element points into, so it must outlive the
  // element, and the next parse replaces that document. The padded copy of the input may go once
  // parsing is done.
  simdjson::dom::parser parser;
  for (std::string_view input : inputs) {
    SCOPED_TRACE(input);
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(simdjson::padded_string(input)).get(root), simdjson::SUCCESS);
    auto strict = parseJsonStrict(input);
    ASSERT_TRUE(strict.ok());
    EXPECT_EQ(writeJson(toJson(root)), writeJson(strict.value()));
    // Compares the type of the root only; differences further down are caught just as far as they
    // change the written text.
    EXPECT_EQ(toJson(root).type(), strict.value().type());
  }
}

} // namespace
} // namespace kestal::framing
