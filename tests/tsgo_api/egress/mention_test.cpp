/*
 * Pins down which spellings of a carrier count as a mention, seen through the action decide picks.
 * Two rules apply: strings in ordinary messages must be the carrier as a whole once their URI or
 * path spelling is folded, while log and progress texts are searched for the carrier's path inside
 * longer text. The last test covers repeated JSON members, where the parsed value holds less than
 * the received bytes. Rows have the same layout as in the other tables given to check.
 */
#include "tsgo_api/egress/mention.hpp"

#include "egress_cases.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kestal::egress {
namespace {

using namespace cases;
using nlohmann::json;

// Log and progress texts are free prose, so the path is looked for anywhere in a string value, at
// any depth. It must stand whole: a name character before or after it, or a slash after it, makes
// it another path. A period that ends the sentence does not extend the name, so "/w/c.ts." is
// dropped while "/w/c.ts.map" passes.
TEST(EgressDecide, LogMessagesAreTestedForTheCarrierAsAWholePathInTheirText) {
  const std::vector<std::string> drive = {"file:///W:/x/c.ts"};
  // Short keys show why both ends are checked: for the carrier /h, "/home/u/a.ts" continues the
  // name and "/h/x" goes on with a slash, so neither counts. In the "/w/C:/" row the text is as
  // long as the key and matches only after the text rules lower the letter before ":/", so equal
  // length is no reason to skip the search.
  check({
      {"encoded drive colon and upper-case drive", drive,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"open file:///W%3A/x/c.ts now","type":3}})",
       std::nullopt, Action::Drop, ""},
      {"backslash path", drive,
       R"x({"jsonrpc":"2.0","method":"window/showMessage","params":{"message":"at W:\\x\\c.ts(1,2)","type":1}})x",
       std::nullopt, Action::Drop, ""},
      {"letter glued to the drive", drive,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"xW:/x/c.ts","type":3}})",
       std::nullopt, Action::Forward, ""},
      {"percent-encoded name", kCarrier,
       R"({"jsonrpc":"2.0","method":"$/logTrace","params":{"message":"read file:///w/%63.ts"}})",
       std::nullopt, Action::Drop, ""},
      {"log trace request form", kCarrier,
       R"({"jsonrpc":"2.0","method":"window/logTrace","params":{"verbose":["", "/w/c.ts"]}})",
       std::nullopt, Action::Drop, ""},
      {"at the end of a sentence", kCarrier,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"opened /w/c.ts.","type":3}})",
       std::nullopt, Action::Drop, ""},
      {"followed by a position", kCarrier,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"file:///w/c.ts:3:1","type":3}})",
       std::nullopt, Action::Drop, ""},
      // Only where the carrier's path stands whole: other files pass.
      {"a longer name", kCarrier,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"read /w/c.tsx","type":3}})",
       std::nullopt, Action::Forward, ""},
      {"another extension", kCarrier,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"read /w/c.ts.map","type":3}})",
       std::nullopt, Action::Forward, ""},
      {"a folder of that name", kCarrier,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"read /w/c.ts/x.ts","type":3}})",
       std::nullopt, Action::Forward, ""},
      {"the end of another path", kCarrier,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"read /x/w/c.ts","type":3}})",
       std::nullopt, Action::Forward, ""},
      {"a carrier at the top of the file system",
       {"file:///h"},
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"read /home/u/a.ts and /h/x","type":3}})",
       std::nullopt,
       Action::Forward,
       ""},
      {"text as long as the key, folded only by the text rules",
       {"file:///w/c:/"},
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"/w/C:/","type":3}})",
       std::nullopt,
       Action::Drop,
       ""},
      {"other file", kCarrier,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"read /w/a.ts","type":3}})",
       std::nullopt, Action::Forward, ""},
      {"member names are not read as text", kCarrier,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"about /w/c.ts":"x"}})",
       std::nullopt, Action::Forward, ""},
      {"progress is searched like the log methods", kCarrier,
       R"({"jsonrpc":"2.0","method":"$/progress","params":{"value":{"message":"checking /w/c.ts"}}})",
       std::nullopt, Action::Drop, ""},
  });
}

// An ordinary string is reduced to a key and compared whole. Percent-escapes, backslashes, the
// case of the drive letter and a localhost authority in any case are folded. The case of the rest
// of the path is kept, and a relative path or an upper-case scheme does not match.
TEST(EgressDecide, CarrierSpellings) {
  const std::vector<std::string> drive = {"file:///C:/w/c.ts"};
  constexpr std::string_view kNull = R"({"id":1,"jsonrpc":"2.0","result":null})";
  const auto hover = [](std::string_view text) {
    return R"({"id":1,"jsonrpc":"2.0","result":{"contents":")" + std::string(text) + R"("}})";
  };
  check({
      {"backslash path of a drive carrier", drive, hover(R"(C:\\w\\c.ts)"), "textDocument/hover",
       Action::ForwardReplacement, std::string(kNull)},
      {"lower-case drive, encoded colon", drive, hover("file:///c%3a/w/c.ts"), "textDocument/hover",
       Action::ForwardReplacement, std::string(kNull)},
      {"drive as authority", drive, hover("file://C:/w/c.ts"), "textDocument/hover",
       Action::ForwardReplacement, std::string(kNull)},
      {"JSON escapes in the string", drive, hover(R"(file:\/\/\/C:\u002fw\/c.ts)"),
       "textDocument/hover", Action::ForwardReplacement, std::string(kNull)},
      {"other case in the path", drive, hover("file:///C:/W/c.ts"), "textDocument/hover",
       Action::Forward, ""},
      {"localhost authority", kCarrier, hover("file://LocalHost/w/c.ts"), "textDocument/hover",
       Action::ForwardReplacement, std::string(kNull)},
      {"encoded slash", kCarrier, hover("file:///w%2Fc%2Ets"), "textDocument/hover",
       Action::ForwardReplacement, std::string(kNull)},
      {"longer name", kCarrier, hover("/w/c.tsx"), "textDocument/hover", Action::Forward, ""},
      {"relative name", kCarrier, hover("w/c.ts"), "textDocument/hover", Action::Forward, ""},
      {"upper-case scheme is not a URI", kCarrier, hover("FILE:///w/c.ts"), "textDocument/hover",
       Action::Forward, ""},
      {"one carrier among several",
       {"file:///w/x.ts", "file:///w/c.ts", "file:///z.ts"},
       hover("/w/c.ts"),
       "textDocument/hover",
       Action::ForwardReplacement,
       std::string(kNull)},
      {"empty carrier key matches an empty string",
       {"file://localhost"},
       R"({"id":1,"jsonrpc":"2.0","method":"m","params":{"a":""}})",
       std::nullopt,
       Action::AnswerTsgo,
       R"({"error":{"code":-32803,"message":"request failed"},"id":1,"jsonrpc":"2.0"})"},
  });
}

// The received bytes keep every repeated member, and the bytes are what a forwarded frame
// carries, so a carrier named only in an earlier repeat must still count.
TEST(EgressDecide, RepeatedMembersCount) {
  // The innermost value is a scalar and adds no level, so the depth comes from the brackets and
  // the two enclosing objects: 125 + 2 = 127.
  std::string deep = "1";
  // With the object around it and the result, 127 levels: the most a body may have.
  for (int i = 0; i < 125; ++i) {
    deep = "[" + deep + "]";
  }
  // A parsed object keeps the last of several equal names, so a check on the value alone would
  // miss earlier ones. Where a list is rewritten, that loss helps: the element with c.ts and then
  // a.ts is kept and written with a.ts alone. A rewrite also turns integers beyond 64 bits into
  // floating point, hence -1.2345678901234568e+29. In the rows where "n" or "deep" is itself
  // repeated, the final value shows no trace of the big integer or the nesting, yet the mention
  // must be found.
  check({
      {"earlier repeat names the carrier", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"uri":"file:///w/c.ts","uri":"file:///w/a.ts"}})",
       "textDocument/hover", Action::ForwardReplacement, std::string(kNullAnswer7)},
      {"later repeat names the carrier", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"uri":"file:///w/a.ts","uri":"file:///w/c.ts"}})",
       "textDocument/hover", Action::ForwardReplacement, std::string(kNullAnswer7)},
      {"a cleaned list no longer carries the repeat", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":[{"uri":"file:///w/c.ts","uri":"file:///w/a.ts"}]})",
       "textDocument/definition", Action::ForwardRewritten,
       R"({"id":7,"jsonrpc":"2.0","result":[{"uri":"file:///w/a.ts"}]})"},
      {"repeated id", kCarrier, R"({"id":1,"id":2,"jsonrpc":"2.0","result":"/w/c.ts"})",
       "textDocument/hover", Action::ForwardReplacement,
       R"({"id":2,"jsonrpc":"2.0","result":null})"},
      // A body with an integer beyond 64 bits or 127 levels of nesting is read by the strict
      // reader, whose value keeps only the last repeat; the mention must still be found.
      {"repeat beside a big integer", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"n":123456789012345678901234567890,"uri":"file:///w/c.ts","uri":"x"}})",
       "textDocument/hover", Action::ForwardReplacement, std::string(kNullAnswer7)},
      {"repeat under deep nesting", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"deep":)" + deep + R"(,"uri":"/w/c.ts","uri":"x"}})",
       "textDocument/hover", Action::ForwardReplacement, std::string(kNullAnswer7)},
      {"escaped repeat beside a big integer", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":[{"n":-123456789012345678901234567890,"u":"\/w\/c\u002ets","u":"x"}]})",
       "textDocument/definition", Action::ForwardRewritten,
       R"({"id":7,"jsonrpc":"2.0","result":[{"n":-1.2345678901234568e+29,"u":"x"}]})"},
      {"big integer replaced by a later repeat", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"n":123456789012345678901234567890,"uri":"file:///w/c.ts","n":5,"uri":"x"}})",
       "textDocument/hover", Action::ForwardReplacement, std::string(kNullAnswer7)},
      {"deep nesting replaced by a later repeat", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"deep":)" + deep +
           R"(,"deep":1,"uri":"/w/c.ts","uri":"x"}})",
       "textDocument/hover", Action::ForwardReplacement, std::string(kNullAnswer7)},
      {"big integer without a mention", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"n":123456789012345678901234567890,"u":"x","u":"\/w\/a.ts"}})",
       "textDocument/hover", Action::Forward, ""},
      {"deep nesting without a mention", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"deep":)" + deep + R"(,"u":"/w/c.js","u":"x"}})",
       "textDocument/hover", Action::Forward, ""},
      {"log text in an earlier repeat", kCarrier,
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"at /w/c.ts:1","message":"ok","n":123456789012345678901234567890}})",
       std::nullopt, Action::Drop, ""},
  });
}

} // namespace
} // namespace kestal::egress
