// Faults and load against the shim over the scripted tsgo: tsgo's bad output and death in the
// middle of a frame, stalls in either direction, pipelined requests, a vanishing editor and
// signals under load. Memory is asserted as a bound on the shim's peak, never as a timing, and
// every run ends with nothing left behind: no file in the control directory, no process, no
// descriptor handed to tsgo. KESTAL_SOAK_SCALE (default 1) multiplies the traffic; scripts/soak
// runs the large forms.
#include "process/proc_figures.hpp"
#include "process/relay_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestal::proctest {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The shim's resident size stays below this whatever the volume offered (64 MiB and more): what
// it queues toward tsgo and toward the editor is bounded. Measured peaks are about 6 MiB for
// traffic in small frames and 18 MiB with 1 MiB frames held back.
constexpr long kPeakAllowanceKib = 48 * 1024;

std::string fdTarget(pid_t pid, const std::string &fd) {
  char buf[512] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("<none>");
}

std::string request(std::size_t id) {
  return frame(R"({"id":)" + std::to_string(id) +
               R"(,"jsonrpc":"2.0","method":"test/load","params":{"n":)" + std::to_string(id) +
               "}}");
}

std::string answer(std::size_t id) {
  return frame(R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"ok":true}})");
}

// Right after the shim ended: its files gone, and no process of tsgo's left to the test.
void expectNothingLeft(RelaySession &s) {
  EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{});
  EXPECT_TRUE(nothingLeftAtOnce());
}

TEST(TsgoFaults, BadOutputOrADeathMidFrameEndsTheShimWithOnlyWholeFramesPassedOn) {
  const std::string good = R"({"jsonrpc":"2.0","method":"test/good"})";
  struct Case {
    std::string_view name;
    std::vector<std::string> fakeArgs; // at start, after one good frame
    WaitStatus want;
  };
  const Case cases[] = {
      // The relay stops; the fake reads on, so the shim kills it after the grace: its own
      // kill means 0.
      {"bytes that are no header", {"--send-raw", "hello\r\n\r\n"}, WaitStatus::exited(0)},
      {"a length that is no number",
       {"--send-raw", "Content-Length: x1\r\n\r\n{}"},
       WaitStatus::exited(0)},
      {"a body that is no JSON",
       {"--send-raw", "Content-Length: 5\r\n\r\n{nope"},
       WaitStatus::exited(0)},
      {"a header over the 64 KiB cap",
       {"--send-raw", "Content-Length: 2\r\nX-Pad: " + std::string(70 * 1024, 'p')},
       WaitStatus::exited(0)},
      {"exits in the middle of a body",
       {"--send-raw", "Content-Length: 100\r\n\r\n{\"jsonrpc\"", "--exit", "3"},
       WaitStatus::exited(3)},
      {"dies in the middle of a header",
       {"--send-raw", "Content-Len", "--kill", "11"},
       WaitStatus::killedBy(SIGSEGV)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    std::vector<std::string> args{"--stdio", "--send", good};
    args.insert(args.end(), c.fakeArgs.begin(), c.fakeArgs.end());
    ASSERT_TRUE(s.start({kFake, args}));
    // The editor's input stays open: only tsgo's side ends the session.
    EXPECT_EQ(s.shim().wait(), c.want);
    expectNothingLeft(s);
    s.takeRemainingEditorFrames();
    EXPECT_EQ(s.editorBytes(), frame(good));
  }
}

// tsgo's last frames are still in its pipe when it exits; the shim notices the exit at once and
// must pass them on before it ends. Four times what the pipe holds, so some are always there.
TEST(TsgoFaults, WhatTsgoWroteBeforeItExitedReachesTheEditor) {
  RelaySession s;
  const std::size_t count = 64;
  const std::size_t frameBytes = 64 * 1024;
  ASSERT_TRUE(s.start({kFake,
                       {"--stdio", "--flood",
                        std::to_string(count) + ":" + std::to_string(frameBytes), "--exit", "3"}}));
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(3));
  s.takeRemainingEditorFrames();
  ASSERT_EQ(s.transcript().size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string want = R"({"jsonrpc":"2.0","method":"test/flood","params":{"i":)" +
                             std::to_string(i) + R"(,"pad":")";
    EXPECT_EQ(bodyOf(s.transcript()[i]).substr(0, want.size()), want) << "frame " << i;
  }
  expectNothingLeft(s);
}

TEST(Stalls, TsgoThatStopsReadingHoldsTheEditorBackInsteadOfGrowingTheShim) {
  RelaySession s;
  ASSERT_TRUE(s.start({kFake, {"--stdio", "--hang"}}));
  ASSERT_TRUE(s.awaitAdvertisement());
  const std::string body =
      R"({"jsonrpc":"2.0","method":"test/big","params":")" + std::string(kMiB, 'x') + "\"}";
  const std::string big = frame(body);
  const std::size_t offered = 64 * soakScale();
  std::size_t accepted = 0;
  while (accepted < offered && s.shim().writeStdin(big, Deadline::in(milliseconds(500)))) {
    ++accepted;
  }
  // Bounded by what the shim queues toward tsgo plus the pipes, far below what was offered.
  EXPECT_LT(accepted, std::size_t{24}) << "MiB taken while tsgo read nothing";
  const long peak = residentKib(s.shim().pid(), "VmHWM");
  EXPECT_GE(peak, 0);
  EXPECT_LT(peak, kPeakAllowanceKib + 2 * 1024) << "KiB peak";

  ASSERT_TRUE(s.shim().sendSignal(SIGTERM));
  EXPECT_EQ(s.shim().wait(), WaitStatus::killedBy(SIGTERM));
  expectNothingLeft(s);
}

TEST(Stalls, EditorThatStopsReadingHoldsTsgoBackAndLosesNothing) {
  RelaySession s;
  const std::string done = s.dir().file("flooded");
  const std::size_t frameBytes = 256 * 1024;
  const std::size_t count = 256 * soakScale(); // 64 MiB at scale 1
  ASSERT_TRUE(
      s.start({kFake,
               {"--stdio", "--flood", std::to_string(count) + ":" + std::to_string(frameBytes),
                "--mark", done}}));
  // Nothing reads the editor's side meanwhile: a shim that kept reading tsgo regardless would
  // take the whole flood into memory, and the fake would finish at once.
  EXPECT_FALSE(pollUntil([&] { return fileExists(done); }, Deadline::in(milliseconds(1500))))
      << "tsgo wrote everything while the editor read nothing";
  const long stalled = residentKib(s.shim().pid(), "VmRSS");
  EXPECT_GE(stalled, 0);
  EXPECT_LT(stalled, kPeakAllowanceKib) << "KiB held while the editor read nothing";

  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string> raw = s.editorFrame();
    ASSERT_TRUE(raw) << "frame " << i;
    const std::string want = R"({"jsonrpc":"2.0","method":"test/flood","params":{"i":)" +
                             std::to_string(i) + R"(,"pad":")";
    const std::string got = bodyOf(*raw);
    ASSERT_EQ(got.size(), frameBytes) << "frame " << i;
    ASSERT_EQ(got.substr(0, want.size()), want) << "frame " << i;
  }
  EXPECT_TRUE(pollUntil([&] { return fileExists(done); }, Deadline::patient()));
  EXPECT_LT(residentKib(s.shim().pid(), "VmHWM"), kPeakAllowanceKib) << "KiB peak";
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  expectNothingLeft(s);
}

// tsgo asks the shim something while the queue toward tsgo is full, then writes more than its
// output pipe holds before it reads its input again. The shim's answer must not wait for room
// in that queue: waiting would stop the reading of tsgo's output, and neither side would move.
TEST(Stalls, AnAnswerOwedToTsgoDoesNotWaitBehindTheEditorsFrames) {
  RelaySession s;
  const std::string done = s.dir().file("flooded");
  const std::string received = s.dir().file("received");
  const std::size_t floodCount = 32;
  const std::size_t floodBytes = 64 * 1024; // twice what tsgo's output pipe holds
  ASSERT_TRUE(
      s.start({kFake,
               {"--stdio", "--record", received, "--sleep", "1500", "--send",
                R"({"id":"kestal:probe","jsonrpc":"2.0","method":"test/ask"})", "--flood",
                std::to_string(floodCount) + ":" + std::to_string(floodBytes), "--mark", done}}));
  // While tsgo sleeps, the editor's frames fill its input pipe and the queue in front of it
  // until the editor's own writes stall.
  const std::string fill = frame(R"({"jsonrpc":"2.0","method":"test/fill","params":{"pad":")" +
                                 std::string(1024, 'f') + "\"}}");
  std::size_t offered = 0;
  bool stalled = false;
  while (offered < 4000 && !stalled) {
    ++offered; // a stalled frame stays pending and goes out later
    stalled = !s.shim().writeStdin(fill, Deadline::in(milliseconds(200)));
  }
  ASSERT_TRUE(stalled) << "the editor's writes never stalled";

  ASSERT_TRUE(s.pumpUntil([&] { return fileExists(done); }, Deadline::in(std::chrono::seconds(20))))
      << "tsgo's output was not read while the shim owed it an answer";
  EXPECT_TRUE(s.pumpUntil([&] { return s.transcript().size() >= floodCount; }));
  ASSERT_TRUE(s.shim().writeStdin("")); // the stalled frame goes out before the input ends
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  expectNothingLeft(s);

  ASSERT_EQ(s.transcript().size(), floodCount); // the editor never sees the shim's exchange
  const std::optional<std::string> record = readFile(received);
  ASSERT_TRUE(record);
  EXPECT_NE(record->find(R"("id":"kestal:probe")"), std::string::npos) << "no answer reached tsgo";
  std::size_t fills = 0;
  for (std::size_t at = record->find("test/fill"); at != std::string::npos;
       at = record->find("test/fill", at + 1))
    ++fills;
  EXPECT_EQ(fills, offered);
}

TEST(Load, PipelinedRequestsAreAllAnsweredInOrderByteForByte) {
  RelaySession s;
  ASSERT_TRUE(s.start({kFake, {"--stdio", "--default-answer", R"({"ok":true})"}}));
  ASSERT_TRUE(s.awaitAdvertisement());
  const std::size_t count = 5000 * soakScale();
  std::string burst;
  std::string want;
  for (std::size_t id = 1; id <= count; ++id) {
    burst += request(id);
    want += answer(id);
  }
  ASSERT_TRUE(s.shim().writeStdin(burst)); // drains the answers meanwhile
  ASSERT_TRUE(s.awaitEditorBytes(want.size())) << s.editorBytes().size() << " bytes so far";
  EXPECT_EQ(s.editorBytes(), want);
  EXPECT_LT(residentKib(s.shim().pid(), "VmHWM"), kPeakAllowanceKib) << "KiB peak";
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  expectNothingLeft(s);
}

TEST(Load, SignalUnderLoadEndsTheShimByItAfterOnlyWholeAnswersInOrder) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (const int sig : signals) {
    SCOPED_TRACE(sig);
    RelaySession s;
    ASSERT_TRUE(s.start({kFake, {"--stdio", "--default-answer", R"({"ok":true})"}}));
    ASSERT_TRUE(s.awaitAdvertisement());
    const std::size_t count = 20000 * soakScale();
    std::string burst;
    for (std::size_t id = 1; id <= count; ++id) {
      burst += request(id);
    }
    // Part of the burst goes in; the signal lands while answers are still flowing.
    (void)s.shim().writeStdin(burst, Deadline::in(milliseconds(50)));
    ASSERT_TRUE(s.shim().sendSignal(sig));
    EXPECT_EQ(s.shim().wait(), WaitStatus::killedBy(sig));
    expectNothingLeft(s);
    s.takeRemainingEditorFrames();
    const std::vector<std::string> &got = s.transcript();
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], answer(i + 1)) << "answer " << i;
    }
    EXPECT_EQ(s.shim().stdoutText(), std::string()) << "a cut frame after the whole ones";
  }
}

TEST(EditorFaults, EditorVanishingMidFloodEndsTheSessionAndTsgo) {
  RelaySession s;
  ASSERT_TRUE(s.start({kFake, {"--stdio", "--ready", "--flood", "100000:4096"}}));
  ASSERT_TRUE(s.awaitEditorBytes(kMiB));
  s.shim().closeStdout();
  s.shim().closeStdin();
  // tsgo either is killed by the shim after the grace (the shim's own kill means 0) or, writing
  // on into a relay that stopped reading, dies by SIGPIPE first, which the shim mirrors.
  const std::optional<WaitStatus> ended = s.shim().wait();
  EXPECT_TRUE(ended == WaitStatus::exited(0) || ended == WaitStatus::killedBy(SIGPIPE))
      << ended.value_or(WaitStatus::exited(-1));
  expectNothingLeft(s);
}

// The editor's header is capped like every stream's: past 64 KiB without its end, the pump
// treats it as a malformed frame and the session ends instead of buffering on.
TEST(EditorFaults, AHeaderOverTheCapEndsTheSessionLikeAMalformedFrame) {
  RelaySession s;
  ASSERT_TRUE(s.start({kFake, {"--stdio"}}));
  ASSERT_TRUE(s.shim().writeStdin("Content-Length: 2\r\nX-Pad: " + std::string(70 * 1024, 'p')));
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  expectNothingLeft(s);
}

TEST(Descriptors, TsgoGetsOnlyItsStandardStreamsAndConnectionsGiveTheirsBack) {
  RelaySession s;
  ASSERT_TRUE(s.start({kFake, {"--stdio", "--ready"}}));
  const std::optional<Advertisement> ad = s.awaitAdvertisement();
  ASSERT_TRUE(ad);
  // Looked at once the fake runs its own code: while the loader works it holds libraries open.
  ASSERT_TRUE(s.pumpUntil([&] { return pidAfter(s.shim().stderrText(), "ready").has_value(); }));
  const std::optional<pid_t> tsgo = s.tsgoPid();
  ASSERT_TRUE(tsgo);
  // Beyond its three streams tsgo holds only what the test process itself passed down (the
  // runner's own descriptors); nothing the shim opened.
  for (const std::string &fd : openDescriptors(*tsgo)) {
    if (fd != "0" && fd != "1" && fd != "2") {
      const std::string target = fdTarget(*tsgo, fd);
      EXPECT_EQ(target, fdTarget(::getpid(), fd)) << "tsgo's descriptor " << fd;
    }
  }

  const std::vector<std::string> before = descriptorTargets(s.shim().pid());
  for (int i = 0; i < 50; ++i) {
    std::optional<Companion> c = Companion::connect(ad->endpoint);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->call(s, 1, "kestal/status", "null").rfind(R"({"error":{"code":-32012)", 0), 0u);
  }
  EXPECT_TRUE(s.pumpUntil([&] { return descriptorTargets(s.shim().pid()) == before; }))
      << ::testing::PrintToString(descriptorTargets(s.shim().pid())) << " now, "
      << ::testing::PrintToString(before) << " before";
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  expectNothingLeft(s);
}

// Control connections: what a companion sends is bounded before the hello, by each frame's size
// after it, and by one budget for all connections together.

constexpr std::size_t kControlBudget = 256 * kMiB; // the shim's shared budget for large frames

struct Connected {
  Advertisement ad;
  Companion companion;
};

std::optional<Connected> connectCompanion(RelaySession &s, bool hello = true) {
  const std::optional<Advertisement> ad = s.awaitAdvertisement();
  if (!ad) {
    return std::nullopt;
  }
  std::optional<Companion> c = Companion::connect(ad->endpoint);
  if (!c) {
    return std::nullopt;
  }
  if (hello &&
      c->call(s, 1, "kestal/hello", helloParams(*ad)).find("\"result\"") == std::string::npos) {
    return std::nullopt;
  }
  return Connected{*ad, std::move(*c)};
}

// Large forms take longer in unoptimised and sanitizer builds.
Deadline scaledPatience() { return Deadline::in(kPatience * static_cast<long>(soakScale())); }

std::string request(std::string_view method, std::string_view params) {
  return frame(R"({"id":2,"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" +
               std::string(params) + "}");
}

// "[0,0,...]" of about `bytes` bytes: a value every two bytes.
std::string denseArray(std::size_t bytes) {
  std::string out = "[0";
  out.reserve(bytes + 2);
  while (out.size() + 2 < bytes) {
    out += ",0";
  }
  out += ']';
  return out;
}

// A new companion still gets through the hello, and the editor's traffic still flows.
void expectStillServing(RelaySession &s) {
  std::optional<Connected> other = connectCompanion(s);
  EXPECT_TRUE(other) << "a second companion's hello";
  ASSERT_TRUE(s.editorSend(R"({"id":"e1","jsonrpc":"2.0","method":"test/ping"})"));
  EXPECT_TRUE(s.editorResponse("e1")) << "the editor's answer";
}

TEST(ControlMemory, FramesThatMayNotBeServedEndTheConnectionWithoutGrowingTheShim) {
  // 8 MiB here, 64 MiB in the soak.
  const std::size_t big = std::min<std::size_t>(8 * kMiB * soakScale(), 64 * kMiB - 64);
  struct Case {
    std::string_view name;
    bool hello;
    std::string bytes;
  };
  const Case cases[] = {
      {"a large dense frame before the hello", false, request("kestal/hello", denseArray(big))},
      {"deep nesting before the hello", false,
       request("kestal/hello", std::string(1'000'000, '['))},
      // Allowed in size after the hello, refused at the nesting limit without recursing.
      {"deep nesting after the hello", true, request("kestal/status", std::string(1'000'000, '['))},
      {"a frame announcing more than the largest frame", true,
       "Content-Length: " + std::to_string(64 * kMiB + 1) + "\r\n\r\n[0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    ASSERT_TRUE(s.start({kFake, {"--stdio", "--default-answer", "null"}}));
    std::optional<Connected> conn = connectCompanion(s, c.hello);
    ASSERT_TRUE(conn);
    // The shim may close while the rest is still on its way.
    (void)conn->companion.sendRaw(c.bytes);
    EXPECT_EQ(conn->companion.restUntilClosed(s), std::vector<std::string>{})
        << "closed, without a reply";
    expectStillServing(s);
    EXPECT_LT(residentKib(s.shim().pid(), "VmHWM"), kPeakAllowanceKib) << "KiB peak";
    s.shim().closeStdin();
    EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
    expectNothingLeft(s);
  }
}

TEST(ControlMemory, ALargeFramePeaksAtAFewTimesItsSize) {
  // 6 MiB here; a 50 MB carrier text and a 48 MiB dense frame in the soak.
  const std::size_t size = std::min<std::size_t>(6 * kMiB * soakScale(), 50'000'000);
  const std::string text(size, 'x');
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string wantReply;
    // A small request sent first; a change needs the carrier opened on this connection.
    std::string first = {};
  };
  const Case cases[] = {
      {"a carrier opened with a large text",
       request("kestal/carrierDidOpenSynced", R"({"languageId":"typescript","text":")" + text +
                                                  R"(","uri":"file:///w/big.ts","version":1})"),
       R"({"id":2,"jsonrpc":"2.0","result":{"ok":true}})"},
      {"a carrier changed to a large text",
       request("kestal/carrierDidChangeSynced",
               R"({"text":")" + text + R"(","uri":"file:///w/big.ts","version":2})"),
       R"({"id":2,"jsonrpc":"2.0","result":{"ok":true}})",
       request("kestal/carrierDidOpenSynced", R"({"languageId":"typescript","text":"",)"
                                              R"("uri":"file:///w/big.ts","version":1})")},
      // Params that status does not read: checked, never built.
      {"dense params nobody reads", request("kestal/status", denseArray(size)),
       R"({"id":2,"jsonrpc":"2.0","result":{"apiSessionActive":false,"helloCompleted":true,)"
       R"("initialized":false,"openCarriers":0,"protocol":2}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    ASSERT_TRUE(s.start({kFake, {"--stdio", "--default-answer", "null"}}));
    std::optional<Connected> conn = connectCompanion(s);
    ASSERT_TRUE(conn);
    if (!c.first.empty()) {
      ASSERT_TRUE(conn->companion.sendRaw(c.first));
      ASSERT_EQ(conn->companion.next(s), R"({"id":2,"jsonrpc":"2.0","result":{"ok":true}})");
    }
    const long before = residentKib(s.shim().pid(), "VmHWM");
    ASSERT_TRUE(conn->companion.sendRaw(c.bytes, scaledPatience()));
    EXPECT_EQ(conn->companion.next(s, scaledPatience()), c.wantReply);
    const long peak = residentKib(s.shim().pid(), "VmHWM");
    const long frameKib = static_cast<long>(c.bytes.size() / 1024);
    std::printf("control frame of %ld KiB: shim peak %ld KiB, %ld KiB before\n", frameKib, peak,
                before);
    EXPECT_LT(peak - before, 3 * frameKib + 4 * 1024) << "KiB over the peak before";
    s.shim().closeStdin();
    EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
    expectNothingLeft(s);
  }
}

// Four companions each send a large frame at once, and all are answered with the shim's peak
// within the budget. In the soak (32 MiB each, charged 96 MiB) their charges pass the budget
// together, so some wait unread until others are done.
TEST(ControlMemory, ConnectionsWithLargeFramesAtOnceStayWithinTheBudget) {
  const std::size_t size = std::min<std::size_t>(2 * kMiB * soakScale(), 48 * kMiB);
  const std::string bytes = request("kestal/status", denseArray(size));
  RelaySession s;
  ASSERT_TRUE(s.start({kFake, {"--stdio", "--default-answer", "null"}}));
  std::vector<Connected> conns;
  for (int i = 0; i < 4; ++i) {
    std::optional<Connected> conn = connectCompanion(s);
    ASSERT_TRUE(conn);
    conns.push_back(std::move(*conn));
  }
  const long before = residentKib(s.shim().pid(), "VmHWM");
  std::vector<std::thread> senders;
  std::vector<char> sent(conns.size(), 0);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    senders.emplace_back(
        [&, i] { sent[i] = conns[i].companion.sendRaw(bytes, scaledPatience()) ? 1 : 0; });
  }
  for (std::thread &t : senders) {
    t.join();
  }
  for (std::size_t i = 0; i < conns.size(); ++i) {
    EXPECT_TRUE(sent[i]) << "companion " << i;
    const std::optional<std::string> reply = conns[i].companion.next(s, scaledPatience());
    EXPECT_TRUE(reply && reply->starts_with(R"({"id":2,"jsonrpc":"2.0","result":)")) << i;
  }
  const long peak = residentKib(s.shim().pid(), "VmHWM");
  std::printf("four %zu MiB control frames at once: shim peak %ld KiB, %ld KiB before\n",
              size / kMiB, peak, before);
  EXPECT_LT(peak - before, static_cast<long>(kControlBudget / 1024)) << "KiB over the peak before";
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  expectNothingLeft(s);
}

// Connections that trickle bytes, in headers and in the bodies of large frames, hold up only
// themselves: the editor and another companion are served meanwhile.
TEST(ControlMemory, SlowClientsHoldUpOnlyThemselves) {
  RelaySession s;
  ASSERT_TRUE(s.start({kFake, {"--stdio", "--default-answer", "null"}}));
  std::vector<Connected> slow;
  for (int i = 0; i < 40; ++i) {
    const bool hello = i % 4 == 0; // every fourth one is in the middle of a large body
    std::optional<Connected> conn = connectCompanion(s, hello);
    ASSERT_TRUE(conn);
    slow.push_back(std::move(*conn));
  }
  // Thirty trickle a header and never say hello: only a few may keep their place, and a
  // newcomer pushes out the one that has waited longest.
  std::size_t pushedOut = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      const std::string piece =
          i % 4 == 0 ? (round == 0 ? "Content-Length: " + std::to_string(32 * kMiB) + "\r\n\r\n["
                                   : std::string("0,"))
                     : std::string("Content-Length: 1"
                                   "\r\nX-Slow: ")
                           .substr(static_cast<std::size_t>(round) * 8, 8);
      if (!slow[i].companion.sendRaw(piece)) {
        EXPECT_NE(i % 4, 0u) << "a connection past its hello was closed";
        ++pushedOut;
      }
    }
    expectStillServing(s);
  }
  EXPECT_LT(residentKib(s.shim().pid(), "VmHWM"), kPeakAllowanceKib) << "KiB peak";
  (void)pushedOut; // how many depends on when each write found its connection gone
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  expectNothingLeft(s);
}

// What a connection makes the shim hold counts, replies included: a companion that echoes huge
// ids and never reads, and a crowd that never says hello, each leave the shim far below these
// bounds while the editor is served.
TEST(ControlMemory, WhatCompanionsMakeTheShimHoldStaysBounded) {
  constexpr long kBoundKib = 300 * 1024;
  struct Case {
    std::string_view name;
    std::function<void(RelaySession &, std::vector<Connected> &)> load;
  };
  const Case cases[] = {
      {"40 frames with 32 MiB ids, replies never read",
       [](RelaySession &s, std::vector<Connected> &held) {
         std::optional<Connected> conn = connectCompanion(s);
         ASSERT_TRUE(conn);
         const std::string id = "\"" + std::string(32 * kMiB, 'i') + "\"";
         const std::string one =
             frame(R"({"id":)" + id + R"(,"jsonrpc":"2.0","method":"kestal/status"})");
         std::thread flooding([&conn, &one] {
           for (int i = 0; i < 40; ++i) {
             if (!conn->companion.sendRaw(one, Deadline::in(std::chrono::seconds(3)))) {
               return; // the shim stopped reading, as it should
             }
           }
         });
         flooding.join();
         held.push_back(std::move(*conn));
       }},
      // Frames just under the cap before the hello, each answered with a reply as large.
      {"1,000 connections before their hello sending 63 KiB frames",
       [](RelaySession &s, std::vector<Connected> &held) {
         rlimit files{};
         ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
         files.rlim_cur = files.rlim_max; // a thousand sockets on this side too
         ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
         const std::optional<Advertisement> ad = s.awaitAdvertisement();
         ASSERT_TRUE(ad);
         const std::string id = "\"" + std::string(63 * 1024, 'h') + "\"";
         const std::string one = frame(R"({"id":)" + id + R"(,"method":"kestal/status"})");
         for (int i = 0; i < 1000; ++i) {
           std::optional<Companion> c = Companion::connect(ad->endpoint);
           if (!c) {
             continue; // the backlog is full: the shim is not accepting more just now
           }
           (void)c->sendRaw(one, Deadline::in(std::chrono::milliseconds(20)));
           held.push_back(Connected{*ad, std::move(*c)});
         }
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelaySession s;
    ASSERT_TRUE(s.start({kFake, {"--stdio", "--default-answer", "null"}}));
    std::vector<Connected> held;
    c.load(s, held);
    expectStillServing(s);
    EXPECT_LT(residentKib(s.shim().pid(), "VmHWM"), kBoundKib) << "KiB peak";
    held.clear();
    s.shim().closeStdin();
    EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
    expectNothingLeft(s);
  }
}

} // namespace
} // namespace kestal::proctest
