/*
 * Checks the steps that turn what a user types into a request to tsgo and fit the answer back to
 * the user's file. A name goes through findAskMethod, and the AskMethod it yields is passed with
 * the flags to askParams, which gives either request params or a usage message. The other tests
 * take a position check against a text, the rewriting of a carrier's URI in an answer, and the
 * choice of diagnostics for a range. Everything runs on strings and JSON held in memory, and each
 * test keeps its data local, so the tests need no particular order.
 */
#include "relay_ctl/main/ask_request.hpp"

#include <gtest/gtest.h>

namespace kestal::relay_ctl {
namespace {

using Json = nlohmann::json;

// Lookup is case-sensitive and accepts only certain spellings: "Hover" finds nothing, and a
// "textDocument/" prefix is not simply stripped, since "textDocument/completionItem/resolve" finds
// nothing although "completionItem/resolve" is a method.
TEST(AskRequest, MethodsAreFoundByEveryNameAUserMightGive) {
  struct Case {
    std::string_view given;
    // The short name the lookup must settle on, whatever spelling was given; nullopt when the
    // spelling must be refused.
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"hover", "hover"},
      {"textDocument/hover", "hover"},
      {"semanticTokens", "semanticTokens"},
      {"semanticTokens/full", "semanticTokens"},
      {"textDocument/semanticTokens/full", "semanticTokens"},
      {"completionItem/resolve", "completionItem/resolve"},
      {"resolve", "completionItem/resolve"},
      {"textDocument/completionItem/resolve", std::nullopt},
      {"diagnostics", "diagnostic"},
      {"formatting", std::nullopt},
      {"Hover", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.given));
    const std::optional<AskMethod> m = findAskMethod(c.given);
    // Stops the test when only one side has a value, so that reading *c.want below is valid
    // whenever m is set.
    ASSERT_EQ(m.has_value(), c.want.has_value());
    if (m) {
      EXPECT_EQ(m->name, *c.want);
    }
  }
  // The whole string is compared, so adding, renaming or reordering a method means changing this
  // list and the count below together.
  EXPECT_EQ(askMethodNames(),
            "completion, completionItem/resolve, hover, definition, typeDefinition, references, "
            "rename, signatureHelp, codeAction, semanticTokens, documentHighlight, inlayHint, "
            "diagnostic");
  // Every method the shim forwards is offered, each once.
  EXPECT_EQ(askMethods().size(), 13u);
  for (const AskMethod &m : askMethods()) {
    SCOPED_TRACE(std::string(m.name));
    // The two spaces before and the one after make the name match as a whole column entry:
    // "completion" cannot pass merely because "completionItem/resolve" is in the table.
    EXPECT_NE(askMethodTable().find("  " + std::string(m.name) + " "), std::string::npos);
  }
}

TEST(AskRequest, EachMethodTakesWhatItNeedsFromFlagsOrNamesTheMissingFlag) {
  struct Case {
    std::string_view name;
    std::string_view method;
    AskFlags flags;
    std::string want; // the params, or "usage: MESSAGE"
  };
  const Case cases[] = {
      {"hover at a position",
       "hover",
       {.line = 1, .character = 2},
       R"({"position":{"character":2,"line":1}})"},
      {"hover without a position",
       "hover",
       {},
       "usage: hover needs a position: give --line and --character"},
      {"hover with the position in --params",
       "hover",
       {.params = R"({"position":{"character":0,"line":0}})"},
       R"({"position":{"character":0,"line":0}})"},
      {"--params overrides a flag",
       "completion",
       {.line = 1,
        .character = 2,
        .params = R"({"context":{"triggerKind":1},"position":{"character":9,"line":9}})"},
       R"({"context":{"triggerKind":1},"position":{"character":9,"line":9}})"},
      {"references",
       "references",
       {.line = 3, .character = 4},
       R"({"context":{"includeDeclaration":false},"position":{"character":4,"line":3}})"},
      {"references with the declaration",
       "references",
       {.line = 3, .character = 4, .includeDeclaration = true},
       R"({"context":{"includeDeclaration":true},"position":{"character":4,"line":3}})"},
      {"rename",
       "rename",
       {.line = 0, .character = 1, .newName = "b"},
       R"({"newName":"b","position":{"character":1,"line":0}})"},
      {"rename without a new name",
       "rename",
       {.line = 0, .character = 1},
       "usage: rename needs --new-name"},
      {"rename without a position",
       "rename",
       {.newName = "b"},
       "usage: rename needs a position: give --line and --character"},
      {"code action over a range",
       "codeAction",
       {.line = 1, .character = 0, .endLine = 1, .endCharacter = 5},
       R"({"range":{"end":{"character":5,"line":1},"start":{"character":0,"line":1}}})"},
      {"code action without its end",
       "codeAction",
       {.line = 1, .character = 0},
       "usage: codeAction needs the end of its range: give --end-line and --end-character"},
      {"inlay hints without a range",
       "inlayHint",
       {},
       "usage: inlayHint needs a range: give --line, --character, --end-line and "
       "--end-character"},
      {"a range that ends before it starts",
       "inlayHint",
       {.line = 2, .character = 0, .endLine = 1, .endCharacter = 0},
       "usage: the range ends before it starts"},
      {"diagnostic needs nothing", "diagnostic", {}, "{}"},
      {"semantic tokens need nothing", "semanticTokens", {}, "{}"},
      {"a flag the method does not use",
       "diagnostic",
       {.line = 0, .character = 0},
       "usage: diagnostic does not take --line"},
      {"a new name for hover",
       "hover",
       {.line = 0, .character = 0, .newName = "x"},
       "usage: hover does not take --new-name"},
      {"an end for hover",
       "hover",
       {.line = 0, .character = 0, .endLine = 0, .endCharacter = 1},
       "usage: hover does not take --end-line"},
      {"the declaration for rename",
       "rename",
       {.line = 0, .character = 0, .newName = "x", .includeDeclaration = true},
       "usage: rename does not take --include-declaration"},
      {"negative",
       "hover",
       {.line = -1, .character = 0},
       "usage: --line, --character, --end-line and --end-character are 0-based and not "
       "negative"},
      {"params not an object", "hover", {.params = "[1]"}, "usage: --params must be a JSON object"},
      {"resolve by label",
       "completionItem/resolve",
       {.line = 0, .character = 3, .label = "greet"},
       R"({"position":{"character":3,"line":0}})"},
      {"resolve without a label",
       "completionItem/resolve",
       {.line = 0, .character = 3},
       "usage: completionItem/resolve needs --label (the completion item to resolve) or "
       "--params (the item)"},
      {"resolve of an item given whole",
       "completionItem/resolve",
       {.params = R"({"label":"greet"})"},
       R"({"label":"greet"})"},
      {"resolve with both",
       "completionItem/resolve",
       {.label = "greet", .params = R"({"label":"greet"})"},
       "usage: give completionItem/resolve either --label or --params, not both"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::optional<AskMethod> m = findAskMethod(c.method);
    ASSERT_TRUE(m);
    relay_client::Result<Json> got = askParams(*m, c.flags);
    // Success and failure are folded into one string, so a row expecting params also fails, with
    // the message shown, when askParams refuses the flags. The expected JSON has its keys in
    // alphabetical order because nlohmann::json sorts them when dumping.
    EXPECT_EQ(got.ok() ? got.value().dump() : "usage: " + got.error().message(), c.want);
  }
}

TEST(AskRequest, PositionsOutsideTheTextAreFound) {
  // Three lines (the last one empty); line 1 holds an emoji, two UTF-16 units.
  const std::string text = "let a = 1;\r\nconst \xF0\x9F\x98\x80 = 2;\n";
  struct Case {
    std::string_view name;
    std::string params;
    // The full message expected for a position outside the text; nullopt when it lies inside or
    // when the params hold no usable position.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"inside", R"({"position":{"character":3,"line":0}})", std::nullopt},
      {"end of a line", R"({"position":{"character":10,"line":0}})", std::nullopt},
      {"past the end of a line", R"({"position":{"character":11,"line":0}})",
       "position 0:11 is outside f.ts: line 0 has 10 UTF-16 characters"},
      {"counted in UTF-16", R"({"position":{"character":13,"line":1}})", std::nullopt},
      {"past the UTF-16 end", R"({"position":{"character":14,"line":1}})",
       "position 1:14 is outside f.ts: line 1 has 13 UTF-16 characters"},
      {"the empty last line", R"({"position":{"character":0,"line":2}})", std::nullopt},
      {"past the last line", R"({"position":{"character":0,"line":3}})",
       "position 3:0 is outside f.ts: it has 3 lines (0-2)"},
      {"the end of a range",
       R"({"range":{"end":{"character":0,"line":9},"start":{"character":0,"line":0}}})",
       "position 9:0 is outside f.ts: it has 3 lines (0-2)"},
      {"no position", "{}", std::nullopt},
      {"not a position", R"({"position":"x"})", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(positionOutside(Json::parse(c.params), text, "f.ts"), c.want);
  }
  EXPECT_EQ(positionOutside(Json::parse(R"({"position":{"character":0,"line":1}})"), "a\rb", "g"),
            std::nullopt);
}

// A string or object key is replaced only when all of it names the carrier, so prose that quotes
// the URI and other files in the carrier directory stay as they are.
TEST(AskRequest, TheCarriersUriBecomesTheUsersWhereverTsgoWritesIt) {
  const std::string carrier = "file:///w/.kestal-carriers/src/a%20b.ts";
  const std::string user = "file:///w/src/a%20b.ts";
  struct Case {
    std::string_view name;
    std::string answer;
    std::string want;
  };
  // URIs are matched by what they name, not by spelling: "a b.ts" and "a%20b.ts" both become the
  // user's URI as the user wrote it. A plain path is matched in decoded form and stays a plain
  // path, so "/w/.kestal-carriers/src/a b.ts" becomes "/w/src/a b.ts" without a scheme or escapes.
  const Case cases[] = {
      {"a location", R"([{"range":{},"uri":"file:///w/.kestal-carriers/src/a%20b.ts"}])",
       R"([{"range":{},"uri":"file:///w/src/a%20b.ts"}])"},
      {"another spelling of it", R"({"uri":"file:///w/.kestal-carriers/src/a b.ts"})",
       R"({"uri":"file:///w/src/a%20b.ts"})"},
      {"a key of a workspace edit",
       R"({"changes":{"file:///w/.kestal-carriers/src/a%20b.ts":[{"newText":"x"}],"file:///w/src/lib.ts":[]}})",
       R"({"changes":{"file:///w/src/a%20b.ts":[{"newText":"x"}],"file:///w/src/lib.ts":[]}})"},
      {"other files stay",
       R"([{"uri":"file:///w/src/greet.ts"},{"uri":"file:///w/.kestal-carriers/tsconfig.json"}])",
       R"([{"uri":"file:///w/src/greet.ts"},{"uri":"file:///w/.kestal-carriers/tsconfig.json"}])"},
      {"text that only mentions it", R"({"value":"see file:///w/.kestal-carriers/src/a%20b.ts"})",
       R"({"value":"see file:///w/.kestal-carriers/src/a%20b.ts"})"},
      {"its plain path in completion data",
       R"({"data":{"fileName":"/w/.kestal-carriers/src/a b.ts","position":3}})",
       R"({"data":{"fileName":"/w/src/a b.ts","position":3}})"},
      {"null", "null", "null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(rewriteCarrierUris(Json::parse(c.answer), carrier, user).dump(), c.want);
  }
}

TEST(AskRequest, CodeActionsGetTheDiagnosticsTheirRangeMeets) {
  const Json report = Json::parse(R"({"items":[
    {"message":"before","range":{"end":{"character":4,"line":0},"start":{"character":0,"line":0}}},
    {"message":"touching","range":{"end":{"character":2,"line":1},"start":{"character":0,"line":1}}},
    {"message":"inside","range":{"end":{"character":6,"line":1},"start":{"character":3,"line":1}}},
    {"message":"after","range":{"end":{"character":1,"line":3},"start":{"character":0,"line":3}}}
  ],"kind":"full"})");
  const Json range =
      Json::parse(R"({"end":{"character":8,"line":1},"start":{"character":2,"line":1}})");
  std::vector<std::string> got;
  for (const Json &d : diagnosticsIn(report, range)) {
    got.push_back(d["message"].get<std::string>());
  }
  // Compared as a sequence, so the report's order must be kept. The parentheses around the vector
  // are needed because the macro would otherwise split its arguments at the comma inside the
  // braces.
  EXPECT_EQ(got, (std::vector<std::string>{"touching", "inside"}));
}

} // namespace
} // namespace kestal::relay_ctl
