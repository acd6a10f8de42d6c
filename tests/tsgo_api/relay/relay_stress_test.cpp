// Many control connections at once, each issuing requests with short random bounds, while the
// editor talks to tsgo and tsgo answers in shuffled batches; then tsgo's output dies with
// requests still waiting. Meant for ThreadSanitizer too. Outcomes vary from run to run, so the
// checks are invariants: every caller ends, every answer reaches the caller that asked and no
// other, nothing of the shim's reaches the editor, the editor gets exactly tsgo's answers to it,
// and nothing is left in the tables.
#include "relay_harness.hpp"
#include "support/sleep.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kestal::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

constexpr int kConnections = 8;
constexpr int kRequestsEach = 50;
constexpr int kEditorRequests = 200;
constexpr int kDieAfterShimRequests = 80;

struct Tally {
  int values = 0;
  int transports = 0;
  int closed = 0;
  int gaveUp = 0;
  int wrong = 0;
};

// A short bound most of the time, a generous one now and then.
std::chrono::milliseconds boundFor(unsigned draw) {
  switch (draw % 5) {
  case 0:
    return 0ms;
  case 1:
    return 1ms;
  case 2:
    return 2ms;
  case 3:
    return 5ms;
  default:
    return 2000ms;
  }
}

asio::awaitable<Tally> connection(RelayHandle handle, int number) {
  std::minstd_rand random(static_cast<unsigned>(number) + 1);
  Tally tally;
  bool sawClosed = false;
  for (int i = 0; i < kRequestsEach; ++i) {
    const std::string token = "c" + std::to_string(number) + "-" + std::to_string(i);
    const std::chrono::milliseconds bound = boundFor(random());
    // Built apart: g++ 12 mishandles an initializer list inside a co_await expression.
    json params = json::object();
    params["token"] = token;
    auto outcome = co_await (RelayHandleTestSeam::request(handle, "test/echo", std::move(params)) ||
                             support::sleepFor(bound));
    if (outcome.index() == 1) {
      ++tally.gaveUp;
      continue;
    }
    const auto &result = std::get<0>(outcome);
    if (result.ok()) {
      ++(result.value() == json(token) && !sawClosed ? tally.values : tally.wrong);
    } else if (result.error().kind() == TsgoError::Kind::Transport) {
      ++(result.error().text() == "jsonrpc error response: e-" + token && !sawClosed
             ? tally.transports
             : tally.wrong);
    } else if (result.error().kind() == TsgoError::Kind::Closed) {
      sawClosed = true;
      ++tally.closed;
    } else {
      ++tally.wrong;
    }
  }
  co_return tally;
}

// Plays tsgo: answers the shim's echo requests (every seventh with an error) and the editor's
// requests, in shuffled batches, sometimes twice; closes its output after it has seen
// kDieAfterShimRequests shim requests, then only drains its input until told to stop.
void playTsgo(RelayHarness &h, const std::atomic<bool> &stop,
              std::vector<std::string> &editorAnswers) {
  std::minstd_rand random(7);
  std::vector<std::string> batch;
  int shimRequests = 0;
  bool dead = false;
  while (auto frame = h.tsgoSource().next(&stop)) {
    if (dead)
      continue;
    framing::FrameReader reader;
    reader.append(*frame);
    auto parsed = reader.next();
    if (!parsed.ok() || !parsed.value()) {
      ADD_FAILURE() << "tsgo got a bad frame";
      return;
    }
    const json message = parsed.value()->toJson();
    if (!message.contains("id"))
      continue;
    std::string answer;
    if (message["id"].is_string()) {
      ++shimRequests;
      const std::string id = message["id"].get<std::string>();
      const std::string token = message["params"]["token"].get<std::string>();
      const bool fails = std::stoi(id.substr(7)) % 7 == 0;
      answer = framing::writeFrame(fails ? framing::makeErrorResponse(id, -32603, "e-" + token)
                                         : framing::makeSuccessResponse(id, token));
      if (random() % 5 == 0)
        batch.push_back(answer); // a duplicate: nobody waits for it any more
    } else {
      answer = framing::writeFrame(framing::makeSuccessResponse(message["id"], "editor"));
      editorAnswers.push_back(answer);
    }
    batch.push_back(std::move(answer));
    if (random() % 3 == 0 || shimRequests >= kDieAfterShimRequests) {
      // Editor answers keep their order; shim answers are shuffled among themselves.
      std::stable_partition(batch.begin(), batch.end(),
                            [](const std::string &a) { return a.find("editor") != a.npos; });
      auto shim = std::find_if(batch.begin(), batch.end(),
                               [](const std::string &a) { return a.find("editor") == a.npos; });
      std::shuffle(shim, batch.end(), random);
      std::string out;
      for (auto &a : batch)
        out += a;
      batch.clear();
      h.tsgoSends(out);
    }
    if (shimRequests >= kDieAfterShimRequests) {
      h.closeTsgoOutput();
      dead = true;
    }
  }
}

TEST(RelayStress, ConcurrentRequestsRaceTheirBoundsAndThenTsgoDies) {
  HarnessOptions options;
  options.ioThreads = 4;
  RelayHarness h(options);
  RelayHandle handle = h.handle();
  std::atomic<bool> stopTsgo{false};
  std::vector<std::string> editorAnswers;
  std::thread tsgo([&] { playTsgo(h, stopTsgo, editorAnswers); });
  std::thread editor([&] {
    for (int i = 1; i <= kEditorRequests; ++i)
      h.editorSends(framed(R"({"id":)" + std::to_string(i) + R"(,"method":"test/editor"})"));
  });

  std::vector<std::future<Tally>> connections;
  for (int c = 0; c < kConnections; ++c)
    connections.push_back(h.start(connection(handle, c)));
  Tally total;
  for (auto &c : connections) {
    const Tally t = RelayHarness::get(std::move(c));
    total.values += t.values;
    total.transports += t.transports;
    total.closed += t.closed;
    total.gaveUp += t.gaveUp;
    total.wrong += t.wrong;
  }
  editor.join();
  // The witness closes once the serve loop has ended: tsgo's output is gone by now.
  EXPECT_EQ(h.await(handle.waitWitness()), std::nullopt);
  stopTsgo = true;
  tsgo.join();

  EXPECT_EQ(total.wrong, 0);
  EXPECT_EQ(total.values + total.transports + total.closed + total.gaveUp,
            kConnections * kRequestsEach);
  EXPECT_GT(total.values + total.transports, 0);
  EXPECT_GT(total.closed, 0);
  EXPECT_TRUE(handle.stopped());
  EXPECT_EQ(RelayTestSeam::state(h.relay()).pendingRequests.size(), 0u);

  h.closeRelayEditorOutput();
  std::vector<std::string> atEditor;
  while (auto frame = h.editorGetsOrEnd())
    atEditor.push_back(std::move(*frame));
  EXPECT_EQ(atEditor, editorAnswers);
}

} // namespace
} // namespace kestal::relay
