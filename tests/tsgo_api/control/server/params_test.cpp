/*
 * Checks how JSON params are decoded into the control server's request records, both the values
 * accepted and the exact text of each refusal. Most tests are tables: a row's JSON text goes
 * through parsed(), then decodeParams, and the result is compared with the row's expected string
 * or record. Small helpers flatten a decoding result into one string, so success and failure can
 * sit in the same column. The tests share no mutable state and can run in any order. The last test
 * covers the method-name decoder directly and checks that names and enum values map both ways.
 */
#include "tsgo_api/control/server/params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace kestal::control {
namespace {

using nlohmann::json;

// Turns a row's text into JSON without throwing. With exceptions off, nlohmann::json returns a
// discarded value for malformed text, so a typo in a table shows up as a failure that quotes the
// text. The check is an EXPECT because ASSERT macros expand to a plain return, which does not
// compile in a function that returns a value; after a failure the discarded value is still handed
// to the decoder.
json parsed(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(value.is_discarded()) << text;
  return value;
}

// "ok" or the decoding text, so one table can hold rows for every record.
using Decode = std::string (*)(const json &);
// Each instantiation has the signature of Decode, whatever the record type, which lets a table row
// carry its decoder as a plain function pointer. The decoded value is dropped, so "ok" here says
// only that decoding succeeded.
template <class Record> std::string outcome(const json &params) {
  auto record = decodeParams<Record>(params);
  return record.ok() ? "ok" : record.error();
}
constexpr Decode kHello = &outcome<HelloParams>;
constexpr Decode kOpen = &outcome<CarrierDidOpenSyncedParams>;
constexpr Decode kChange = &outcome<CarrierDidChangeSyncedParams>;
constexpr Decode kClose = &outcome<CarrierDidCloseParams>;
constexpr Decode kFeature = &outcome<FeatureRequestParams>;
constexpr Decode kDetach = &outcome<DetachParams>;

// The names must stay in this order, because the whole error text is compared. The literals join
// into one string, so the space that ends each piece but the last is part of the expected text. A
// change to the accepted methods must be made here and in the table of the last test.
constexpr std::string_view kAllowedFeatureMethods =
    "one of `textDocument/completion`, `completionItem/resolve`, `textDocument/hover`, "
    "`textDocument/definition`, `textDocument/typeDefinition`, `textDocument/references`, "
    "`textDocument/rename`, `textDocument/signatureHelp`, `textDocument/codeAction`, "
    "`textDocument/semanticTokens/full`, `textDocument/documentHighlight`, "
    "`textDocument/inlayHint`, `textDocument/diagnostic`";

// Pins the complete error text, and through it which error wins when the input has several faults.
// A rewording or a reordering of the checks in the decoder fails here.
TEST(DecodeParams, ErrorTexts) {
  struct Case {
    std::string_view name;
    Decode decode;
    std::string_view params;
    // An owning string, unlike the views above it, because the unknown-variant rows build their
    // text at run time by joining a prefix to kAllowedFeatureMethods.
    std::string want;
  };
  // Several rows fix precedence. In object form a wrong type is reported before a missing member:
  // {"protocol":"2"} complains about the string, not about the absent nonce. Types are checked by
  // ascending name, so with {"protocol":"2","client":5} the error is about 5, as "client" sorts
  // before "protocol". Missing members follow declaration order instead. In array form elements
  // are checked by position and before the length: ["2"] gives a type error, while [2] gives
  // "invalid length 1".
  const Case cases[] = {
      // The params value itself is neither object nor array.
      {"null params", kHello, "null", "invalid type: null, expected struct HelloParams"},
      {"boolean params", kOpen, "true",
       "invalid type: boolean `true`, expected struct CarrierDidOpenSyncedParams"},
      {"integer params", kChange, "5",
       "invalid type: integer `5`, expected struct CarrierDidChangeSyncedParams"},
      {"negative integer params", kClose, "-3",
       "invalid type: integer `-3`, expected struct CarrierDidCloseParams"},
      {"float params", kFeature, "1.5",
       "invalid type: floating point `1.5`, expected struct FeatureRequestParams"},
      {"string params", kDetach, R"("no")",
       R"(invalid type: string "no", expected struct DetachParams)"},

      // Object form.
      {"missing member", kHello, R"({"protocol":2,"client":"c"})", "missing field `nonce`"},
      {"missing client", kHello, R"({"protocol":2,"nonce":"n"})", "missing field `client`"},
      {"empty object names the first declared member", kHello, "{}", "missing field `protocol`"},
      {"missing members reported in declared order", kOpen, R"({"uri":"u","languageId":"l"})",
       "missing field `version`"},
      {"missing params member of a feature request", kFeature, R"({"method":"textDocument/hover"})",
       "missing field `params`"},
      {"wrong type beats a missing member", kHello, R"({"protocol":"2"})",
       R"(invalid type: string "2", expected u32)"},
      {"members checked in ascending name order", kHello, R"({"protocol":"2","client":5})",
       "invalid type: integer `5`, expected a string"},

      // Array form.
      {"array shorter than the record", kHello, "[2]",
       "invalid length 1, expected struct HelloParams with 3 elements"},
      {"empty array", kOpen, "[]",
       "invalid length 0, expected struct CarrierDidOpenSyncedParams with 4 elements"},
      {"one-member record is singular", kClose, "[]",
       "invalid length 0, expected struct CarrierDidCloseParams with 1 element"},
      {"optional member still needs its element", kDetach, "[]",
       "invalid length 0, expected struct DetachParams with 1 element"},
      {"feature request with the method only", kFeature, R"(["textDocument/hover"])",
       "invalid length 1, expected struct FeatureRequestParams with 2 elements"},
      {"array longer than the record", kClose, R"(["u","extra"])",
       "invalid length 2, expected fewer elements in array"},
      {"longer array gives its whole length", kHello, R"([2,"n","c",null,null])",
       "invalid length 5, expected fewer elements in array"},
      {"element type checked before the length", kHello, R"(["2"])",
       R"(invalid type: string "2", expected u32)"},
      {"element type checked before extra elements", kHello, R"([2,"n",3,4])",
       "invalid type: integer `3`, expected a string"},

      // Member types and the descriptions of what was found.
      {"string member given null", kClose, R"({"uri":null})",
       "invalid type: null, expected a string"},
      {"string member given true", kClose, R"({"uri":true})",
       "invalid type: boolean `true`, expected a string"},
      {"string member given false", kClose, "[false]",
       "invalid type: boolean `false`, expected a string"},
      {"string member given an integer", kClose, R"({"uri":42})",
       "invalid type: integer `42`, expected a string"},
      {"string member given a float", kClose, R"({"uri":0.25})",
       "invalid type: floating point `0.25`, expected a string"},
      {"string member given an array", kClose, R"({"uri":["a"]})",
       "invalid type: sequence, expected a string"},
      {"string member given an object", kClose, R"({"uri":{"a":1}})",
       "invalid type: map, expected a string"},
      {"boolean member given a string", kDetach, R"({"closeCarriers":"no"})",
       R"(invalid type: string "no", expected a boolean)"},
      {"boolean member given an integer", kDetach, "[0]",
       "invalid type: integer `0`, expected a boolean"},
      {"found string in quoted form", kHello, R"({"protocol":"a\"b\\c\nd"})",
       R"(invalid type: string "a\"b\\c\nd", expected u32)"},
      {"u32 given a float", kHello, R"([2.0,"n","c"])",
       "invalid type: floating point `2.0`, expected u32"},
      {"u32 out of range", kHello, R"({"protocol":4294967296,"nonce":"n","client":"c"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", kHello, R"({"protocol":-1,"nonce":"n","client":"c"})",
       "invalid value: integer `-1`, expected u32"},
      {"i64 given a float", kChange, R"({"uri":"u","version":1.0,"text":""})",
       "invalid type: floating point `1.0`, expected i64"},
      {"i64 out of range", kOpen, R"(["u","ts",9223372036854775808,""])",
       "invalid value: integer `9223372036854775808`, expected i64"},

      // The feature method.
      {"unknown method name", kFeature, R"({"method":"textDocument/formatting","params":null})",
       "unknown variant `textDocument/formatting`, expected " +
           std::string(kAllowedFeatureMethods)},
      {"method names are case-sensitive", kFeature, R"(["textDocument/Hover",null])",
       "unknown variant `textDocument/Hover`, expected " + std::string(kAllowedFeatureMethods)},
      {"unknown name as the single key", kFeature,
       R"({"method":{"textDocument/formatting":null},"params":null})",
       "unknown variant `textDocument/formatting`, expected " +
           std::string(kAllowedFeatureMethods)},
      {"method given a number", kFeature, R"({"method":7,"params":null})",
       "invalid type: integer `7`, expected string or map"},
      {"method given null", kFeature, R"({"method":null,"params":null})",
       "invalid type: null, expected string or map"},
      {"method given an array", kFeature, R"([["textDocument/hover"],null])",
       "invalid type: sequence, expected string or map"},
      {"method given an empty map", kFeature, R"({"method":{},"params":null})",
       "invalid value: map, expected map with a single key"},
      {"method given a map with two keys", kFeature,
       R"({"method":{"textDocument/hover":null,"textDocument/rename":null},"params":null})",
       "invalid value: map, expected map with a single key"},
      {"single key with a value other than null", kFeature,
       R"({"method":{"textDocument/hover":true},"params":null})",
       "invalid type: boolean `true`, expected unit"},
  };
  for (const Case &c : cases) {
    // Adds the row's name to a failure message; without it a mismatch in this loop would not say
    // which row it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(parsed(c.params)), c.want);
  }
}

using AnyParams =
    std::variant<HelloParams, CarrierDidOpenSyncedParams, CarrierDidChangeSyncedParams,
                 CarrierDidCloseParams, FeatureRequestParams, DetachParams>;

// Checks the decoded contents, which the error table cannot. Array elements map to members by
// position, so [2,"abc","x"] must equal the record decoded from the object that names protocol,
// nonce and client.
TEST(DecodeParams, ObjectAndArrayForms) {
  struct Case {
    std::string_view name;
    std::string_view params;
    // The alternative held here does two jobs: it is the expected value, and its type selects the
    // record to decode into. A new record type must be added to AnyParams before it can have rows.
    AnyParams want;
  };
  // For the detach record, an absent member, a null member and a null array element must all equal
  // a default-constructed record. An empty array is not in this table because it is an error: the
  // optional member still needs its element.
  const Case cases[] = {
      {"hello object", R"({"protocol":2,"nonce":"abc","client":"x"})", HelloParams{2, "abc", "x"}},
      {"hello array", R"([2,"abc","x"])", HelloParams{2, "abc", "x"}},
      {"unknown members are ignored", R"({"version":9,"client":"x","nonce":"n","protocol":1})",
       HelloParams{1, "n", "x"}},
      {"open object", R"({"uri":"file:///a.ts","languageId":"typescript","version":3,"text":"x"})",
       CarrierDidOpenSyncedParams{"file:///a.ts", "typescript", 3, "x"}},
      {"open array", R"(["file:///a.ts","typescript",-4,""])",
       CarrierDidOpenSyncedParams{"file:///a.ts", "typescript", -4, ""}},
      {"change object", R"({"uri":"u","version":7,"text":"let a = 1;\n"})",
       CarrierDidChangeSyncedParams{"u", 7, "let a = 1;\n"}},
      {"change array", R"(["u",0,"t"])", CarrierDidChangeSyncedParams{"u", 0, "t"}},
      {"close object", R"({"uri":"file:///b.ts"})", CarrierDidCloseParams{"file:///b.ts"}},
      {"close array", R"(["file:///b.ts"])", CarrierDidCloseParams{"file:///b.ts"}},
      {"uri kept exactly as sent", R"({"uri":"FILE:///A%20b.ts"})",
       CarrierDidCloseParams{"FILE:///A%20b.ts"}},
      {"a repeated member name keeps its last value", R"({"uri":"first","uri":"second"})",
       CarrierDidCloseParams{"second"}},
      {"feature object",
       R"({"method":"textDocument/hover","params":{"position":{"character":0,"line":0}}})",
       FeatureRequestParams{FeatureMethod::Hover,
                            json{{"position", {{"character", 0}, {"line", 0}}}}}},
      {"feature array with null params", R"(["textDocument/hover",null])",
       FeatureRequestParams{FeatureMethod::Hover, nullptr}},
      {"feature method as a single-key map",
       R"({"method":{"textDocument/rename":null},"params":[1]})",
       FeatureRequestParams{FeatureMethod::Rename, json::array({1})}},
      {"detach empty object", "{}", DetachParams{}},
      {"detach false", R"({"closeCarriers":false})", DetachParams{false}},
      {"detach null", R"({"closeCarriers":null})", DetachParams{}},
      {"detach array", "[true]", DetachParams{true}},
      {"detach array with null", "[null]", DetachParams{}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The visitor is instantiated once for each alternative of AnyParams, which makes the record
    // type available at compile time as the template argument below.
    std::visit(
        [&](const auto &want) {
          using Record = std::decay_t<decltype(want)>;
          // decltype(want) is a const reference, so it has to be decayed to the bare record type
          // before it can name the decoder.
          auto got = decodeParams<Record>(parsed(c.params));
          // A failed ASSERT returns from the lambda only. That keeps value() from being read on an
          // error, while the loop still goes on to the next row.
          ASSERT_TRUE(got.ok()) << got.error();
          // Compared as a plain condition, so a mismatch prints no field values; the row name from
          // the trace is what identifies it.
          EXPECT_TRUE(got.value() == want);
        },
        c.want);
  }
}

// "ok <value>" or the decoding text.
template <class Record, class Member>
std::string memberOutcome(const json &params, Member Record::*member) {
  // The member pointer picks the number to print, and std::to_string then follows that member's
  // own type. Printing the value catches silent wrapping: 4294967296 cut to 32 bits would show as
  // "ok 0" instead of the expected error.
  auto record = decodeParams<Record>(params);
  return record.ok() ? "ok " + std::to_string(record.value().*member) : record.error();
}

// Separates two kinds of refusal. An integer outside the range is an "invalid value", while a
// number parsed as floating point is an "invalid type", even when it is whole, like 2.0.
TEST(DecodeParams, U32Boundaries) {
  struct Case {
    std::string_view protocol;
    std::string want;
  };
  // 4294967295 is 2^32-1, the last value accepted. 18446744073709551615 is 2^64-1, the largest
  // number the parser keeps as an integer; one more becomes a double, so the message changes kind
  // and shows the rounded 18446744073709552000.0. The floating-point rows also pin the formatting:
  // 1e-7 is written out in full and -0.0 keeps its sign.
  const Case cases[] = {
      {"0", "ok 0"},
      {"4294967295", "ok 4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u32"},
      {"2.0", "invalid type: floating point `2.0`, expected u32"},
      {"2.5", "invalid type: floating point `2.5`, expected u32"},
      {"1e-7", "invalid type: floating point `0.0000001`, expected u32"},
      {"-0.0", "invalid type: floating point `-0.0`, expected u32"},
      {R"("2")", R"(invalid type: string "2", expected u32)"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.protocol);
    // The number is spliced in as text so that the parser decides how to store it;
    // 18446744073709551616 would not fit a built-in 64-bit integer. The other two elements are
    // valid, so only protocol can cause an error.
    const std::string params = "[" + std::string(c.protocol) + R"(,"n","c"])";
    EXPECT_EQ(memberOutcome(parsed(params), &HelloParams::protocol), c.want);
  }
}

// The same split between value and type errors, for a signed 64-bit member, where both ends of the
// range must decode exactly.
TEST(DecodeParams, I64Boundaries) {
  struct Case {
    std::string_view version;
    std::string want;
  };
  // The two sides fail differently just past the range. 9223372036854775808 still fits an unsigned
  // 64-bit integer, so it is reported as an out-of-range integer. -9223372036854775809 fits no
  // 64-bit integer, so it is parsed as a double and reported as floating point, rounded to
  // -9223372036854776000.0.
  const Case cases[] = {
      {"0", "ok 0"},
      {"9223372036854775807", "ok 9223372036854775807"},
      {"-9223372036854775808", "ok -9223372036854775808"},
      {"-1", "ok -1"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
      {"-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {"1.0", "invalid type: floating point `1.0`, expected i64"},
      {"-2.75", "invalid type: floating point `-2.75`, expected i64"},
      {"1e21", "invalid type: floating point `1000000000000000000000.0`, expected i64"},
      {R"("1")", R"(invalid type: string "1", expected i64)"},
      {"[1]", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected i64"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    // uri and text are valid strings, so the outcome depends on version alone.
    const std::string params = R"({"uri":"u","text":"t","version":)" + std::string(c.version) + "}";
    EXPECT_EQ(memberOutcome(parsed(params), &CarrierDidChangeSyncedParams::version), c.want);
  }
}

TEST(DecodeFeatureMethod, EveryAllowedNameAsStringAndAsMap) {
  struct Case {
    std::string_view name;
    FeatureMethod want;
  };
  const Case cases[] = {
      {"textDocument/completion", FeatureMethod::Completion},
      {"completionItem/resolve", FeatureMethod::CompletionItemResolve},
      {"textDocument/hover", FeatureMethod::Hover},
      {"textDocument/definition", FeatureMethod::Definition},
      {"textDocument/typeDefinition", FeatureMethod::TypeDefinition},
      {"textDocument/references", FeatureMethod::References},
      {"textDocument/rename", FeatureMethod::Rename},
      {"textDocument/signatureHelp", FeatureMethod::SignatureHelp},
      {"textDocument/codeAction", FeatureMethod::CodeAction},
      {"textDocument/semanticTokens/full", FeatureMethod::SemanticTokensFull},
      {"textDocument/documentHighlight", FeatureMethod::DocumentHighlight},
      {"textDocument/inlayHint", FeatureMethod::InlayHint},
      {"textDocument/diagnostic", FeatureMethod::Diagnostic},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    // nlohmann::json reads a braced list of string-and-value pairs as an object, so the second
    // form is a map such as {"textDocument/hover":null}. Both spellings must give the same enum
    // value.
    for (const json &given : {json(name), json{{name, nullptr}}}) {
      auto got = decodeFeatureMethod(given);
      // Here a failed ASSERT leaves the whole test, so the rows after it are not checked.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), c.want);
    }
    // The reverse direction: the enum value must give back the very name it was decoded from.
    EXPECT_EQ(featureMethodName(c.want), c.name);
  }
}

} // namespace
} // namespace kestal::control
