#include "tsgo_api/control/server/control_connections.hpp"

#include "control_peer.hpp"
#include "fake_relay.hpp"
#include "tsgo_api/control/server/control_connection.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestal::control {
namespace {

using namespace std::chrono_literals;
using testing::Companion;
using testing::FakeRelay;
using testing::frame;
using testing::frames;
using testing::Served;
using testing::splitFrames;
using testing::Workers;

constexpr std::string_view kNonce =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kHello =
    R"({"id":0,"method":"kestal/hello","params":[2,)"
    R"("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","t"]})";
constexpr std::string_view kFatal =
    R"({"jsonrpc":"2.0","method":"kestal/fatal","params":{"detail":"relay stopped pumping",)"
    R"("reason":"relayDeath"}})";
constexpr std::string_view kStatus = R"({"id":1,"method":"kestal/status"})";
constexpr std::string_view kStatusReply =
    R"({"id":1,"jsonrpc":"2.0","result":{"apiSessionActive":false,"helloCompleted":true,)"
    R"("initialized":false,"openCarriers":0,"protocol":2}})";

std::string helloReply(std::string_view sessionId) {
  return R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":["carrierInjection","apiSession",)"
         R"("waitInitialized","featureRequests"],"editorSessionGeneration":5,"protocol":2,)"
         R"("sessionId":")" +
         std::string(sessionId) + R"(","wirePin":6}})";
}

struct Fixture {
  Workers workers;
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  std::shared_ptr<ControlConnections> registry = ControlConnections::create(workers.executor());

  Served connect(std::string sessionId, const ConnectionLimits &limits = {}) {
    return testing::serveOnPair(
        workers, ControlConnection(std::string(kNonce), std::move(sessionId), relay, 5, 6, limits),
        registry);
  }
};

std::size_t count(const std::vector<std::string> &bodies, std::string_view body) {
  return static_cast<std::size_t>(std::count(bodies.begin(), bodies.end(), body));
}

TEST(RelayDeath, EveryOpenConnectionIsToldExactlyOnceAndKeepsServing) {
  Fixture f;
  std::vector<Served> served;
  for (int i = 0; i < 20; ++i) {
    served.push_back(f.connect("ctl-1-" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < served.size(); ++i) {
    // Half of them never say hello: the notification needs none.
    if (i % 2 == 0) {
      served[i].companion.send(frame(kHello));
      EXPECT_EQ(served[i].companion.readFrames(1), frame(helloReply("ctl-1-" + std::to_string(i))));
    }
  }
  f.relay->stop();
  for (Served &s : served) {
    EXPECT_EQ(s.companion.readFrames(1), frame(kFatal));
  }
  for (std::size_t i = 0; i < served.size(); ++i) {
    SCOPED_TRACE(i);
    Companion &companion = served[i].companion;
    if (i % 2 == 0) {
      companion.send(frames({kStatus, R"({"id":2,"method":"kestal/waitInitialized"})"}));
    }
    companion.finish();
    const std::string rest = companion.readAll();
    if (i % 2 == 0) {
      EXPECT_EQ(rest,
                frames({kStatusReply,
                        R"({"error":{"code":-32014,"message":"the relay stopped before the editor )"
                        R"(initialize was observed"},"id":2,"jsonrpc":"2.0"})"}));
    } else {
      EXPECT_EQ(rest, "");
    }
    f.workers.join(served[i].task);
  }
}

TEST(RelayDeath, AConnectionOpenedAfterTheStopIsToldAtOnce) {
  Fixture f;
  f.relay->stop();
  Served served = f.connect("ctl-1-0");
  served.companion.send(frame(kHello));
  served.companion.finish();
  const std::vector<std::string> bodies = splitFrames(served.companion.readAll());
  // The watcher and the hello race; each frame arrives once, whole.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(count(bodies, kFatal), 1u);
  EXPECT_EQ(count(bodies, helloReply("ctl-1-0")), 1u);
  f.workers.join(served.task);
}

TEST(RelayDeath, AConnectionThatEndsFirstIsNotTold) {
  Fixture f;
  Served served = f.connect("ctl-1-0");
  served.companion.finish();
  EXPECT_EQ(served.companion.readAll(), "");
  f.workers.join(served.task);
  f.relay->stop();
  EXPECT_EQ(served.companion.readAvailable(), "");
}

TEST(ControlConnections, RegistryHoldsOpenConnectionsOnly) {
  Fixture f;
  Served a = f.connect("a");
  Served b = f.connect("b");
  // A connection is registered once its task has started; the replies prove that.
  a.companion.send(frame(R"({"id":1,"method":"x"})"));
  b.companion.send(frame(R"({"id":1,"method":"x"})"));
  (void)a.companion.readFrames(1);
  (void)b.companion.readFrames(1);
  EXPECT_EQ(f.registry->size(), 2u);
  a.companion.finish();
  EXPECT_EQ(a.companion.readAll(), "");
  f.workers.join(a.task);
  EXPECT_EQ(f.registry->size(), 1u);
  b.companion.finish();
  EXPECT_EQ(b.companion.readAll(), "");
  f.workers.join(b.task);
  EXPECT_EQ(f.registry->size(), 0u);
}

// The main task flushes right before the process ends: whatever a connection owes its companion
// must already be in the socket when flushAll returns, without running anything else.
TEST(ControlConnections, FlushAllWaitsForEveryFatalToBeWritten) {
  Fixture f;
  std::vector<Served> served;
  for (int i = 0; i < 5; ++i) {
    served.push_back(f.connect("c" + std::to_string(i)));
  }
  for (Served &s : served) {
    s.companion.send(frame(R"({"id":1,"method":"x"})"));
    (void)s.companion.readFrames(1); // started and registered
  }
  f.relay->stop();
  // A generous budget: the point is that it returns once everything is written.
  f.workers.await(f.registry->flushAll(30s));
  for (Served &s : served) {
    EXPECT_EQ(s.companion.readAvailable(), frame(kFatal));
  }
  for (Served &s : served) {
    s.companion.finish();
    EXPECT_EQ(s.companion.readAll(), "");
    f.workers.join(s.task);
  }
}

TEST(ControlConnections, FlushAllDoesNotWaitForAFatalWhileTheRelayRuns) {
  Fixture f;
  Served served = f.connect("c0");
  served.companion.send(frame(R"({"id":1,"method":"x"})"));
  (void)served.companion.readFrames(1);
  // Were it waiting for a fatal that cannot come, this would not return within the test.
  f.workers.await(f.registry->flushAll(std::chrono::hours(1)));
  served.companion.finish();
  EXPECT_EQ(served.companion.readAll(), "");
  f.workers.join(served.task);
}

// One companion that stopped reading costs the flush its budget once, not per connection, and
// does not keep the others' fatal from being written.
TEST(ControlConnections, FlushAllGivesUpOnAStuckCompanionAfterItsBudget) {
  Fixture f;
  Served stuck = f.connect("stuck");
  Served fine = f.connect("fine");
  // Fill the stuck companion's socket and outbound queue with replies it never reads.
  int small = 4096;
  ::setsockopt(stuck.companion.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string flood;
  for (int i = 0; i < 3000; ++i) {
    flood += frame(R"({"id":1,"method":"kestal/status"})");
  }
  // The server stops reading once its queue is full, so the flood is sent from a thread of its
  // own; it completes once the companion reads.
  std::thread flooding([&stuck, &flood] { stuck.companion.send(flood); });
  fine.companion.send(frame(R"({"id":1,"method":"x"})"));
  (void)fine.companion.readFrames(1);
  f.relay->stop();
  f.workers.await(f.registry->flushAll(50ms));
  EXPECT_EQ(fine.companion.readAvailable(), frame(kFatal));

  // Reading at last, the stuck companion gets every reply and one fatal.
  const std::vector<std::string> bodies = splitFrames(stuck.companion.readFrames(3001));
  flooding.join();
  stuck.companion.finish();
  EXPECT_EQ(stuck.companion.readAll(), "");
  EXPECT_EQ(bodies.size(), 3001u);
  EXPECT_EQ(count(bodies, kFatal), 1u);
  fine.companion.finish();
  EXPECT_EQ(fine.companion.readAll(), "");
  f.workers.join(stuck.task);
  f.workers.join(fine.task);
}

TEST(ControlConnections, FlushAllWithoutConnectionsReturns) {
  Fixture f;
  f.relay->stop();
  f.workers.await(f.registry->flushAll(std::chrono::hours(1)));
  EXPECT_EQ(f.registry->size(), 0u);
}

TEST(FlushProgress, Flushed) {
  struct Case {
    std::string_view name;
    FlushProgress progress;
    bool relayStopped;
    bool want;
  };
  const Case cases[] = {
      {"nothing queued, relay running", {}, false, true},
      {"nothing queued, relay stopped, fatal not yet queued", {}, true, false},
      {"fatal queued but not written", {1, 0, true, false, false}, true, false},
      {"fatal written", {1, 1, true, false, false}, true, true},
      {"watcher ended without a fatal", {0, 0, false, true, false}, true, true},
      {"reply still queued", {3, 2, false, false, false}, false, false},
      {"writer gone with frames left", {3, 1, false, false, true}, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flushed(c.progress, c.relayStopped), c.want);
  }
}

// A companion that does not read its replies fills its own socket and queue and then holds up
// only its own request loop.
TEST(ControlConnections, AStuckCompanionDoesNotHoldUpOthers) {
  Fixture f;
  Served stuck = f.connect("stuck");
  int small = 4096;
  ::setsockopt(stuck.companion.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string flood = frame(kHello);
  constexpr int kFlood = 5000;
  for (int i = 0; i < kFlood; ++i) {
    flood += frame(kStatus);
  }
  std::thread flooding([&stuck, &flood] { stuck.companion.send(flood); });

  std::vector<Served> others;
  for (int i = 0; i < 10; ++i) {
    others.push_back(f.connect("other-" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    others[i].companion.send(frames({kHello, kStatus}));
    EXPECT_EQ(others[i].companion.readFrames(2),
              frames({helloReply("other-" + std::to_string(i)), kStatusReply}));
  }
  // The stuck connection could not have written all its replies: they do not fit.
  int readable = 0;
  EXPECT_EQ(::ioctl(stuck.companion.fd(), FIONREAD, &readable), 0);
  EXPECT_LT(static_cast<std::size_t>(readable), static_cast<std::size_t>(kFlood) * 100);

  const std::vector<std::string> bodies =
      splitFrames(stuck.companion.readFrames(static_cast<std::size_t>(kFlood) + 1));
  flooding.join();
  stuck.companion.finish();
  EXPECT_EQ(stuck.companion.readAll(), "");
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kFlood) + 1);
  EXPECT_EQ(count(bodies, kStatusReply), static_cast<std::size_t>(kFlood));
  for (Served &s : others) {
    s.companion.finish();
    EXPECT_EQ(s.companion.readAll(), "");
    f.workers.join(s.task);
  }
  f.workers.join(stuck.task);
}

TEST(ControlConnections, HundredsOfConnectionsAtOnce) {
  Fixture f;
  constexpr int kConnections = 300;
  std::vector<Served> served;
  for (int i = 0; i < kConnections; ++i) {
    served.push_back(f.connect("ctl-1-" + std::to_string(i)));
  }
  // All requests first, then all answers: every connection is open and busy at once.
  for (Served &s : served) {
    s.companion.send(frames({kHello, kStatus}));
  }
  for (int i = 0; i < kConnections; ++i) {
    served[i].companion.finish();
  }
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(served[i].companion.readAll(),
              frames({helloReply("ctl-1-" + std::to_string(i)), kStatusReply}));
  }
  for (Served &s : served) {
    f.workers.join(s.task);
  }
  EXPECT_EQ(f.registry->size(), 0u);
}

} // namespace
} // namespace kestal::control
