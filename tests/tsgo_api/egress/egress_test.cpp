/*
 * Drives decide with whole JSON-RPC bodies from tsgo and compares the action it picks and the
 * message it returns. A row handed to check holds a name, the carrier URIs, the body, the method
 * of the request being answered, the expected action and the expected body. The method is nullopt
 * for notifications, for tsgo's own requests and for answers to cancelled requests. An empty
 * expected body goes with Forward and Drop, where the outcome has no message of its own. Further
 * down, shimAnswer and isNullResultMethod are called directly, since the replies decide builds
 * depend on the same choices.
 */
#include "tsgo_api/egress/egress.hpp"

#include "egress_cases.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kestal::egress {
namespace {

using namespace cases;
using Action = EgressOutcome::Action;
using nlohmann::json;

// A message with no usable id leaves nobody to answer, so a mention costs the whole message
// instead of part of it. That holds for a null id too, with or without a method: the definition
// response with a null id is dropped even though its list could have been cleaned.
TEST(EgressDecide, NotificationsThatMentionACarrierAreDropped) {
  // The mention may sit at any depth or be a member name, as in the relatedInformation and
  // $/progress rows. The Forward rows use odd spacing and member order on purpose: their expected
  // message is empty, which shows that nothing was rebuilt.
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

// Elements that name the carrier are removed from a list result and the rest is forwarded.
// Cleaning is followed by a second look at the whole message: if a mention is left outside the
// list, as in "note" or in "x" beside the result, the answer is replaced. The replacement is a
// null result for definition, but an error for textDocument/diagnostic, which is not among the
// null-result methods.
TEST(EgressDecide, ListAnswersAreCleaned) {
  // A rewritten body is serialised afresh, so the expected texts have sorted member names and no
  // spaces: "range" moves before "uri" in the first row. An array result is cleaned even when the
  // method is nullopt. An element goes as a whole, so diagnostic "a" is lost because of one
  // relatedInformation entry. A list that loses everything stays a list, [] and not null.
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

// Workspace edits name files in two places, as member names of "changes" and inside the elements
// of "documentChanges", and both are filtered. What the filter does not reach is not repaired: an
// edit of a.ts whose newText is the carrier URI survives the filter, is then found, and turns the
// whole answer into null.
TEST(EgressDecide, WorkspaceEditsAreCleaned) {
  // In the row with both kinds of changes, "items" still names the carrier after both have been
  // filtered, because a rename answer has no such list to clean, so the answer becomes null.
  // Members of an unexpected type are left as they are: "documentChanges":5 passes through
  // unchanged, while "changes" given as a string holding the carrier forces the replacement.
  // Removing the last member leaves "changes":{} in place.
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

// Answers without a cleanable list are replaced whole, and the request's method picks the form: a
// null result where the method allows one, otherwise the "request failed" error. An error answer
// follows the same rule, so an error to references becomes a null result. With no method known,
// the hover-shaped object is dropped, since no form can be chosen and the request was cancelled
// anyway.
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

// A body with both a method and a non-null id is a request, and tsgo waits for its reply. Dropping
// it would leave that request open, so the message returned here is an answer meant for tsgo and
// not for the editor.
TEST(EgressDecide, RequestsFromTsgoThatMentionACarrierAreAnsweredByTheShim) {
  // A refused applyEdit gets a regular result with "applied":false, and other methods get an
  // error. The presence of "method" is what makes a request, not its type: 5 as the method still
  // leads to the error answer with id 1.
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

// A log line that shows one of the shim's own request ids refers to a request the editor never
// made. This test is separate from the carrier tables because the rule has to hold with an empty
// carrier set as well.
TEST(EgressDecide, LogsWithTheShimsIdsAreDroppedWithOrWithoutCarriers) {
  // The prefix with its colon is what matters. "(kestal:3)" is dropped, while the plain id "(7)"
  // and the bare word "kestal" pass.
  const std::vector<std::pair<std::string, Action>> cases = {
      {"handled method 'textDocument/hover' (kestal:3) in 1.2ms", Action::Drop},
      {"handled method 'textDocument/hover' (7) in 1.2ms", Action::Forward},
      {"kestal is a word", Action::Forward},
  };
  for (const auto &[text, want] : cases) {
    // Running every text with no carrier and with one catches a shortcut that forwards everything
    // as soon as the carrier set is empty.
    for (const std::vector<std::string> &carriers :
         {std::vector<std::string>{}, std::vector<std::string>{"file:///w/c.ts"}}) {
      SCOPED_TRACE(text + " with " + std::to_string(carriers.size()) + " carriers");
      // Actions are compared through actionName so that a mismatch prints the two names.
      EXPECT_EQ(
          actionName(decide(frameOf(logWith(text)), std::nullopt, CarrierKeySet::fromUris(carriers),
                            EditorView::fromUris(std::vector<std::string>{"file:///w"},
                                                 std::vector<std::string>{}))
                         .action()),
          actionName(want));
    }
  }
}

// Progress messages with one token form a sequence, so a begin that is withheld must take its
// later messages along, or the editor would get a report or end for a token it has not seen begin.
// The two tokens are interleaved to show that withholding one leaves the other alone.
TEST(EgressDecide, AWithheldProgressBeginTakesItsReportAndEndAlong) {
  const std::vector<std::string> carriers = {"file:///w/.kc/tsconfig.json"};
  // The editor works in /w and the carrier's folder is /w/.kc, so the spelling ".kc" relative to
  // /w counts as a mention in progress text. The file name tsconfig.json without that folder does
  // not.
  const EditorView editor =
      EditorView::fromUris(std::vector<std::string>{"file:///w"}, std::vector<std::string>{});
  // The token is a json value because the steps use both a string, "t", and a number, 1. A braced
  // list whose elements are pairs starting with a string becomes a JSON object, which is why the
  // steps can write {{"kind", "end"}}.
  const auto progress = [](const json &token, const json &value) {
    return json{{"jsonrpc", "2.0"},
                {"method", "$/progress"},
                {"params", {{"token", token}, {"value", value}}}}
        .dump();
  };
  // An empty wantBody means that the outcome must carry no message.
  struct Step {
    std::string body;
    Action want;
    std::string wantBody;
  };
  // The order matters, as each step depends on what earlier ones left in the shared state. "t" is
  // withheld from its begin on, so its harmless "Installing types" report is dropped too. Token 1
  // began openly, so a report naming .kc is dropped by itself and the next report passes. Its end
  // may not be dropped, or the editor would show the progress forever, so the end is forwarded
  // without its message.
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
  // This one object has to outlive the loop: it is how a decision made for a begin reaches the
  // later report and end. A fresh one per step would let the "t" report through.
  WithheldProgress withheld;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].body);
    const EgressOutcome outcome = decide(frameOf(steps[i].body), std::nullopt,
                                         CarrierKeySet::fromUris(carriers), editor, &withheld);
    EXPECT_EQ(actionName(outcome.action()), actionName(steps[i].want));
    // The steps hold bare JSON, so the expected body is framed before comparing. The empty case is
    // kept apart, because framing an empty body would still yield a header.
    EXPECT_EQ(outcome.message(), steps[i].wantBody.empty() ? "" : framed(steps[i].wantBody));
  }
  // Each withheld token has to be released by its end. Otherwise the state would grow with every
  // progress, and a later use of the same token would be suppressed.
  EXPECT_EQ(withheld.size(), 0u);
}

// With nothing to hide, bodies pass whatever their shape, including ones that would be dropped,
// cleaned or answered if c.ts were a carrier. The sole exception tested here is the log text with
// a shim id, which has its own test above.
TEST(EgressDecide, WithoutCarriersEverythingIsForwarded) {
  // The log message with empty text checks that a set without keys does not match an empty string,
  // and the bare JSON string checks that a body need not be an object.
  const std::string bodies[] = {
      R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file:///w/c.ts"}})",
      R"({"id":1,"jsonrpc":"2.0","result":[{"uri":"file:///w/c.ts"}]})",
      R"({"id":1,"jsonrpc":"2.0","method":"workspace/applyEdit","params":{"edit":{}}})",
      R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":""}})",
      R"("just a string")",
  };
  for (const std::string &body : bodies) {
    SCOPED_TRACE(body);
    // The hover method is passed for all bodies, even for the notifications and the request, and
    // must not influence the result. The editor view and the withheld state are left out, so this
    // also covers the shorter call.
    const EgressOutcome outcome = decide(frameOf(body), "textDocument/hover", CarrierKeySet{});
    EXPECT_EQ(actionName(outcome.action()), "forward");
    EXPECT_EQ(outcome.message(), "");
  }
}

// Calls shimAnswer without decide, so the reply is tested apart from the question whether a
// carrier is mentioned. None of these requests names one.
TEST(EgressShimAnswer, RefusesApplyEditAndFailsEverythingElse) {
  struct ShimCase {
    std::string_view name;
    std::string_view request;
    std::string_view want;
  };
  // The method is compared exactly, so "Workspace/applyEdit" gets the error. A missing id becomes
  // null in the reply, and any other id is returned with its type and value, be it 1.5, an object
  // or a string with the shim's own prefix.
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

// This list decides what the editor sees when an answer has to be replaced: null for these
// methods, an error for others. Adding a method whose result may not be null would send the editor
// an invalid answer.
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
  // Near misses show that the whole name is compared: another case, a trailing space, a listed
  // name cut short (semanticTokens) or continued (workspace/symbol/resolve), and the empty string.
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
