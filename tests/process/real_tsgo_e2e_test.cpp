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

constexpr const char *kRealTsgo = KESTAL_REAL_TSGO_PATH;
constexpr const char *kWorkspace = KESTAL_EXAMPLE_WORKSPACE;
constexpr std::string_view kWirePin = "11805060530710887257";

std::string request(int id, std::string_view method, const Json &params) {
  return compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

std::string notification(std::string_view method, const Json &params) {
  return compact(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

Json position(int line, int character) { return Json{{"line", line}, {"character", character}}; }

Json at(const std::string &uri, int line, int character) {
  return Json{{"textDocument", {{"uri", uri}}}, {"position", position(line, character)}};
}

Json range(int line, int from, int to) {
  return Json{{"start", position(line, from)}, {"end", position(line, to)}};
}

// The result of a control reply, or a description of what came instead.
Json resultOf(const std::string &reply) {
  const Json m = parseJson(reply);
  if (m.is_object() && m.contains("result")) {
    return m["result"];
  }
  return Json{{"unexpected reply", reply}};
}

std::string labels(const Json &completion) {
  std::string out;
  if (completion.is_object() && completion.contains("items")) {
    for (const Json &item : completion["items"]) {
      out += item.value("label", "?") + " ";
    }
  }
  return out;
}

TEST(RealTsgo, EditorAndCompanionShareOneTsgoAndTheEditorNeverSeesTheCarrier) {
  if (::access(kRealTsgo, X_OK) != 0) {
    if (std::getenv("CI") != nullptr) {
      FAIL() << "the real tsgo is missing at " << kRealTsgo << " (scripts/setup installs it)";
    }
    GTEST_SKIP() << "the real tsgo is missing at " << kRealTsgo << "; run scripts/setup";
  }

  RelaySession s;
  s.answerServerRequests(true);
  const std::string ws = s.dir().file("ws");
  const std::string tmp = s.dir().file("tmp");
  std::error_code ec;
  std::filesystem::copy(kWorkspace, ws, std::filesystem::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  const std::string root = "file://" + ws;
  const std::string mainUri = root + "/src/main.ts";
  const std::string greetUri = root + "/src/greet.ts";
  // A document only the companion opens: nothing on disk, nothing in the workspace imports it.
  const std::string carrierPath = ws + "/src/carrier.ts";
  const std::string carrierUri = "file://" + carrierPath;

  // tsgo's API pipe lands in TMPDIR, which the test removes with everything else.
  ASSERT_TRUE(s.start({kRealTsgo, {"--stdio"}, shimEnv().set("TMPDIR", tmp), ws}));

  // --- the editor starts its session ---------------------------------------------------------
  const Json folders = Json::array({{{"uri", root}, {"name", "ws"}}});
  ASSERT_TRUE(
      s.editorSend(request(0, "initialize",
                           {{"processId", nullptr},
                            {"rootUri", root},
                            {"workspaceFolders", folders},
                            {"capabilities", {{"workspace", {{"configuration", true}}}}}})));
  const std::optional<Json> init = s.editorResponse(0);
  ASSERT_TRUE(init) << "no answer to initialize";
  ASSERT_TRUE((*init)["result"]["serverInfo"]["version"].is_string()) << *init;
  const std::string version = (*init)["result"]["serverInfo"]["version"];
  EXPECT_EQ((*init)["result"]["capabilities"]["hoverProvider"], true);
  ASSERT_TRUE(s.editorSend(notification("initialized", Json::object())));
  std::optional<std::string> mainText = readFile(ws + "/src/main.ts");
  ASSERT_TRUE(mainText);
  ASSERT_TRUE(s.editorSend(notification(
      "textDocument/didOpen",
      {{"textDocument",
        {{"uri", mainUri}, {"languageId", "typescript"}, {"version", 1}, {"text", *mainText}}}})));

  // The editor's questions, asked before, while and after the carrier exists.
  int nextId = 1;
  auto editorAsk = [&](std::string_view method, const Json &params) -> Json {
    const int id = nextId++;
    if (!s.editorSend(request(id, method, params))) {
      return Json{{"send failed", method}};
    }
    const std::optional<Json> answer = s.editorResponse(id);
    if (!answer || !answer->contains("result")) {
      return Json{{"unexpected answer", answer.value_or(Json())}};
    }
    return (*answer)["result"];
  };
  struct Question {
    std::string_view method;
    Json params;
  };
  const std::vector<Question> questions = {
      {"textDocument/hover", at(mainUri, 0, 10)},
      {"textDocument/definition", at(mainUri, 2, 13)},
      {"textDocument/completion", at(mainUri, 2, 8)},
      {"textDocument/diagnostic", {{"textDocument", {{"uri", mainUri}}}}},
  };
  auto askAll = [&] {
    std::vector<Json> answers;
    for (const Question &q : questions) {
      answers.push_back(editorAsk(q.method, q.params));
    }
    return answers;
  };
  const std::vector<Json> before = askAll();
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[0]["contents"]["value"], "(alias) function greet(person: Person): string")
      << before[0];
  EXPECT_EQ(before[1], Json::array({{{"uri", greetUri}, {"range", range(5, 16, 21)}}}));
  EXPECT_NE(labels(before[2]).find(" log "), std::string::npos) << labels(before[2]);
  EXPECT_EQ(before[3], (Json{{"kind", "full"}, {"items", Json::array()}}));

  // --- a companion joins ---------------------------------------------------------------------
  const std::optional<Advertisement> ad = s.awaitAdvertisement();
  ASSERT_TRUE(ad);
  std::optional<Companion> c = Companion::connect(ad->endpoint);
  ASSERT_TRUE(c);
  const std::string pid = std::to_string(s.shim().pid());
  EXPECT_EQ(resultOf(c->call(s, 1, "kestal/hello", helloParams(*ad))),
            parseJson(R"({"capabilities":["carrierInjection","apiSession","waitInitialized",)"
                      R"("featureRequests"],"editorSessionGeneration":)" +
                      std::to_string(ad->generation) + R"(,"protocol":2,"sessionId":"ctl-)" + pid +
                      R"(-0","wirePin":)" + std::string(kWirePin) + "}"));
  EXPECT_EQ(c->call(s, 2, "kestal/waitInitialized", "null"),
            R"({"id":2,"jsonrpc":"2.0","result":{"observedInitializeId":0,"rootUri":)" +
                compact(root) + R"(,"serverInfoVersion":)" + compact(version) +
                R"(,"workspaceFolders":[{"name":"ws","uri":)" + compact(root) + "}]}}");

  const std::string carrierText = "import { greet } from \"./greet.js\";\n"
                                  "export const carrierValue = greet({ name: \"Bo\", age: 2 });\n";
  EXPECT_EQ(c->call(s, 3, "kestal/carrierDidOpenSynced",
                    compact(Json{{"uri", carrierUri},
                                 {"languageId", "typescript"},
                                 {"version", 1},
                                 {"text", carrierText}})),
            R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})");
  auto feature = [&](int id, std::string_view method, const Json &params) {
    return resultOf(
        c->call(s, id, "kestal/featureRequest", compact({{"method", method}, {"params", params}})));
  };
  const Json hover = feature(4, "textDocument/hover", at(carrierUri, 1, 13));
  EXPECT_EQ(hover["result"]["contents"]["value"], "const carrierValue: string") << hover;
  EXPECT_EQ(feature(5, "textDocument/definition", at(carrierUri, 1, 29)),
            (Json{{"result", Json::array({{{"uri", greetUri}, {"range", range(5, 16, 21)}}})}}));

  // The editor's session is untouched by the carrier.
  EXPECT_EQ(askAll(), before);

  EXPECT_EQ(c->call(s, 6, "kestal/carrierDidChangeSynced",
                    compact(Json{{"uri", carrierUri},
                                 {"version", 2},
                                 {"text", "import { greet } from \"./greet.js\";\n"
                                          "export const carrierValue = greet({ name: \"Bo\", "
                                          "age: 2 }).length;\n"}})),
            R"({"id":6,"jsonrpc":"2.0","result":{"ok":true}})");
  const Json changed = feature(7, "textDocument/hover", at(carrierUri, 1, 13));
  EXPECT_EQ(changed["result"]["contents"]["value"], "const carrierValue: number") << changed;

  const Json api = resultOf(c->call(s, 8, "kestal/initializeApiSession", "{}"));
  ASSERT_TRUE(api.contains("socketPath") && api["socketPath"].is_string()) << api;
  const std::string pipe = api["socketPath"];
  EXPECT_EQ(api, (Json{{"handleKind", "integer"},
                       {"socketPath", pipe},
                       {"wirePin", std::stoull(std::string(kWirePin))}}));
  EXPECT_TRUE(fileExists(pipe)) << pipe;
  EXPECT_EQ(
      c->call(s, 9, "kestal/status", "null"),
      R"({"id":9,"jsonrpc":"2.0","result":{"apiSessionActive":true,"helloCompleted":true,"initialized":true,"openCarriers":1,"protocol":2}})");

  EXPECT_EQ(c->call(s, 10, "kestal/carrierDidClose", compact({{"uri", carrierUri}})),
            R"({"id":10,"jsonrpc":"2.0","result":{"ok":true}})");
  EXPECT_EQ(resultOf(c->call(s, 11, "kestal/status", "null"))["openCarriers"], 0);
  EXPECT_EQ(c->call(s, 12, "kestal/detach", R"({"closeCarriers":true})"),
            R"({"id":12,"jsonrpc":"2.0","result":{"ok":true}})");
  EXPECT_EQ(c->restUntilClosed(s), std::vector<std::string>{});

  // --- the editor goes on and then leaves ----------------------------------------------------
  EXPECT_EQ(askAll(), before);
  const std::optional<pid_t> tsgo = s.tsgoPid();
  ASSERT_TRUE(tsgo);
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  s.takeRemainingEditorFrames();
  EXPECT_EQ(s.shim().stdoutText(), "") << "a cut frame toward the editor";
  EXPECT_EQ(s.shim().stderrText().find("kestal-relay-shim: "), std::string::npos)
      << s.shim().stderrText();
  EXPECT_EQ(s.shim().stderrText().find("Sanitizer"), std::string::npos) << s.shim().stderrText();
  EXPECT_FALSE(fileExists(ad->endpoint));
  EXPECT_FALSE(fileExists(s.advertisementPath()));
  EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{});
  EXPECT_TRUE(s.leftovers().waitGone(*tsgo));
  EXPECT_TRUE(pollUntil([] { return childrenOf(::getpid()).empty(); }, Deadline::patient()));

  // Every frame the editor got, tsgo's many log lines included: none names the carrier.
  std::size_t logLines = 0;
  for (const std::string &raw : s.transcript()) {
    EXPECT_EQ(raw.find(carrierPath), std::string::npos) << raw;
    EXPECT_EQ(raw.find("carrier.ts"), std::string::npos) << raw;
    if (raw.find("\"window/logMessage\"") != std::string::npos) {
      ++logLines;
    }
  }
  EXPECT_GT(logLines, 0u) << "tsgo's log lines should still reach the editor";
}

} // namespace
} // namespace kestal::proctest
