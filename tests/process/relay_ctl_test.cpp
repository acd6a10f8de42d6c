// kestal-relay-ctl as a user runs it: beside shims with the scripted tsgo, one table of
// invocations per concern, each with its exact output and exit status.
#include "process/ctl_run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sys/stat.h>

namespace kestal::proctest {
namespace {

// The scripted tsgo's answer to `initialize`. Its version "9.9.9" is what the expectations for
// `list` and `wait-initialized` look for, so change them together.
constexpr std::string_view kInitAnswer =
    R"({"capabilities":{},"serverInfo":{"name":"fake","version":"9.9.9"}})";

// Searching resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty string matches at every position, and with a
// non-empty `to` the text would grow as fast as the search advances and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, const std::string &to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A shim with the scripted tsgo whose editor has initialized with `root`.
struct Shim {
  RelaySession s;
  std::string root;
  // The file into which the scripted tsgo writes the messages it receives. Tests read it back as
  // framed messages to see what reached tsgo.
  std::string record;
  // Filled in by start() once the shim has advertised itself. expand() takes the endpoint, wire
  // pin and generation from here, so it gives useful text only after start() has returned true.
  Advertisement ad;

  // `answers`: more --answer METHOD=JSON for the scripted tsgo, "@WS" standing for the root.
  bool start(const std::string &controlDir, std::string workspace,
             const std::vector<std::string> &answers = {}) {
    root = std::move(workspace);
    record = s.dir().file("record");
    ::mkdir(root.c_str(), 0700);
    // The tsconfig of a carrier folder extends ../../tsconfig.json. Seen from
    // WS/.kestal-carriers/ctl-N that is this file in the workspace root.
    writeFile(root + "/tsconfig.json", "{}");
    // The answers every test needs. `textDocument/diagnostic` is among them because an ask sends
    // that request after each document it opens, before the feature request, whatever the method
    // asked for.
    std::vector<std::string> args = {"--stdio",
                                     "--record",
                                     record,
                                     "--answer",
                                     "initialize=" + std::string(kInitAnswer),
                                     "--answer",
                                     R"(custom/initializeAPISession={"pipe":"/tmp/fake-api-pipe"})",
                                     "--answer",
                                     R"(textDocument/hover={"contents":"fake hover"})",
                                     "--answer",
                                     R"(textDocument/diagnostic={"items":[],"kind":"full"})"};
    for (const std::string &a : answers) {
      // Only @WS is replaced at this point, since the process does not exist yet and the values
      // for the other placeholders are unknown. A "@DOC" in an answer goes through unchanged for
      // the scripted tsgo to fill in.
      args.insert(args.end(), {"--answer", replaceAll(a, "@WS", root)});
    }
    RelayLaunch launch{kFake, std::move(args)};
    launch.controlDir = controlDir;
    if (!s.start(std::move(launch))) {
      return false;
    }
    // The advertisement has to be there before the editor's `initialize` is sent. start() then
    // succeeds only with the response to request 0 in hand, so a test that expects
    // "initialized":true afterwards does not race the handshake.
    std::optional<Advertisement> read = s.awaitAdvertisement();
    if (!read || !s.editorSend(initializeFor(root))) {
      return false;
    }
    ad = *read;
    return s.editorResponse(0).has_value();
  }

  // Fills in what differs from run to run.
  [[nodiscard]] std::string expand(std::string text) {
    // No placeholder in this chain is the beginning of another, so the order of the replacements
    // does not matter. A new one such as @PIDFILE would break that, because @PID would be replaced
    // inside it first. Placeholders that are not listed, such as @FILE, stay as they are for the
    // caller to replace.
    text = replaceAll(std::move(text), "@WS", root);
    text = replaceAll(std::move(text), "@CTL", s.controlDir());
    text = replaceAll(std::move(text), "@PID", std::to_string(s.shim().pid()));
    text = replaceAll(std::move(text), "@AD", s.advertisementPath());
    text = replaceAll(std::move(text), "@ENDPOINT", ad.endpoint);
    text = replaceAll(std::move(text), "@WIREPIN", std::to_string(ad.wirePin));
    text = replaceAll(std::move(text), "@GEN", std::to_string(ad.generation));
    return replaceAll(std::move(text), "@FAKE", kFake);
  }
};

// One row of a table. check() reads the name, the status and the two patterns; running the ctl
// with `args` and `input` is up to the caller, which is why some rows below leave `args` empty and
// pass the arguments to runCtl directly.
struct Case {
  std::string_view name;
  std::vector<std::string> args;
  std::string input;
  int status = 0;
  std::string out{}; // pattern
  std::string err{}; // pattern; empty: nothing on stderr
};

// Judges a run that has already ended. Both patterns are expanded before they are matched, so a
// row can hold placeholders for values known only once a shim runs, and a * for what cannot be
// known, such as a start time. An empty pattern demands empty output.
void check(const Case &c, const CtlRan &r, const std::function<std::string(std::string)> &expand) {
  SCOPED_TRACE(std::string(c.name));
  // The ctl's stderr is attached to a status mismatch because it usually says why the command
  // failed.
  EXPECT_EQ(r.status, WaitStatus::exited(c.status)) << r.err;
  const std::string out = expand(c.out);
  const std::string err = expand(c.err);
  EXPECT_TRUE(globMatch(out, r.out)) << "want: " << out << "\ngot:  " << r.out;
  EXPECT_TRUE(globMatch(err, r.err)) << "want: " << err << "\ngot:  " << r.err;
  // Errors are one line.
  EXPECT_TRUE(r.err.empty() || r.err.find('\n') == r.err.size() - 1) << r.err;
}

// Arguments hold placeholders too, such as @WS/draft.ts, and must be expanded before the ctl is
// started. The vector is taken by value, so the table row keeps its placeholders.
std::vector<std::string> expandAll(std::vector<std::string> args,
                                   const std::function<std::string(std::string)> &expand) {
  for (std::string &a : args) {
    a = expand(a);
  }
  return args;
}

// The rows fix the meaning of the exit status: 2 for a command line that is refused, 1 for a valid
// command that could not be carried out, 0 for success.
TEST(RelayCtl, UsageErrorsHelpAndVersionNeedNoShim) {
  TempDir dir;
  // The test does not create this folder, so the rows that get as far as looking for shims also
  // cover a control folder that does not exist: `list` prints its header and no rows, while
  // `status` fails.
  const std::string empty = dir.file("control");
  // No shim runs here, so there is nothing to fill in, and paths are built into the patterns
  // directly.
  auto none = [](std::string s) { return s; };
  // The file "f" is not created and no shim is running, so the rows with status 2 also show the
  // order of the checks. If `ask` looked for a shim or read the file before it checked its flags,
  // `ask hover --file f` would end with status 1 and a message about the shim or the file, not
  // with the one about the missing position.
  const Case cases[] = {
      {"version", {"--version"}, "", 0, "kestal-relay-ctl 0.0.1-beta.3\n", ""},
      {"no command", {}, "", 2, "", "kestal-relay-ctl: A subcommand is required (see --help)\n"},
      {"unknown command",
       {"frobnicate"},
       "",
       2,
       "",
       "kestal-relay-ctl: unknown command frobnicate (see --help)\n"},
      {"help", {"--help"}, "", 0, "**Subcommands:**list**watch**", ""},
      {"pid not a number",
       {"--pid", "x", "status"},
       "",
       2,
       "",
       "kestal-relay-ctl: *--pid* (see --help)\n"},
      {"ask without --file",
       {"ask", "hover"},
       "",
       2,
       "",
       "kestal-relay-ctl: --file is required (see --help)\n"},
      {"ask unknown method",
       {"ask", "formatting", "--file", "f"},
       "",
       2,
       "",
       "kestal-relay-ctl: unknown method formatting; ask knows completion, "
       "completionItem/resolve, hover, definition, typeDefinition, references, rename, "
       "signatureHelp, codeAction, semanticTokens, documentHighlight, inlayHint, diagnostic\n"},
      {"ask hover without a position",
       {"ask", "hover", "--file", "f"},
       "",
       2,
       "",
       "kestal-relay-ctl: hover needs a position: give --line and --character\n"},
      {"ask rename without a new name",
       {"ask", "rename", "--file", "f", "--line", "0", "--character", "0"},
       "",
       2,
       "",
       "kestal-relay-ctl: rename needs --new-name\n"},
      {"ask codeAction without the end of its range",
       {"ask", "codeAction", "--file", "f", "--line", "0", "--character", "0"},
       "",
       2,
       "",
       "kestal-relay-ctl: codeAction needs the end of its range: give --end-line and "
       "--end-character\n"},
      {"end line without end character",
       {"ask", "inlayHint", "--file", "f", "--line", "0", "--character", "0", "--end-line", "1"},
       "",
       2,
       "",
       "kestal-relay-ctl: --end-line requires --end-character (see --help)\n"},
      {"a flag the method does not take",
       {"ask", "diagnostic", "--file", "f", "--new-name", "x"},
       "",
       2,
       "",
       "kestal-relay-ctl: diagnostic does not take --new-name\n"},
      {"ask help lists every method with its flags",
       {"ask", "--help"},
       "",
       0,
       "**completion * --line N --character N\n**completionItem/resolve * --line N --character N "
       "--label LABEL (or --params ITEM)\n**references * --line N --character N "
       "[--include-declaration]\n  rename * --line N --character N --new-name NAME\n**codeAction "
       "* --line N --character N --end-line N --end-character N\n  semanticTokens * (the whole "
       "file)\n**inlayHint * --line N --character N --end-line N --end-character N\n  "
       "diagnostic * (the whole file)\n**",
       ""},
      {"line without character",
       {"ask", "hover", "--file", "f", "--line", "1"},
       "",
       2,
       "",
       "kestal-relay-ctl: --line requires --character (see --help)\n"},
      {"stdin without --as",
       {"ask", "hover", "--file", "-", "--line", "0", "--character", "0"},
       "",
       2,
       "",
       "kestal-relay-ctl: with --file - give --as (the workspace file it stands for) or --uri\n"},
      {"params not an object",
       {"ask", "hover", "--file", "f", "--params", "[1]"},
       "",
       2,
       "",
       "kestal-relay-ctl: --params must be a JSON object\n"},
      {"no shim",
       {"status"},
       "",
       1,
       "",
       "kestal-relay-ctl: no live shim in the control folder " + empty + "\n"},
      {"empty list",
       {"list"},
       "",
       0,
       "control folder " + empty +
           "\nPID\tSESSION\tSTARTED\tTSGO\tWORKSPACE\tADVERTISEMENT\tENDPOINT\n",
       ""},
      {"empty json list", {"--json", "list"}, "", 0, "[]\n", ""},
  };
  for (const Case &c : cases) {
    check(c, runCtl({}, c.args, ctlEnv(empty)), none);
  }
  // The subcommands are listed by hand, so a new one has to be added here. Searching for the usage
  // line together with the subcommand's name tells its own help from the general help, which would
  // also exit with 0.
  for (const char *sub :
       {"list", "status", "wait-initialized", "ask", "session", "api-session", "watch", "doctor"}) {
    SCOPED_TRACE(sub);
    const CtlRan r = runCtl({}, {sub, "--help"}, ctlEnv(empty));
    EXPECT_EQ(r.status, WaitStatus::exited(0));
    EXPECT_NE(r.out.find("Usage: kestal-relay-ctl " + std::string(sub)), std::string::npos)
        << r.out;
  }
  // Without any control folder setting: a one-line error, status 1.
  check(
      {"no control folder",
       {"list"},
       "",
       1,
       "",
       "kestal-relay-ctl: no control folder: give --control-dir, or set KESTAL_RELAY_CONTROL_DIR, "
       "XDG_RUNTIME_DIR or HOME\n"},
      runCtl({}, {"list"}, Env::base()), none);
  // Then the runtime folder, then a folder in the home, never one in a shared folder.
  check({"runtime folder",
         {"list"},
         "",
         0,
         "control folder " + dir.file("run") + "/kestal-relay\nPID*\n",
         ""},
        runCtl({}, {"list"}, Env::base().set("XDG_RUNTIME_DIR", dir.file("run")).set("HOME", "/h")),
        none);
  // Env::base() by itself gives the "no control folder" error above, so here HOME alone decides
  // and the folder is .cache/kestal-relay inside it. The runtime row sets both variables, and
  // there HOME=/h loses to XDG_RUNTIME_DIR. `status` is used here to show that its error names the
  // chosen folder as well.
  check({"home folder",
         {"status"},
         "",
         1,
         "",
         "kestal-relay-ctl: no live shim in the control folder " + dir.file("home") +
             "/.cache/kestal-relay\n"},
        runCtl({}, {"status"}, Env::base().set("HOME", dir.file("home"))), none);
  // The option wins over the environment.
  check({"option over environment",
         {},
         "",
         1,
         "",
         "kestal-relay-ctl: no live shim in the control folder " + empty + "\n"},
        runCtl({}, {"--control-dir", empty, "status"}, ctlEnv("/nonexistent/kestal")), none);
}

// All rows share one shim and run in order, so a row must not leave anything behind that a later
// one would see. The bridge row comes after the ask and api-session rows and still expects
// "openCarriers":0 and "apiSessionActive":false.
TEST(RelayCtl, EachCommandAgainstOneShim) {
  TempDir dir;
  Shim shim;
  ASSERT_TRUE(shim.start(dir.file("c"), dir.file("ws")));
  // The text comes from draft.ts while the asks name src/a.ts through --as. That file is not
  // created, which shows that --as only says where the text belongs and is not read.
  ASSERT_TRUE(writeFile(dir.file("ws/draft.ts"), "export const x = 1;\n"));
  auto expand = [&](std::string s) { return shim.expand(std::move(s)); };
  // The first line a `session` prints. The pid inside the session id is the shim's, not the ctl's;
  // what follows it differs from connection to connection and is left to the *.
  const std::string hello =
      R"({"method":"kestal/hello","result":{"capabilities":["carrierInjection","apiSession","waitInitialized","featureRequests"],"editorSessionGeneration":@GEN,"protocol":2,"sessionId":"ctl-@PID-*","wirePin":@WIREPIN},"shim":{"advertisement":"@AD","pid":@PID,"sessionKey":"k"}})"
      "\n";
  const Case cases[] = {
      {"status as JSON",
       {"--json", "status"},
       "",
       0,
       R"({"advertisement":"@AD","apiSessionActive":false,"editorSessionGeneration":@GEN,"initialized":true,"openCarriers":0,"pid":@PID,"protocol":2,"sessionId":"ctl-@PID-*","sessionKey":"k","wirePin":@WIREPIN})"
       "\n"},
      {"status as text",
       {"status"},
       "",
       0,
       "advertisement: @AD\napiSessionActive: false\neditorSessionGeneration: @GEN\ninitialized: "
       "true\nopenCarriers: 0\npid: @PID\nprotocol: 2\nsessionId: ctl-@PID-*\nsessionKey: "
       "k\nwirePin: @WIREPIN\n"},
      {"wait-initialized as JSON",
       {"--json", "wait-initialized"},
       "",
       0,
       R"({"observedInitializeId":0,"rootUri":"file://@WS","serverInfoVersion":"9.9.9","workspaceFolders":[{"name":"ws","uri":"file://@WS"}],"workspaceRoots":["@WS"]})"
       "\n"},
      {"wait-initialized as text",
       {"wait-initialized", "--timeout", "5"},
       "",
       0,
       "initialized: workspace @WS, tsgo 9.9.9\n"},
      {"api-session", {"api-session"}, "", 0, "/tmp/fake-api-pipe\n"},
      {"api-session as JSON, by session key",
       {"--session", "k", "--json", "api-session"},
       "",
       0,
       R"({"handleKind":"integer","socketPath":"/tmp/fake-api-pipe","wirePin":@WIREPIN})"
       "\n"},
      {"ask hover at a position",
       {"--json", "ask", "hover", "--file", "@WS/draft.ts", "--as", "@WS/src/a.ts", "--line", "0",
        "--character", "3"},
       "",
       0,
       R"({"contents":"fake hover"})"
       "\n"},
      {"ask with the text on stdin, pretty output",
       {"ask", "textDocument/diagnostic", "--file", "-", "--as", "@WS/src/a.ts"},
       "let y = 2;\n",
       0,
       "{\n  \"items\": [],\n  \"kind\": \"full\"\n}\n"},
      {"ask for a file outside the workspace",
       {"ask", "hover", "--file", "@WS/draft.ts", "--as", "/elsewhere/a.ts", "--line", "0",
        "--character", "0"},
       "",
       1,
       "",
       "kestal-relay-ctl: /elsewhere/a.ts is not inside a workspace folder of this editor "
       "session\n"},
      {"ask with a missing file",
       {"ask", "hover", "--file", "@WS/missing.ts", "--line", "0", "--character", "0"},
       "",
       1,
       "",
       "kestal-relay-ctl: cannot read @WS/missing.ts: No such file or directory\n"},
      {"list as JSON",
       {"--json", "list"},
       "",
       0,
       R"([{"advertisement":"@AD","editorSessionGeneration":@GEN,"endpoint":"@ENDPOINT","pid":@PID,"realTsgo":"@FAKE","sessionKey":"k","startTime":"*","tsgoVersion":"9.9.9","wirePin":@WIREPIN,"workspaceRoots":["@WS"]}])"
       "\n"},
      {"list as text",
       {"list"},
       "",
       0,
       "control folder "
       "@CTL\nPID\tSESSION\tSTARTED\tTSGO\tWORKSPACE\tADVERTISEMENT\tENDPOINT\n@PID\tk\t*Z\t9.9."
       "9\t@"
       "WS\t@AD\t@ENDPOINT\n"},
      {"session bridge",
       {"session"},
       "{\"method\":\"kestal/status\"}\n"
       "{\"id\":\"s\",\"method\":\"kestal/featureRequest\",\"params\":{\"method\":"
       "\"textDocument/formatting\",\"params\":null}}\n"
       "not json\n"
       "{\"params\":1}\n"
       "\n"
       "{\"method\":\"kestal/nope\"}\n"
       "{\"method\":\"kestal/detach\",\"params\":{\"closeCarriers\":true}}\n"
       "{\"method\":\"kestal/status\"}\n",
       0,
       hello +
           R"({"id":1,"method":"kestal/status","result":{"apiSessionActive":false,"helloCompleted":true,"initialized":true,"openCarriers":0,"protocol":2}})"
           "\n"
           R"({"error":{"code":-32013,"kind":"invalidParams","message":"feature request params: unknown variant `textDocument/formatting`, expected one of *"},"id":"s","method":"kestal/featureRequest"})"
           "\n"
           R"({"error":{"code":-32700,"message":"not a JSON object"},"id":3})"
           "\n"
           R"({"error":{"code":-32600,"message":"no \"method\" string"},"id":4})"
           "\n"
           R"({"error":{"code":-32601,"kind":"unknownMethod","message":"unknown control method \"kestal/nope\""},"id":6,"method":"kestal/nope"})"
           "\n"
           R"({"id":7,"method":"kestal/detach","result":{"ok":true}})"
           "\n"},
      {"pid that is not there",
       {"--pid", "1", "status"},
       "",
       1,
       "",
       "kestal-relay-ctl: no live shim matches; live shims in @CTL: pid @PID, session \"k\", "
       "started *, @AD, workspace @WS\n"},
      {"session key that is not there",
       {"--session", "other", "status"},
       "",
       1,
       "",
       "kestal-relay-ctl: no live shim matches; live shims in @CTL: pid @PID*\n"},
  };
  for (const Case &c : cases) {
    // The arguments are expanded but the input is passed as written, so a placeholder in a row's
    // stdin text would reach the ctl literally.
    check(c, runCtl({&shim.s}, expandAll(c.args, expand), ctlEnv(shim.s.controlDir()), c.input),
          expand);
  }
}

// Methods and documents tsgo was told about, in order, from the scripted tsgo's record.
std::vector<std::string> carrierTraffic(const std::string &record, const std::string &root) {
  // A record that does not exist yet counts as empty, so this can be polled while tsgo is still
  // writing. Each call reads the whole file again and takes the frames off its own copy.
  std::string bytes = readFile(record).value_or("");
  std::vector<std::string> seen;
  testframes::RawFrame f;
  // The loop ends at the first thing that is not a complete frame. A message that is only half
  // written is therefore left out now and found by a later call.
  while (testframes::takeFrame(bytes, f) == testframes::Take::Frame) {
    const Json m = parseJson(f.body);
    // Messages without a method and requests outside textDocument/, such as `initialize` and the
    // API session request, are not document traffic. Those that pass are expected to carry
    // params.textDocument.uri.
    if (!m.is_object() || !m.contains("method") ||
        !m["method"].get<std::string>().starts_with("textDocument/")) {
      continue;
    }
    const Json &doc = m["params"]["textDocument"];
    std::string line = m["method"].get<std::string>() + " " +
                       replaceAll(doc["uri"].get<std::string>(), "file://" + root, "WS");
    // Among the messages expected here a didOpen is the one that carries a language and the text,
    // so its line shows both.
    if (doc.contains("languageId")) {
      line += " " + doc["languageId"].get<std::string>() + " " + doc["text"].get<std::string>();
    }
    if (m["params"].contains("position")) {
      line += " " + compact(m["params"]["position"]);
    }
    seen.push_back(line);
  }
  return seen;
}

TEST(RelayCtl, AskOpensTheCarrierFoldersTsconfigFirstAndClosesEverything) {
  TempDir dir;
  Shim shim;
  ASSERT_TRUE(shim.start(dir.file("c"), dir.file("ws")));
  // The file lies beside the workspace, not in it. Its import of ./lib.js makes sense only from
  // the place that --as gives it.
  ASSERT_TRUE(writeFile(dir.file("q.ts"), "import { a } from \"./lib.js\";\n"));
  const CtlRan placed = runCtl({&shim.s},
                               {"ask", "hover", "--file", dir.file("q.ts"), "--as",
                                shim.root + "/src/feature.ts", "--line", "0", "--character", "9"},
                               ctlEnv(shim.s.controlDir()));
  EXPECT_EQ(placed.status, WaitStatus::exited(0)) << placed.err;
  // The second ask names its document with --uri and its language with --language-id, because
  // untitled:scratch has no file extension to tell it by.
  const CtlRan byUri =
      runCtl({&shim.s},
             {"ask", "hover", "--file", dir.file("q.ts"), "--uri", "untitled:scratch",
              "--language-id", "javascript", "--line", "0", "--character", "1"},
             ctlEnv(shim.s.controlDir()));
  EXPECT_EQ(byUri.status, WaitStatus::exited(0)) << byUri.err;
  // The first ask causes seven messages and the second four. The last is a didClose, a
  // notification that nobody answers, so the ctl may have exited before tsgo has recorded it and
  // the test has to wait. With >= instead of ==, a surplus message shows up as a difference in the
  // list below and not as a timeout.
  ASSERT_TRUE(
      shim.s.pumpUntil([&] { return carrierTraffic(shim.record, shim.root).size() >= 11; }));
  // Must be the same text as written to q.ts above, since the didOpen lines are compared with it.
  const std::string text = "import { a } from \"./lib.js\";\n";
  const std::vector<std::string> seen = carrierTraffic(shim.record, shim.root);
  // The folder of the ask's connection, named by its sessionId; which of the shim's connections
  // that is depends on how many looks discovery took first.
  std::smatch named;
  // The "WS" in this pattern has no @: it is the short form written by carrierTraffic, and
  // expand() fills in just the pid. `named` keeps iterators into seen.front(), so `seen` must stay
  // unchanged until the match has been copied into `folder`.
  ASSERT_TRUE(std::regex_search(seen.front(), named,
                                std::regex(shim.expand("WS/\\.kestal-carriers/ctl-@PID-[0-9]+"))))
      << seen.front();
  const std::string folder = named.str();
  // The order is the point of this test. The tsconfig is opened before the source file and closed
  // after it, and each didOpen is followed by a diagnostic request before anything else is sent.
  // The rootDirs "../.." and "." lay the workspace and the carrier folder over each other, so
  // ./lib.js imported from the carrier's src/feature.ts is also looked up in WS/src.
  EXPECT_EQ(
      seen,
      (std::vector<std::string>{
          "textDocument/didOpen " + folder +
              R"(/tsconfig.json json {"compilerOptions":{"rootDirs":["../..","."]},"extends":"../../tsconfig.json","include":["**/*"]})",
          "textDocument/diagnostic " + folder + "/tsconfig.json",
          "textDocument/didOpen " + folder + "/src/feature.ts typescript " + text,
          "textDocument/diagnostic " + folder + "/src/feature.ts",
          "textDocument/hover " + folder + R"(/src/feature.ts {"character":9,"line":0})",
          "textDocument/didClose " + folder + "/src/feature.ts",
          "textDocument/didClose " + folder + "/tsconfig.json",
          // An explicit URI is used as given, without the folder's tsconfig.
          "textDocument/didOpen untitled:scratch javascript " + text,
          "textDocument/diagnostic untitled:scratch",
          R"(textDocument/hover untitled:scratch {"character":1,"line":0})",
          "textDocument/didClose untitled:scratch",
      }));
}

TEST(RelayCtl, WatchAndSessionReportTheRelayStopping) {
  TempDir dir;
  Shim shim;
  ASSERT_TRUE(shim.start(dir.file("c"), dir.file("ws")));
  // A failed start is reported with EXPECT_TRUE because ASSERT_TRUE returns without a value and
  // cannot be used in a lambda that returns one. The caller stops the test by asserting all three
  // results.
  auto start = [&](std::vector<std::string> args) {
    Launch l{kCtl, std::move(args)};
    l.env = ctlEnv(shim.s.controlDir());
    std::optional<Process> p = Process::start(l);
    EXPECT_TRUE(p);
    return p;
  };
  // The three clients run at the same time against one shim, so its end must be reported to each
  // of them and not just to one.
  std::optional<Process> watch = start({"watch"});
  std::optional<Process> jsonWatch = start({"--json", "watch"});
  std::optional<Process> session = start({"session"});
  ASSERT_TRUE(watch && jsonWatch && session);
  // Each has connected once it said so.
  auto saidLine = [](const std::string &out) { return out.find('\n') != std::string::npos; };
  // Without these waits the relay could stop before a client has found the shim, and that client
  // would report a missing shim instead of the relay's end.
  ASSERT_TRUE(watch->waitStdout(saidLine));
  ASSERT_TRUE(jsonWatch->waitStdout(saidLine));
  ASSERT_TRUE(session->waitStdout(saidLine));

  shim.s.shim().closeStdin(); // the editor goes away: the relay stops
  // The JSON watch and the session bridge print this notification in the same form. The plain
  // watch puts the same detail and reason into a line of text.
  const std::string fatal =
      R"({"method":"kestal/fatal","params":{"detail":"relay stopped pumping","reason":"relayDeath"}})"
      "\n";
  // For a watch the end of the relay is an event it reports, so it exits with 0. The bridge below
  // loses the connection it was serving and exits with 1.
  EXPECT_EQ(watch->wait(), WaitStatus::exited(0));
  EXPECT_EQ(watch->stdoutText(), shim.expand("watching pid @PID, session \"k\"\n"
                                             "kestal/fatal: relay stopped pumping (relayDeath)\n"));
  EXPECT_EQ(jsonWatch->wait(), WaitStatus::exited(0));
  EXPECT_EQ(jsonWatch->stdoutText(), shim.expand(R"({"pid":@PID,"sessionKey":"k","watching":true})"
                                                 "\n") +
                                         fatal);
  // The bridge passes the notification on, then fails when the shim closes the connection.
  EXPECT_EQ(session->wait(), WaitStatus::exited(1));
  const std::string out = session->stdoutText();
  // Drops the hello, which the test of single commands compares in full. The wait above has made
  // sure that there is a first line to drop.
  EXPECT_EQ(out.substr(out.find('\n') + 1), fatal);
  EXPECT_EQ(session->stderrText(), "kestal-relay-ctl: the shim closed the connection\n");
}

TEST(RelayCtl, PruneRemovesWhatAKilledShimLeftAndKeepsTheLiveOne) {
  TempDir dir;
  const std::string control = dir.file("c");
  Shim live;
  Shim killed;
  ASSERT_TRUE(live.start(control, dir.file("ws")));
  ASSERT_TRUE(killed.start(control, dir.file("ws")));
  const std::string liveFiles = compact(listDir(control));
  // SIGKILL cannot be caught, so the shim has no chance to remove its advertisement and private
  // folder.
  ASSERT_TRUE(killed.s.shim().sendSignal(SIGKILL));
  // Waiting also reaps the process. Until then its pid would still exist as a zombie, and a check
  // by pid could take the shim for a live one.
  ASSERT_EQ(killed.s.shim().wait(), WaitStatus::killedBy(SIGKILL));
  ASSERT_EQ(listDir(control).size(), 4u); // two advertisements, two private folders

  // The pattern has one row, for the live shim, so a row for the killed one would not match. `err`
  // is left out and therefore stands for an empty stderr.
  const Case plain{
      "list skips the dead one",
      {"list"},
      "",
      0,
      "control folder "
      "@CTL\nPID\tSESSION\tSTARTED\tTSGO\tWORKSPACE\tADVERTISEMENT\tENDPOINT\n@PID\t*\n"};
  check(plain, runCtl({&live.s}, plain.args, ctlEnv(control)),
        [&](std::string s) { return live.expand(std::move(s)); });
  // Without --prune the dead shim is left out of the list but its files stay where they are.
  EXPECT_EQ(listDir(control).size(), 4u);

  // The output names the advertisement alone, yet the private folder has to go with it: the folder
  // shrinks from four entries to two.
  const std::string deadAd = killed.s.advertisementPath();
  const Case pruning{"prune",
                     {"list", "--prune"},
                     "",
                     0,
                     "pruned " + deadAd +
                         "\ncontrol folder "
                         "@CTL\nPID\tSESSION\tSTARTED\tTSGO\tWORKSPACE\tADVERTISEMENT\tENDPOINT\n@"
                         "PID\t*\n"};
  check(pruning, runCtl({&live.s}, pruning.args, ctlEnv(control)),
        [&](std::string s) { return live.expand(std::move(s)); });
  // What is left is exactly the live shim's advertisement and private folder.
  const std::vector<std::string> left = listDir(control);
  // An ASSERT because the next lines index both entries.
  ASSERT_EQ(left.size(), 2u);
  // Relies on listDir returning the advertisement before the private folder.
  EXPECT_EQ(left[0], "kestal-relay-shim-k-" + std::to_string(live.s.shim().pid()) + ".json");
  // rfind with position 0 tests for a prefix. The live shim's endpoint lies inside its private
  // folder, so this proves that the folder left over is the live shim's and not the killed one's.
  EXPECT_EQ(live.ad.endpoint.rfind(control + "/" + left[1] + "/", 0), 0u) << live.ad.endpoint;
}

// The first two shims serve the same folder and the third another one, so a folder can match one
// shim, two or none. All three have the session key "k", which therefore cannot tell them apart.
TEST(RelayCtl, WorkspacePicksTheShimServingThatFolderAndListsTwoForOneFolder) {
  TempDir dir;
  const std::string control = dir.file("c");
  Shim a;
  Shim b;
  Shim c;
  ASSERT_TRUE(a.start(control, dir.file("one")));
  ASSERT_TRUE(b.start(control, dir.file("one")));
  ASSERT_TRUE(c.start(control, dir.file("two")));
  ::mkdir(dir.file("two/src").c_str(), 0700);
  // The pids go straight into the patterns as text, because expand() knows one shim while these
  // rows speak about several.
  const std::string pa = std::to_string(a.s.shim().pid());
  const std::string pb = std::to_string(b.s.shim().pid());
  const std::string pc = std::to_string(c.s.shim().pid());
  const std::string two = dir.file("two");
  const std::string one = dir.file("one");
  struct Pick {
    std::string_view name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Selectors narrow each other down. --workspace ONE leaves two candidates and fails with both
  // listed, and adding --pid of the second leaves one and succeeds. A folder inside a workspace
  // selects the shim of that workspace. The folder "none" is not created, and it fails because no
  // shim serves it.
  const Pick picks[] = {
      {"the only shim of that folder",
       {"--workspace", two, "api-session", "--json"},
       0,
       R"({"handleKind":"integer","socketPath":"/tmp/fake-api-pipe","wirePin":*})"
       "\n",
       ""},
      {"a folder inside it",
       {"--workspace", two + "/src", "--json", "status"},
       0,
       "{*\"pid\":" + pc + ",*}\n",
       ""},
      {"two shims for one folder",
       {"--workspace", one, "status"},
       1,
       "",
       "kestal-relay-ctl: 2 live shims in " + control +
           " match; choose one with --pid, --session, --workspace or --file: "
           "pid " +
           pa + ", session \"k\", *; pid " + pb + ", session \"k\", *\n"},
      {"narrowed by pid",
       {"--workspace", one, "--pid", pb, "--json", "status"},
       0,
       "{*\"pid\":" + pb + ",*}\n",
       ""},
      {"a folder no editor has",
       {"--workspace", dir.file("none"), "status"},
       1,
       "",
       "kestal-relay-ctl: no live shim matches; live shims in " + control + ": *\n"},
      {"no selector with three",
       {"status"},
       1,
       "",
       "kestal-relay-ctl: 3 live shims in " + control + " match; *\n"},
  };
  // The order of equally good candidates follows the advertisement names, which carry the pid.
  const bool aFirst =
      ("kestal-relay-shim-k-" + pa + ".json") < ("kestal-relay-shim-k-" + pb + ".json");
  for (const Pick &p : picks) {
    SCOPED_TRACE(std::string(p.name));
    const CtlRan r = runCtl({&a.s, &b.s, &c.s}, p.args, ctlEnv(control));
    EXPECT_EQ(r.status, WaitStatus::exited(p.status)) << r.err;
    EXPECT_TRUE(globMatch(p.out, r.out)) << r.out;
    std::string err = p.err;
    // The names are compared as text, so pid 1000 comes before pid 999. With pa = 999 and pb =
    // 1000 the expected "pid 999 ...; pid 1000 ..." must be turned around. Replacing one pid by
    // the other directly would leave the same pid twice, so the first is parked as @A: "@A; 1000",
    // then "@A; 999", then "1000; 999". Rows that name no pid in their error are not changed by
    // this.
    if (!aFirst) {
      err = replaceAll(replaceAll(replaceAll(err, "pid " + pa, "pid @A"), "pid " + pb, "pid " + pa),
                       "pid @A", "pid " + pb);
    }
    EXPECT_TRUE(globMatch(err, r.err)) << r.err;
  }
}

TEST(RelayCtl, AskSendsWhatEachMethodNeedsAndShowsTheUsersOwnUris) {
  TempDir dir;
  Shim shim;
  // The scripted tsgo names the carrier as asked ("@DOC"); each ask is a connection of its own, so
  // its folder's session id is only known to be the shim's.
  const std::string carrier = "file://@WS/.kestal-carriers/ctl-@PID-*/src/a.ts";
  // Completion offers two items with different data, so a resolve that picked the wrong label
  // would send 7 instead of 9. The definition answer mixes the carrier with a real file, to show
  // that only the carrier's URI is rewritten. Inlay hints answer null to show that null is printed
  // as a result and not treated as a failure.
  ASSERT_TRUE(shim.start(
      dir.file("c"), dir.file("ws"),
      {R"(textDocument/completion={"items":[{"data":7,"label":"other"},{"data":9,"label":"greet"}]})",
       R"(completionItem/resolve={"detail":"resolved","label":"greet"})",
       R"(textDocument/definition=[{"range":{},"uri":"@DOC"},{"range":{},"uri":"file://@WS/src/lib.ts"}])",
       R"(textDocument/references=[{"range":{},"uri":"@DOC"}])",
       R"(textDocument/rename={"changes":{"@DOC":[{"newText":"b","range":{}}]}})",
       R"(textDocument/codeAction=[])", R"(textDocument/inlayHint=null)",
       R"(textDocument/semanticTokens/full={"data":[]})"}));
  ASSERT_TRUE(writeFile(dir.file("a.ts"), "let a = 1;\nlet b = a;\n"));
  auto expand = [&](std::string s) { return shim.expand(std::move(s)); };
  struct Ask {
    std::string_view name;
    std::vector<std::string> args;
    int status;
    std::string out;       // pattern
    std::string err;       // pattern
    std::string sent = {}; // the feature request tsgo received, as "method params" (pattern)
  };
  const std::string at = R"("position":{"character":4,"line":1})";
  const std::string doc = R"("textDocument":{"uri":")" + carrier + R"("})";
  // Tsgo sees the document under its carrier URI, and the user must get back the file given with
  // --as. That holds for a "uri" value and also for a key, as in the "changes" of a rename; --raw
  // turns the translation off. The last rows fail in the ctl and give no `sent`.
  const Ask asks[] = {
      {"definition, the carrier written as --as",
       {"definition", "--line", "1", "--character", "4"},
       0,
       R"([{"range":{},"uri":"file://@WS/src/a.ts"},{"range":{},"uri":"file://@WS/src/lib.ts"}])"
       "\n",
       "",
       "textDocument/definition {" + at + "," + doc + "}"},
      {"--raw shows tsgo's own",
       {"definition", "--line", "1", "--character", "4", "--raw"},
       0,
       R"([{"range":{},"uri":")" + carrier +
           R"("},{"range":{},"uri":"file://@WS/src/lib.ts"}])"
           "\n",
       ""},
      {"references with the declaration",
       {"references", "--line", "1", "--character", "4", "--include-declaration"},
       0,
       R"([{"range":{},"uri":"file://@WS/src/a.ts"}])"
       "\n",
       "",
       R"(textDocument/references {"context":{"includeDeclaration":true},)" + at + "," + doc + "}"},
      {"rename, the edit keyed by the user's file",
       {"rename", "--line", "1", "--character", "4", "--new-name", "b"},
       0,
       R"({"changes":{"file://@WS/src/a.ts":[{"newText":"b","range":{}}]}})"
       "\n",
       "",
       R"(textDocument/rename {"newName":"b",)" + at + "," + doc + "}"},
      {"code action over a range, with the range's diagnostics",
       {"codeAction", "--line", "0", "--character", "0", "--end-line", "1", "--end-character", "3"},
       0,
       "[]\n",
       "",
       R"(textDocument/codeAction {"context":{"diagnostics":[]},"range":{"end":{"character":3,"line":1},"start":{"character":0,"line":0}},)" +
           doc + "}"},
      {"inlay hints over a range",
       {"inlayHint", "--line", "0", "--character", "0", "--end-line", "2", "--end-character", "0"},
       0,
       "null\n",
       "",
       R"(textDocument/inlayHint {"range":{"end":{"character":0,"line":2},"start":{"character":0,"line":0}},)" +
           doc + "}"},
      {"semantic tokens of the whole file",
       {"semanticTokens"},
       0,
       R"({"data":[]})"
       "\n",
       "",
       "textDocument/semanticTokens/full {" + doc + "}"},
      {"a completion item resolved by its label",
       {"resolve", "--line", "1", "--character", "4", "--label", "greet"},
       0,
       R"({"detail":"resolved","label":"greet"})"
       "\n",
       "",
       R"(completionItem/resolve {"data":9,"label":"greet"})"},
      {"a label no item has",
       {"resolve", "--line", "1", "--character", "4", "--label", "nope"},
       1,
       "",
       "kestal-relay-ctl: no completion item labelled \"nope\" at 1:4\n"},
      {"a position past the end of the file",
       {"hover", "--line", "5", "--character", "0"},
       1,
       "",
       "kestal-relay-ctl: position 5:0 is outside @FILE: it has 3 lines (0-2)\n"},
      {"a character past the end of its line",
       {"hover", "--line", "0", "--character", "11"},
       1,
       "",
       "kestal-relay-ctl: position 0:11 is outside @FILE: line 0 has 10 UTF-16 characters\n"},
  };
  for (const Ask &a : asks) {
    SCOPED_TRACE(std::string(a.name));
    // Marks where the record stands, so that only what this ask causes is read afterwards. A
    // didClose of the previous ask may still arrive behind the mark; it has no id and is skipped
    // below.
    const std::size_t before = readFile(shim.record).value_or("").size();
    std::vector<std::string> args = {"--json", "ask"};
    args.insert(args.end(), a.args.begin(), a.args.end());
    // Each row works on the same document, so its file and place are added here, behind the method
    // and the flags of the row.
    args.insert(args.end(), {"--file", dir.file("a.ts"), "--as", shim.root + "/src/a.ts"});
    const CtlRan r = runCtl({&shim.s}, args, ctlEnv(shim.s.controlDir()));
    EXPECT_EQ(r.status, WaitStatus::exited(a.status)) << r.err;
    const std::string out = expand(a.out);
    // The path of the text file belongs to this test and is unknown to Shim::expand, so it is
    // filled in separately.
    const std::string err = replaceAll(expand(a.err), "@FILE", dir.file("a.ts"));
    EXPECT_TRUE(globMatch(out, r.out)) << "want: " << out << "\ngot:  " << r.out;
    EXPECT_TRUE(globMatch(err, r.err)) << "want: " << err << "\ngot:  " << r.err;
    if (a.sent.empty()) {
      continue;
    }
    // The last request the scripted tsgo received for this ask, past the barriers of the opens.
    std::string bytes = readFile(shim.record).value_or("").substr(before);
    std::string last;
    testframes::RawFrame f;
    while (testframes::takeFrame(bytes, f) == testframes::Take::Frame) {
      const Json m = parseJson(f.body);
      // Requests have an id and notifications do not, which drops the opens and closes. The last
      // request wins because a resolve sends two: first the completion that finds the item, then
      // completionItem/resolve with it. If nothing arrived, `last` stays empty and the match
      // fails.
      if (m.contains("id") && m.value("method", "") != "textDocument/diagnostic") {
        last = m["method"].get<std::string>() + " " + compact(m["params"]);
      }
    }
    EXPECT_TRUE(globMatch(expand(a.sent), last))
        << "want: " << expand(a.sent) << "\ngot:  " << last;
  }
}

TEST(RelayCtl, SeveralShimsArePickedByTheWorkspaceThatHoldsTheFile) {
  TempDir dir;
  const std::string control = dir.file("c");
  Shim outer;
  Shim inner;
  Shim other;
  ASSERT_TRUE(outer.start(control, dir.file("one")));
  // This folder lies inside the first one, so the outer shim has to be started before it:
  // Shim::start creates one level of folder and not its parents.
  ASSERT_TRUE(inner.start(control, dir.file("one/inner")));
  ASSERT_TRUE(other.start(control, dir.file("two")));
  ASSERT_TRUE(writeFile(dir.file("draft.ts"), "let a = 1;\n"));
  const std::vector<RelaySession *> all = {&outer.s, &inner.s, &other.s};
  auto pidOf = [](Shim &s) { return std::to_string(s.s.shim().pid()); };
  struct Pick {
    std::string_view name;
    std::vector<std::string> args;
    std::string out; // pattern
  };
  // Selection goes by path alone, and the x.ts and d.ts files named here are not created.
  // one/inner/src/x.ts lies in two workspaces, and the longer root takes it. In the ask row
  // draft.ts is in none of the three, so it is --as that decides. The session row gets no input
  // and prints just its hello.
  const Pick picks[] = {
      {"status for a file of the outer folder",
       {"--json", "status", "--file", dir.file("one/src/x.ts")},
       "{*\"pid\":" + pidOf(outer) + ",*}\n"},
      {"status for a file of the nested folder: the deepest wins",
       {"--json", "status", "--file", dir.file("one/inner/src/x.ts")},
       "{*\"pid\":" + pidOf(inner) + ",*}\n"},
      {"session for a file of the other folder",
       {"session", "--file", dir.file("two/x.ts")},
       "{\"method\":\"kestal/hello\",*\"pid\":" + pidOf(other) + ",*}\n"},
      {"ask by --as",
       {"ask", "diagnostic", "--file", dir.file("draft.ts"), "--as", dir.file("two/src/d.ts")},
       "{\n  \"items\": [],\n  \"kind\": \"full\"\n}\n"},
  };
  for (const Pick &p : picks) {
    SCOPED_TRACE(std::string(p.name));
    const CtlRan r = runCtl(all, p.args, ctlEnv(control));
    EXPECT_EQ(r.status, WaitStatus::exited(0)) << r.err;
    EXPECT_TRUE(globMatch(p.out, r.out)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // The ask went to the shim of "two" only.
  const std::regex placed("/two/\\.kestal-carriers/ctl-" + pidOf(other) + "-[0-9]+/src/d\\.ts");
  // Tsgo's record may lag behind the ctl's exit, so the test waits for the carrier to appear there
  // before it looks for its absence in the other two.
  ASSERT_TRUE(other.s.pumpUntil(
      [&] { return std::regex_search(readFile(other.record).value_or(""), placed); }));
  EXPECT_EQ(readFile(outer.record).value_or("").find(".kestal-carriers"), std::string::npos);
  EXPECT_EQ(readFile(inner.record).value_or("").find(".kestal-carriers"), std::string::npos);

  // No workspace holds the file: the message names every shim with its roots and the folder.
  const CtlRan none = runCtl(all, {"status", "--file", "/elsewhere/x.ts"}, ctlEnv(control));
  EXPECT_EQ(none.status, WaitStatus::exited(1));
  // Each shim is searched for on its own, so the order in which the message lists them is left
  // open.
  for (Shim *s : {&outer, &inner, &other}) {
    EXPECT_NE(none.err.find("pid " + pidOf(*s) + ", session \"k\", started "), std::string::npos)
        << none.err;
    EXPECT_NE(none.err.find(s->s.advertisementPath() + ", workspace " + s->root), std::string::npos)
        << none.err;
  }
  EXPECT_TRUE(globMatch("kestal-relay-ctl: no live shim's workspace holds /elsewhere/x.ts; live "
                        "shims in " +
                            control + ": pid *\n",
                        none.err))
      << none.err;
}

// With a command behind -- the pipe is held while the command runs. Without one, the ctl itself
// holds it until its input ends or a signal comes.
TEST(RelayCtl, ApiSessionHoldsThePipeUntilItsInputEndsOrItsCommandEnds) {
  TempDir dir;
  Shim shim;
  ASSERT_TRUE(shim.start(dir.file("c"), dir.file("ws")));
  // The row that runs plain "sh" needs a PATH in which to find it.
  const Env env = ctlEnv(shim.s.controlDir()).set("PATH", "/usr/bin:/bin");
  struct Run {
    std::string_view name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // A normal exit status is passed on as it is. Death by a signal becomes 128 plus its number as
  // in a shell, so signal 9 gives 137, and a command that cannot be started gives 127. In the
  // second row sh -c takes the word after its script as $0, so printing "--json" proves that the
  // ctl did not take that option for itself.
  const Run runs[] = {
      {"a command sees the pipe and its status is the ctl's",
       {"api-session", "--", "/bin/sh", "-c", "echo \"pipe $KESTAL_RELAY_API_PIPE\"; exit 3"},
       3,
       "pipe /tmp/fake-api-pipe\n",
       ""},
      {"a command found in PATH, with arguments that look like options",
       {"api-session", "--", "sh", "-c", "echo \"$0\"", "--json"},
       0,
       "--json\n",
       ""},
      {"a command killed by a signal",
       {"api-session", "--", "/bin/sh", "-c", "kill -9 $$"},
       137,
       "",
       ""},
      {"a command that does not exist",
       {"api-session", "--", "/nonexistent/cmd"},
       127,
       "",
       "kestal-relay-ctl: cannot run /nonexistent/cmd: No such file or directory (os error 2)\n"},
  };
  for (const Run &r : runs) {
    SCOPED_TRACE(std::string(r.name));
    const CtlRan ran = runCtl({&shim.s}, r.args, env);
    EXPECT_EQ(ran.status, WaitStatus::exited(r.status)) << ran.err;
    // Compared exactly, not as a pattern, so a line printed by the ctl itself, such as the pipe's
    // path, would fail the test.
    EXPECT_EQ(ran.out, r.out);
    EXPECT_EQ(ran.err, r.err);
  }
  // Without a command it prints the path and holds until its input ends, or a signal.
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "end of input");
    // Started directly and not through runCtl, because the test has to act while the process is
    // still running.
    Launch l{kCtl, {"api-session"}};
    l.env = env;
    std::optional<Process> p = Process::start(l);
    ASSERT_TRUE(p);
    // The printed path is the sign that the ctl holds the pipe. A SIGTERM sent earlier could
    // arrive before the process handles it and kill it by default, which is not an exit with 0.
    ASSERT_TRUE(p->waitStdout([](const std::string &out) { return out.ends_with("\n"); }));
    EXPECT_EQ(p->stdoutText(), "/tmp/fake-api-pipe\n");
    if (bySignal) {
      ASSERT_TRUE(p->sendSignal(SIGTERM));
    } else {
      p->closeStdin();
    }
    // Both ways of ending the hold are normal ends for the user: status 0 and nothing on stderr.
    EXPECT_EQ(p->wait(), WaitStatus::exited(0));
    EXPECT_EQ(p->stderrText(), "");
  }
}

} // namespace
} // namespace kestal::proctest
