// The shim in front of the real tsgo, with an editor and a companion working on one small
// workspace at the same time: the editor's session keeps its full answers, the companion's
// carrier is served by the same tsgo, and not one byte about the carrier reaches the editor.
#include "process/relay_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestal::proctest {
namespace {

// Both paths are macros that the build has to define as string literals.
constexpr const char *kRealTsgo = KESTAL_REAL_TSGO_PATH;
constexpr const char *kWorkspace = KESTAL_EXAMPLE_WORKSPACE;
// Kept as text because the number is above the largest signed 64-bit value, 9223372036854775807,
// and fits only an unsigned one. It is pasted into expected JSON or converted with stoull.
constexpr std::string_view kWirePin = "11805060530710887257";

// The id is what editorResponse later uses to find the answer, so a caller must not reuse one
// within a session.
std::string request(int id, std::string_view method, const Json &params) {
  return compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

// Without an id there is no answer in JSON-RPC, so a caller has nothing to wait for.
std::string notification(std::string_view method, const Json &params) {
  return compact(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

// LSP counts lines and characters from zero: position(0, 10) is the eleventh character of the
// first line.
Json position(int line, int character) { return Json{{"line", line}, {"character", character}}; }

Json at(const std::string &uri, int line, int character) {
  return Json{{"textDocument", {{"uri", uri}}}, {"position", position(line, character)}};
}

// The end is exclusive and stays on the same line: range(5, 16, 21) covers the five characters of
// "greet" on the sixth line.
Json range(int line, int from, int to) {
  return Json{{"start", position(line, from)}, {"end", position(line, to)}};
}

// The result of a control reply, or a description of what came instead.
Json resultOf(const std::string &reply) {
  // An error reply becomes an object holding the raw text, so the caller's comparison fails and
  // prints what really came. The key is checked first because reading a missing key from a const
  // Json is not allowed.
  const Json m = parseJson(reply);
  if (m.is_object() && m.contains("result")) {
    return m["result"];
  }
  return Json{{"unexpected reply", reply}};
}

// Each label is followed by a space, so a search for " log " matches that whole label and not a
// part of "logger". An answer without items gives an empty string.
std::string labels(const Json &completion) {
  std::string out;
  if (completion.is_object() && completion.contains("items")) {
    for (const Json &item : completion["items"]) {
      out += item.value("label", "?") + " ";
    }
  }
  return out;
}

// One editor session on a copy of the example workspace, with the real tsgo behind the shim.
class RealTsgo : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(kRealTsgo, X_OK) != 0) {
      // A skipped test counts as no failure, so on CI a missing tsgo has to fail instead. Either
      // way the macro leaves SetUp and the test body does not run.
      if (std::getenv("CI") != nullptr) {
        FAIL() << "the real tsgo is missing at " << kRealTsgo << " (scripts/setup installs it)";
      }
      GTEST_SKIP() << "the real tsgo is missing at " << kRealTsgo << "; run scripts/setup";
    }
    // The editor session announces the configuration capability, so tsgo may send requests of its
    // own, and these need answers. This is set before the start so that none can arrive earlier.
    s.answerServerRequests(true);
    std::error_code ec;
    // With an error code the copy reports a failure as a test failure with its message instead of
    // throwing.
    std::filesystem::copy(kWorkspace, ws, std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The directory has to exist before the start, because TMPDIR of the shim and of tsgo points
    // to it.
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    // tsgo's API pipe lands in TMPDIR, which the test removes with everything else.
    ASSERT_TRUE(s.start({kRealTsgo, {"--stdio"}, shimEnv().set("TMPDIR", tmp), ws}));
  }

  // initialize, initialized and main.ts opened; the answer to initialize.
  void startEditorSession() {
    const Json folders = Json::array({{{"uri", root}, {"name", "ws"}}});
    ASSERT_TRUE(
        s.editorSend(request(0, "initialize",
                             {{"processId", nullptr},
                              {"rootUri", root},
                              {"workspaceFolders", folders},
                              {"capabilities", {{"workspace", {{"configuration", true}}}}}})));
    // Id 0 belongs to initialize. The companion later sees it as observedInitializeId, and nextId
    // starts at 1 to keep clear of it.
    const std::optional<Json> answer = s.editorResponse(0);
    ASSERT_TRUE(answer) << "no answer to initialize";
    initialized = *answer;
    // If a key is missing, the subscripts yield null, so this assertion fails cleanly and the
    // later conversion to a string has a real string to work on.
    ASSERT_TRUE(initialized["result"]["serverInfo"]["version"].is_string()) << initialized;
    ASSERT_TRUE(s.editorSend(notification("initialized", Json::object())));
    const std::optional<std::string> mainText = readFile(ws + "/src/main.ts");
    ASSERT_TRUE(mainText);
    // The text sent is the file's own content, so opening it changes nothing about the program
    // tsgo analyses.
    editorOpen(mainUri, *mainText);
  }

  void editorOpen(const std::string &uri, const std::string &text) {
    ASSERT_TRUE(s.editorSend(notification(
        "textDocument/didOpen",
        {{"textDocument",
          {{"uri", uri}, {"languageId", "typescript"}, {"version", 1}, {"text", text}}}})));
  }

  // The result of the editor's request, or a description of what came instead.
  Json editorAsk(std::string_view method, const Json &params) {
    // Each question takes a new id, so asking the same one again later cannot be matched with an
    // old answer. The first four questions of a test use 1 to 4.
    const int id = nextId++;
    if (!s.editorSend(request(id, method, params))) {
      return Json{{"send failed", method}};
    }
    const std::optional<Json> answer = s.editorResponse(id);
    // An error answer or none at all is turned into a value, so the comparison in the test shows
    // it instead of the helper stopping.
    if (!answer || !answer->contains("result")) {
      return Json{{"unexpected answer", answer.value_or(Json())}};
    }
    return (*answer)["result"];
  }

  // Questions are kept as data so that exactly the same ones can be asked before, during and after
  // the carrier's life and the answers compared as a whole.
  struct Question {
    std::string_view method;
    Json params;
  };

  // Asks one question at a time and waits for its answer, so the result at index i belongs to
  // question i.
  std::vector<Json> askAll(const std::vector<Question> &questions) {
    std::vector<Json> answers;
    for (const Question &q : questions) {
      answers.push_back(editorAsk(q.method, q.params));
    }
    return answers;
  }

  // A connected companion; it has not said hello yet.
  std::optional<Companion> joinCompanion() {
    const std::optional<Advertisement> ad = s.awaitAdvertisement();
    if (!ad) {
      ADD_FAILURE() << "no advertisement";
      return std::nullopt;
    }
    // Kept in the fixture because the hello parameters are built from it and endEditorSession
    // checks that its endpoint is gone.
    advertisement = *ad;
    std::optional<Companion> c = Companion::connect(ad->endpoint);
    if (!c) {
      ADD_FAILURE() << "cannot connect to " << ad->endpoint;
      return std::nullopt;
    }
    return c;
  }

  // Removes only the envelope of the control reply. What is returned still has tsgo's answer under
  // its own "result" key, which is why callers subscript once more.
  Json feature(Companion &c, int id, std::string_view method, const Json &params) {
    return resultOf(
        c.call(s, id, "kestal/featureRequest", compact({{"method", method}, {"params", params}})));
  }

  // The editor leaves; the shim and tsgo end cleanly and leave nothing behind.
  void endEditorSession() {
    // The pid has to be taken while the session is alive, since it is needed below to check that
    // tsgo has gone.
    const std::optional<pid_t> tsgo = s.tsgoPid();
    ASSERT_TRUE(tsgo);
    // The editor leaves by closing its stream, without a shutdown request, and the shim must still
    // exit with 0.
    s.shim().closeStdin();
    EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
    // Takes the whole frames out of the captured output, so anything stdoutText still holds
    // afterwards is an incomplete frame.
    s.takeRemainingEditorFrames();
    EXPECT_EQ(s.shim().stdoutText(), "") << "a cut frame toward the editor";
    // Only the shim's own prefix is looked for, since tsgo may write to the same stderr.
    EXPECT_EQ(s.shim().stderrText().find("kestal-relay-shim: "), std::string::npos)
        << s.shim().stderrText();
    EXPECT_EQ(s.shim().stderrText().find("Sanitizer"), std::string::npos) << s.shim().stderrText();
    EXPECT_FALSE(fileExists(advertisement.endpoint));
    EXPECT_FALSE(fileExists(s.advertisementPath()));
    EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{});
    EXPECT_TRUE(s.leftovers().waitGone(*tsgo));
    // Polled up to a deadline because a process may disappear slightly later than the shim.
    EXPECT_TRUE(pollUntil([] { return childrenOf(::getpid()).empty(); }, Deadline::patient()));
  }

  // Every frame the editor got, tsgo's many log lines included: none names the carrier.
  void expectNoCarrierInTranscript() {
    std::size_t logLines = 0;
    for (const std::string &raw : s.transcript()) {
      // The full path catches URIs and absolute names, the bare file name also catches relative
      // ones. The import "./carrier.js" that the editor itself sends is spelled with .js, so a
      // diagnostic quoting it does not match.
      EXPECT_EQ(raw.find(carrierPath), std::string::npos) << raw;
      EXPECT_EQ(raw.find("carrier.ts"), std::string::npos) << raw;
      if (raw.find("\"window/logMessage\"") != std::string::npos) {
        ++logLines;
      }
    }
    // Guards against an empty success: with no log lines in the transcript, the absence of the
    // carrier's name would prove little.
    EXPECT_GT(logLines, 0u) << "tsgo's log lines should still reach the editor";
  }

  // Must stay the first member. Members are initialised in the order of declaration, and the paths
  // below are built from its directory.
  RelaySession s;
  const std::string ws = s.dir().file("ws");
  const std::string tmp = s.dir().file("tmp");
  const std::string root = "file://" + ws;
  const std::string mainUri = root + "/src/main.ts";
  const std::string greetUri = root + "/src/greet.ts";
  // A document only the companion opens; nothing of it is on disk.
  const std::string carrierPath = ws + "/src/carrier.ts";
  const std::string carrierUri = "file://" + carrierPath;
  Json initialized;
  Advertisement advertisement;
  int nextId = 1;
};

// The answers taken before the companion joins are the baseline. The same questions are asked
// again while the carrier is open and after the companion has detached, and must give equal
// answers each time.
TEST_F(RealTsgo, EditorAndCompanionShareOneTsgoAndTheEditorNeverSeesTheCarrier) {
  startEditorSession();
  const std::string version = initialized["result"]["serverInfo"]["version"];
  EXPECT_EQ(initialized["result"]["capabilities"]["hoverProvider"], true);

  // The editor's questions, asked before, while and after the carrier exists.
  const std::vector<Question> questions = {
      {"textDocument/hover", at(mainUri, 0, 10)},
      {"textDocument/definition", at(mainUri, 2, 13)},
      {"textDocument/completion", at(mainUri, 2, 8)},
      {"textDocument/diagnostic", {{"textDocument", {{"uri", mainUri}}}}},
  };
  // Asked before the companion connects, so these answers cannot depend on a carrier.
  const std::vector<Json> before = askAll(questions);
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[0]["contents"]["value"], "(alias) function greet(person: Person): string")
      << before[0];
  EXPECT_EQ(before[1], Json::array({{{"uri", greetUri}, {"range", range(5, 16, 21)}}}));
  EXPECT_NE(labels(before[2]).find(" log "), std::string::npos) << labels(before[2]);
  EXPECT_EQ(before[3], (Json{{"kind", "full"}, {"items", Json::array()}}));

  // --- a companion joins ---------------------------------------------------------------------
  // --- a companion joins ---------------------------------------------------------------------
  std::optional<Companion> c = joinCompanion();
  ASSERT_TRUE(c);
  const Advertisement *ad = &advertisement;
  const std::string pid = std::to_string(s.shim().pid());
  // Compared as parsed JSON, so the order of keys does not matter. The session id contains the
  // shim's pid, which is why the expected text is put together at run time.
  EXPECT_EQ(resultOf(c->call(s, 1, "kestal/hello", helloParams(*ad))),
            parseJson(R"({"capabilities":["carrierInjection","apiSession","waitInitialized",)"
                      R"("featureRequests"],"editorSessionGeneration":)" +
                      std::to_string(ad->generation) + R"(,"protocol":2,"sessionId":"ctl-)" + pid +
                      R"(-0","wirePin":)" + std::string(kWirePin) + "}"));
  // Compared as raw text, so the order of keys and the spacing are checked too. compact(root)
  // supplies the quotes and any escaping around the URI.
  EXPECT_EQ(c->call(s, 2, "kestal/waitInitialized", "null"),
            R"({"id":2,"jsonrpc":"2.0","result":{"observedInitializeId":0,"rootUri":)" +
                compact(root) + R"(,"serverInfoVersion":)" + compact(version) +
                R"(,"workspaceFolders":[{"name":"ws","uri":)" + compact(root) + "}]}}");

  // On the second line "export const " takes 13 characters, so carrierValue covers 13 to 25 and
  // the call to greet starts at 28. The hover at 13 and the definition at 29 below rely on this.
  const std::string carrierText = "import { greet } from \"./greet.js\";\n"
                                  "export const carrierValue = greet({ name: \"Bo\", age: 2 });\n";
  EXPECT_EQ(c->call(s, 3, "kestal/carrierDidOpenSynced",
                    compact(Json{{"uri", carrierUri},
                                 {"languageId", "typescript"},
                                 {"version", 1},
                                 {"text", carrierText}})),
            R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})");
  const Json hover = feature(*c, 4, "textDocument/hover", at(carrierUri, 1, 13));
  EXPECT_EQ(hover["result"]["contents"]["value"], "const carrierValue: string") << hover;
  // The same target the editor got for its own call to greet, so the carrier is resolved against
  // the workspace's real files.
  EXPECT_EQ(feature(*c, 5, "textDocument/definition", at(carrierUri, 1, 29)),
            (Json{{"result", Json::array({{{"uri", greetUri}, {"range", range(5, 16, 21)}}})}}));

  // The editor's session is untouched by the carrier.
  EXPECT_EQ(askAll(questions), before);

  // Adding .length turns the value from a string into a number, so the next hover can give the
  // expected type only if tsgo has taken over the new text.
  EXPECT_EQ(c->call(s, 6, "kestal/carrierDidChangeSynced",
                    compact(Json{{"uri", carrierUri},
                                 {"version", 2},
                                 {"text", "import { greet } from \"./greet.js\";\n"
                                          "export const carrierValue = greet({ name: \"Bo\", "
                                          "age: 2 }).length;\n"}})),
            R"({"id":6,"jsonrpc":"2.0","result":{"ok":true}})");
  const Json changed = feature(*c, 7, "textDocument/hover", at(carrierUri, 1, 13));
  EXPECT_EQ(changed["result"]["contents"]["value"], "const carrierValue: number") << changed;

  // The pipe's name is not known in advance. It is checked to be a string, then used to build the
  // full expected object, so an extra key in the reply would still fail.
  const Json api = resultOf(c->call(s, 8, "kestal/initializeApiSession", "{}"));
  ASSERT_TRUE(api.contains("socketPath") && api["socketPath"].is_string()) << api;
  const std::string pipe = api["socketPath"];
  EXPECT_EQ(api, (Json{{"handleKind", "integer"},
                       {"socketPath", pipe},
                       {"wirePin", std::stoull(std::string(kWirePin))}}));
  EXPECT_TRUE(fileExists(pipe)) << pipe;
  // One open followed by one change still counts as a single open carrier.
  EXPECT_EQ(
      c->call(s, 9, "kestal/status", "null"),
      R"({"id":9,"jsonrpc":"2.0","result":{"apiSessionActive":true,"helloCompleted":true,"initialized":true,"openCarriers":1,"protocol":2}})");

  EXPECT_EQ(c->call(s, 10, "kestal/carrierDidClose", compact({{"uri", carrierUri}})),
            R"({"id":10,"jsonrpc":"2.0","result":{"ok":true}})");
  EXPECT_EQ(resultOf(c->call(s, 11, "kestal/status", "null"))["openCarriers"], 0);
  EXPECT_EQ(c->call(s, 12, "kestal/detach", R"({"closeCarriers":true})"),
            R"({"id":12,"jsonrpc":"2.0","result":{"ok":true}})");
  // An empty list means that the connection closed after the detach reply with no further message
  // before it.
  EXPECT_EQ(c->restUntilClosed(s), std::vector<std::string>{});

  // --- the editor goes on and then leaves ----------------------------------------------------
  EXPECT_EQ(askAll(questions), before);
  // Ends the session before the transcript is examined, so frames that arrive during the shutdown
  // are covered as well.
  endEditorSession();
  expectNoCarrierInTranscript();
}

// Carriers tied into the workspace both ways: the carrier uses a symbol of a workspace file, and a
// document the editor opens imports the carrier. tsgo's answers to the editor's references,
// rename and definition questions then name the carrier; the editor gets them
// without those parts, and everything else stays complete.
TEST_F(RealTsgo, AnswersThatNameACarrierReachTheEditorWithoutIt) {
  startEditorSession();
  const std::string usesUri = root + "/src/uses.ts";
  // The import names a module that neither exists on disk nor is open yet. That gives the baseline
  // its error 2307 and the type any, and both must change once the carrier is there.
  editorOpen(usesUri, "import { carrierValue } from \"./carrier.js\";\n"
                      "export const shown = carrierValue;\n");
  const std::optional<std::string> greetText = readFile(ws + "/src/greet.ts");
  ASSERT_TRUE(greetText);
  editorOpen(greetUri, *greetText);

  // Position (5, 17) lies inside greet, which covers 16 to 21. In uses.ts, character 15 lies
  // inside shown and character 22 inside carrierValue, which starts at 21.
  const std::vector<Question> questions = {
      {"textDocument/references",
       {{"textDocument", {{"uri", greetUri}}},
        {"position", position(5, 17)},
        {"context", {{"includeDeclaration", true}}}}},
      {"textDocument/rename",
       {{"textDocument", {{"uri", greetUri}}},
        {"position", position(5, 17)},
        {"newName", "welcome"}}},
      {"textDocument/definition", at(usesUri, 1, 22)},
      {"textDocument/hover", at(usesUri, 1, 15)},
      {"textDocument/diagnostic", {{"textDocument", {{"uri", usesUri}}}}},
  };
  const std::vector<Json> before = askAll(questions);
  ASSERT_EQ(before.size(), questions.size());
  // These sizes are the baseline for the counts below: three references, and rename edits in two
  // files.
  ASSERT_EQ(before[0].size(), 3u) << before[0];
  ASSERT_EQ(before[1]["changes"].size(), 2u) << before[1];
  EXPECT_EQ(before[3]["contents"]["value"], "const shown: any") << before[3];
  ASSERT_EQ(before[4]["items"].size(), 1u) << before[4];
  EXPECT_EQ(before[4]["items"][0]["code"], 2307) << "cannot find module";

  std::optional<Companion> c = joinCompanion();
  ASSERT_TRUE(c);
  ASSERT_EQ(resultOf(c->call(s, 1, "kestal/hello", helloParams(advertisement)))["protocol"], 2);
  EXPECT_EQ(c->call(s, 2, "kestal/carrierDidOpenSynced",
                    compact(Json{{"uri", carrierUri},
                                 {"languageId", "typescript"},
                                 {"version", 1},
                                 {"text", "import { greet } from \"./greet.js\";\n"
                                          "export const carrierValue = greet({ name: \"Bo\", "
                                          "age: 2 });\n"}})),
            R"({"id":2,"jsonrpc":"2.0","result":{"ok":true}})");

  // tsgo's own answers, as the companion gets them, do name the carrier.
  std::vector<Json> seen;
  // Covers the first three questions, whose answers contain locations, under the control ids 3, 4
  // and 5. Without this step the test could pass although tsgo never named the carrier and there
  // was nothing to remove.
  for (std::size_t i = 0; i < 3; ++i) {
    seen.push_back(
        feature(*c, 3 + static_cast<int>(i), questions[i].method, questions[i].params)["result"]);
    EXPECT_NE(seen.back().dump().find(carrierUri), std::string::npos)
        << questions[i].method << ": " << seen.back();
  }
  // Two more than the baseline of three, for the import and the call in the carrier. The rename
  // grows by one file for the same reason, from two to three.
  ASSERT_EQ(seen[0].size(), 5u) << seen[0];
  EXPECT_EQ(seen[1]["changes"].size(), 3u) << seen[1];
  EXPECT_EQ(seen[2], Json::array({{{"uri", carrierUri}, {"range", range(1, 13, 25)}}}));

  // The editor's: the same questions, the carrier's parts gone, the rest whole.
  const std::vector<Json> during = askAll(questions);
  ASSERT_EQ(during.size(), questions.size());
  EXPECT_EQ(during[0], before[0]);
  EXPECT_EQ(during[1], before[1]);
  // The only target was in the carrier, so nothing remains, and the editor gets an empty array
  // rather than null or an error.
  EXPECT_EQ(during[2], Json::array());
  // The type is now known because tsgo resolves the import through the carrier. This answer does
  // not name the carrier, so it reaches the editor with the better type.
  EXPECT_EQ(during[3]["contents"]["value"], "const shown: string") << during[3];
  EXPECT_EQ(during[4], (Json{{"kind", "full"}, {"items", Json::array()}}));

  EXPECT_EQ(c->call(s, 7, "kestal/carrierDidClose", compact({{"uri", carrierUri}})),
            R"({"id":7,"jsonrpc":"2.0","result":{"ok":true}})");
  // Closing the carrier must bring back the unresolved import too, with its error 2307 and the
  // type any, since the whole baseline is compared.
  EXPECT_EQ(askAll(questions), before);
  // The companion has not detached here, so this also covers the editor leaving while a companion
  // is still connected.
  endEditorSession();
  expectNoCarrierInTranscript();
}

} // namespace
} // namespace kestal::proctest
