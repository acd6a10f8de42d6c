// The companion kit against the real tsgo: kestal-relay-ctl ask, and both example companions,
// beside an editor session on a copy of the example workspace. Each opens a draft that imports a
// workspace file as a carrier, gets tsgo's answers about it and closes it; the editor meanwhile
// receives nothing that names the carrier or its folder.
#include "process/ctl_run.hpp"

#include "kestal/relay_client/relay_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace kestal::proctest {
namespace {

// Set by the build, which fixes the path but does not promise that the program is there; both
// fixtures test for it at run time.
constexpr const char *kRealTsgo = KESTAL_REAL_TSGO_PATH;
constexpr const char *kFake = KESTAL_FAKE_TSGO_PATH;

// Only the source of a copy. Each CompanionKit test works on its own copy in the session's
// directory, so nothing it does touches the tree.
constexpr const char *kWorkspace = KESTAL_EXAMPLE_WORKSPACE;

// What both examples print for their draft, which passes a string where greet wants a number.
constexpr std::string_view kExampleOutput =
    "hover: \"const line: string\"\n"
    "diagnostic 1:40 Type 'string' is not assignable to type 'number'.\n"
    "closed\n";

// Puts a live editor session on a copied workspace before each test and, after it, searches all
// that the editor received. A new test gets that check without asking for it, as long as its
// carriers keep "draft" in their names.
class CompanionKit : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(kRealTsgo, X_OK) != 0) {
      // On a developer's machine a missing tsgo skips the tests. With CI set it fails them,
      // because a skipped suite would otherwise pass unnoticed there.
      if (std::getenv("CI") != nullptr) {
        FAIL() << "the real tsgo is missing at " << kRealTsgo << " (scripts/setup installs it)";
      }
      GTEST_SKIP() << "the real tsgo is missing at " << kRealTsgo << "; run scripts/setup";
    }
    // Set before the start, so that it already holds when tsgo sends its first request to the
    // editor.
    s.answerServerRequests(true);
    std::error_code ec;
    // The error_code form reports a failed copy through ec instead of throwing, so the assertion
    // can give the message.
    std::filesystem::copy(kWorkspace, ws, std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    // TMPDIR points into the session's directory, which keeps temporary files that honour it out
    // of the machine's shared folder. The folder has to exist first, hence the mkdir before.
    ASSERT_TRUE(s.start({kRealTsgo, {"--stdio"}, shimEnv().set("TMPDIR", tmp), ws}));
    // Reached only after a successful start. GoogleTest runs TearDown after a failed or skipped
    // SetUp as well, and this flag keeps it from asking for a shim that is not there.
    started = true;
    // From here on a companion can find the session, since ctl and the examples are told only the
    // control folder.
    ASSERT_TRUE(s.awaitAdvertisement());
    // The LSP handshake has a fixed order: initialize, its response (id 0), then the initialized
    // notification. The tests may send requests about files only after that.
    ASSERT_TRUE(s.editorSend(initializeFor(ws)));
    ASSERT_TRUE(s.editorResponse(0));
    ASSERT_TRUE(s.editorSend(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  }

  // Runs its checks only while the shim is still up. The order matters: drain what is still on its
  // way to the editor, search the transcript, and only then hang up.
  void TearDown() override {
    if (started && !s.shim().status()) {
      // Nothing of the carriers reached the editor: not their folder, not the draft's name.
      keepEditorsMoving({&s});
      s.drainEditor();
      for (const std::string &raw : s.transcript()) {
        // The raw text is searched, not parsed fields, so a leak is found in whatever part of a
        // message it sits. The word "draft" must therefore stay out of what a test lets the editor
        // open.
        EXPECT_EQ(raw.find(".kestal-carriers"), std::string::npos) << raw;
        EXPECT_EQ(raw.find("draft"), std::string::npos) << raw;
      }
      // The end of the editor's input is what stops the shim; wait() then collects it.
      s.shim().closeStdin();
      s.shim().wait();
    }
  }

  // Has to stay ahead of ws and tmp: members are initialised in the order of declaration, and both
  // take their paths from this session's directory.
  RelaySession s;
  bool started = false; // a skipped or failed start leaves no shim to look at
  std::string ws = s.dir().file("ws");
  std::string tmp = s.dir().file("tmp");
};

// The draft lies beside the workspace, not in it, and has no greet file next to it. Its import of
// "./greet.js" can be resolved only because --as gives it a place in the workspace's src folder.
TEST_F(CompanionKit, AskAnswersAboutADraftThatImportsAWorkspaceFile) {
  ASSERT_TRUE(writeFile(s.dir().file("draft.ts"),
                        "import { greet } from \"./greet.js\";\n"
                        "export const line = greet({ name: \"Bo\", age: \"2\" });\n"));
  const std::string draftAs = ws + "/src/draft.ts";
  const std::string greetUri = "file://" + ws + "/src/greet.ts";
  struct Ask {
    std::string_view name;
    std::vector<std::string> extra;
    std::string out;
  };
  const Ask asks[] = {
      {"hover on the draft's constant",
       {"hover", "--line", "1", "--character", "14"},
       R"({"contents":{"kind":"plaintext","value":"const line: string"},"range":{"end":{"character":17,"line":1},"start":{"character":13,"line":1}}})"},
      {"diagnostics of the draft",
       {"diagnostic"},
       R"({"items":[{"code":2322,"message":"Type 'string' is not assignable to type 'number'.","range":{"end":{"character":43,"line":1},"start":{"character":40,"line":1}},"severity":1,"source":"ts"}],"kind":"full"})"},
      {"definition of the imported function",
       {"definition", "--line", "1", "--character", "21"},
       R"([{"range":{"end":{"character":21,"line":5},"start":{"character":16,"line":5}},"uri":")" +
           greetUri + R"("}])"},
  };
  for (const Ask &a : asks) {
    SCOPED_TRACE(std::string(a.name));
    std::vector<std::string> args = {"--json", "ask"};
    args.insert(args.end(), a.extra.begin(), a.extra.end());
    args.insert(args.end(), {"--file", s.dir().file("draft.ts"), "--as", draftAs});
    const CtlRan r = runCtl({&s}, args, ctlEnv(s.controlDir()));
    EXPECT_EQ(r.status, WaitStatus::exited(0)) << r.err;
    // Compared as text, not as JSON, so the order of the keys counts as well: "end" comes before
    // "start" in each range.
    EXPECT_EQ(r.out, a.out + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// Each connection places its carriers in a folder of its own, so companions drafting the same
// file at once do not meet on one URI (the shim refuses a carrier another connection holds).
TEST_F(CompanionKit, TwoAsksAtOnceBesideASessionHoldingADraftOfTheSameFile) {
  namespace rc = kestal::relay_client;
  // All three drafts in this test claim this one path, the holder's and those of the two asks,
  // which is the clash that separate folders have to prevent.
  const std::string draftAs = ws + "/src/draft.ts";
  // The library blocks its caller, so the holder's calls run on another thread while this one
  // moves the editor side along.
  const auto aside = [&](auto work) {
    // The launch policy is needed: with a deferred future the work would not run until get(),
    // wait_for would never report ready, and the pump would wait in vain.
    std::future<decltype(work())> done = std::async(std::launch::async, std::move(work));
    EXPECT_TRUE(s.pumpUntil(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // Hands over the result. If the pump gave up first, this still blocks until the call returns,
    // so no call is left running behind the test.
    return done.get();
  };
  rc::Result<rc::Advertisement> ad = rc::readAdvertisement(s.advertisementPath());
  ASSERT_TRUE(ad) << ad.error().message();
  rc::Result<rc::Session> holder = aside([&] { return rc::Session::open(ad.value()); });
  ASSERT_TRUE(holder) << holder.error().message();
  // Its own text: a string where greet wants a number.
  rc::Result<rc::Carrier> held = aside([&] {
    return holder->openCarrier({.text =
                                    "import { greet } from \"./greet.js\";\n"
                                    "export const held = greet({ name: \"Bo\", age: \"2\" });\n",
                                .standsFor = draftAs});
  });
  ASSERT_TRUE(held) << held.error().message();
  // The carrier's URI is made of the workspace, the carrier folder, the holder's session id and
  // the path inside the workspace. The id is the part that differs between connections drafting
  // the same file.
  EXPECT_EQ(held->uri(),
            "file://" + ws + "/.kestal-carriers/" + holder->hello().sessionId + "/src/draft.ts");

  // The same path as the holder's draft but another text: age is the number 2 here and the string
  // "2" there. The asks must therefore report no diagnostics while the holder still gets one, so
  // an answer from the wrong carrier would show.
  ASSERT_TRUE(writeFile(s.dir().file("draft.ts"),
                        "import { greet } from \"./greet.js\";\n"
                        "export const line = greet({ name: \"Bo\", age: 2 });\n"));
  struct Ask {
    std::vector<std::string> args;
    std::string out;
  };
  const Ask asks[] = {
      {{"hover", "--line", "1", "--character", "14"},
       R"({"contents":{"kind":"plaintext","value":"const line: string"},"range":{"end":{"character":17,"line":1},"start":{"character":13,"line":1}}})"},
      {{"diagnostic"}, R"({"items":[],"kind":"full"})"},
  };
  // Both asks are started before either is waited for; waiting inside the first loop would run
  // them one after the other and test nothing about two at once.
  std::vector<Process> running;
  for (const Ask &a : asks) {
    Launch l{kCtl, {"--json", "ask"}};
    l.args.insert(l.args.end(), a.args.begin(), a.args.end());
    l.args.insert(l.args.end(), {"--file", s.dir().file("draft.ts"), "--as", draftAs});
    l.env = ctlEnv(s.controlDir());
    std::optional<Process> p = Process::start(l);
    ASSERT_TRUE(p);
    // ask needs nothing on its input, so the pipe is closed at once.
    p->closeStdin();
    running.push_back(std::move(*p));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(asks[i].args.front());
    // The condition never becomes true. It is there for its side effect, which moves the editor
    // side along while ctl works, with 60 seconds as the limit. The result is ignored because the
    // exit status below decides.
    running[i].waitUntil(
        [&] {
          keepEditorsMoving({&s});
          return false;
        },
        Deadline::in(std::chrono::milliseconds(60000)));
    EXPECT_EQ(running[i].wait(), WaitStatus::exited(0)) << running[i].stderrText();
    // running[i] belongs to asks[i], as both follow the order of the first loop and a failed start
    // ends the test there.
    EXPECT_EQ(running[i].stdoutText(), asks[i].out + "\n");
  }

  // The holder's draft is still its own.
  rc::Result<nlohmann::json> report = aside([&] { return held->diagnostics(); });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report.value()["items"].size(), 1u) << report.value();
  // value("code", 0) gives 0 if the diagnostic has no code, so that case fails the comparison
  // instead of throwing.
  EXPECT_EQ(report.value()["items"][0].value("code", 0), 2322) << report.value();
  // Closed explicitly, so that an error in closing reaches the test.
  rc::Result<void> closed = aside([&] { return held->close(); });
  EXPECT_TRUE(closed) << closed.error().message();
}

TEST_F(CompanionKit, CppExampleGetsHoverAndDiagnosticsOfItsDraft) {
  // The workspace is the example's one argument. It gets the control folder from its environment,
  // as ctl does.
  Launch l{KESTAL_CPP_EXAMPLE_PATH, {ws}};
  l.env = ctlEnv(s.controlDir());
  std::optional<Process> p = Process::start(l);
  ASSERT_TRUE(p);
  // As with the asks, the condition only keeps the editor moving; the status and the output below
  // judge the run.
  p->waitUntil(
      [&] {
        keepEditorsMoving({&s});
        return false;
      },
      Deadline::in(std::chrono::milliseconds(60000)));
  EXPECT_EQ(p->wait(), WaitStatus::exited(0)) << p->stderrText();
  EXPECT_EQ(p->stdoutText(), kExampleOutput);
}

#ifdef KESTAL_PYTHON_PATH
// Built only if the build names a Python interpreter. It expects the same output as the C++
// example, so the two cannot drift apart unnoticed. PYTHONDONTWRITEBYTECODE keeps the interpreter
// from writing its cache folders into the source tree.
TEST_F(CompanionKit, PythonExampleGetsHoverAndDiagnosticsOfItsDraft) {
  Launch l{KESTAL_PYTHON_PATH, {KESTAL_PY_EXAMPLE_PATH, ws}};
  // The example imports the Python client package from the tree, as a user's PYTHONPATH would.
  l.env = ctlEnv(s.controlDir())
              .set("PYTHONPATH", KESTAL_PY_CLIENT_PATH)
              .set("PYTHONDONTWRITEBYTECODE", "1");
  std::optional<Process> p = Process::start(l);
  ASSERT_TRUE(p);
  p->waitUntil(
      [&] {
        keepEditorsMoving({&s});
        return false;
      },
      Deadline::in(std::chrono::milliseconds(60000)));
  EXPECT_EQ(p->wait(), WaitStatus::exited(0)) << p->stderrText();
  EXPECT_EQ(p->stdoutText(), kExampleOutput);
}
#endif

TEST_F(CompanionKit, ApiSessionKeepsTheApiPipeForItsCommandOrUntilItsInputEnds) {
  const Env env = ctlEnv(s.controlDir()).set("PATH", "/usr/bin:/bin");
  // With a command: the pipe is there while it runs, and gone once the command has ended.
  const CtlRan r = runCtl({&s},
                          {"api-session", "--", "/bin/sh", "-c",
                           "test -S \"$KESTAL_RELAY_API_PIPE\" && echo \"$KESTAL_RELAY_API_PIPE\""},
                          env);
  // The command prints the path only if "test -S" has found a socket there, so status 0 with a
  // line of output shows that the pipe existed while the command ran.
  EXPECT_EQ(r.status, WaitStatus::exited(0)) << r.err;
  ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
  const std::string pipe = r.out.substr(0, r.out.size() - 1);
  // The removal is waited for, since the socket need not be gone at the moment ctl exits.
  EXPECT_TRUE(s.pumpUntil([&] { return !fileExists(pipe); }));

  // Without: the path, and the pipe accepts its connection while the ctl holds it (tsgo takes one
  // connection per API session and removes the socket as it accepts it).
  Launch l{kCtl, {"api-session"}};
  l.env = env;
  std::optional<Process> p = Process::start(l);
  ASSERT_TRUE(p);
  // Waits for the newline, not just for some output, so that half a path is never taken for the
  // whole.
  ASSERT_TRUE(p->waitUntil([&] {
    keepEditorsMoving({&s});
    return p->stdoutText().ends_with("\n");
  }));
  const std::string held = p->stdoutText().substr(0, p->stdoutText().size() - 1);
  // The client is a temporary and is gone by the end of the statement; that the pipe accepts it is
  // all that is tested.
  EXPECT_TRUE(SocketClient::connect(held).has_value()) << held;
  // Without a command, ctl holds the pipe until its input ends, so this is the signal to let go.
  p->closeStdin();
  EXPECT_EQ(p->wait(), WaitStatus::exited(0)) << p->stderrText();
  EXPECT_TRUE(s.pumpUntil([&] { return !fileExists(held); }));
}

// Answers that carry a URI or file name have to be translated back from the carrier to the path
// given with --as. Covered are locations, the keys of a rename, the data inside a completion item,
// and an error message.
TEST_F(CompanionKit, AskAnswersNameTheUsersFileNotTheCarrier) {
  ASSERT_TRUE(writeFile(s.dir().file("draft.ts"),
                        "import { greet } from \"./greet.js\";\n"
                        "export const line = greet({ name: \"Bo\", age: 2 });\n"
                        "export const again = line;\n"));
  const std::string draftUri = "file://" + ws + "/src/draft.ts";
  struct Ask {
    std::string_view name;
    std::vector<std::string> extra;
    int status;
    std::string out; // pattern
    std::string err = {};
  };
  const Ask asks[] = {
      {"references of the constant",
       {"references", "--line", "1", "--character", "14", "--include-declaration"},
       0,
       R"([{"range":{"end":{"character":17,"line":1},"start":{"character":13,"line":1}},"uri":")" +
           draftUri +
           R"("},{"range":{"end":{"character":25,"line":2},"start":{"character":21,"line":2}},"uri":")" +
           draftUri +
           R"("}])"
           "\n"},
      {"rename of the constant",
       {"rename", "--line", "1", "--character", "14", "--new-name", "text"},
       0,
       R"({"changes":{")" + draftUri +
           R"(":[*]}})"
           "\n"},
      {"a completion item resolved by its label, its data naming the user's file",
       {"resolve", "--line", "1", "--character", "21", "--label", "greet"},
       0,
       R"({"data":{"fileName":")" + ws +
           R"(/src/draft.ts",*},"detail":"(alias) function greet(person: Person): string",*"label":"greet"*})"
           "\n"},
      {"a position past the end",
       {"hover", "--line", "9", "--character", "0"},
       1,
       "",
       "kestal-relay-ctl: position 9:0 is outside *draft.ts: it has 4 lines (0-3)\n"},
  };
  for (const Ask &a : asks) {
    SCOPED_TRACE(std::string(a.name));
    std::vector<std::string> args = {"--json", "ask"};
    args.insert(args.end(), a.extra.begin(), a.extra.end());
    args.insert(args.end(), {"--file", s.dir().file("draft.ts"), "--as", ws + "/src/draft.ts"});
    const CtlRan r = runCtl({&s}, args, ctlEnv(s.controlDir()));
    EXPECT_EQ(r.status, WaitStatus::exited(a.status)) << r.err;
    EXPECT_TRUE(globMatch(a.out, r.out)) << r.out;
    EXPECT_TRUE(globMatch(a.err, r.err)) << r.err;
    // Needed beside the pattern: a * would also match a carrier path, as in the rename's edits,
    // whose content is left open.
    EXPECT_EQ(r.out.find(".kestal-carriers"), std::string::npos) << r.out;
  }
}

// doctor against the real tsgo: a set-up that works passes every check; each broken piece fails
// its own check with a fix, and the checks that need it are skipped.
class Doctor : public ::testing::Test {
protected:
  // Only the program is checked here and no session is started, because doctor starts the shim by
  // itself for its checks.
  void SetUp() override {
    if (::access(kRealTsgo, X_OK) != 0) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "the real tsgo is missing at " << kRealTsgo;
      }
      GTEST_SKIP() << "the real tsgo is missing at " << kRealTsgo;
    }
  }
  // Puts the subcommand first and --shim last, around the caller's arguments. The empty list given
  // to runCtl means that no editor session takes part.
  CtlRan doctor(std::vector<std::string> args, Env env) {
    args.insert(args.begin(), "doctor");
    args.insert(args.end(), {"--shim", kShim});
    return runCtl({}, args, std::move(env));
  }
  TempDir dir;
};

TEST_F(Doctor, AWorkingSetUpPassesEveryCheck) {
  const std::string control = dir.file("c");
  const CtlRan r = doctor({}, Env::base()
                                  .set("KESTAL_RELAY_REAL_TSGO", kRealTsgo)
                                  .set("KESTAL_RELAY_CONTROL_DIR", control)
                                  .set("TMPDIR", dir.path()));
  EXPECT_EQ(r.status, WaitStatus::exited(0)) << r.out << r.err;
  // One line for each check, in a fixed order. The brackets name where a value came from, here the
  // option or the variable, and the * stands for what may vary, such as the rest of tsgo's version
  // and the number of messages.
  const std::string want = "ok   shim: " + std::string(kShim) +
                           " (--shim), KESTAL_RELAY_SHIM_IDENTITY:v1:0.0.1-beta.3\n"
                           "ok   tsgo: " +
                           std::string(kRealTsgo) +
                           " (KESTAL_RELAY_REAL_TSGO)\n"
                           "ok   tsgo version: 7.0.0-dev*\n"
                           "ok   control folder: " +
                           control +
                           ", accepted by the shim\n"
                           "ok   live shims: none running in " +
                           control +
                           "\n"
                           "ok   round trip: carrier opened, hover answered, nothing of it "
                           "reached the editor (* messages)\n";
  EXPECT_TRUE(globMatch(want, r.out)) << r.out;
  EXPECT_EQ(r.err, "");
  // Its shim and temporary workspace are gone.
  EXPECT_TRUE(listDir(control).empty());
  // TMPDIR is this directory, so a temporary workspace left behind would be found here. Other
  // entries, such as the control folder, are allowed.
  for (const std::string &name : listDir(dir.path())) {
    EXPECT_FALSE(name.starts_with("kestal-doctor-")) << name;
  }
}

TEST_F(Doctor, EachBrokenPieceFailsItsCheckAndSaysHowToFixIt) {
  // The kit rule's other places for tsgo: a folder in the home, then PATH past the shim.
  const std::string home = dir.file("home");
  // The folder name holds the platform, linux-x64, so the case that finds tsgo in the home expects
  // to run there.
  const std::string inHome =
      home +
      "/.local/share/kestal-relay/tsgo/node_modules/@typescript/native-preview-linux-x64/lib";
  std::filesystem::create_directories(inHome);
  ASSERT_EQ(::symlink(kRealTsgo, (inHome + "/tsgo").c_str()), 0);
  std::filesystem::create_directories(dir.file("bin1"));
  std::filesystem::create_directories(dir.file("bin2"));
  // Two programs called tsgo on one PATH, of which the first is really the shim. doctor has to
  // recognise it by more than its name and go on to bin2.
  ASSERT_EQ(::symlink(kShim, dir.file("bin1/tsgo").c_str()), 0);
  ASSERT_EQ(::symlink(kRealTsgo, dir.file("bin2/tsgo").c_str()), 0);
  // A control folder others may write to: the shim refuses it.
  const std::string open = dir.file("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, so with 022 the folder would come out as 0755 and be
  // accepted. chmod ignores the umask and really gives 0777.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string good = dir.file("c");
  struct Case {
    std::string_view name;
    Env env;
    std::vector<std::string> args;
    std::string out; // pattern
  };
  // A failed check skips only those that depend on it: without tsgo there is no version, no
  // control folder check and no round trip, but live shims are still looked for. The loop expects
  // status 1 from each case, so the PATH case, whose tsgo is found, also uses the open folder to
  // fail. A pattern that ends in ** leaves the remaining lines unchecked.
  const Case cases[] = {
      {"tsgo names the shim",
       Env::base().set("KESTAL_RELAY_REAL_TSGO", kShim).set("KESTAL_RELAY_CONTROL_DIR", good),
       {},
       "ok   shim: *\n"
       "FAIL tsgo: " +
           std::string(kShim) +
           " (KESTAL_RELAY_REAL_TSGO) is kestal-relay-shim itself, which would start itself; fix: "
           "point KESTAL_RELAY_REAL_TSGO at the real tsgo, *\n"
           "skip tsgo version: needs the real tsgo\n"
           "skip control folder: " +
           good +
           ": checking it starts the shim, *\n"
           "ok   live shims: none running in " +
           good +
           "\n"
           "skip round trip: needs the shim and the real tsgo\n"},
      {"tsgo missing",
       Env::base()
           .set("KESTAL_RELAY_REAL_TSGO", "/nonexistent/tsgo")
           .set("KESTAL_RELAY_CONTROL_DIR", good),
       {},
       "ok   shim: *\nFAIL tsgo: /nonexistent/tsgo (KESTAL_RELAY_REAL_TSGO) cannot be run: No such "
       "file or directory; fix: *\n**"},
      {"the shim is not a shim",
       Env::base().set("KESTAL_RELAY_REAL_TSGO", kRealTsgo).set("KESTAL_RELAY_CONTROL_DIR", good),
       {"--shim", kFake},
       "FAIL shim: " + std::string(kFake) +
           " (--shim) did not answer --kestal-shim-identity (*); fix: *\n**"},
      {"a control folder others may write, with tsgo from the home",
       Env::base().set("HOME", home).set("KESTAL_RELAY_CONTROL_DIR", open),
       {},
       "ok   shim: *\n"
       "ok   tsgo: " +
           inHome +
           "/tsgo ($HOME/.local/share/kestal-relay)\n"
           "ok   tsgo version: 7.0.0-dev*\n"
           "FAIL control folder: " +
           open +
           ": the shim did not start there: kestal-relay-shim: *; fix: "
           "use a folder of your own *\n"
           "ok   live shims: none running in " +
           open +
           "\n"
           "skip round trip: needs a shim that starts\n"},
      {"tsgo from PATH, past the shim standing in for it",
       Env::base()
           .set("PATH", dir.file("bin1") + ":" + dir.file("bin2"))
           .set("KESTAL_RELAY_CONTROL_DIR", open),
       {},
       "ok   shim: *\nok   tsgo: " + dir.file("bin2") + "/tsgo (PATH)\n**"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<std::string> args = c.args;
    const CtlRan r = runCtl(
        {},
        [&] {
          std::vector<std::string> a = {"doctor"};
          a.insert(a.end(), args.begin(), args.end());
          // Adds the real shim only when the case names none, so that the case which passes the
          // fake as --shim keeps it.
          if (std::find(args.begin(), args.end(), "--shim") == args.end()) {
            a.insert(a.end(), {"--shim", kShim});
          }
          return a;
        }(),
        c.env);
    EXPECT_EQ(r.status, WaitStatus::exited(1)) << r.err;
    EXPECT_TRUE(globMatch(c.out, r.out)) << r.out;
    // A failed check is a result and belongs to the report on stdout; stderr stays empty.
    EXPECT_EQ(r.err, "");
  }
  // --json: the same checks as one object.
  const CtlRan json = runCtl({}, {"--json", "doctor", "--shim", kShim},
                             Env::base()
                                 .set("KESTAL_RELAY_REAL_TSGO", "/nonexistent/tsgo")
                                 .set("KESTAL_RELAY_CONTROL_DIR", good));
  EXPECT_EQ(json.status, WaitStatus::exited(1));
  const Json report = parseJson(json.out);
  // Ends the test if the output is not an object, since the lines below index into it.
  ASSERT_TRUE(report.is_object()) << json.out;
  EXPECT_EQ(report["ok"], false);
  // Flattened to "name status" strings, so that one comparison covers the names, the statuses and
  // their order.
  std::vector<std::string> statuses;
  for (const Json &c : report["checks"]) {
    statuses.push_back(c["check"].get<std::string>() + " " + c["status"].get<std::string>());
  }
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"shim ok", "tsgo fail", "tsgo version skip",
                                      "control folder skip", "live shims ok", "round trip skip"}));
  // Entry 1 is the failed tsgo check, as the comparison before has shown.
  EXPECT_TRUE(report["checks"][1].contains("fix"));
}

} // namespace
} // namespace kestal::proctest
