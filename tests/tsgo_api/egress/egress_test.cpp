#include "tsgo_api/egress/egress.hpp"

#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kestal::egress {
namespace {

using Action = EgressOutcome::Action;
using nlohmann::json;

// Test input helper: a body behind a plain header.
std::string framed(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

framing::Frame frameOf(std::string_view body) {
  framing::FrameReader reader;
  reader.append(framed(body));
  auto read = reader.next();
  EXPECT_TRUE(read.ok() && read.value().has_value()) << body;
  return std::move(*std::move(read).value());
}

std::string_view actionName(Action action) {
  switch (action) {
  case Action::Forward:
    return "forward";
  case Action::Drop:
    return "drop";
  case Action::ForwardRewritten:
    return "forward rewritten";
  case Action::ForwardReplacement:
    return "forward replacement";
  case Action::AnswerTsgo:
    return "answer tsgo";
  }
  return "?";
}

struct Case {
  std::string_view name;
  std::vector<std::string> carriers;
  std::string body; // what tsgo wrote
  std::optional<std::string_view> method;
  Action want;
  std::string wantBody; // the new message's body, for the outcomes that carry one
};

// The editor's workspace folder for the tables: the carriers' folder /w is the user's own.
const EditorView kWorkspace =
    EditorView::fromUris(std::vector<std::string>{"file:///w"}, std::vector<std::string>{});

void check(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const framing::Frame frame = frameOf(c.body);
    const EgressOutcome outcome =
        decide(frame, c.method, CarrierKeySet::fromUris(c.carriers), kWorkspace);
    EXPECT_EQ(actionName(outcome.action()), actionName(c.want));
    if (c.want == Action::Forward || c.want == Action::Drop) {
      EXPECT_EQ(outcome.message(), "");
    } else {
      EXPECT_EQ(outcome.message(), framed(c.wantBody));
    }
  }
}

const std::vector<std::string> kCarrier = {"file:///w/c.ts"};
constexpr std::string_view kNullAnswer7 = R"({"id":7,"jsonrpc":"2.0","result":null})";

TEST(EgressDecide, NotificationsThatMentionACarrierAreDropped) {
  check({
      {"diagnostics for the carrier", kCarrier,
       R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":[],"uri":"file:///w/c.ts"}})",
       std::nullopt, Action::Drop, ""},
      {"diagnostics for another file pass as received", kCarrier,
       R"({ "method": "textDocument/publishDiagnostics", "jsonrpc": "2.0",
            "params": {"uri": "file:///w/a.ts", "diagnostics": []} })",
       std::nullopt, Action::Forward, ""},
      {"diagnostics of another file that point into the carrier", kCarrier,
       R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":[{"message":"m","relatedInformation":[{"location":{"uri":"file:///w/c.ts"},"message":"here"}]}],"uri":"file:///w/a.ts"}})",
       std::nullopt, Action::Drop, ""},
      {"carrier as a member name", kCarrier,
       R"({"jsonrpc":"2.0","method":"$/progress","params":{"file:///w/c.ts":1}})", std::nullopt,
       Action::Drop, ""},
      {"notification with a null id", kCarrier,
       R"({"id":null,"jsonrpc":"2.0","method":"x/y","params":["/w/c.ts"]})", std::nullopt,
       Action::Drop, ""},
      {"response with a null id", kCarrier, R"({"id":null,"jsonrpc":"2.0","result":["/w/c.ts"]})",
       "textDocument/definition", Action::Drop, ""},
      {"message that is not an object", kCarrier, R"(["file:///w/c.ts"])", std::nullopt,
       Action::Drop, ""},
      {"message that is not an object and names no carrier", kCarrier, R"( ["file:///w/a.ts"] )",
       std::nullopt, Action::Forward, ""},
  });
}

TEST(EgressDecide, ListAnswersAreCleaned) {
  check({
      {"definition in the carrier and in a.ts keeps a.ts", kCarrier,
       R"({"jsonrpc":"2.0","id":7,"result":[
            {"uri":"file:///w/c.ts","range":{"start":{"line":0,"character":0},"end":{"line":0,"character":3}}},
            {"uri":"file:///w/a.ts","range":{"start":{"line":1,"character":2},"end":{"line":1,"character":5}}}]})",
       "textDocument/definition", Action::ForwardRewritten,
       R"({"id":7,"jsonrpc":"2.0","result":[{"range":{"end":{"character":5,"line":1},"start":{"character":2,"line":1}},"uri":"file:///w/a.ts"}]})"},
      {"definition only in the carrier becomes an empty list", kCarrier,
       R"({"jsonrpc":"2.0","id":7,"result":[{"uri":"file:///w/c.ts"},{"targetUri":"file:///w/c.ts"}]})",
       "textDocument/definition", Action::ForwardRewritten,
       R"({"id":7,"jsonrpc":"2.0","result":[]})"},
      {"cleaned although the request was cancelled", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":[{"uri":"file:///w/c.ts"},{"uri":"file:///w/a.ts"}]})",
       std::nullopt, Action::ForwardRewritten,
       R"({"id":7,"jsonrpc":"2.0","result":[{"uri":"file:///w/a.ts"}]})"},
      {"diagnostic report items are cleaned", kCarrier,
       R"({"id":"d","jsonrpc":"2.0","result":{"kind":"full","items":[
            {"message":"a","relatedInformation":[{"location":{"uri":"file:///w/c.ts"}}]},
            {"message":"b"}]}})",
       "textDocument/diagnostic", Action::ForwardRewritten,
       R"({"id":"d","jsonrpc":"2.0","result":{"items":[{"message":"b"}],"kind":"full"}})"},
      {"completion list keeps the other items", kCarrier,
       R"({"id":2,"jsonrpc":"2.0","result":{"isIncomplete":false,"items":[
            {"label":"a","data":{"fileName":"/w/c.ts"}},{"label":"b","data":{"fileName":"/w/b.ts"}}]}})",
       "textDocument/completion", Action::ForwardRewritten,
       R"({"id":2,"jsonrpc":"2.0","result":{"isIncomplete":false,"items":[{"data":{"fileName":"/w/b.ts"},"label":"b"}]}})"},
      {"a mention outside the cleaned list", kCarrier,
       R"({"id":2,"jsonrpc":"2.0","result":{"items":[],"note":"file:///w/c.ts"}})",
       "textDocument/diagnostic", Action::ForwardReplacement,
       R"({"error":{"code":-32803,"message":"request failed"},"id":2,"jsonrpc":"2.0"})"},
      {"a mention beside the result", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":[],"x":"/w/c.ts"})", "textDocument/definition",
       Action::ForwardReplacement, std::string(kNullAnswer7)},
  });
}

TEST(EgressDecide, WorkspaceEditsAreCleaned) {
  check({
      {"rename changes keep a.ts", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"changes":{
            "file:///w/c.ts":[{"newText":"y","range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}}}],
            "file:///w/a.ts":[{"newText":"y","range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}}}]}}})",
       "textDocument/rename", Action::ForwardRewritten,
       R"({"id":7,"jsonrpc":"2.0","result":{"changes":{"file:///w/a.ts":[{"newText":"y","range":{"end":{"character":1,"line":0},"start":{"character":0,"line":0}}}]}}})"},
      {"a remaining edit whose text is the carrier", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"changes":{
            "file:///w/c.ts":[],"file:///w/a.ts":[{"newText":"file:///w/c.ts"}]}}})",
       "textDocument/rename", Action::ForwardReplacement, std::string(kNullAnswer7)},
      {"document changes keep the other documents", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"documentChanges":[
            {"edits":[],"textDocument":{"uri":"file:///w/c.ts","version":1}},
            {"edits":[],"textDocument":{"uri":"file:///w/a.ts","version":2}},
            {"kind":"create","uri":"file:///w/c.ts"}]}})",
       "textDocument/rename", Action::ForwardRewritten,
       R"({"id":7,"jsonrpc":"2.0","result":{"documentChanges":[{"edits":[],"textDocument":{"uri":"file:///w/a.ts","version":2}}]}})"},
      {"changes and document changes together", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"changes":{"file:///w/c.ts":[]},
            "documentChanges":[{"kind":"delete","uri":"/w/c.ts"}],"items":["file:///w/c.ts"]}})",
       "workspace/willRenameFiles", Action::ForwardReplacement, std::string(kNullAnswer7)},
      {"changes that are not an object stay and are caught", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"changes":"file:///w/c.ts","documentChanges":[]}})",
       "textDocument/rename", Action::ForwardReplacement, std::string(kNullAnswer7)},
      {"changes emptied completely", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"changes":{"/w/c.ts":[{"newText":"z"}]},"documentChanges":5}})",
       "textDocument/rename", Action::ForwardRewritten,
       R"({"id":7,"jsonrpc":"2.0","result":{"changes":{},"documentChanges":5}})"},
  });
}

TEST(EgressDecide, OtherAnswersAreReplaced) {
  check({
      {"hover naming the carrier becomes a null answer", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"contents":{"kind":"markdown","value":"x"},"uri":"file:///w/c.ts"}})",
       "textDocument/hover", Action::ForwardReplacement, std::string(kNullAnswer7)},
      {"hover text containing the carrier inside longer text", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"contents":{"kind":"markdown","value":"from file:///w/c.ts:3"}}})",
       "textDocument/hover", Action::Forward, ""},
      {"resolve answer becomes a failed answer", kCarrier,
       R"({"id":"r1","jsonrpc":"2.0","result":{"data":{"uri":"file:///w/c.ts"},"label":"foo"}})",
       "completionItem/resolve", Action::ForwardReplacement,
       R"({"error":{"code":-32803,"message":"request failed"},"id":"r1","jsonrpc":"2.0"})"},
      {"error answer naming the carrier", kCarrier,
       R"({"error":{"code":1,"message":"file:///w/c.ts"},"id":9,"jsonrpc":"2.0"})",
       "textDocument/references", Action::ForwardReplacement,
       R"({"id":9,"jsonrpc":"2.0","result":null})"},
      {"error answer to a method without a null result", kCarrier,
       R"({"error":{"code":1,"message":"file:///w/c.ts"},"id":9,"jsonrpc":"2.0"})", "custom/method",
       Action::ForwardReplacement,
       R"({"error":{"code":-32803,"message":"request failed"},"id":9,"jsonrpc":"2.0"})"},
      {"string result", kCarrier, R"({"id":9,"jsonrpc":"2.0","result":"file:///w/c.ts"})",
       "workspace/executeCommand", Action::ForwardReplacement,
       R"({"id":9,"jsonrpc":"2.0","result":null})"},
      {"hover answer to a cancelled request is dropped", kCarrier,
       R"({"id":7,"jsonrpc":"2.0","result":{"uri":"file:///w/c.ts"}})", std::nullopt, Action::Drop,
       ""},
      {"object id is copied", kCarrier,
       R"({"id":{"z":1,"a":[true]},"jsonrpc":"2.0","result":{"uri":"file:///w/c.ts"}})",
       "textDocument/hover", Action::ForwardReplacement,
       R"({"id":{"a":[true],"z":1},"jsonrpc":"2.0","result":null})"},
  });
}

TEST(EgressDecide, RequestsFromTsgoThatMentionACarrierAreAnsweredByTheShim) {
  check({
      {"applyEdit touching the carrier", kCarrier,
       R"({"id":5,"jsonrpc":"2.0","method":"workspace/applyEdit","params":{"edit":{"changes":{"file:///w/c.ts":[]}}}})",
       std::nullopt, Action::AnswerTsgo, R"({"id":5,"jsonrpc":"2.0","result":{"applied":false}})"},
      {"another request naming the carrier", kCarrier,
       R"({"id":"s","jsonrpc":"2.0","method":"window/showDocument","params":{"uri":"file:///w/c.ts"}})",
       std::nullopt, Action::AnswerTsgo,
       R"({"error":{"code":-32803,"message":"request failed"},"id":"s","jsonrpc":"2.0"})"},
      {"a method that is not a string", kCarrier, R"({"id":1,"method":5,"params":"/w/c.ts"})",
       std::nullopt, Action::AnswerTsgo,
       R"({"error":{"code":-32803,"message":"request failed"},"id":1,"jsonrpc":"2.0"})"},
      {"applyEdit elsewhere goes to the editor", kCarrier,
       R"({"id":5,"jsonrpc":"2.0","method":"workspace/applyEdit","params":{"edit":{"changes":{"file:///w/a.ts":[]}}}})",
       std::nullopt, Action::Forward, ""},
  });
}

TEST(EgressDecide, LogMessagesAreTestedForTheCarrierAsAWholePathInTheirText) {
  const std::vector<std::string> drive = {"file:///W:/x/c.ts"};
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
  std::string deep = "1";
  // With the object around it and the result, 127 levels: the most a body may have.
  for (int i = 0; i < 125; ++i) {
    deep = "[" + deep + "]";
  }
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

// A log line or progress text naming a carrier's folder, against what the editor uses.
struct FolderCase {
  std::string_view name;
  std::vector<std::string> carriers;
  std::vector<std::string> roots;
  std::vector<std::string> documents;
  std::string text;
  Action want;
};

std::string logWith(const std::string &text) {
  return json{{"jsonrpc", "2.0"},
              {"method", "window/logMessage"},
              {"params", {{"message", text}, {"type", 3}}}}
      .dump();
}

TEST(EgressDecide, LogsNamingACarrierFolderAreDroppedUnlessTheEditorUsesIt) {
  const std::vector<std::string> dotFolder = {"file:///w/.kc/tsconfig.json", "file:///w/.kc/a.ts"};
  const std::vector<std::string> ws = {"file:///w"};
  const std::vector<FolderCase> cases = {
      {"relative to the workspace folder",
       dotFolder,
       ws,
       {},
       "Project '.kc/tsconfig.json'",
       Action::Drop},
      {"absolute", dotFolder, ws, {}, "Removed directory: /w/.kc", Action::Drop},
      {"as a URI, at the end of a sentence",
       dotFolder,
       ws,
       {},
       "watching file:///w/.kc.",
       Action::Drop},
      {"behind ./", dotFolder, ws, {}, "resolved ./.kc/x", Action::Drop},
      {"a longer name is another folder",
       dotFolder,
       ws,
       {},
       "Removed directory: /w/.kc-old",
       Action::Forward},
      {"an extension makes another name", dotFolder, ws, {}, "read /w/.kc.bak", Action::Forward},
      {"relative form inside another name", dotFolder, ws, {}, "read /w/x.kc/y", Action::Forward},
      {"relative form deeper in another path",
       dotFolder,
       ws,
       {},
       "read /other/.kc/y",
       Action::Forward},
      {"the workspace folder itself",
       {"file:///w/c.ts"},
       ws,
       {},
       "Project '/w/tsconfig.json'",
       Action::Forward},
      {"the root of the file system is nobody's folder",
       {"file:///c.ts"},
       {},
       {},
       "read /w/a.ts",
       Action::Forward},
      {"a folder above the workspace folder",
       {"file:///home/c.ts"},
       {"file:///home/u/w"},
       {},
       "Project '/home/u/w/tsconfig.json'",
       Action::Forward},
      {"a folder holding an open editor document",
       {"file:///w/src/c.ts"},
       ws,
       {"file:///w/src/main.ts"},
       "Removed directory: /w/src",
       Action::Forward},
      {"a folder holding an open editor document deeper down",
       {"file:///w/src/c.ts"},
       ws,
       {"file:///w/src/app/main.ts"},
       "checking src/lib.ts",
       Action::Forward},
      {"the same folder while the editor has nothing open in it",
       {"file:///w/src/c.ts"},
       ws,
       {},
       "checking src/lib.ts",
       Action::Drop},
      {"a stand-in's folders up to the workspace folder",
       {"file:///w/.kc/src/feature.ts"},
       ws,
       {"file:///w/src/feature.ts"},
       "Project '.kc/tsconfig.json'",
       Action::Drop},
      {"outside every workspace folder only the carrier's own folder counts",
       {"file:///tmp/x/y/c.ts"},
       ws,
       {},
       "cache in /tmp/x",
       Action::Forward},
      {"outside every workspace folder, the carrier's folder",
       {"file:///tmp/x/y/c.ts"},
       ws,
       {},
       "cache in /tmp/x/y",
       Action::Drop},
      {"nested workspace folders: relative to the outer one",
       {"file:///w/pkg/.kc/a.ts"},
       {"file:///w", "file:///w/pkg"},
       {},
       "Project 'pkg/.kc/tsconfig.json'",
       Action::Drop},
      {"nested workspace folders: relative to the inner one",
       {"file:///w/pkg/.kc/a.ts"},
       {"file:///w", "file:///w/pkg"},
       {},
       "Project '.kc/tsconfig.json'",
       Action::Drop},
      {"nested workspace folders: the inner one itself",
       {"file:///w/pkg/c.ts"},
       {"file:///w", "file:///w/pkg"},
       {},
       "Project 'pkg/tsconfig.json'",
       Action::Forward},
      {"Windows paths: backslashes and an upper-case drive",
       {"file:///c%3A/Work/.kc/a.ts"},
       {"file:///C:/Work"},
       {},
       "Removed directory: C:\\Work\\.kc",
       Action::Drop},
      {"Windows paths: the user's folder",
       {"file:///c%3A/Work/.kc/a.ts"},
       {"file:///C:/Work/"},
       {},
       "Project 'C:\\Work\\tsconfig.json'",
       Action::Forward},
      {"percent-encoded workspace folder, relative spelling",
       {"file:///home/u/my%20ws/.kc/a.ts"},
       {"file:///home/u/my%20ws"},
       {},
       "Project '.kc/tsconfig.json'",
       Action::Drop},
      {"percent-encoded text",
       {"file:///home/u/my%20ws/.kc/a.ts"},
       {"file:///home/u/my ws"},
       {},
       "watching file:///home/u/my%20ws/%2Ekc/",
       Action::Drop},
      {"percent-encoded user folder",
       {"file:///home/u/my%20ws/.kc/a.ts"},
       {"file:///home/u/my%20ws"},
       {},
       "watching file:///home/u/my%20ws/src",
       Action::Forward},
  };
  for (const FolderCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = logWith(c.text);
    const EgressOutcome outcome =
        decide(frameOf(body), std::nullopt, CarrierKeySet::fromUris(c.carriers),
               EditorView::fromUris(c.roots, c.documents));
    EXPECT_EQ(actionName(outcome.action()), actionName(c.want)) << body;
    const std::string progress =
        json{{"jsonrpc", "2.0"},
             {"method", "$/progress"},
             {"params", {{"token", 1}, {"value", {{"kind", "report"}, {"message", c.text}}}}}}
            .dump();
    EXPECT_EQ(
        actionName(decide(frameOf(progress), std::nullopt, CarrierKeySet::fromUris(c.carriers),
                          EditorView::fromUris(c.roots, c.documents))
                       .action()),
        actionName(c.want))
        << progress;
  }
}

TEST(EgressDecide, LogsWithTheShimsIdsAreDroppedWithOrWithoutCarriers) {
  const std::vector<std::pair<std::string, Action>> cases = {
      {"handled method 'textDocument/hover' (kestal:3) in 1.2ms", Action::Drop},
      {"handled method 'textDocument/hover' (7) in 1.2ms", Action::Forward},
      {"kestal is a word", Action::Forward},
  };
  for (const auto &[text, want] : cases) {
    for (const std::vector<std::string> &carriers :
         {std::vector<std::string>{}, std::vector<std::string>{"file:///w/c.ts"}}) {
      SCOPED_TRACE(text + " with " + std::to_string(carriers.size()) + " carriers");
      EXPECT_EQ(
          actionName(decide(frameOf(logWith(text)), std::nullopt, CarrierKeySet::fromUris(carriers),
                            EditorView::fromUris(std::vector<std::string>{"file:///w"},
                                                 std::vector<std::string>{}))
                         .action()),
          actionName(want));
    }
  }
}

TEST(EgressDecide, AWithheldProgressBeginTakesItsReportAndEndAlong) {
  const std::vector<std::string> carriers = {"file:///w/.kc/tsconfig.json"};
  const EditorView editor =
      EditorView::fromUris(std::vector<std::string>{"file:///w"}, std::vector<std::string>{});
  const auto progress = [](const json &token, const json &value) {
    return json{{"jsonrpc", "2.0"},
                {"method", "$/progress"},
                {"params", {{"token", token}, {"value", value}}}}
        .dump();
  };
  struct Step {
    std::string body;
    Action want;
    std::string wantBody;
  };
  const std::vector<Step> steps = {
      {progress("t", {{"kind", "begin"}, {"title", "Loading"}, {"message", "Project '.kc'"}}),
       Action::Drop, ""},
      {progress(1, {{"kind", "begin"}, {"title", "Loading"}}), Action::Forward, ""},
      {progress("t", {{"kind", "report"}, {"message", "Installing types"}}), Action::Drop, ""},
      {progress(1, {{"kind", "report"}, {"message", "Project '.kc/tsconfig.json'"}}), Action::Drop,
       ""},
      {progress(1, {{"kind", "report"}, {"message", "Project 'tsconfig.json'"}}), Action::Forward,
       ""},
      {progress("t", {{"kind", "end"}}), Action::Drop, ""},
      {progress(1, {{"kind", "end"}, {"message", "done with /w/.kc"}}), Action::ForwardRewritten,
       R"({"jsonrpc":"2.0","method":"$/progress","params":{"token":1,"value":{"kind":"end"}}})"},
      // Ended, so the token may be used again.
      {progress("t", {{"kind", "begin"}, {"title", "Loading"}}), Action::Forward, ""},
      {progress("t", {{"kind", "end"}}), Action::Forward, ""},
  };
  WithheldProgress withheld;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].body);
    const EgressOutcome outcome = decide(frameOf(steps[i].body), std::nullopt,
                                         CarrierKeySet::fromUris(carriers), editor, &withheld);
    EXPECT_EQ(actionName(outcome.action()), actionName(steps[i].want));
    EXPECT_EQ(outcome.message(), steps[i].wantBody.empty() ? "" : framed(steps[i].wantBody));
  }
  EXPECT_EQ(withheld.size(), 0u);
}

TEST(EgressDecide, WithoutCarriersEverythingIsForwarded) {
  const std::string bodies[] = {
      R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file:///w/c.ts"}})",
      R"({"id":1,"jsonrpc":"2.0","result":[{"uri":"file:///w/c.ts"}]})",
      R"({"id":1,"jsonrpc":"2.0","method":"workspace/applyEdit","params":{"edit":{}}})",
      R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":""}})",
      R"("just a string")",
  };
  for (const std::string &body : bodies) {
    SCOPED_TRACE(body);
    const EgressOutcome outcome = decide(frameOf(body), "textDocument/hover", CarrierKeySet{});
    EXPECT_EQ(actionName(outcome.action()), "forward");
    EXPECT_EQ(outcome.message(), "");
  }
}

TEST(EgressShimAnswer, RefusesApplyEditAndFailsEverythingElse) {
  struct ShimCase {
    std::string_view name;
    std::string_view request;
    std::string_view want;
  };
  const ShimCase cases[] = {
      {"applyEdit", R"({"id":5,"jsonrpc":"2.0","method":"workspace/applyEdit","params":{}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"applied":false}})"},
      {"applyEdit with a reserved id", R"({"id":"kestal:9","method":"workspace/applyEdit"})",
       R"({"id":"kestal:9","jsonrpc":"2.0","result":{"applied":false}})"},
      {"applyEdit without an id", R"({"jsonrpc":"2.0","method":"workspace/applyEdit"})",
       R"({"id":null,"jsonrpc":"2.0","result":{"applied":false}})"},
      {"other case of applyEdit", R"({"id":1,"method":"Workspace/applyEdit"})",
       R"({"error":{"code":-32803,"message":"request failed"},"id":1,"jsonrpc":"2.0"})"},
      {"other request with an object id",
       R"({"id":{"b":1,"a":[2]},"method":"window/showDocument"})",
       R"({"error":{"code":-32803,"message":"request failed"},"id":{"a":[2],"b":1},"jsonrpc":"2.0"})"},
      {"fractional id", R"({"id":1.5,"method":"x"})",
       R"({"error":{"code":-32803,"message":"request failed"},"id":1.5,"jsonrpc":"2.0"})"},
  };
  for (const ShimCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shimAnswer(frameOf(c.request)), framed(c.want));
  }
}

TEST(EgressCarrierKeySet, RecognisesEverySpellingOfAKeyAndNothingElse) {
  struct KeyCase {
    std::string text;
    bool want;
  };
  const std::vector<std::string> carriers = {"file:///w/c.ts", "file:///C:/Proj/x.ts",
                                             "file://server/share/y.ts",
                                             "file:///w/" + std::string(70, 'n') + ".ts"};
  const KeyCase cases[] = {
      {"file:///w/c.ts", true},
      {"file://localhost/w/c.ts", true},
      {"/w/c.ts", true},
      {"\\w\\c.ts", true},
      {"file:///w/c%2Ets", true},
      {"file:///w/C.ts", false},
      {"file:///w/c.ts ", false},
      {"w/c.ts", false},
      {"", false},
      {"c:\\Proj\\x.ts", true},
      {"C:/Proj/x.ts", true},
      {"file:///c%3A/Proj/x.ts", true},
      {"file://C:/Proj/x.ts", true},
      {"c:/proj/x.ts", false},
      {"/C:/Proj/x.ts", false},
      {"//server/share/y.ts", true},
      {"\\\\server\\share\\y.ts", true},
      {"file://server/share/y.ts", true},
      {"file://SERVER/share/y.ts", false},
      {"/w/" + std::string(70, 'n') + ".ts", true},
      {"/w/" + std::string(71, 'n') + ".ts", false},
      {"/w/" + std::string(69, 'n') + ".ts", false},
      {"/w/a.ts", false},
  };
  const std::set<std::string> asSet(carriers.begin(), carriers.end());
  for (const CarrierKeySet &keys :
       {CarrierKeySet::fromUris(carriers), CarrierKeySet::fromUris(asSet)}) {
    EXPECT_EQ(keys.size(), 4u);
    std::string scratch;
    for (const KeyCase &c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(keys.containsKeyOf(c.text, scratch), c.want);
    }
  }
}

// With every key longer than 8 bytes, a text is first judged by its last 8 bytes; escapes and
// backslashes near the end must still be seen through.
TEST(EgressCarrierKeySet, LongKeysAreFoundThroughEscapesNearTheEnd) {
  struct KeyCase {
    std::string_view text;
    bool want;
  };
  const CarrierKeySet keys = CarrierKeySet::fromUris(
      std::vector<std::string>{"file:///home/u/proj/src/carrier1.ts",
                               "file:///C:/Proj/x-long-name.ts", "file://server/share/dir/y.ts"});
  const KeyCase cases[] = {
      {"/home/u/proj/src/carrier1.ts", true},
      {"file:///home/u/proj/src/carrier1.ts", true},
      {"/home/u/proj/src/carrier1.t%73", true},
      {"/home/u/proj/src/carrier1%2Ets", true},
      {"/home/u/proj/src/carrie%721.ts", true},
      {"/home/u/proj/src/carri%65r1.ts", true},
      {"/home/u/proj/src/carr%69er1.ts", true},
      {"/home/u/proj/src/car%72ier1.ts", true},
      {"/home/u/proj/src%2Fcarrier1.ts", true},
      {"\\home\\u\\proj\\src\\carrier1.ts", true},
      {"/home/u/proj/src\\carrier1.ts", true},
      {"c:\\Proj\\x-long-name.ts", true},
      {"C:/Proj/x-long-name.ts", true},
      {"file:///c%3A/Proj/x-long-name.t%73", true},
      {"\\\\server\\share\\dir\\y.ts", true},
      {"file://server/share/dir%5Cy.ts", true},
      {"/home/u/proj/src/carrier2.ts", false},
      {"/home/u/proj/src/carrier1.ts%", false},
      {"/home/u/proj/src/carrier1.ts%2", false},
      {"/home/u/proj/src/carrier1.t%73%FF", false},
      {"/home/u/proj/src/Carrier1.ts", false},
      {"carrier1.ts", false},
      {"y.ts", false},
  };
  std::string scratch;
  for (const KeyCase &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(keys.containsKeyOf(c.text, scratch), c.want);
  }
}

// A quick look over many strings at once: it may say a key could be there when none is, never
// the other way round.
TEST(EgressCarrierKeySet, MayHoldKeyOfLooksForWhatEveryKeyShares) {
  struct Case {
    std::vector<std::string> carriers;
    std::string strings;
    bool want;
  };
  const std::vector<std::string> folder = {"file:///C:/w/.kestal-carriers/a.ts",
                                           "file:///c:/w/.kestal-carriers/sub/b.ts"};
  const Case cases[] = {
      {{}, "c:/w/.kestal-carriers/a.ts", false},
      {folder, "c:/w/src/a.ts label detail", false},
      {folder, "C:/w/.kestal-carriers/a.ts", true},
      {folder, "file:///C:/w/.kestal-carriers/", true},
      {folder, "/w/.kestal-carriers", false},
      {folder, "file:///c%3A/w/.kestal-carriers/a.ts", true},
      {folder, "file:///c:/w/.kestal-carrier%73/a.ts", true},
      {folder, "c:\\w\\.kestal-carriers\\a.ts", true},
      {folder, "unrelated 100%25 text", true},
      {folder, "100% sure", false},
      // Too little shared for the look to tell anything.
      {{"file:///w/a.ts", "file:///x/b.ts"}, "nothing like either", true},
      {{"file:///w/a.ts"}, "nothing like it", true},
      {{"file:///home/u/one-carrier.ts"}, "/home/u/one-carrier.tsx", true},
      {{"file:///home/u/one-carrier.ts"}, "/home/u/two-carrier.ts", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.strings);
    const CarrierKeySet keys = CarrierKeySet::fromUris(c.carriers);
    EXPECT_EQ(keys.mayHoldKeyOf(c.strings), c.want);
    // Never false where a string has its key in the set.
    std::string scratch;
    if (keys.containsKeyOf(c.strings, scratch)) {
      EXPECT_TRUE(c.want);
    }
  }
}

// simdjson keeps each string's length in front of it; those bytes must not defeat the quick look
// (a length of 37 is a '%' byte, 92 a backslash).
TEST(EgressCarrierKeySet, StoredStringsOfEveryLengthPassTheQuickLook) {
  const CarrierKeySet keys = CarrierKeySet::fromUris(std::vector<std::string>{
      "file:///w/.kestal-carriers/a.ts", "file:///w/.kestal-carriers/src/b.ts"});
  json items = json::array();
  for (std::size_t length = 0; length < 600; ++length) {
    items.push_back({{"label", std::string(length, 'x')}, {"uri", "file:///w/src/a.ts"}});
  }
  const framing::Frame frame =
      frameOf(framing::writeJson(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", items}}));
  const std::optional<std::string_view> strings = frame.storedStrings();
  ASSERT_TRUE(strings.has_value());
  EXPECT_GT(strings->size(), 600u * 300);
  EXPECT_FALSE(keys.mayHoldKeyOf(*strings));
  EXPECT_EQ(decide(frame, std::string_view("textDocument/completion"), keys).action(),
            Action::Forward);
}

TEST(EgressCarrierKeySet, SpellingsOfOneDocumentMakeOneKey) {
  const CarrierKeySet keys = CarrierKeySet::fromUris(std::vector<std::string>{
      "file:///C:/a.ts", "file:///c%3A/a.ts", "file://localhost/C:/a.ts", "C:\\a.ts"});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.key(0), "c:/a.ts");
  EXPECT_FALSE(keys.empty());
  EXPECT_TRUE(CarrierKeySet::fromUris(std::vector<std::string>{}).empty());
}

// Removal closes the hole it leaves in a probe run: every key still in the set is found, and no
// removed one, whatever the order of additions and removals.
TEST(EgressCarrierKeySet, RemovedKeysAreGoneAndTheRestAreStillFound) {
  CarrierKeySet keys;
  std::set<std::string> reference;
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string key = "/w/.kc/f" + std::to_string(next() % 3000) + ".ts";
    if (next() % 3 == 0) {
      EXPECT_EQ(keys.removeKey(key), reference.erase(key) == 1) << key;
    } else {
      EXPECT_EQ(keys.addKey(key), reference.insert(key).second) << key;
    }
  }
  EXPECT_EQ(keys.size(), reference.size());
  std::size_t bytes = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "/w/.kc/f" + std::to_string(i) + ".ts";
    EXPECT_EQ(keys.containsKey(key), reference.count(key) == 1) << key;
    bytes += reference.count(key) * key.size();
  }
  EXPECT_EQ(keys.keyBytes(), bytes);
  std::set<std::string> listed;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    listed.emplace(keys.key(i));
  }
  EXPECT_EQ(listed, reference);
}

TEST(EgressNullResultMethods, ListsExactlyTheThirtyNineMethods) {
  const std::string_view listed[] = {
      "textDocument/hover",
      "textDocument/declaration",
      "textDocument/definition",
      "textDocument/typeDefinition",
      "textDocument/implementation",
      "textDocument/references",
      "textDocument/documentHighlight",
      "textDocument/documentSymbol",
      "textDocument/moniker",
      "textDocument/linkedEditingRange",
      "textDocument/completion",
      "textDocument/signatureHelp",
      "textDocument/codeAction",
      "textDocument/codeLens",
      "textDocument/documentLink",
      "textDocument/formatting",
      "textDocument/rangeFormatting",
      "textDocument/onTypeFormatting",
      "textDocument/willSaveWaitUntil",
      "textDocument/rename",
      "textDocument/prepareRename",
      "textDocument/foldingRange",
      "textDocument/selectionRange",
      "textDocument/prepareCallHierarchy",
      "callHierarchy/incomingCalls",
      "callHierarchy/outgoingCalls",
      "textDocument/prepareTypeHierarchy",
      "typeHierarchy/supertypes",
      "typeHierarchy/subtypes",
      "textDocument/semanticTokens/full",
      "textDocument/semanticTokens/full/delta",
      "textDocument/semanticTokens/range",
      "textDocument/inlayHint",
      "textDocument/inlineValue",
      "workspace/symbol",
      "workspace/executeCommand",
      "workspace/willCreateFiles",
      "workspace/willRenameFiles",
      "workspace/willDeleteFiles",
  };
  for (std::string_view method : listed) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(isNullResultMethod(method));
  }
  const std::string_view others[] = {
      "completionItem/resolve",
      "codeAction/resolve",
      "textDocument/diagnostic",
      "textDocument/Hover",
      "textDocument/semanticTokens",
      "workspace/symbol/resolve",
      "textDocument/hover ",
      "initialize",
      "",
  };
  for (std::string_view method : others) {
    SCOPED_TRACE(method);
    EXPECT_FALSE(isNullResultMethod(method));
  }
}

} // namespace
} // namespace kestal::egress
