// The traffic trace of a relay-mode shim against the scripted tsgo: what it records for each
// way a message can travel and each decision the relay can make, in the order made, and that
// turning it on changes nothing the editor or tsgo receive.
#include "process/relay_session.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestal::proctest {
namespace {

constexpr std::string_view kCarrier = "file:///w/c.ts";
const std::string kRange = R"({"end":{"character":1,"line":0},"start":{"character":0,"line":0}})";
const std::string kDiagCarrier =
    R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":[],"uri":"file:///w/c.ts"}})";
const std::string kDiagOther =
    R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":[],"uri":"file:///w/a.ts"}})";
const std::string kApplyEdit =
    R"({"id":7,"jsonrpc":"2.0","method":"workspace/applyEdit","params":{"edit":{"changes":{"file:///w/c.ts":[]}}}})";
// A body that is not JSON: the relay's reader refuses it and the relay stops.
const std::string kBadFrame = "Content-Length: 5\r\n\r\n{bad}";

// What one scripted session left: everything both ends of the relay received.
struct Outcome {
  std::optional<WaitStatus> status;
  std::string editorBytes;
  std::string tsgoReceived;
  std::string stderrText;
  std::string nonce;
};

// The editor initialises and opens a session; a companion opens a carrier, and tsgo talks about
// it; the editor asks two questions whose answers name the carrier (and tsgo asks the editor to
// edit the carrier) and sends a frame under a shim id; the companion closes
// the carrier and detaches; then tsgo writes a frame that cannot be read.
Outcome runScenario(const std::optional<std::string> &tracePath) {
  RelaySession s;
  const std::string record = s.dir().file("record");
  Env env = shimEnv();
  if (tracePath) {
    env.set("KESTAL_RELAY_TRACE", *tracePath);
  }
  Outcome out;
  const bool started = s.start(
      {kFake,
       {"--stdio",
        "--record",
        record,
        "--answer",
        R"(initialize={"capabilities":{}})",
        "--answer",
        R"(textDocument/diagnostic={"items":[],"kind":"full"})",
        "--answer",
        R"(textDocument/hover={"contents":{"kind":"plaintext","value":"x"},"uri":"file:///w/c.ts"})",
        "--answer",
        "textDocument/definition=[{\"range\":" + kRange + R"(,"uri":"file:///w/c.ts"},{"range":)" +
            kRange + R"(,"uri":"file:///w/a.ts"}])",
        "--when",
        "method:textDocument/didOpen",
        "--send",
        kDiagCarrier,
        "--send",
        kDiagOther,
        "--when",
        "method:textDocument/definition",
        "--send",
        kApplyEdit,
        "--when",
        "method:test/bye",
        "--send-raw",
        kBadFrame},
       env});
  if (!started) {
    return out;
  }
  const std::optional<Advertisement> ad = s.awaitAdvertisement();
  EXPECT_TRUE(ad);
  if (!ad) {
    return out;
  }
  out.nonce = ad->nonce;
  EXPECT_TRUE(s.editorSend(
      R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"processId":null,"rootUri":"file:///w"}})"));
  EXPECT_TRUE(s.editorResponse(0));
  EXPECT_TRUE(s.editorSend(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  // The editor's notification is in tsgo's input before the companion sends anything: the two
  // sources race otherwise, and tsgo's input would differ between runs.
  EXPECT_TRUE(s.pumpUntil([&] {
    return readFile(record).value_or("").find(R"("method":"initialized")") != std::string::npos;
  }));

  std::optional<Companion> c = Companion::connect(ad->endpoint);
  EXPECT_TRUE(c);
  if (!c) {
    return out;
  }
  EXPECT_NE(c->call(s, 1, "kestal/hello", helloParams(*ad)).find(R"("result")"), std::string::npos);
  EXPECT_EQ(
      c->call(
          s, 2, "kestal/carrierDidOpenSynced",
          R"({"languageId":"typescript","text":"export {};\n","uri":"file:///w/c.ts","version":1})"),
      R"({"id":2,"jsonrpc":"2.0","result":{"ok":true}})");
  const std::string position =
      R"("params":{"position":{"character":0,"line":0},"textDocument":{"uri":"file:///w/a.ts"}}})";
  EXPECT_TRUE(s.editorSend(R"({"id":1,"jsonrpc":"2.0","method":"textDocument/hover",)" + position));
  EXPECT_EQ(s.editorResponse(1), parseJson(R"({"id":1,"jsonrpc":"2.0","result":null})"));
  EXPECT_TRUE(
      s.editorSend(R"({"id":2,"jsonrpc":"2.0","method":"textDocument/definition",)" + position));
  EXPECT_TRUE(s.editorResponse(2));
  // The shim's answer to the edit is in tsgo's input before anything else is sent, so the
  // input's order does not depend on which task queued first.
  EXPECT_TRUE(s.pumpUntil([&] {
    return readFile(record).value_or("").find(R"("applied":false)") != std::string::npos;
  }));
  EXPECT_TRUE(s.editorSend(R"({"id":"kestal:9","jsonrpc":"2.0","method":"test/ping"})"));
  EXPECT_EQ(c->call(s, 3, "kestal/carrierDidClose", R"({"uri":"file:///w/c.ts"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})");
  EXPECT_EQ(c->call(s, 4, "kestal/detach", "{}"),
            R"({"id":4,"jsonrpc":"2.0","result":{"ok":true}})");
  EXPECT_EQ(c->restUntilClosed(s), std::vector<std::string>{});

  EXPECT_TRUE(s.editorSend(R"({"jsonrpc":"2.0","method":"test/bye"})"));
  out.status = s.shim().wait();
  s.takeRemainingEditorFrames();
  out.editorBytes = s.editorBytes();
  out.tsgoReceived = readFile(record).value_or("<no record>");
  out.stderrText = s.shim().stderrText();
  return out;
}

std::vector<Json> traceLines(const std::string &text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(parseJson(line));
  }
  return lines;
}

// "action what": what is the method, "response <id>" or "invalid", and the params' uri if any.
std::string summary(const Json &line) {
  std::string text = line.value("action", std::string("?")) + " ";
  const Json &m = line["message"];
  if (m.is_null()) {
    return text + "invalid";
  }
  if (m.contains("method")) {
    text += m["method"].get<std::string>();
  } else {
    text += "response " + compact(m["id"]);
  }
  if (m.contains("params") && m["params"].is_object() && m["params"].contains("uri")) {
    text += " " + m["params"]["uri"].get<std::string>();
  }
  return text;
}

// Summaries by where the messages travelled, in file order.
std::map<std::string, std::vector<std::string>> byDirection(const std::vector<Json> &lines) {
  std::map<std::string, std::vector<std::string>> out;
  for (const Json &line : lines) {
    std::string key = line.value("direction", std::string("?"));
    if (key == "control") {
      key += " " + line.value("from", std::string("?")) + " " + compact(line["connection"]);
    }
    out[key].push_back(summary(line));
  }
  return out;
}

// The first line whose summary in that direction is `what`.
Json findLine(const std::vector<Json> &lines, std::string_view direction, std::string_view what) {
  for (const Json &line : lines) {
    if (line.value("direction", std::string()) == direction && summary(line) == what) {
      return line;
    }
  }
  return Json::object();
}

bool isTraceTime(const Json &time) {
  if (!time.is_string()) {
    return false;
  }
  const std::string t = time.get<std::string>();
  // 2026-12-15T16:04:05.123456Z
  return t.size() == 27 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
         t[16] == ':' && t[19] == '.' && t[26] == 'Z' &&
         t.find_first_not_of("0123456789-T:.Z") == std::string::npos;
}

TEST(Trace, RecordsEachDecisionInOrderAndChangesNothingOnTheWire) {
  const Outcome off = runScenario(std::nullopt);
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  const Outcome on = runScenario(path);

  ASSERT_EQ(off.status, WaitStatus::exited(0));
  EXPECT_EQ(on.status, off.status);
  EXPECT_EQ(on.editorBytes, off.editorBytes) << "the editor receives the same bytes";
  EXPECT_EQ(on.tsgoReceived, off.tsgoReceived) << "tsgo receives the same bytes";
  EXPECT_EQ(off.stderrText, "");
  EXPECT_EQ(on.stderrText, "");
  // Not vacuous: the scenario did reach both ends.
  EXPECT_NE(off.editorBytes.find("file:///w/a.ts"), std::string::npos);
  EXPECT_NE(off.tsgoReceived.find("kestal:0"), std::string::npos);

  EXPECT_EQ(modeOf(path) & 07777, 0600u);
  const std::string text = readFile(path).value_or("");
  ASSERT_FALSE(on.nonce.empty());
  EXPECT_EQ(text.find(on.nonce), std::string::npos) << "the nonce never reaches the trace";
  const std::vector<Json> lines = traceLines(text);
  for (const Json &line : lines) {
    ASSERT_TRUE(line.is_object()) << text;
    EXPECT_TRUE(isTraceTime(line["time"])) << compact(line);
  }

  const std::map<std::string, std::vector<std::string>> want = {
      {"editor->tsgo",
       {"forwarded initialize", "forwarded initialized", "forwarded textDocument/hover",
        "forwarded textDocument/definition", "dropped test/ping", "forwarded test/bye"}},
      {"tsgo->editor",
       {"forwarded response 0", "dropped textDocument/publishDiagnostics " + std::string(kCarrier),
        "forwarded textDocument/publishDiagnostics file:///w/a.ts", "replaced response 1",
        "rewritten response 2", "answered workspace/applyEdit", "dropped invalid"}},
      {"shim->tsgo",
       {"forwarded textDocument/didOpen", "forwarded textDocument/diagnostic",
        "forwarded textDocument/didClose"}},
      {"tsgo->shim", {R"(forwarded response "kestal:0")"}},
      {"control companion 0",
       {"answered kestal/hello", "answered kestal/carrierDidOpenSynced " + std::string(kCarrier),
        "answered kestal/carrierDidClose " + std::string(kCarrier), "answered kestal/detach"}},
      {"control shim 0",
       {"forwarded response 1", "forwarded response 2", "forwarded response 3",
        "forwarded response 4"}},
  };
  EXPECT_EQ(byDirection(lines), want) << text;

  // Messages as received, and what went out in their place.
  EXPECT_EQ(findLine(lines, "control", "answered kestal/hello")["message"]["params"]["nonce"],
            "<redacted>");
  Json applyEdit = findLine(lines, "tsgo->editor", "answered workspace/applyEdit");
  EXPECT_EQ(applyEdit["message"], parseJson(kApplyEdit));
  EXPECT_EQ(applyEdit["sent"], parseJson(R"({"id":7,"jsonrpc":"2.0","result":{"applied":false}})"));
  Json hover = findLine(lines, "tsgo->editor", "replaced response 1");
  EXPECT_EQ(hover["message"]["result"]["uri"], kCarrier);
  EXPECT_EQ(hover["sent"], parseJson(R"({"id":1,"jsonrpc":"2.0","result":null})"));
  Json definition = findLine(lines, "tsgo->editor", "rewritten response 2");
  EXPECT_EQ(definition["message"]["result"].size(), 2u);
  EXPECT_EQ(definition["sent"]["result"],
            parseJson(R"([{"range":)" + kRange + R"(,"uri":"file:///w/a.ts"}])"));
  EXPECT_FALSE(findLine(lines, "tsgo->editor", "forwarded response 0").contains("sent"))
      << "a forwarded message went out as received";
  Json invalid = findLine(lines, "tsgo->editor", "dropped invalid");
  EXPECT_EQ(invalid["bytes"], kBadFrame);
  EXPECT_TRUE(invalid["invalid"].is_string() && invalid["invalid"].get<std::string>().find(
                                                    "jsonrpc body parse: ") != std::string::npos)
      << compact(invalid);
}

TEST(Trace, AFileThatCannotBeUsedIsReportedOnceAndTheRelayGoesOn) {
  struct Case {
    std::string_view name;
    std::string path; // @DIR: the session's directory
    std::string wantErr;
  };
  const Case cases[] = {
      {"symbolic link", "@DIR/link",
       "kestal-relay-shim: trace file \"@DIR/link\" is a symbolic link; not tracing\n"},
      {"empty value", "",
       "kestal-relay-shim: trace file \"\": No such file or directory (os error 2); not tracing\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    const std::string target = s.dir().file("target");
    ASSERT_TRUE(writeFile(target, "kept\n", 0600));
    ASSERT_EQ(::symlink(target.c_str(), s.dir().file("link").c_str()), 0);
    ASSERT_TRUE(s.start({kFake,
                         {"--stdio", "--answer", R"(initialize={"capabilities":{}})"},
                         shimEnv().set("KESTAL_RELAY_TRACE", withDir(c.path, s.dir().path()))}));
    ASSERT_TRUE(s.editorSend(R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{}})"));
    EXPECT_EQ(s.editorResponse(0),
              parseJson(R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{}}})"));
    s.shim().closeStdin();
    EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
    EXPECT_EQ(s.shim().stderrText(), withDir(c.wantErr, s.dir().path()));
    EXPECT_EQ(readFile(target), "kept\n");
  }
}

TEST(Trace, PassThroughModeIgnoresIt) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  const Ran r =
      runShim({"--trace", path, "--", "--version"}, shimEnv().set("KESTAL_RELAY_REAL_TSGO", kFake),
              "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(r.status, WaitStatus::exited(0));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fileExists(path));
}

} // namespace
} // namespace kestal::proctest
