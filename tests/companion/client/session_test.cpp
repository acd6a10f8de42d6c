/*
 * Tests the client session from the hello to the closing of carriers, against a shim played by a
 * thread of the same process. ScriptedShim listens on a real Unix socket, writes an advertisement
 * for it, logs the requests it receives and answers with the frames a script returns. A test opens
 * a Session from that advertisement, makes calls and then compares results, errors and the logged
 * requests. Most scripts are wrapped in afterHello, because a session has to complete its hello
 * before other calls can be made.
 */
#include "kestal/relay_client/session.hpp"

#include "fake_tsgo/frames.hpp"
#include "kestal/relay_client/carrier.hpp"
#include "process/harness.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestal::relay_client {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char *kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A scripted shim in this process: it accepts one connection and answers each request it reads
// with whatever frames `script` returns for it (none: it stays silent). Its advertisement carries
// this process's pid, so the client's peer check passes.
class ScriptedShim {
public:
  using Script = std::function<std::vector<std::string>(const Json &request)>;

  // The defaults give the file the mode and pid that the client's checks expect; a test passes
  // another value to make one check fail.
  explicit ScriptedShim(Script script, mode_t adMode = 0600, pid_t adPid = ::getpid())
      : script_(std::move(script)) {
    endpoint_ = dir_.file("ctl.sock");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, endpoint_.c_str(), endpoint_.size() + 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Listening before the constructor ends lets a client connect at once; the connection waits in
    // the backlog until serve accepts it.
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::pipe2(stop_, O_CLOEXEC);
    ad_.path = dir_.file("kestal-relay-shim-k-1.json");
    // The raw strings leave gaps for the endpoint, the nonce and the pid. The pid goes in without
    // quotes, as a number.
    const std::string text =
        R"({"advertisementVersion":1,"protocol":2,"endpoint":")" + endpoint_ + R"(","nonce":")" +
        kNonce + R"(","pid":)" + std::to_string(adPid) +
        R"(,"sessionKey":"k","realTsgo":"/t","realTsgoHash":1,"wirePin":18446744073709551615,"editorSessionGeneration":5})";
    EXPECT_TRUE(proctest::writeFile(ad_.path, text, adMode));
    ::chmod(ad_.path.c_str(), adMode);
    // The object gets its path, pid and endpoint but no nonce. The nonce is in the file alone, so
    // the client must read the file to present it in the hello.
    ad_.pid = adPid;
    ad_.endpoint = endpoint_;
    // Started last and in the body: the thread uses mutex_ and received_, which are declared after
    // thread_ and would not be constructed yet if it started in the initializer list.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedShim() {
    (void)::write(stop_[1], "x", 1);
    // The byte in the pipe wakes whichever poll the thread is in. The descriptors are closed after
    // the join, so the thread cannot poll a number that is closed or already reused.
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  [[nodiscard]] const Advertisement &advertisement() const { return ad_; }
  // Every request body received so far.
  [[nodiscard]] std::vector<Json> received() {
    // The caller gets a copy, so it can walk through the list while the thread adds to it.
    std::lock_guard lock(mutex_);
    return received_;
  }

private:
  void serve() {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A stop before a client has come ends the thread here, with no connection to close.
    if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) {
      return;
    }
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string buffer;
    for (;;) {
      pollfd q[2] = {{conn, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // Stopping takes precedence over request data that is waiting at the same time.
      if (::poll(q, 2, -1) <= 0 || q[1].revents != 0) {
        break;
      }
      char chunk[4096];
      const ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      // A read may end in the middle of a frame or bring several, so the bytes gather in the
      // buffer and the loop takes the complete frames from it.
      buffer.append(chunk, static_cast<std::size_t>(n));
      testframes::RawFrame f;
      while (testframes::takeFrame(buffer, f) == testframes::Take::Frame) {
        // With exceptions turned off, a body that is not JSON becomes a discarded value; an
        // exception leaving this thread would end the whole process.
        const Json request = Json::parse(f.body, nullptr, false);
        {
          // Logged before an answer goes out, so a test that has its reply also finds the request
          // in received(). The lock is released before the script runs.
          std::lock_guard lock(mutex_);
          received_.push_back(request);
        }
        // Frames go out in the order the script lists them, so it can put a notification ahead of
        // the reply.
        for (const std::string &body : script_(request)) {
          const std::string out = testframes::encodeFrame(body);
          (void)::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
    }
    ::close(conn);
  }

  proctest::TempDir dir_;
  Script script_;
  std::string endpoint_;
  Advertisement ad_;
  int listener_ = -1;
  // A pipe: the thread polls the read end, and the destructor writes to the other.
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Json> received_; // GUARDED_BY(mutex_)
};

std::string reply(const Json &request, const Json &result) {
  // The request's id goes back unchanged, since that is what pairs a reply with its call.
  return Json{{"id", request["id"]}, {"jsonrpc", "2.0"}, {"result", result}}.dump();
}

std::string errorReply(const Json &request, int code, const std::string &message) {
  return Json{
      {"error", {{"code", code}, {"message", message}}}, {"id", request["id"]}, {"jsonrpc", "2.0"}}
      .dump();
}

// The sessionId matters beyond the hello: ctl-1-0 comes back below as the name of the carrier
// folder.
const Json kHello = {{"capabilities", {"carrierInjection", "apiSession"}},
                     {"editorSessionGeneration", 5},
                     {"protocol", 2},
                     {"sessionId", "ctl-1-0"},
                     {"wirePin", 18446744073709551615ull}};
const std::string kFatal =
    R"({"jsonrpc":"2.0","method":"kestal/fatal","params":{"detail":"relay stopped pumping","reason":"relayDeath"}})";

// Answers the hello; everything else goes to `rest`.
ScriptedShim::Script afterHello(ScriptedShim::Script rest) {
  // The lambda owns rest, so the returned script does not depend on the argument's lifetime.
  return [rest = std::move(rest)](const Json &r) -> std::vector<std::string> {
    if (r["method"] == "kestal/hello") {
      return {reply(r, kHello)};
    }
    return rest(r);
  };
}

SessionOptions quick(const Canceller *canceller = nullptr) {
  SessionOptions o;
  o.clientName = "unit";
  // A call that the script leaves unanswered makes its test wait this long.
  o.timeout = 300ms;
  // Held as a plain pointer, so the canceller must outlive the session that uses it.
  o.canceller = canceller;
  return o;
}

TEST(Session, HelloPresentsTheAdvertisedNonceAndReadsTheResult) {
  ScriptedShim shim(afterHello([](const Json &) { return std::vector<std::string>{}; }));
  Result<Session> s = Session::open(shim.advertisement(), quick());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->hello().wirePin, 18446744073709551615ull);
  EXPECT_EQ(s->hello().sessionId, "ctl-1-0");
  EXPECT_EQ(s->hello().capabilities, (std::vector<std::string>{"carrierInjection", "apiSession"}));
  ASSERT_EQ(shim.received().size(), 1u);
  // The whole JSON is compared, so an extra member would fail as well. The nonce must come from
  // the advertisement file, because the Advertisement object passed to open was not given one.
  EXPECT_EQ(
      shim.received()[0],
      Json::parse(
          R"({"id":1,"jsonrpc":"2.0","method":"kestal/hello","params":{"client":"unit","nonce":")" +
          std::string(kNonce) + R"(","protocol":2}})"));
}

TEST(Session, NothingIsSentToAShimThatFailsTheChecks) {
  proctest::TempDir dir;
  // Forked before the shims below start their threads, since a forked child gets a copy of the
  // calling thread alone.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  struct Case {
    std::string_view name;
    mode_t mode;
    pid_t pid;
    std::string_view messageHas;
  };
  // Each row breaks one check. The first has the right pid with the wrong mode; the second has
  // mode 0600 but names a process that runs without holding the socket.
  const Case cases[] = {
      {"advertisement readable by others", 0644, ::getpid(), "mode 0644, not 0600"},
      {"peer is not the advertised pid", 0600, other, "not the advertised pid"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ScriptedShim shim(afterHello([](const Json &) { return std::vector<std::string>{}; }), c.mode,
                      c.pid);
    Result<Session> s = Session::open(shim.advertisement(), quick());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(errcName(s.error().code()), std::string("untrusted"));
    EXPECT_NE(s.error().message().find(c.messageHas), std::string::npos) << s.error().message();
    // The nonce travels in the hello, so an empty log means that it was not handed over.
    EXPECT_TRUE(shim.received().empty());
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(Session, ErrorRepliesBecomeTypedErrors) {
  struct Case {
    int code;
    Errc want;
  };
  // -32601 is JSON-RPC's own code for an unknown method. -32603 ends up in OtherServerError, and
  // the number stays readable through serverCode.
  const Case cases[] = {
      {-32010, Errc::ProtocolMismatch}, {-32011, Errc::NonceMismatch},
      {-32012, Errc::HelloRequired},    {-32013, Errc::InvalidParams},
      {-32014, Errc::OperationFailed},  {-32601, Errc::UnknownMethod},
      {-32603, Errc::OtherServerError},
  };
  // The script reads this on the shim's thread while the test waits in status(), so it may be
  // changed between calls but not during one.
  int code = 0;
  ScriptedShim shim(afterHello([&](const Json &r) {
    return std::vector<std::string>{errorReply(r, code, "because " + std::to_string(code))};
  }));
  Result<Session> s = Session::open(shim.advertisement(), quick());
  ASSERT_TRUE(s.ok()) << s.error().message();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    code = c.code;
    Result<Status> st = s->status();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(errcName(st.error().code()), std::string(errcName(c.want)));
    EXPECT_EQ(st.error().serverCode(), c.code);
    EXPECT_EQ(st.error().message(), "because " + std::to_string(c.code));
  }
}

TEST(Session, ATimedOutCallsLateReplyIsNotTakenForTheNextOne) {
  // The first status call gets no answer in time; its reply comes with the second call's.
  std::atomic<int> calls = 0;
  // Keeps the first request, so that the late answer can carry its id.
  std::optional<Json> held;
  ScriptedShim shim(afterHello([&](const Json &r) -> std::vector<std::string> {
    if (++calls == 1) {
      held = r;
      return {};
    }
    // Three frames answer the second call: the late reply with the first call's id, the fatal
    // notification, then the matching reply. Taking the first frame by position would give
    // {"late":true}, which lacks the members of a Status and would not decode.
    return {reply(*held, {{"late", true}}), kFatal,
            reply(r, {{"apiSessionActive", true},
                      {"helloCompleted", true},
                      {"initialized", false},
                      {"openCarriers", 3},
                      {"protocol", 2}})};
  }));
  Result<Session> s = Session::open(shim.advertisement(), quick());
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::vector<std::string> seen;
  s->onNotification([&](const Notification &n) { seen.push_back(n.method); });

  const auto start = std::chrono::steady_clock::now();
  Result<Status> first = s->status();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(errcName(first.error().code()), std::string("timeout"));
  // Shows that the call used its full timeout and did not give up early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // A timeout ends the call but leaves the session open, which the second call depends on.
  EXPECT_FALSE(s->closed());

  Result<Status> second = s->status();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->openCarriers, 3u);
  EXPECT_TRUE(second->apiSessionActive);
  // The fatal notification between the two replies reached the caller and is kept.
  EXPECT_EQ(seen, std::vector<std::string>{"kestal/fatal"});
  ASSERT_TRUE(s->fatal());
  EXPECT_EQ(s->fatal()->params["reason"], "relayDeath");
}

TEST(Session, CancellingFromAnotherThreadEndsAWaitingCall) {
  ScriptedShim shim(afterHello([](const Json &) { return std::vector<std::string>{}; }));
  Canceller canceller;
  SessionOptions o = quick(&canceller);
  // Far longer than the test needs, so that the cancellation and not the timeout ends the call.
  o.timeout = 60s;
  Result<Session> s = Session::open(shim.advertisement(), o);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The log holds the hello first and waitInitialized second, hence the wait for two entries.
  std::thread later([&] {
    // Only once the request is on its way, so that the call is really waiting.
    while (shim.received().size() < 2) {
      std::this_thread::sleep_for(1ms);
    }
    canceller.cancel();
  });
  Result<InitializeWitness> w = s->waitInitialized();
  // Joined before the assertions, because leaving the test with a joinable thread would terminate
  // the process.
  later.join();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(errcName(w.error().code()), std::string("cancelled"));
}

TEST(Session, NotificationsWaitForTheCallerAndTheEndOfTheStreamIsReported) {
  // The notification is sent ahead of the reply to detach, so the client meets it while it is
  // waiting for that reply.
  ScriptedShim shim(afterHello([](const Json &r) -> std::vector<std::string> {
    if (r["method"] == "kestal/detach") {
      return {kFatal, reply(r, {{"ok", true}})};
    }
    return {};
  }));
  Result<Session> s = Session::open(shim.advertisement(), quick());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Silence is a success without a value; an error is how the end of the session is told.
  Result<std::optional<Notification>> none = s->nextNotification(10ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  // Read while detaching, kept for the caller.
  ASSERT_TRUE(s->detach(false).ok());
  EXPECT_EQ(shim.received().back()["params"], Json({{"closeCarriers", false}}));
  // Still delivered after the detach: notifications already read are handed out before the end is
  // reported.
  Result<std::optional<Notification>> fatal = s->nextNotification(10ms);
  ASSERT_TRUE(fatal.ok());
  ASSERT_TRUE(fatal.value());
  EXPECT_TRUE(fatal.value()->isFatal());
  // The session is over.
  Result<std::optional<Notification>> after = s->nextNotification(10ms);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(errcName(after.error().code()), std::string("disconnected"));
  Result<Status> st = s->status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(errcName(st.error().code()), std::string("disconnected"));
}

TEST(Session, CarrierHandleClosesItsDocumentAndThenTheFoldersTsconfig) {
  proctest::TempDir ws;
  ASSERT_TRUE(proctest::writeFile(ws.file("tsconfig.json"), "{}"));
  const std::string root = ws.path();
  ScriptedShim shim(afterHello([&](const Json &r) -> std::vector<std::string> {
    if (r["method"] == "kestal/waitInitialized") {
      // workspaceFolders is null, so the workspace has to be taken from rootUri.
      return {reply(r, {{"observedInitializeId", 0},
                        {"rootUri", "file://" + root},
                        {"serverInfoVersion", "1"},
                        {"workspaceFolders", nullptr}})};
    }
    if (r["method"] == "kestal/featureRequest") {
      return {reply(r, {{"result", {{"contents", "h"}}}})};
    }
    return {reply(r, {{"ok", true}})};
  }));
  Result<Session> s = Session::open(shim.advertisement(), quick());
  ASSERT_TRUE(s.ok()) << s.error().message();
  {
    // The block closes while s is still alive, because a carrier handle sends its close through
    // the session.
    Result<Carrier> a = s->openCarrier({.text = "a", .standsFor = root + "/src/a b.ts"});
    ASSERT_TRUE(a.ok()) << a.error().message();
    Result<Carrier> b = s->openCarrier({.text = "b", .standsFor = root + "/lib/b.tsx"});
    ASSERT_TRUE(b.ok()) << b.error().message();
    Result<Json> hover = a->hover(1, 2);
    ASSERT_TRUE(hover.ok());
    EXPECT_EQ(hover.value(), Json({{"contents", "h"}}));
    ASSERT_TRUE(b->change("b2").ok());
    // A carrier opens at version 1, and this accepted change brings it to 2.
    EXPECT_EQ(b->version(), 2);
    ASSERT_TRUE(a->close().ok());
    // b closes at the end of the scope, and with it the folder's tsconfig.
  }
  std::vector<std::string> calls;
  for (const Json &r : shim.received()) {
    std::string line = r["method"].get<std::string>();
    if (r.contains("params") && r["params"].is_object()) {
      const Json &p = r["params"];
      // This list fixes the order of the parts, whatever the order in the JSON, and skips absent
      // ones. Opening b.tsx gives the method, the uri, typescriptreact, 1 and b. The hello has
      // none of these keys and stays a bare method name.
      for (const char *key : {"uri", "languageId", "version", "text", "method"}) {
        if (p.contains(key)) {
          line += " " + (p[key].is_string() ? p[key].get<std::string>() : p[key].dump());
        }
      }
      // A feature request carries the params of the inner method nested inside its own.
      if (p.contains("params")) {
        line += " " + p["params"].dump();
      }
    }
    calls.push_back(line);
  }
  // The folder is named after the hello's sessionId.
  const std::string f = "file://" + root + "/.kestal-carriers/ctl-1-0";
  // Two carriers are opened, yet waitInitialized and the tsconfig open appear once: the first open
  // does both and the second builds on them. The tsconfig is open before the first document and
  // closes after the last. The language follows the extension, .ts or .tsx, and the space in a
  // b.ts becomes %20.
  EXPECT_EQ(
      calls,
      (std::vector<std::string>{
          "kestal/hello",
          "kestal/waitInitialized",
          "kestal/carrierDidOpenSynced " + f +
              R"(/tsconfig.json json 1 {"compilerOptions":{"rootDirs":["../..","."]},"extends":"../../tsconfig.json","include":["**/*"]})",
          "kestal/carrierDidOpenSynced " + f + "/src/a%20b.ts typescript 1 a",
          "kestal/carrierDidOpenSynced " + f + "/lib/b.tsx typescriptreact 1 b",
          "kestal/featureRequest textDocument/hover " +
              Json({{"position", {{"character", 2}, {"line", 1}}},
                    {"textDocument", {{"uri", f + "/src/a%20b.ts"}}}})
                  .dump(),
          "kestal/carrierDidChangeSynced " + f + "/lib/b.tsx 2 b2",
          "kestal/carrierDidClose " + f + "/src/a%20b.ts",
          "kestal/carrierDidClose " + f + "/lib/b.tsx",
          "kestal/carrierDidClose " + f + "/tsconfig.json",
      }));
}

TEST(Session, APlacedCarrierThatCannotBePlacedSendsNothing) {
  proctest::TempDir ws;
  const std::string root = ws.path();
  struct Case {
    std::string_view name;
    std::string sessionId;
    std::string standsFor;
    Errc code;
    std::string message;
  };
  // A bad session id comes from the shim and gives BadReply, while a bad path comes from the
  // caller and gives InvalidArgument. With .. the carrier folder would be the workspace itself,
  // and ctl/1 would be one folder inside another. The workspace's tsconfig.json maps to the very
  // path that the placement keeps for its own tsconfig.
  const Case cases[] = {
      {"an empty sessionId", "", root + "/a.ts", Errc::BadReply,
       R"(the shim's sessionId "" cannot name a carrier folder)"},
      {"a sessionId that climbs", "..", root + "/a.ts", Errc::BadReply,
       R"(the shim's sessionId ".." cannot name a carrier folder)"},
      {"a sessionId of two folders", "ctl/1", root + "/a.ts", Errc::BadReply,
       R"(the shim's sessionId "ctl/1" cannot name a carrier folder)"},
      {"the workspace's own tsconfig", "ctl-1-0", root + "/tsconfig.json", Errc::InvalidArgument,
       root + "/.kestal-carriers/ctl-1-0/tsconfig.json is the placement's own tsconfig carrier"},
      {"a file outside the workspace", "ctl-1-0", "/elsewhere/a.ts", Errc::InvalidArgument,
       "/elsewhere/a.ts is not inside a workspace folder of this editor session"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // afterHello answers with kHello as it stands, so this script handles the hello itself with a
    // changed copy.
    Json hello = kHello;
    hello["sessionId"] = c.sessionId;
    ScriptedShim shim([&](const Json &r) -> std::vector<std::string> {
      if (r["method"] == "kestal/hello") {
        return {reply(r, hello)};
      }
      if (r["method"] == "kestal/waitInitialized") {
        return {reply(r, {{"observedInitializeId", 0},
                          {"rootUri", "file://" + root},
                          {"serverInfoVersion", "1"},
                          {"workspaceFolders", nullptr}})};
      }
      // An open would be accepted here, so a refusal has to come from the client.
      return {reply(r, {{"ok", true}})};
    });
    Result<Session> s = Session::open(shim.advertisement(), quick());
    ASSERT_TRUE(s.ok()) << s.error().message();
    Result<Carrier> carrier = s->openCarrier({.text = "a", .standsFor = c.standsFor});
    ASSERT_FALSE(carrier.ok());
    EXPECT_EQ(carrier.error().code(), c.code);
    EXPECT_EQ(carrier.error().message(), c.message);
    std::vector<std::string> methods;
    for (const Json &r : shim.received()) {
      methods.push_back(r["method"].get<std::string>());
    }
    // The workspace is asked for in all five cases, but nothing is opened afterwards, not even the
    // tsconfig.
    EXPECT_EQ(methods, (std::vector<std::string>{"kestal/hello", "kestal/waitInitialized"}));
  }
}

TEST(Session, ACarrierTheShimClosedForTheEditorFailsWithoutSendingAndClosesOnlyTheTsconfig) {
  proctest::TempDir ws;
  const std::string root = ws.path();
  const std::string f = "file://" + root + "/.kestal-carriers/ctl-1-0";
  bool announced = false;
  ScriptedShim shim(afterHello([&](const Json &r) -> std::vector<std::string> {
    if (r["method"] == "kestal/waitInitialized") {
      return {reply(r, {{"observedInitializeId", 0},
                        {"rootUri", "file://" + root},
                        {"serverInfoVersion", "1"},
                        {"workspaceFolders", nullptr}})};
    }
    if (r["method"] == "kestal/featureRequest") {
      // This would let a hover succeed, so the errors expected below cannot come from the shim.
      return {reply(r, {{"result", nullptr}})};
    }
    // While the second opens, the editor opens a.ts and the shim closes that carrier.
    if (r["method"] == "kestal/carrierDidOpenSynced" && r["params"]["uri"] == f + "/b.ts" &&
        !announced) {
      announced = true;
      // The notice goes out ahead of the reply, so opening b reads it before returning, and a is
      // already marked as closed when the checks run.
      return {Json{{"jsonrpc", "2.0"},
                   {"method", "kestal/carrierClosed"},
                   {"params", {{"reason", "editorOpened"}, {"uri", f + "/a.ts"}}}}
                  .dump(),
              reply(r, {{"ok", true}})};
    }
    return {reply(r, {{"ok", true}})};
  }));
  Result<Session> s = Session::open(shim.advertisement(), quick());
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::vector<std::string> seen;
  s->onNotification([&](const Notification &n) {
    seen.push_back(n.method + (n.isCarrierClosed() ? " closed" : ""));
  });
  Result<Carrier> a = s->openCarrier({.text = "a", .standsFor = root + "/a.ts"});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(a->isOpen());
  Result<Carrier> b = s->openCarrier({.text = "b", .standsFor = root + "/b.ts"});
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(seen, std::vector<std::string>{"kestal/carrierClosed closed"});
  EXPECT_FALSE(a->isOpen());
  EXPECT_TRUE(a->closedByShim());
  EXPECT_TRUE(b->isOpen());
  // Marks the end of the log so far; what comes after it is compared separately below.
  const std::size_t sent = shim.received().size();
  struct Op {
    std::string_view name;
    // Reduces results of different types to their Error, so one table can run all three
    // operations.
    std::function<Error()> run;
  };
  const Op ops[] = {
      {"change", [&] { return a->change("a2").error(); }},
      {"hover", [&] { return a->hover(0, 0).error(); }},
      {"diagnostics", [&] { return a->diagnostics().error(); }},
  };
  for (const Op &op : ops) {
    SCOPED_TRACE(std::string(op.name));
    const Error e = op.run();
    EXPECT_EQ(e.code(), Errc::CarrierClosed);
    EXPECT_EQ(e.message(),
              "the shim closed carrier " + f + "/a.ts because the editor opened that document");
  }
  EXPECT_EQ(shim.received().size(), sent); // nothing went to the shim for them
  EXPECT_EQ(a->version(), 1);
  // Closing a sends nothing for a; b is the folder's last carrier, so the tsconfig follows it.
  ASSERT_TRUE(a->close().ok());
  ASSERT_TRUE(b->close().ok());
  std::vector<std::string> after;
  // Starts at the mark, so the list holds just what closing the two carriers sent.
  for (std::size_t i = sent; i < shim.received().size(); ++i) {
    after.push_back(shim.received()[i]["method"].get<std::string>() + " " +
                    shim.received()[i]["params"]["uri"].get<std::string>());
  }
  EXPECT_EQ(after, (std::vector<std::string>{"kestal/carrierDidClose " + f + "/b.ts",
                                             "kestal/carrierDidClose " + f + "/tsconfig.json"}));
}

TEST(Session, ACarrierChangeThatIsNotOkFailsAndKeepsTheVersion) {
  proctest::TempDir ws;
  const std::string root = ws.path();
  ScriptedShim shim(afterHello([&](const Json &r) -> std::vector<std::string> {
    if (r["method"] == "kestal/waitInitialized") {
      return {reply(r, {{"observedInitializeId", 0},
                        {"rootUri", "file://" + root},
                        {"serverInfoVersion", "1"},
                        {"workspaceFolders", nullptr}})};
    }
    if (r["method"] == "kestal/carrierDidChangeSynced") {
      // The reply has the right id and no error member; the false value alone must make the call
      // fail.
      return {reply(r, {{"ok", false}})};
    }
    return {reply(r, {{"ok", true}})};
  }));
  Result<Session> s = Session::open(shim.advertisement(), quick());
  ASSERT_TRUE(s.ok()) << s.error().message();
  Result<Carrier> c = s->openCarrier({.text = "a", .standsFor = root + "/a.ts"});
  ASSERT_TRUE(c.ok()) << c.error().message();
  Result<void> changed = c->change("a2");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code(), Errc::BadReply);
  EXPECT_EQ(changed.error().message(),
            R"(unexpected result of kestal/carrierDidChangeSynced: {"ok":false})");
  // The version moves on after an accepted change. The earlier test gets ok true and reaches 2,
  // while here it has to stay at the number the shim last accepted.
  EXPECT_EQ(c->version(), 1);
}

} // namespace
} // namespace kestal::relay_client
