/*
 * Runs a control server on a real Unix socket in a fresh directory under /tmp and compares the
 * frames that clients read with exact expected text. The fixture binds the endpoint, starts the
 * accept loop as a task and hands out client connections that share one relay and one registry.
 * Session ids in the hello replies show which accepted connection a client got. A test that starts
 * a loop aborts it and then joins it on the worker pool, because the socket's removal is checked
 * only after the join.
 */
#include "tsgo_api/control/transport/accept_loop.hpp"

#include "tsgo_api/control/server/control_server.hpp"

#include "../server/control_peer.hpp"
#include "../server/fake_relay.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kestal::control {
namespace {

namespace fs = std::filesystem;
using testing::Companion;
using testing::FakeRelay;
using testing::frame;
using testing::frames;
using testing::Workers;

// The server is configured with this nonce and kHello repeats the same 64 digits as its second
// parameter, so the two literals must be changed together.
constexpr std::string_view kNonce =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
constexpr std::string_view kHello =
    R"({"id":0,"method":"kestal/hello","params":[2,)"
    R"("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100","t"]})";

// The generation and wirePin here are the ones start() puts into the config. The pin is above
// 2^63, so the exact match also shows that it is printed as an unsigned number without rounding.
std::string helloReply(std::string_view sessionId) {
  return R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":["carrierInjection","apiSession",)"
         R"("waitInitialized","featureRequests"],"editorSessionGeneration":1234567,"protocol":2,)"
         R"("sessionId":")" +
         std::string(sessionId) + R"(","wirePin":18000000000000000000}})";
}

// -1 with errno set when the connection is refused or the path is gone.
int connectTo(const std::string &path) {
  support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path. The fixture's path has 56 bytes, and the zeroed
  // address supplies the terminating NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    return -1;
  }
  return fd.release();
}

class AcceptLoopTest : public ::testing::Test {
protected:
  // Only controlDir_ is created here. The directory in parent_ is left for the endpoint's bind to
  // make, which is why shutdown is expected to remove that one and keep controlDir_.
  void SetUp() override {
    char tmpl[] = "/tmp/kestal-accept-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    controlDir_ = tmpl;
    parent_ = controlDir_ + "/kr-ctl-0123456789abcdef";
    path_ = parent_ + "/c.sock";
  }
  void TearDown() override { fs::remove_all(controlDir_); }

  support::Task start(std::shared_ptr<ControlConnections> registry = nullptr,
                      std::size_t maxBeforeHello = kMaxConnectionsBeforeHello) {
    auto endpoint = ControlEndpoint::bind(workers_.executor(), path_);
    // An ASSERT cannot be used here, since it returns without a value and this method has to
    // return a task.
    EXPECT_TRUE(endpoint.ok());
    ControlServerConfig config;
    config.nonce = std::string(kNonce);
    config.relay = relay_;
    config.editorSessionGeneration = 1234567;
    config.wirePin = 18000000000000000000ULL;
    config.pid = 4242;
    config.maxBeforeHello = maxBeforeHello;
    if (!registry) {
      registry = ControlConnections::create(workers_.executor());
    }
    // The fixture keeps its own reference because the parameter is moved into the server on the
    // next statement.
    registry_ = registry;
    return startControlServer(workers_.executor(), std::move(endpoint).value(), std::move(config),
                              std::move(registry));
  }

  // A connect on a Unix stream socket returns once the connection is queued, possibly before the
  // loop has accepted it. Successive calls queue in call order, which is what lets tests predict
  // session numbers.
  Companion connect() {
    const int fd = connectTo(path_);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return Companion(support::Fd(fd));
  }

  // Declared first and so destroyed last: the registry is created on this pool's executor and must
  // not outlive it in the fixture.
  Workers workers_;
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  std::shared_ptr<ControlConnections> registry_;
  std::string controlDir_;
  std::string parent_;
  std::string path_;
};

TEST_F(AcceptLoopTest, NumbersConnectionsInTheOrderTheyAreAccepted) {
  const support::Task loop = start();
  {
    // Connects and leaves at once: it still takes number 0.
    Companion gone = connect();
  }
  Companion first = connect();
  Companion second = connect();
  // Answered out of order on purpose: the number comes from acceptance, not from the hello.
  second.send(frame(kHello));
  // The second client says hello first and still gets number 2, because 0 went to the client that
  // left and 1 to the first one.
  EXPECT_EQ(second.readFrames(1), frame(helloReply("ctl-4242-2")));
  first.send(frame(kHello));
  EXPECT_EQ(first.readFrames(1), frame(helloReply("ctl-4242-1")));
  Companion third = connect();
  third.send(frame(kHello));
  EXPECT_EQ(third.readFrames(1), frame(helloReply("ctl-4242-3")));
  loop.abort();
  workers_.join(loop);
}

TEST_F(AcceptLoopTest, ServesConnectionsConcurrently) {
  const support::Task loop = start();
  Companion waiting = connect();
  // Held in waitInitialized until the witness is recorded.
  waiting.send(frames({kHello, R"({"id":1,"method":"kestal/waitInitialized"})"}));
  // Only the hello is answered at this point. Reading one frame and moving on leaves the
  // waitInitialized request pending while the other client is served.
  EXPECT_EQ(waiting.readFrames(1), frame(helloReply("ctl-4242-0")));
  Companion other = connect();
  other.send(frames({kHello, R"({"id":1,"method":"kestal/status"})"}));
  EXPECT_EQ(
      other.readFrames(2),
      frames({helloReply("ctl-4242-1"),
              R"({"id":1,"jsonrpc":"2.0","result":{"apiSessionActive":false,)"
              R"("helloCompleted":true,"initialized":false,"openCarriers":0,"protocol":2}})"}));
  // Publishing the witness releases the pending request. The observed id in the reply comes from
  // this field and merely equals the request's own id of 1; the members left unset come back as
  // null.
  InitializeWitness witness;
  witness.observedInitializeId = 1;
  relay_->publishWitness(witness);
  EXPECT_EQ(waiting.readFrames(1),
            frame(R"({"id":1,"jsonrpc":"2.0","result":{"observedInitializeId":1,"rootUri":null,)"
                  R"("serverInfoVersion":null,"workspaceFolders":null}})"));
  loop.abort();
  workers_.join(loop);
}

TEST_F(AcceptLoopTest, AbortRemovesTheSocketAndItsPrivateDirectoryButNotConnections) {
  const support::Task loop = start();
  Companion open = connect();
  open.send(frame(kHello));
  EXPECT_EQ(open.readFrames(1), frame(helloReply("ctl-4242-0")));
  ASSERT_TRUE(fs::exists(path_));

  loop.abort();
  workers_.join(loop);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(parent_));
  EXPECT_TRUE(fs::exists(controlDir_));
  // The path is gone along with its directory, so a new client cannot even reach a listening
  // socket.
  EXPECT_EQ(connectTo(path_), -1);

  // The connection accepted before keeps being served.
  open.send(frame(R"({"id":1,"method":"nope"})"));
  open.finish();
  EXPECT_EQ(open.readAll(), frame(R"({"error":{"code":-32601,"message":"unknown control method )"
                                  R"(\"nope\""},"id":1,"jsonrpc":"2.0"})"));
}

// Running out of descriptors must not end the endpoint while the advertisement still names it:
// the loop waits and accepts the client once a descriptor is free again.
TEST_F(AcceptLoopTest, AcceptingWaitsOutARunOutOfDescriptors) {
  const support::Task loop = start();
  Companion open = connect();
  open.send(frame(kHello));
  EXPECT_EQ(open.readFrames(1), frame(helloReply("ctl-4242-0")));

  // With no descriptor left, accepting the next client fails (EMFILE) for as long as that lasts.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor, so all numbers beneath the probe are in use and
  // closing it leaves exactly that one free under the tight limit. If the probe is 12, the limit
  // becomes 13, the client's socket takes 12 and the accept finds nothing.
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe) + 1; // room for the client's socket only
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Connecting succeeds although the loop cannot accept, since the kernel queues the connection
  // without needing a descriptor on the server's side.
  const int client = connectTo(path_);
  const int connectErr = errno;
  // Long enough for several failed accepts; the loop pauses between them instead of spinning.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool socketStayed = fs::exists(path_);
  // The limit applies to the whole process. It is restored before the results are asserted,
  // because a failing ASSERT returns at once and would leave later tests with no descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(client, 0) << std::strerror(connectErr);
  EXPECT_TRUE(socketStayed);

  Companion waited{support::Fd(client)};
  waited.send(frame(kHello));
  EXPECT_EQ(waited.readFrames(1), frame(helloReply("ctl-4242-1")));
  open.send(frame(R"({"id":1,"method":"nope"})"));
  open.finish();
  EXPECT_EQ(open.readAll(), frame(R"({"error":{"code":-32601,"message":"unknown control method )"
                                  R"(\"nope\""},"id":1,"jsonrpc":"2.0"})"));
  loop.abort();
  workers_.join(loop);
  EXPECT_FALSE(fs::exists(path_));
}

// Connections that do not say hello hold only a few places: the one that has waited longest
// makes room for a newcomer, which is served as usual.
TEST_F(AcceptLoopTest, ANewcomerPushesOutTheConnectionWaitingLongestForItsHello) {
  const support::Task loop = start(nullptr, /*maxBeforeHello=*/2);
  Companion first = connect();
  Companion second = connect();
  // A refused request does not count as a hello and does not close the connection, so first
  // remains the one that has waited longest.
  first.send(frame(R"({"id":1,"method":"kestal/status"})"));
  EXPECT_EQ(first.readFrames(1), frame(R"({"error":{"code":-32012,"message":"kestal/hello must )"
                                       R"(complete before any other control method"},"id":1,)"
                                       R"("jsonrpc":"2.0"})"));
  Companion newcomer = connect();
  newcomer.send(frame(kHello));
  EXPECT_EQ(newcomer.readFrames(1), frame(helloReply("ctl-4242-2")));
  EXPECT_EQ(first.readAll(), ""); // closed without a word
  // The other waiting connection keeps its place and its number 1, even though the newcomer with
  // number 2 said hello earlier.
  second.send(frame(kHello));
  EXPECT_EQ(second.readFrames(1), frame(helloReply("ctl-4242-1")));
  loop.abort();
  workers_.join(loop);
}

TEST_F(AcceptLoopTest, AcceptedConnectionsJoinTheRegistry) {
  auto registry = ControlConnections::create(workers_.executor());
  const support::Task loop = start(registry);
  Companion a = connect();
  Companion b = connect();
  // Reading both replies before looking at the registry makes sure that both connections have been
  // accepted; a finished connect alone would not prove it.
  a.send(frame(kHello));
  b.send(frame(kHello));
  (void)a.readFrames(1);
  (void)b.readFrames(1);
  EXPECT_EQ(registry->size(), 2u);
  relay_->stop();
  // The flush is awaited so that the fatal frames have gone out before the clients read what is
  // available.
  workers_.await(registry->flushAll(std::chrono::seconds(30)));
  constexpr std::string_view kFatal =
      R"({"jsonrpc":"2.0","method":"kestal/fatal","params":{"detail":"relay stopped pumping",)"
      R"("reason":"relayDeath"}})";
  EXPECT_EQ(a.readAvailable(), frame(kFatal));
  EXPECT_EQ(b.readAvailable(), frame(kFatal));
  loop.abort();
  workers_.join(loop);
}

// The second pid is the largest 32-bit unsigned value, which would show up as -1 if it were
// formatted as signed.
TEST(ControlSessionId, Format) {
  EXPECT_EQ(controlSessionId(4242, 0), "ctl-4242-0");
  EXPECT_EQ(controlSessionId(4294967295U, 12), "ctl-4294967295-12");
}

} // namespace
} // namespace kestal::control
