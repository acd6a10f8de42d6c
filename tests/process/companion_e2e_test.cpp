// The companion kit against the real tsgo: kestal-relay-ctl ask, and both example companions,
// beside an editor session on a copy of the example workspace. Each opens a draft that imports a
// workspace file as a carrier, gets tsgo's answers about it and closes it; the editor meanwhile
// receives nothing that names the carrier or its folder.
#include "process/ctl_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kestal::proctest {
namespace {

constexpr const char *kRealTsgo = KESTAL_REAL_TSGO_PATH;
constexpr const char *kWorkspace = KESTAL_EXAMPLE_WORKSPACE;

// What both examples print for their draft, which passes a string where greet wants a number.
constexpr std::string_view kExampleOutput =
    "hover: \"const line: string\"\n"
    "diagnostic 1:40 Type 'string' is not assignable to type 'number'.\n"
    "closed\n";

class CompanionKit : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(kRealTsgo, X_OK) != 0) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "the real tsgo is missing at " << kRealTsgo << " (scripts/setup installs it)";
      }
      GTEST_SKIP() << "the real tsgo is missing at " << kRealTsgo << "; run scripts/setup";
    }
    s.answerServerRequests(true);
    std::error_code ec;
    std::filesystem::copy(kWorkspace, ws, std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ASSERT_TRUE(s.start({kRealTsgo, {"--stdio"}, shimEnv().set("TMPDIR", tmp), ws}));
    started = true;
    ASSERT_TRUE(s.awaitAdvertisement());
    ASSERT_TRUE(s.editorSend(initializeFor(ws)));
    ASSERT_TRUE(s.editorResponse(0));
    ASSERT_TRUE(s.editorSend(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  }

  void TearDown() override {
    if (started && !s.shim().status()) {
      // Nothing of the carriers reached the editor: not their folder, not the draft's name.
      keepEditorsMoving({&s});
      s.drainEditor();
      for (const std::string &raw : s.transcript()) {
        EXPECT_EQ(raw.find(".kestal-carriers"), std::string::npos) << raw;
        EXPECT_EQ(raw.find("draft"), std::string::npos) << raw;
      }
      s.shim().closeStdin();
      s.shim().wait();
    }
  }

  RelaySession s;
  bool started = false; // a skipped or failed start leaves no shim to look at
  std::string ws = s.dir().file("ws");
  std::string tmp = s.dir().file("tmp");
};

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
    EXPECT_EQ(r.out, a.out + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CompanionKit, CppExampleGetsHoverAndDiagnosticsOfItsDraft) {
  Launch l{KESTAL_CPP_EXAMPLE_PATH, {ws}};
  l.env = ctlEnv(s.controlDir());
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

#ifdef KESTAL_PYTHON_PATH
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

} // namespace
} // namespace kestal::proctest
