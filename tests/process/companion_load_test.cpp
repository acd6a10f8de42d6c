// The control endpoint under load and abuse, against the scripted tsgo: many companions and many
// carriers at once, companions reaching for documents that are not theirs, clients of another
// user, a shim that runs out of descriptors, and what an idle shim costs. Figures are asserted as
// generous bounds, never as timings; every run ends with nothing left behind.
#include "process/proc_figures.hpp"
#include "process/relay_session.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestal::proctest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOk = R"("jsonrpc":"2.0","result":{"ok":true}})";

// Starts the shim over a scripted tsgo that answers every request (the editor's, and the shim's
// carrier barriers) with null and records what it receives; the advertisement once it is up.
std::optional<Advertisement> startAnswering(RelaySession &s, std::string controlDir = {}) {
  RelayLaunch launch{kFake,
                     {"--stdio", "--default-answer", "null", "--record", s.dir().file("rec")}};
  launch.controlDir = std::move(controlDir);
  if (!s.start(std::move(launch))) {
    return std::nullopt;
  }
  return s.awaitAdvertisement();
}

std::string request(std::string_view id, std::string_view method, std::string_view params) {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

std::string openParams(std::string_view uri) {
  return R"({"languageId":"typescript","text":"export {};","uri":")" + std::string(uri) +
         R"(","version":1})";
}

std::string uriParams(std::string_view uri) { return R"({"uri":")" + std::string(uri) + R"("})"; }

// A request from the editor, answered by tsgo through the relay.
bool editorRoundTrip(RelaySession &s, int id) {
  if (!s.editorSend(request(std::to_string(id), "test/ping", "{}"))) {
    return false;
  }
  return s.editorResponse(id).has_value();
}

// How many frames tsgo received whose body holds `needle`.
std::size_t tsgoReceived(const RelaySession &s, std::string_view needle) {
  const std::string all = readFile(s.dir().file("rec")).value_or("");
  std::size_t count = 0;
  for (std::size_t at = all.find(needle); at != std::string::npos;
       at = all.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::optional<Companion> helloed(RelaySession &s, const Advertisement &ad) {
  std::optional<Companion> c = Companion::connect(ad.endpoint);
  if (!c ||
      c->call(s, 0, "kestal/hello", helloParams(ad)).find(R"("result")") == std::string::npos) {
    return std::nullopt;
  }
  return c;
}

void endAndExpectNothingLeft(RelaySession &s) {
  s.shim().closeStdin();
  EXPECT_EQ(s.shim().wait(), WaitStatus::exited(0));
  EXPECT_EQ(listDir(s.controlDir()), std::vector<std::string>{});
  EXPECT_TRUE(nothingLeftAtOnce());
}

// More companions at once than the shim serves: the first 128 are answered at once, the rest
// wait in the socket's backlog and are answered as earlier ones leave, and the editor is served
// throughout.
TEST(Companions, ManyAtOnceAreAnsweredAsPlacesFreeWhileTheEditorIsServed) {
  RelaySession s;
  const std::optional<Advertisement> ad = startAnswering(s);
  ASSERT_TRUE(ad);
  // Counted once the editor has been served: start-up has opened all it keeps by then.
  EXPECT_TRUE(editorRoundTrip(s, 1));
  const std::vector<std::string> before = descriptorTargets(s.shim().pid());

  constexpr std::size_t kServedAtOnce = 128;
  const std::size_t count = 200 * soakScale();
  std::vector<std::optional<Companion>> companions;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<Companion> c = Companion::connect(ad->endpoint);
    ASSERT_TRUE(c) << "companion " << i;
    ASSERT_TRUE(c->send(request("0", "kestal/hello", helloParams(*ad))));
    ASSERT_TRUE(c->send(request("1", "kestal/status", "null")));
    companions.push_back(std::move(*c));
  }
  EXPECT_TRUE(editorRoundTrip(s, 2));
  const auto expectAnswered = [&](std::size_t i) {
    SCOPED_TRACE(i);
    const std::optional<std::string> hello = companions[i]->next(s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->rfind(R"({"id":0,"jsonrpc":"2.0","result":{"capabilities")", 0), 0u);
    const std::optional<std::string> status = companions[i]->next(s);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find(R"("helloCompleted":true)"), std::string::npos) << *status;
  };
  for (std::size_t i = 0; i < kServedAtOnce; ++i) {
    expectAnswered(i);
  }
  // One leaves, one more is served, in the order they came.
  for (std::size_t i = kServedAtOnce; i < count; ++i) {
    companions[i - kServedAtOnce].reset();
    expectAnswered(i);
  }
  EXPECT_TRUE(editorRoundTrip(s, 3));

  companions.clear();
  EXPECT_TRUE(s.pumpUntil([&] { return descriptorTargets(s.shim().pid()) == before; }))
      << ::testing::PrintToString(descriptorTargets(s.shim().pid())) << " now, before "
      << ::testing::PrintToString(before);
  endAndExpectNothingLeft(s);
}

TEST(Companions, ThousandsOfCarriersStayHiddenAndCloseWithTheirConnection) {
  RelaySession s;
  const std::optional<Advertisement> ad = startAnswering(s);
  ASSERT_TRUE(ad);
  std::optional<Companion> c = helloed(s, *ad);
  ASSERT_TRUE(c);

  const std::size_t count = 2000 * soakScale();
  const auto uri = [](std::size_t i) {
    return "file:///w/.kestal-carriers/c" + std::to_string(i) + ".ts";
  };
  // Pipelined in windows: the shim reads on while its replies wait to be read.
  constexpr std::size_t kWindow = 32;
  for (std::size_t first = 1; first <= count; first += kWindow) {
    const std::size_t last = std::min(count, first + kWindow - 1);
    for (std::size_t i = first; i <= last; ++i) {
      ASSERT_TRUE(
          c->send(request(std::to_string(i), "kestal/carrierDidOpenSynced", openParams(uri(i)))));
    }
    for (std::size_t i = first; i <= last; ++i) {
      const std::optional<std::string> reply = c->next(s);
      ASSERT_TRUE(reply);
      ASSERT_EQ(*reply, R"({"id":)" + std::to_string(i) + "," + std::string(kOk));
    }
  }
  const std::string status = c->call(s, 0, "kestal/status", "null");
  EXPECT_NE(status.find(R"("openCarriers":)" + std::to_string(count)), std::string::npos) << status;
  EXPECT_EQ(tsgoReceived(s, R"("method":"textDocument/didOpen")"), count);
  // The editor is served as before, and sees nothing of the carriers.
  EXPECT_TRUE(editorRoundTrip(s, 1));
  EXPECT_LT(residentKib(s.shim().pid(), "VmHWM"), 48 * 1024) << "KiB at the peak";

  // The end of the connection closes every carrier it opened.
  c.reset();
  EXPECT_TRUE(s.pumpUntil([&] {
    return tsgoReceived(s, R"("method":"textDocument/didClose")") == count;
  })) << tsgoReceived(s, R"("method":"textDocument/didClose")")
      << " closes";
  EXPECT_TRUE(editorRoundTrip(s, 2));
  EXPECT_EQ(s.editorBytes().find("kestal-carriers"), std::string::npos);
  endAndExpectNothingLeft(s);
}

TEST(Companions, CannotTouchTheEditorsDocumentsOrAnotherCompanionsCarriers) {
  RelaySession s;
  const std::optional<Advertisement> ad = startAnswering(s);
  ASSERT_TRUE(ad);
  ASSERT_TRUE(s.editorSend(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":)"
                           R"({"textDocument":{"uri":"file:///w/a.ts","languageId":"typescript",)"
                           R"("version":1,"text":"let a = 1;"}}})"));
  // Answered after the didOpen went through the relay: the relay knows the document now.
  ASSERT_TRUE(editorRoundTrip(s, 1));

  std::optional<Companion> first = helloed(s, *ad);
  std::optional<Companion> second = helloed(s, *ad);
  ASSERT_TRUE(first && second);
  const auto refused = [](std::string_view id, std::string_view message) {
    return R"({"error":{"code":-32013,"message":"carrier params: )" + std::string(message) +
           R"("},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})";
  };
  const std::string carrier = "file:///w/.kestal-carriers/a.ts";
  struct Step {
    Companion *by;
    std::string method;
    std::string params;
    std::string want;
  };
  const Step steps[] = {
      {&*first, "kestal/carrierDidOpenSynced", openParams("file:///w/a.ts"),
       refused("1", R"(uri \"file:///w/a.ts\" is a document the editor has open)")},
      {&*first, "kestal/carrierDidOpenSynced", openParams("file:///w/%61.ts"),
       refused("1", R"(uri \"file:///w/%61.ts\" is a document the editor has open)")},
      {&*first, "kestal/carrierDidOpenSynced", openParams("file://"),
       refused("1", R"(uri \"file://\" names no file)")},
      {&*first, "kestal/carrierDidChangeSynced",
       R"({"text":"x","uri":"file:///w/a.ts","version":2})",
       refused("1", R"(uri \"file:///w/a.ts\" is not a carrier opened on this connection)")},
      {&*first, "kestal/carrierDidClose", uriParams("file:///w/a.ts"),
       refused("1", R"(uri \"file:///w/a.ts\" is not a carrier opened on this connection)")},
      {&*first, "kestal/carrierDidOpenSynced", openParams(carrier),
       R"({"id":1,)" + std::string(kOk)},
      {&*second, "kestal/carrierDidChangeSynced",
       R"({"text":"x","uri":")" + carrier + R"(","version":2})",
       refused("1", R"(uri \")" + carrier + R"(\" is not a carrier opened on this connection)")},
      {&*second, "kestal/carrierDidClose", uriParams(carrier),
       refused("1", R"(uri \")" + carrier + R"(\" is not a carrier opened on this connection)")},
      {&*first, "kestal/carrierDidClose", uriParams(carrier), R"({"id":1,)" + std::string(kOk)},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.method + " " + step.params);
    EXPECT_EQ(step.by->call(s, 1, step.method, step.params), step.want);
  }
  // tsgo saw the editor's didOpen and the one carrier's, and no change or close but that one
  // (the close was queued before the editor's next request, which tsgo has answered).
  ASSERT_TRUE(editorRoundTrip(s, 2));
  EXPECT_EQ(tsgoReceived(s, R"("method":"textDocument/didOpen")"), 2u);
  EXPECT_EQ(tsgoReceived(s, R"("method":"textDocument/didChange")"), 0u);
  EXPECT_EQ(tsgoReceived(s, R"("method":"textDocument/didClose")"), 1u);
  first.reset();
  second.reset();
  endAndExpectNothingLeft(s);
}

// What another uid gets from a shim whose control directory it may list (a shared sticky one):
// errno of opening the advertisement, then of connecting to the socket, or 0 for success.
std::pair<int, int> triedAsAnotherUser(const std::string &advertisement,
                                       const std::string &endpoint) {
  int report[2] = {-1, -1};
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    return {-1, -1};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    int result[2] = {0, 0};
    const int fd = ::open(advertisement.c_str(), O_RDONLY | O_NOFOLLOW);
    result[0] = fd >= 0 ? 0 : errno;
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
    result[1] =
        ::connect(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
    (void)!::write(pipeFds[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  if (child > 0) {
    (void)!::read(pipeFds[0], report, sizeof report);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(pipeFds[0]);
  return {report[0], report[1]};
}

TEST(OtherUsers, CanNeitherReadTheAdvertisementNorConnect) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  RelaySession s;
  // A shared sticky control directory that everyone may enter and list, as /tmp.
  const std::string shared = s.dir().file("c");
  ASSERT_EQ(::chmod(s.dir().path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::optional<Advertisement> ad = startAnswering(s, shared);
  ASSERT_TRUE(ad);

  const auto [advertisementErrno, connectErrno] =
      triedAsAnotherUser(s.advertisementPath(), ad->endpoint);
  EXPECT_EQ(advertisementErrno, EACCES);
  EXPECT_EQ(connectErrno, EACCES);
  // The shim's own user is still served.
  std::optional<Companion> c = helloed(s, *ad);
  EXPECT_TRUE(c);
  c.reset();
  endAndExpectNothingLeft(s);
}

// Running out of descriptors pauses the endpoint instead of closing it: its socket stays, the
// shim does not spin, and the companions that waited are served once descriptors are free.
TEST(Descriptors, RunningOutPausesTheEndpointUntilDescriptorsAreFree) {
  RelaySession s;
  const std::optional<Advertisement> ad = startAnswering(s);
  ASSERT_TRUE(ad);
  std::optional<Companion> established = helloed(s, *ad);
  ASSERT_TRUE(established);

  // Room for two more descriptors, then connections until the shim can accept no more.
  rlimit loose{};
  ASSERT_EQ(::prlimit(s.shim().pid(), RLIMIT_NOFILE, nullptr, &loose), 0);
  const rlimit tight{openDescriptors(s.shim().pid()).size() + 2, loose.rlim_max};
  ASSERT_EQ(::prlimit(s.shim().pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<Companion> more;
  for (int i = 0; i < 8; ++i) {
    std::optional<Companion> c = Companion::connect(ad->endpoint);
    ASSERT_TRUE(c) << "the socket stays and the backlog takes the connection";
    more.push_back(std::move(*c));
  }
  for (Companion &c : more) {
    ASSERT_TRUE(c.send(request("0", "kestal/hello", helloParams(*ad))));
  }

  // The editor and the established connection go on, without the shim spinning.
  const long ticks = cpuTicks(s.shim().pid());
  EXPECT_TRUE(editorRoundTrip(s, 1));
  EXPECT_NE(established->call(s, 1, "kestal/status", "null").find(R"("helloCompleted":true)"),
            std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(editorRoundTrip(s, 2));
  EXPECT_LE(cpuTicks(s.shim().pid()) - ticks, 20);
  EXPECT_TRUE(fileExists(ad->endpoint));

  // Descriptors free again: every companion that waited is served.
  ASSERT_EQ(::prlimit(s.shim().pid(), RLIMIT_NOFILE, &loose, nullptr), 0);
  for (std::size_t i = 0; i < more.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::string> hello = more[i].next(s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->rfind(R"({"id":0,"jsonrpc":"2.0","result":{"capabilities")", 0), 0u);
  }

  more.clear();
  established.reset();
  endAndExpectNothingLeft(s);
}

TEST(Idle, AnIdleShimTakesNoCpuAndLittleMemory) {
  RelaySession s;
  const std::optional<Advertisement> ad = startAnswering(s);
  ASSERT_TRUE(ad);
  ASSERT_TRUE(editorRoundTrip(s, 1));
  std::optional<Companion> c = helloed(s, *ad);
  ASSERT_TRUE(c);

  const long ticks = cpuTicks(s.shim().pid());
  ASSERT_GE(ticks, 0);
  std::this_thread::sleep_for(1500ms);
  // A tick is 10 ms: an idle shim with a companion attached wakes for nothing.
  EXPECT_LE(cpuTicks(s.shim().pid()) - ticks, 1);
  EXPECT_LE(statusFigure(s.shim().pid(), "Threads"), 12);
  EXPECT_LT(residentKib(s.shim().pid(), "VmRSS"), 16 * 1024);

  c.reset();
  endAndExpectNothingLeft(s);
}

} // namespace
} // namespace kestal::proctest
