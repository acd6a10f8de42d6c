// Relay mode against the scripted tsgo: how the shim starts its child, how it ends in every way
// that tsgo, the editor or a signal can end it, what it leaves behind, the bytes it relays, and
// the control socket as a companion meets it.
#include "process/relay_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kestal::proctest {
namespace {

// The wire pin of the API schema the shim is built against, worked out by hand from the table.
constexpr std::string_view kWirePin = "11805060530710887257";

constexpr std::string_view kEndNotification = R"({"jsonrpc":"2.0","method":"test/end"})";

const std::string kFatal =
    R"({"jsonrpc":"2.0","method":"kestal/fatal","params":{"detail":"relay stopped pumping","reason":"relayDeath"}})";

std::string fdLink(pid_t pid, int fd) {
  char buf[4096];
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("unreadable") : std::string(buf, static_cast<std::size_t>(n));
}

// Equal bytes, reported by the first difference rather than by printing megabytes.
testing::AssertionResult sameBytes(const std::string &got, const std::string &want) {
  if (got == want) {
    return testing::AssertionSuccess();
  }
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) {
    ++at;
  }
  return testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size() << "; first difference at " << at
         << ": got \"" << got.substr(at, 60) << "\", want \"" << want.substr(at, 60) << "\"";
}

// True when `text` has `n` characters, all lower-case hexadecimal digits.
bool isLowerHex(std::string_view text, std::size_t n) {
  return text.size() == n && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// True once no process reparented to the test (a shim's child or grandchild) is still running.
bool noProcessLeft() {
  return pollUntil([] { return childrenOf(::getpid()).empty(); }, Deadline::patient());
}

// What the fake starts beside itself with --grandchild --detached-grandchild --orphan: one
// helper in its group, one in a session of its own, one orphaned while the fake still runs.
const std::vector<std::string> kDescendantArgs{"--grandchild", "--detached-grandchild", "--orphan"};

struct Descendants {
  pid_t grandchild = 0;
  pid_t detached = 0;
  pid_t orphan = 0;

  // The fake's stderr lines announcing them, in the order it starts them.
  [[nodiscard]] std::string lines() const {
    return "grandchild " + std::to_string(grandchild) + "\ndetached " + std::to_string(detached) +
           "\norphan " + std::to_string(orphan) + "\n";
  }
};

// Waits until the fake announced all three and tracks them against a failing test.
std::optional<Descendants> awaitDescendants(RelaySession &s) {
  Descendants d;
  const bool all = s.pumpUntil([&] {
    const std::string &err = s.shim().stderrText();
    d.grandchild = pidAfter(err, "grandchild").value_or(0);
    d.detached = pidAfter(err, "detached").value_or(0);
    d.orphan = pidAfter(err, "orphan").value_or(0);
    return d.grandchild > 0 && d.detached > 0 && d.orphan > 0;
  });
  if (!all) {
    return std::nullopt;
  }
  for (const pid_t pid : {d.grandchild, d.detached, d.orphan}) {
    EXPECT_TRUE(s.leftovers().track(pid)) << pid;
    EXPECT_TRUE(isRunning(pid)) << pid;
  }
  EXPECT_EQ(readProcStat(d.orphan).value_or(ProcStat{}).ppid, s.shim().pid())
      << "an orphan comes to the shim";
  return d;
}

// Right after the shim was reaped: all three ended before it did, and it reaped them itself.
void expectEndedWithTheShim(RelaySession &s, const Descendants &d) {
  for (const pid_t pid : {d.grandchild, d.detached, d.orphan}) {
    EXPECT_TRUE(s.leftovers().waitGone(pid, Deadline::in(std::chrono::milliseconds(0)))) << pid;
  }
  EXPECT_TRUE(nothingLeftAtOnce());
}

std::string helloReply(int id, const Advertisement &ad, pid_t shim, int connection) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","result":{"capabilities":["carrierInjection","apiSession","waitInitialized","featureRequests"],"editorSessionGeneration":)" +
         std::to_string(ad.generation) + R"(,"protocol":2,"sessionId":"ctl-)" +
         std::to_string(shim) + "-" + std::to_string(connection) + R"(","wirePin":)" +
         std::string(kWirePin) + "}}";
}

// Waits for the fake's "ready <pid>" line and returns the pid.
std::optional<pid_t> awaitStderrPid(RelaySession &s, std::string_view label) {
  std::optional<pid_t> pid;
  s.pumpUntil([&] { return (pid = pidAfter(s.shim().stderrText(), label)).has_value(); });
  return pid;
}

TEST(RelayLaunch, TsgoThatCannotStartIsReportedAndNothingIsCreated) {
  struct Case {
    std::string_view name;
    std::string realTsgo;
    std::string wantErr;
  };
  const Case cases[] = {
      {"missing absolute path", "/nonexistent/tsgo",
       "kestal-relay-shim: spawn real tsgo \"/nonexistent/tsgo\": No such file or directory (os "
       "error 2)\n"},
      {"name not found on PATH", "kestal-no-such-tsgo",
       "kestal-relay-shim: spawn real tsgo \"kestal-no-such-tsgo\": No such file or directory "
       "(os error 2)\n"},
      {"empty path", "",
       "kestal-relay-shim: spawn real tsgo \"\": No such file or directory (os error 2)\n"},
      {"file that is not executable", "@DIR/plain",
       "kestal-relay-shim: spawn real tsgo \"@DIR/plain\": Permission denied (os error 13)\n"},
      {"a directory", "@DIR",
       "kestal-relay-shim: spawn real tsgo \"@DIR\": Permission denied (os error 13)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    ASSERT_TRUE(writeFile(s.dir().file("plain"), "#!/bin/sh\n", 0644));
    ASSERT_TRUE(s.start({withDir(c.realTsgo, s.dir().path()), {"--stdio"}}));
    EXPECT_EQ(s.shim().wait(), WaitStatus::exited(1));
    EXPECT_EQ(s.editorBytes(), "");
    EXPECT_EQ(s.shim().stderrText(), withDir(c.wantErr, s.dir().path()));
    EXPECT_EQ(listDir(s.dir().path()), std::vector<std::string>{"plain"})
        << "no control directory, socket or advertisement";
  }
}

TEST(RelayLaunch, TsgoLeadsItsOwnSessionOnPipesWithTheForwardedArgumentsAndEnvironment) {
  RelaySession s;
  const std::string ids = s.dir().file("ids");
  const std::string argv = s.dir().file("argv");
  const std::string env = s.dir().file("env");
  const std::vector<std::string> tsgoArgs{"--stdio",
                                          "--ids-file",
                                          ids,
                                          "--argv-file",
                                          argv,
                                          "--env-file",
                                          env,
                                          "--env",
                                          "FOO",
                                          "--env",
                                          "KESTAL_RELAY_SESSION_KEY",
                                          "",
                                          "a b"};
  ASSERT_TRUE(s.start({kFake, tsgoArgs, shimEnv().set("FOO", "bar baz"), s.dir().path()}));
  ASSERT_TRUE(s.awaitAdvertisement());
  std::string idsText;
  ASSERT_TRUE(s.pumpUntil([&] {
    idsText = readFile(ids).value_or("");
    return idsText.find("\nstderr ") != std::string::npos && idsText.back() == '\n';
  })) << idsText;

  // Both are still running, so their descriptors and groups can be compared.
  const pid_t shim = s.shim().pid();
  const std::optional<pid_t> tsgo = s.tsgoPid();
  ASSERT_TRUE(tsgo);
  const std::optional<ProcStat> shimStat = readProcStat(shim);
  ASSERT_TRUE(shimStat);
  EXPECT_EQ(idsValue(idsText, "pid"), std::to_string(*tsgo));
  EXPECT_EQ(idsValue(idsText, "ppid"), std::to_string(shim));
  EXPECT_EQ(idsValue(idsText, "pgid"), std::to_string(*tsgo)) << "leads its own process group";
  EXPECT_EQ(idsValue(idsText, "sid"), std::to_string(*tsgo)) << "leads its own session";
  EXPECT_NE(shimStat->pgid, *tsgo);
  EXPECT_NE(shimStat->sid, *tsgo);
  EXPECT_EQ(idsValue(idsText, "cwd"), s.dir().path());
  const std::string tsgoIn = idsValue(idsText, "stdin").value_or("");
  const std::string tsgoOut = idsValue(idsText, "stdout").value_or("");
  EXPECT_EQ(tsgoIn.rfind("pipe:", 0), 0u) << tsgoIn;
  EXPECT_EQ(tsgoOut.rfind("pipe:", 0), 0u) << tsgoOut;
  EXPECT_NE(tsgoIn, fdLink(shim, 0)) << "a pipe of the shim's own, not the editor's";
  EXPECT_NE(tsgoOut, fdLink(shim, 1)) << "a pipe of the shim's own, not the editor's";
  EXPECT_EQ(idsValue(idsText, "stderr"), fdLink(shim, 2)) << "the shim's own standard error";

  std::vector<std::string> wantArgv{kFake, "--lsp"};
  wantArgv.insert(wantArgv.end(), tsgoArgs.begin(), tsgoArgs.end());
  EXPECT_EQ(readFile(argv), lines(wantArgv));
  EXPECT_EQ(readFile(env), "FOO=bar baz\nKESTAL_RELAY_SESSION_KEY=k\n");

  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  EXPECT_EQ(s.shim().stderrText(), "");
}

TEST(RelayLaunch, ShimKilledOutrightTakesTsgoWithIt) {
  RelaySession s;
  // It stays past the end of its input, which comes with the shim's death: only the kernel's
  // signal can end it.
  ASSERT_TRUE(s.start({kFake, {"--stdio", "--when", "eof", "--hang"}}));
  ASSERT_TRUE(s.awaitAdvertisement());
  const std::optional<pid_t> tsgo = s.tsgoPid();
  ASSERT_TRUE(tsgo);
  ASSERT_TRUE(s.shim().sendSignal(SIGKILL));
  EXPECT_EQ(s.shim().wait(), WaitStatus::killedBy(SIGKILL));
  // Now an orphan of ours, ended by the parent-death signal.
  EXPECT_EQ(s.leftovers().reap(*tsgo), WaitStatus::killedBy(SIGKILL));
}

TEST(RelayLaunch, EditorInitializeWrittenAtOnceReachesTsgoUnchanged) {
  RelaySession s;
  const std::string record = s.dir().file("record");
  ASSERT_TRUE(s.start({kFake, {"--stdio", "--record", record}}));
  const std::string body =
      " {\"jsonrpc\" : \"2.0\", \"id\":0,\"method\":\"initialize\",\"params\":{\"processId\":null,"
      "\"rootUri\":\"file:///w\",\"capabilities\":{},\"x\":\"\\u00e9\xc3\xa9\"}}\r\n";
  // Written the moment the shim runs, while its control start-up is still ahead or under way:
  // the relay moves the editor's traffic from the start.
  const std::string initialize =
      "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\ncontent-length:  " +
      std::to_string(body.size()) + " \r\n\r\n" + body;
  ASSERT_TRUE(s.shim().writeStdin(initialize));
  EXPECT_TRUE(s.pumpUntil([&] { return readFile(record) == initialize; }))
      << readFile(record).value_or("<no record>");
  EXPECT_TRUE(s.awaitAdvertisement());
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  EXPECT_EQ(s.editorBytes(), "");
}

TEST(RelayForwarding, EditorFramesReachTsgoAndItsEchoesReachTheEditorByteForByte) {
  RelaySession s;
  const std::string record = s.dir().file("record");
  ASSERT_TRUE(s.start({kFake, {"--stdio", "--echo", "--record", record}}));
  ASSERT_TRUE(s.awaitAdvertisement());

  const std::string a = R"({"jsonrpc":"2.0","method":"a"})";
  struct Piece {
    std::string_view name;
    std::string bytes;
    bool forwarded;
  };
  const Piece pieces[] = {
      {"plain request",
       frame(R"({"id":1,"jsonrpc":"2.0","method":"textDocument/hover","params":{}})"), true},
      {"lower-case name, spaces around the value",
       "content-length:   " + std::to_string(a.size()) + "  \r\n\r\n" + a, true},
      {"Content-Type after the length",
       "Content-Length: " + std::to_string(a.size()) +
           "\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n" + a,
       true},
      {"unknown header before the length",
       "X-Trace: 7\r\nCONTENT-LENGTH: " + std::to_string(a.size()) + "\r\n\r\n" + a, true},
      {"white space around the body", frame(" \r\n{ \"jsonrpc\" : \"2.0\",\"method\":\"b\"}\t\n"),
       true},
      {"body that is not an object", frame(R"([1,"two",{"3":null}])"), true},
      {"escapes and non-ASCII text",
       frame("{\"jsonrpc\":\"2.0\",\"method\":\"c\",\"params\":\"Gr\xc3\xbc\xc3\x9f"
             "e \xe2\x9c\x93 \\u00e9 \\/ \\\"\"}"),
       true},
      {"id kestal, one byte short of the reserved prefix",
       frame(R"({"id":"kestal","jsonrpc":"2.0","method":"d"})"), true},
      {"id xkestal:1", frame(R"({"id":"xkestal:1","jsonrpc":"2.0","method":"e"})"), true},
      {"reserved id", frame(R"({"id":"kestal:5","jsonrpc":"2.0","method":"f"})"), false},
      {"id with a capital K", frame(R"({"id":"Kestal:5","jsonrpc":"2.0","method":"g"})"), true},
      {"multi-megabyte frame",
       frame(R"({"jsonrpc":"2.0","method":"test/big","params":{"text":")" +
             std::string(std::size_t{3} << 20, 'x') + R"("}})"),
       true},
  };
  std::string want;
  for (const Piece &p : pieces) {
    SCOPED_TRACE(p.name);
    // Three writes per frame: inside the header, inside the body, the rest. The shim reads
    // whatever has arrived, so a frame usually reaches it in pieces.
    const std::size_t cut1 = 9;
    const std::size_t cut2 = p.bytes.size() - 5;
    ASSERT_TRUE(s.shim().writeStdin(p.bytes.substr(0, cut1)));
    ASSERT_TRUE(s.shim().writeStdin(p.bytes.substr(cut1, cut2 - cut1)));
    ASSERT_TRUE(s.shim().writeStdin(p.bytes.substr(cut2)));
    if (p.forwarded) {
      want += p.bytes;
      ASSERT_TRUE(s.awaitEditorBytes(want.size())) << s.editorBytes().size() << " bytes so far";
    }
  }
  EXPECT_TRUE(sameBytes(s.editorBytes(), want)) << "what the editor received";
  EXPECT_TRUE(sameBytes(readFile(record).value_or(""), want)) << "what tsgo received";
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  EXPECT_TRUE(sameBytes(s.editorBytes(), want));
}

TEST(RelayForwarding, TsgoFramesReachTheEditorByteForByteWhateverTheirHeadersAndChunks) {
  const std::string b1 =
      R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"one","type":3}})";
  const std::string b2 = R"({"id":41,"jsonrpc":"2.0","result":{"unasked":true}})";
  const std::string b3 = "{\"jsonrpc\":\"2.0\",\"method\":\"$/progress\",\"params\":{\"value\":"
                         "\"\xc3\xa9\\u00e9\",\"token\":\"t\"}} \r\n";
  const std::string f1 =
      "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: " +
      std::to_string(b1.size()) + "\r\n\r\n" + b1;
  const std::string f2 = "content-length: +" + std::to_string(b2.size()) + "  \r\n\r\n" + b2;
  const std::string f3 =
      "Content-Length: " + std::to_string(b3.size()) + "\r\nX-Other: y\r\n\r\n" + b3;
  const std::size_t cut2 = 7;              // inside the second frame's header
  const std::size_t cut3 = f3.size() - 10; // inside the third frame's body

  RelaySession s;
  ASSERT_TRUE(s.start({kFake,
                       {"--stdio", "--send-raw", f1 + f2.substr(0, cut2), "--when", "frame:1",
                        "--send-raw", f2.substr(cut2) + f3.substr(0, cut3), "--when", "frame:2",
                        "--send-raw", f3.substr(cut3)}}));
  ASSERT_TRUE(s.awaitAdvertisement());
  const std::string next = R"({"jsonrpc":"2.0","method":"test/next"})";
  std::string want = f1;
  ASSERT_TRUE(s.awaitEditorBytes(want.size()));
  EXPECT_TRUE(sameBytes(s.editorBytes(), want));
  ASSERT_TRUE(s.editorSend(next));
  want += f2;
  ASSERT_TRUE(s.awaitEditorBytes(want.size()));
  EXPECT_TRUE(sameBytes(s.editorBytes(), want));
  ASSERT_TRUE(s.editorSend(next));
  want += f3;
  ASSERT_TRUE(s.awaitEditorBytes(want.size()));
  EXPECT_TRUE(sameBytes(s.editorBytes(), want));
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  EXPECT_TRUE(sameBytes(s.editorBytes(), want));
}

TEST(RelaySupervision, TsgoEndingWhileTheEditorStaysEndsTheShimTheSameWay) {
  struct Case {
    std::string_view name;
    std::vector<std::string> fakeArgs; // run when the editor sends test/end
    int outsideSignal;                 // instead: this signal sent to tsgo by someone else
    WaitStatus want;
  };
  const Case cases[] = {
      {"exits with 3", {"--exit", "3"}, 0, WaitStatus::exited(3)},
      {"exits with 0", {"--exit", "0"}, 0, WaitStatus::exited(0)},
      {"dies by SIGSEGV", {"--kill", "11"}, 0, WaitStatus::killedBy(SIGSEGV)},
      {"dies by SIGABRT", {"--kill", "6"}, 0, WaitStatus::killedBy(SIGABRT)},
      // Only the shim's own kill means 0; someone else's SIGKILL is passed on.
      {"killed by SIGKILL from outside", {}, SIGKILL, WaitStatus::killedBy(SIGKILL)},
      {"killed by SIGTERM from outside", {}, SIGTERM, WaitStatus::killedBy(SIGTERM)},
      // The relay stops when tsgo's output ends; the lingering tsgo is killed by the shim.
      {"closes its output and lingers", {"--close-stdout", "--hang"}, 0, WaitStatus::exited(0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    std::vector<std::string> args{"--stdio", "--ready"};
    // What tsgo started must not outlive the shim, however tsgo ended.
    args.insert(args.end(), kDescendantArgs.begin(), kDescendantArgs.end());
    args.insert(args.end(), {"--when", "method:test/end"});
    args.insert(args.end(), c.fakeArgs.begin(), c.fakeArgs.end());
    ASSERT_TRUE(s.start({kFake, args}));
    ASSERT_TRUE(s.awaitAdvertisement());
    const std::optional<pid_t> tsgo = awaitStderrPid(s, "ready");
    ASSERT_TRUE(tsgo);
    const std::optional<Descendants> started = awaitDescendants(s);
    ASSERT_TRUE(started) << s.shim().stderrText();
    ASSERT_EQ(s.tsgoPid().value_or(-1), *tsgo);
    if (c.outsideSignal != 0) {
      ASSERT_EQ(::kill(*tsgo, c.outsideSignal), 0);
    } else {
      ASSERT_TRUE(s.editorSend(kEndNotification));
    }
    // The editor's input stays open throughout.
    EXPECT_EQ(s.shim().wait(), c.want);
    expectEndedWithTheShim(s, *started);
    EXPECT_EQ(s.editorBytes(), "");
    EXPECT_EQ(s.shim().stderrText(), "ready " + std::to_string(*tsgo) + "\n" + started->lines());
    EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{})
        << "socket, its directory and the advertisement removed";
    EXPECT_TRUE(s.leftovers().waitGone(*tsgo));
    EXPECT_TRUE(noProcessLeft());
    EXPECT_EQ(zombiesLeft(), std::vector<pid_t>{});
  }
}

// tsgo's exit is seen by itself, not through the end of its output, which a helper it started
// may hold open: the shim ends with tsgo's status and the helper goes with tsgo's group.
TEST(RelaySupervision, TsgoExitingWhileAHelperHoldsItsOutputEndsTheShimWithItsStatus) {
  RelaySession s;
  ASSERT_TRUE(s.start(
      {kFake,
       {"--stdio", "--ready", "--output-holder", "--when", "method:test/end", "--exit", "3"}}));
  ASSERT_TRUE(s.awaitAdvertisement());
  const std::optional<pid_t> tsgo = awaitStderrPid(s, "ready");
  ASSERT_TRUE(tsgo);
  const std::optional<pid_t> holder = awaitStderrPid(s, "holder");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(s.leftovers().track(*holder));
  ASSERT_TRUE(s.editorSend(kEndNotification));
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(3));
  EXPECT_TRUE(s.leftovers().waitGone(*holder, Deadline::in(std::chrono::milliseconds(0))));
  EXPECT_TRUE(noProcessLeft());
}

TEST(RelaySupervision, SignalToTheShimKillsTsgosWholeGroupAndEndsTheShimByThatSignal) {
  struct Case {
    std::string_view name;
    std::vector<int> sent;
    int want;
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}, SIGTERM},
      {"SIGHUP", {SIGHUP}, SIGHUP},
      {"SIGQUIT", {SIGQUIT}, SIGQUIT},
      {"SIGINT", {SIGINT}, SIGINT},
      // The second one lands during the shutdown and must not disturb it.
      {"SIGINT twice", {SIGINT, SIGINT}, SIGINT},
      {"SIGTERM then SIGHUP", {SIGTERM, SIGHUP}, SIGTERM},
  };
  // The shutdown has begun once the advertisement is gone (the shim takes it away first).
  auto advertised = [](const std::string &dir) {
    const std::vector<std::string> names = listDir(dir);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string &name) { return name.ends_with(".json"); });
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    std::vector<std::string> args{"--stdio", "--ready"};
    args.insert(args.end(), kDescendantArgs.begin(), kDescendantArgs.end());
    ASSERT_TRUE(s.start({kFake, args}));
    ASSERT_TRUE(s.awaitAdvertisement());
    const std::optional<pid_t> tsgo = awaitStderrPid(s, "ready");
    const std::optional<Descendants> started = awaitDescendants(s);
    ASSERT_TRUE(tsgo && started) << s.shim().stderrText();
    ASSERT_EQ(s.tsgoPid().value_or(-1), *tsgo);

    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      // Two signals pending at once reach the shim in the kernel's order, not in the order sent:
      // a later one waits until the first has started the shutdown.
      if (i > 0)
        (void)pollUntil([&] { return !advertised(s.controlDir()); }, Deadline::patient());
      (void)::kill(s.shim().pid(), c.sent[i]); // it may find the shim already gone
    }
    EXPECT_EQ(s.shim().wait(), WaitStatus::killedBy(c.want));
    // What tsgo started went with it, in its group or not; the sleepers end only by a signal,
    // and the shim reaped them itself, so none reaches the test.
    expectEndedWithTheShim(s, *started);
    EXPECT_EQ(s.editorBytes(), "");
    EXPECT_EQ(s.shim().stderrText(), "ready " + std::to_string(*tsgo) + "\n" + started->lines());
    EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{});
    EXPECT_TRUE(s.leftovers().waitGone(*tsgo));
    EXPECT_TRUE(noProcessLeft());
    EXPECT_EQ(zombiesLeft(), std::vector<pid_t>{});
  }
}

TEST(RelaySupervision, EditorClosingItsInputGivesTsgoAMomentAndThenEndsWithItsStatus) {
  struct Case {
    std::string_view name;
    std::vector<std::string> atEof; // what the fake does at end of its input
    bool hangsAtStart;              // never reads its input at all
    WaitStatus want;
  };
  const Case cases[] = {
      {"tsgo exits with 0", {}, false, WaitStatus::exited(0)},
      {"tsgo exits with 1", {"--exit", "1"}, false, WaitStatus::exited(1)},
      {"tsgo dies by SIGTERM", {"--kill", "15"}, false, WaitStatus::killedBy(SIGTERM)},
      // Killed by the shim after the grace period: its own kill means 0.
      {"tsgo stays", {"--hang"}, false, WaitStatus::exited(0)},
      {"tsgo never reads", {}, true, WaitStatus::exited(0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    std::vector<std::string> args{"--stdio", "--ready"};
    // Whether tsgo ends by itself or by the shim's kill, what it started goes too.
    args.insert(args.end(), kDescendantArgs.begin(), kDescendantArgs.end());
    if (c.hangsAtStart) {
      args.push_back("--hang");
    }
    // The line on stderr shows that tsgo saw the end of its own input.
    args.insert(args.end(), {"--when", "eof", "--stderr", "eof\n"});
    args.insert(args.end(), c.atEof.begin(), c.atEof.end());
    ASSERT_TRUE(s.start({kFake, args}));
    ASSERT_TRUE(s.awaitAdvertisement());
    const std::optional<pid_t> tsgo = awaitStderrPid(s, "ready");
    ASSERT_TRUE(tsgo);
    ASSERT_EQ(s.tsgoPid().value_or(-1), *tsgo);
    const std::optional<Descendants> started = awaitDescendants(s);
    ASSERT_TRUE(started) << s.shim().stderrText();
    std::string wantErr = "ready " + std::to_string(*tsgo) + "\n" + started->lines();
    if (!c.hangsAtStart) {
      wantErr += "eof\n";
    }

    s.shim().closeStdin();
    EXPECT_EQ(s.shim().wait(), c.want);
    expectEndedWithTheShim(s, *started);
    EXPECT_EQ(s.editorBytes(), "");
    EXPECT_EQ(s.shim().stderrText(), wantErr);
    EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{});
    EXPECT_TRUE(s.leftovers().waitGone(*tsgo));
    EXPECT_TRUE(noProcessLeft());
    EXPECT_EQ(zombiesLeft(), std::vector<pid_t>{});
  }
}

TEST(RelayStartup, ControlDirectoryThatBindRefusesEndsTheShimWithStatusOne) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    std::string_view name;
    std::function<bool(const std::string &work)> prepare;
    std::string controlDir;
    std::string wantErr;
    std::vector<std::string> wantLeft; // what the work directory holds afterwards
  };
  // Short names keep the socket path in its normal form, under the refused directory.
  const Case cases[] = {
      {"a symbolic link to a good directory",
       [](const std::string &work) {
         return ::mkdir((work + "/t").c_str(), 0700) == 0 &&
                ::symlink("t", (work + "/l").c_str()) == 0;
       },
       "@DIR/l",
       "kestal-relay-shim: bind control endpoint: tsgo transport error: control dir "
       "\"@DIR/l\" is a symlink; refusing to bind through it (a swappable symlinked control "
       "dir could redirect the control socket to an unchecked target). Pass a real directory "
       "as --control-dir.\n",
       {"l", "t"}},
      {"a directory everyone may write",
       [](const std::string &work) {
         const std::string dir = work + "/o";
         return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0777) == 0;
       },
       "@DIR/o",
       "kestal-relay-shim: bind control endpoint: tsgo transport error: control dir "
       "\"@DIR/o\" is unsafe (mode 0o777, owner uid " +
           uid +
           "): it must be a dir you own with no group/other write bits, or a sticky dir (like "
           "the system temp dir) owned by you or root. A group/other-writable non-sticky dir "
           "\xe2\x80\x94 or a sticky dir owned by another non-root user \xe2\x80\x94 lets another "
           "local user swap the control socket's private parent.\n",
       {"o"}},
      {"a link planted above the control directory",
       [](const std::string &work) {
         return ::mkdir((work + "/t").c_str(), 0700) == 0 &&
                ::symlink("t", (work + "/l").c_str()) == 0;
       },
       "@DIR/l/c",
       "kestal-relay-shim: bind control endpoint: tsgo transport error: control dir "
       "\"@DIR/l/c\" has an unsafe ancestor \"@DIR/l\" (a symlink): every directory above the "
       "control dir must be a real directory (no symlink) owned by you or root, with no "
       "group/other write bits unless sticky. Otherwise another local user could swap it and "
       "redirect the control dir.\n",
       {"l", "t"}},
      {"a path under a regular file",
       [](const std::string &work) { return writeFile(work + "/f", "x"); },
       "@DIR/f/c",
       "kestal-relay-shim: bind control endpoint: tsgo transport error: stat control dir "
       "\"@DIR/f/c\" failed: Not a directory (os error 20)\n",
       {"f"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    TempDir reports;
    const std::string work = s.dir().path();
    ASSERT_TRUE(c.prepare(work));
    const std::string ids = reports.file("ids");
    std::vector<std::string> args{"--stdio", "--ids-file", ids};
    args.insert(args.end(), kDescendantArgs.begin(), kDescendantArgs.end());
    args.push_back("--hang");
    RelayLaunch launch{kFake, args};
    launch.controlDir = withDir(c.controlDir, work);
    ASSERT_TRUE(s.start(launch));
    EXPECT_EQ(s.shim().wait(), WaitStatus::exited(1));
    // Ended and reaped by the shim, with whatever it had started by then; nothing is left to
    // a parent-death signal.
    EXPECT_TRUE(nothingLeftAtOnce());
    EXPECT_EQ(s.editorBytes(), "");
    // The fake's own announcements, as far as it got before it was killed, come first.
    const std::string err = s.shim().stderrText();
    const std::size_t ours = std::min(err.find("kestal-relay-shim: "), err.size());
    EXPECT_EQ(err.substr(ours), withDir(c.wantErr, work));
    for (std::size_t at = 0; at < ours; at = err.find('\n', at) + 1) {
      const std::string_view line = std::string_view(err).substr(at, err.find('\n', at) - at);
      EXPECT_TRUE(line.starts_with("grandchild ") || line.starts_with("detached ") ||
                  line.starts_with("orphan "))
          << line;
    }
    EXPECT_EQ(listDir(work), c.wantLeft);
    for (const std::string &dir : {std::string("/o"), std::string("/t")}) {
      EXPECT_EQ(listDir(work + dir), std::vector<std::string>{}) << dir;
    }
    EXPECT_TRUE(noProcessLeft());
    const std::optional<pid_t> tsgo = pidAfter(readFile(ids).value_or(""), "pid");
    if (tsgo && s.leftovers().track(*tsgo)) {
      EXPECT_TRUE(s.leftovers().waitGone(*tsgo, Deadline::in(std::chrono::milliseconds(0))));
    }
  }
}

TEST(RelayStartup, AdvertisementNamesAPrivateSocketThatAcceptsAsSoonAsTheFileExists) {
  struct Case {
    std::string_view name;
    std::string controlDir; // under @DIR; empty: the session's short default
    bool shortForm;         // the socket under TMPDIR, named ctl.sock
    mode_t umask = 022;     // the shim's
  };
  const Case cases[] = {
      {"socket under the control directory", "", false},
      // One socket path over 100 bytes: the socket moves to TMPDIR, the record stays.
      {"control directory too long for a socket path", "/" + std::string(80, 'd'), true},
      // What the shim creates stays private, so it passes the shim's own checks.
      {"control directory created under umask 002", "/n", false, 002},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    const std::string tmp = s.dir().file("t");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    RelayLaunch launch{kFake, {"--stdio"}, shimEnv().set("TMPDIR", tmp)};
    if (!c.controlDir.empty()) {
      launch.controlDir = s.dir().path() + c.controlDir;
    }
    const mode_t testMask = ::umask(c.umask); // inherited by the shim
    const bool started = s.start(launch);
    ::umask(testMask);
    ASSERT_TRUE(started);
    const std::optional<Advertisement> ad = s.awaitAdvertisement();
    ASSERT_TRUE(ad);
    // Connect at once: the socket was bound before the advertisement was written.
    std::string error;
    std::optional<Companion> companion = Companion::connect(ad->endpoint, &error);
    EXPECT_TRUE(companion) << error;

    const std::string pid = std::to_string(s.shim().pid());
    std::vector<std::string> keys;
    for (const auto &item : ad->fields.items()) {
      keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"advertisementVersion", "protocol", "endpoint", "nonce",
                                        "pid", "sessionKey", "realTsgo", "realTsgoHash", "wirePin",
                                        "editorSessionGeneration"}));
    EXPECT_EQ(ad->fields["advertisementVersion"], 1);
    EXPECT_EQ(ad->fields["protocol"], 2);
    EXPECT_EQ(ad->fields["pid"], s.shim().pid());
    EXPECT_EQ(ad->fields["sessionKey"], "k");
    EXPECT_EQ(ad->fields["realTsgo"], kFake);
    EXPECT_EQ(std::to_string(ad->wirePin), kWirePin);
    EXPECT_TRUE(isLowerHex(ad->nonce, 64)) << ad->nonce;

    // <base>/kr-ctl-<16 hex>/<name>, the name being ctl.sock in the short form and
    // kestal-relay-ctl-<key>-<pid>-<16 hex>.sock otherwise.
    const std::string &e = ad->endpoint;
    const std::string dirPrefix = (c.shortForm ? tmp : s.controlDir()) + "/kr-ctl-";
    const std::size_t nameAt = dirPrefix.size() + 16;
    const std::string namePrefix = c.shortForm ? "/ctl.sock" : "/kestal-relay-ctl-k-" + pid + "-";
    const std::size_t wantSize = nameAt + namePrefix.size() + (c.shortForm ? 0 : 16 + 5);
    EXPECT_TRUE(e.size() == wantSize && e.rfind(dirPrefix, 0) == 0 &&
                isLowerHex(std::string_view(e).substr(dirPrefix.size(), 16), 16) &&
                e.compare(nameAt, namePrefix.size(), namePrefix) == 0 &&
                (c.shortForm ||
                 (isLowerHex(std::string_view(e).substr(nameAt + namePrefix.size(), 16), 16) &&
                  e.compare(e.size() - 5, 5, ".sock") == 0)))
        << e;
    EXPECT_EQ(modeOf(e.substr(0, nameAt)), S_IFDIR | 0700);
    EXPECT_EQ(modeOf(s.controlDir()), S_IFDIR | 0700) << "created by the shim";
    EXPECT_EQ(modeOf(e), S_IFSOCK | 0600);
    EXPECT_EQ(modeOf(s.advertisementPath()), S_IFREG | 0600);
    EXPECT_EQ(readFile(s.advertisementPath()).value_or("").back(), '}');

    s.shim().closeStdin();
    EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
    EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{});
    EXPECT_EQ(listDir(tmp), std::vector<std::string>{});
  }
}

TEST(ControlSession, HelloProvesTheNonceAndWaitInitializedFollowsTheEditorsInitialize) {
  const std::string initAnswer =
      R"({"capabilities":{},"serverInfo":{"name":"fake","version":"1.2.3"}})";
  RelaySession s;
  ASSERT_TRUE(s.start({kFake, {"--stdio", "--answer", "initialize=" + initAnswer}}));
  const std::optional<Advertisement> ad = s.awaitAdvertisement();
  ASSERT_TRUE(ad);
  const pid_t pid = s.shim().pid();
  std::optional<Companion> c = Companion::connect(ad->endpoint);
  ASSERT_TRUE(c);

  EXPECT_EQ(
      c->call(s, 1, "kestal/status", "null"),
      R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other control method"},"id":1,"jsonrpc":"2.0"})");
  Advertisement wrong = *ad;
  wrong.nonce.back() = wrong.nonce.back() == '0' ? '1' : '0';
  EXPECT_EQ(
      c->call(s, 2, "kestal/hello", helloParams(wrong)),
      R"({"error":{"code":-32011,"message":"kestal control nonce mismatch: the presented nonce does not match the shim advertisement"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(c->call(s, 3, "kestal/hello", helloParams(*ad)), helloReply(3, *ad, pid, 0));
  EXPECT_EQ(
      c->call(s, 4, "kestal/status", "{}"),
      R"({"id":4,"jsonrpc":"2.0","result":{"apiSessionActive":false,"helloCompleted":true,"initialized":false,"openCarriers":0,"protocol":2}})");

  // Asked before the editor's initialize: answered once tsgo has answered the editor.
  ASSERT_TRUE(c->send(R"({"id":5,"jsonrpc":"2.0","method":"kestal/waitInitialized"})"));
  ASSERT_TRUE(s.editorSend(
      R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"processId":null,"rootUri":"file:///w","workspaceFolders":null}})"));
  EXPECT_EQ(s.editorFrame(), frame(R"({"id":0,"jsonrpc":"2.0","result":)" + initAnswer + "}"));
  const std::string witness =
      R"({"observedInitializeId":0,"rootUri":"file:///w","serverInfoVersion":"1.2.3","workspaceFolders":null})";
  EXPECT_EQ(c->next(s), R"({"id":5,"jsonrpc":"2.0","result":)" + witness + "}");
  EXPECT_EQ(
      c->call(s, 6, "kestal/status", "null"),
      R"({"id":6,"jsonrpc":"2.0","result":{"apiSessionActive":false,"helloCompleted":true,"initialized":true,"openCarriers":0,"protocol":2}})");
  EXPECT_EQ(c->call(s, 7, "kestal/waitInitialized", "null"),
            R"({"id":7,"jsonrpc":"2.0","result":)" + witness + "}");

  // Each connection proves the nonce for itself and gets the next number.
  std::optional<Companion> second = Companion::connect(ad->endpoint);
  ASSERT_TRUE(second);
  EXPECT_EQ(
      second->call(s, 1, "kestal/waitInitialized", "null"),
      R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other control method"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(second->call(s, 2, "kestal/hello", helloParams(*ad)), helloReply(2, *ad, pid, 1));

  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{});
}

TEST(ControlSession, WhatTsgoSaysAboutACompanionsCarrierNeverReachesTheEditor) {
  const std::string range = R"({"end":{"character":1,"line":0},"start":{"character":0,"line":0}})";
  const std::string diagCarrier =
      R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":[],"uri":"file:///w/c.ts"}})";
  const std::string diagOther =
      R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":[],"uri":"file:///w/a.ts"}})";
  const std::string logCarrier =
      R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"checking /w/c.ts now","type":3}})";
  const std::string logOther =
      R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"checking the rest","type":3}})";
  const std::string applyEdit =
      R"({"id":7,"jsonrpc":"2.0","method":"workspace/applyEdit","params":{"edit":{"changes":{"file:///w/c.ts":[]}}}})";
  const std::string showDocument =
      R"({"id":8,"jsonrpc":"2.0","method":"window/showDocument","params":{"uri":"file:///w/c.ts"}})";
  const std::string hoverResult =
      R"({"uri":"file:///w/c.ts","contents":{"value":"x","kind":"plaintext"}})";

  RelaySession s;
  const std::string record = s.dir().file("record");
  ASSERT_TRUE(s.start(
      {kFake,
       {"--stdio",
        "--record",
        record,
        "--answer",
        R"(textDocument/diagnostic={"items":[],"kind":"full"})",
        "--answer",
        "textDocument/definition=[{\"range\":" + range + R"(,"uri":"file:///w/c.ts"},{"range":)" +
            range + R"(,"uri":"file:///w/a.ts"}])",
        "--answer",
        "textDocument/hover=" + hoverResult,
        "--answer",
        R"(test/ping={"pong":true})",
        "--when",
        "method:textDocument/didOpen",
        "--send",
        diagCarrier,
        "--send",
        diagOther,
        "--send",
        logCarrier,
        "--send",
        logOther,
        "--send",
        applyEdit,
        "--send",
        showDocument,
        "--when",
        "method:textDocument/didClose",
        "--send",
        diagCarrier}}));
  const std::optional<Advertisement> ad = s.awaitAdvertisement();
  ASSERT_TRUE(ad);
  std::optional<Companion> c = Companion::connect(ad->endpoint);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->call(s, 1, "kestal/hello", helloParams(*ad)), helloReply(1, *ad, s.shim().pid(), 0));

  // Synced: tsgo has answered the barrier behind the didOpen, so whatever it said about the
  // carrier on the way has passed the relay before the editor's next request.
  EXPECT_EQ(
      c->call(
          s, 2, "kestal/carrierDidOpenSynced",
          R"({"languageId":"typescript","text":"export {};\n","uri":"file:///w/c.ts","version":1})"),
      R"({"id":2,"jsonrpc":"2.0","result":{"ok":true}})");
  ASSERT_TRUE(s.editorSend(
      R"({"id":1,"jsonrpc":"2.0","method":"textDocument/definition","params":{"position":{"character":0,"line":0},"textDocument":{"uri":"file:///w/a.ts"}}})"));
  ASSERT_TRUE(s.editorSend(
      R"({"id":2,"jsonrpc":"2.0","method":"textDocument/hover","params":{"position":{"character":0,"line":0},"textDocument":{"uri":"file:///w/a.ts"}}})"));
  // The companion's own question about the carrier gets tsgo's answer untouched.
  EXPECT_EQ(
      c->call(
          s, 3, "kestal/featureRequest",
          R"({"method":"textDocument/hover","params":{"position":{"character":0,"line":0},"textDocument":{"uri":"file:///w/c.ts"}}})"),
      R"({"id":3,"jsonrpc":"2.0","result":{"result":{"contents":{"kind":"plaintext","value":"x"},"uri":"file:///w/c.ts"}}})");
  EXPECT_EQ(c->call(s, 4, "kestal/carrierDidClose", R"({"uri":"file:///w/c.ts"})"),
            R"({"id":4,"jsonrpc":"2.0","result":{"ok":true}})");
  ASSERT_TRUE(s.editorSend(R"({"id":3,"jsonrpc":"2.0","method":"test/ping"})"));
  ASSERT_TRUE(s.editorResponse(3));

  const std::vector<std::string> wantTranscript = {
      frame(diagOther),
      frame(logOther),
      frame(R"({"id":1,"jsonrpc":"2.0","result":[{"range":)" + range +
            R"(,"uri":"file:///w/a.ts"}]})"),
      frame(R"({"id":2,"jsonrpc":"2.0","result":null})"),
      frame(R"({"id":3,"jsonrpc":"2.0","result":{"pong":true}})"),
  };
  EXPECT_EQ(s.transcript(), wantTranscript);

  // What tsgo got: the carrier's traffic in the shim's own shapes, and the shim's answers to the
  // two requests that were about the carrier.
  const std::vector<std::string> wantInTsgo = {
      frame(
          R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"languageId":"typescript","text":"export {};\n","uri":"file:///w/c.ts","version":1}}})"),
      frame(
          R"({"id":"kestal:0","jsonrpc":"2.0","method":"textDocument/diagnostic","params":{"textDocument":{"uri":"file:///w/c.ts"}}})"),
      frame(R"({"id":7,"jsonrpc":"2.0","result":{"applied":false}})"),
      frame(R"({"error":{"code":-32803,"message":"request failed"},"id":8,"jsonrpc":"2.0"})"),
      frame(
          R"({"id":"kestal:1","jsonrpc":"2.0","method":"textDocument/hover","params":{"position":{"character":0,"line":0},"textDocument":{"uri":"file:///w/c.ts"}}})"),
      frame(
          R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":{"textDocument":{"uri":"file:///w/c.ts"}}})"),
  };
  for (const std::string &want : wantInTsgo) {
    EXPECT_TRUE(s.pumpUntil([&] {
      return readFile(record).value_or("").find(want) != std::string::npos;
    })) << want;
  }

  EXPECT_EQ(c->call(s, 5, "kestal/detach", "{}"),
            R"({"id":5,"jsonrpc":"2.0","result":{"ok":true}})");
  EXPECT_EQ(c->restUntilClosed(s), std::vector<std::string>{});
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  s.takeRemainingEditorFrames();
  EXPECT_EQ(s.transcript(), wantTranscript);
  EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{});
}

TEST(ControlSession, EveryConnectedCompanionHearsOfTheRelaysDeathExactlyOnce) {
  struct Case {
    std::string_view name;
    bool tsgoExits; // else the editor closes its input
    WaitStatus want;
  };
  const Case cases[] = {
      {"tsgo exits with 3", true, WaitStatus::exited(3)},
      {"the editor closes its input", false, WaitStatus::exited(0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    ASSERT_TRUE(s.start({kFake, {"--stdio", "--when", "method:test/end", "--exit", "3"}}));
    const std::optional<Advertisement> ad = s.awaitAdvertisement();
    ASSERT_TRUE(ad);
    std::optional<Companion> greeted = Companion::connect(ad->endpoint);
    std::optional<Companion> silent = Companion::connect(ad->endpoint);
    ASSERT_TRUE(greeted && silent);
    ASSERT_EQ(greeted->call(s, 1, "kestal/hello", helloParams(*ad)),
              helloReply(1, *ad, s.shim().pid(), 0));
    // No hello needed to hear of the death; the refusal shows the connection is being served.
    ASSERT_EQ(
        silent->call(s, 1, "kestal/status", "null"),
        R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other control method"},"id":1,"jsonrpc":"2.0"})");

    if (c.tsgoExits) {
      ASSERT_TRUE(s.editorSend(kEndNotification));
    } else {
      s.shim().closeStdin();
    }
    EXPECT_EQ(s.shim().wait(), c.want);
    EXPECT_EQ(greeted->restUntilClosed(s), std::vector<std::string>{kFatal});
    EXPECT_EQ(silent->restUntilClosed(s), std::vector<std::string>{kFatal});
    EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{});
  }
}

} // namespace
} // namespace kestal::proctest

namespace kestal::proctest {
namespace {

// Leaves a socket file at `path`, as a process that listened there and ended would.
bool makeSocketFile(const std::string &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// tsgo leaves its API pipe behind; the shim removes it, but only while it is still the socket
// tsgo made when it answered.
TEST(ControlSession, ApiPipeGoesWithItsConnectionOrTheShimOnlyWhileStillTsgos) {
  enum class End { Connection, Shim };
  struct Case {
    std::string_view name;
    End end;
    // Run after tsgo's answer, before the end; returns false when it could not be arranged.
    std::function<bool(const std::string &pipe, const std::string &dir)> meddle;
    std::vector<std::string> wantLeft; // in the work directory once the shim has ended
  };
  const auto none = [](const std::string &, const std::string &) { return true; };
  const Case cases[] = {
      {"the connection ends", End::Connection, none, {}},
      {"the shim ends with the connection open", End::Shim, none, {}},
      {"replaced by a file",
       End::Connection,
       [](const std::string &pipe, const std::string &) {
         return ::unlink(pipe.c_str()) == 0 && writeFile(pipe, "mine");
       },
       {"api.sock"}},
      {"replaced by a link to another socket",
       End::Shim,
       [](const std::string &pipe, const std::string &dir) {
         return makeSocketFile(dir + "/other.sock") && ::unlink(pipe.c_str()) == 0 &&
                ::symlink("other.sock", pipe.c_str()) == 0;
       },
       {"api.sock", "other.sock"}},
      {"replaced by a new socket",
       End::Connection,
       [](const std::string &pipe, const std::string &) {
         return ::unlink(pipe.c_str()) == 0 && makeSocketFile(pipe);
       },
       {"api.sock"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    TempDir work;
    const std::string pipe = work.file("api.sock");
    ASSERT_TRUE(makeSocketFile(pipe));
    ASSERT_TRUE(s.start({kFake,
                         {"--stdio", "--answer",
                          R"(custom/initializeAPISession={"pipe":")" + pipe +
                              R"(","sessionId":"api-session-1"})"}}));
    const std::optional<Advertisement> ad = s.awaitAdvertisement();
    ASSERT_TRUE(ad);
    std::optional<Companion> companion = Companion::connect(ad->endpoint);
    ASSERT_TRUE(companion);
    ASSERT_EQ(companion->call(s, 1, "kestal/hello", helloParams(*ad)),
              helloReply(1, *ad, s.shim().pid(), 0));
    EXPECT_EQ(companion->call(s, 2, "kestal/initializeApiSession", "{}"),
              R"({"id":2,"jsonrpc":"2.0","result":{"handleKind":"integer","socketPath":")" + pipe +
                  R"(","wirePin":)" + std::string(kWirePin) + "}}");
    ASSERT_TRUE(c.meddle(pipe, work.path()));

    if (c.end == End::Connection) {
      EXPECT_EQ(companion->call(s, 3, "kestal/detach", "{}"),
                R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})");
      EXPECT_EQ(companion->restUntilClosed(s), std::vector<std::string>{});
      if (c.wantLeft.empty()) {
        EXPECT_TRUE(s.pumpUntil([&] { return !fileExists(pipe); }))
            << "removed with its connection";
        EXPECT_FALSE(s.shim().status()) << "while the shim runs on";
      }
    }
    s.shim().closeStdin();
    EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
    EXPECT_EQ(listDir(work.path()), c.wantLeft);
    if (!c.wantLeft.empty()) {
      EXPECT_NE(modeOf(pipe), mode_t{0}) << "someone else's entry stays";
    }
  }
}

} // namespace
} // namespace kestal::proctest
