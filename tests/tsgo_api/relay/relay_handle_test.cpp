/*
 * Runs RelayHandle's operations against a live relay whose tsgo and editor ends are pipes played
 * by the test thread. A typical test starts an operation on a strand of its own, reads the exact
 * frame that arrives at tsgo, writes an answer and compares the outcome as text made by
 * describe(). Reading the request before answering keeps the answer from overtaking the request it
 * belongs to. Each test builds its own harness, so request ids start at kestal:0 in every test and
 * can be written out literally.
 */
#include "tsgo_api/relay/relay_handle.hpp"

#include "relay_harness.hpp"
#include "support/sleep.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kestal::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

// The table fixes the precedence: an error member wins over a result, its message is used only
// when it is a string, and an answer with neither member counts as a null result rather than a
// failure.
TEST(RelayHandle, RequestTurnsTsgosAnswerIntoItsOutcome) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {"result", R"({"id":"kestal:0","result":{"contents":"x"}})", R"(value {"contents":"x"})"},
      {"null result", R"({"id":"kestal:0","result":null})", "value null"},
      {"neither result nor error", R"({"id":"kestal:0","jsonrpc":"2.0"})", "value null"},
      {"error with a message",
       R"({"error":{"code":-32601,"message":"no such method"},"id":"kestal:0"})",
       R"(Transport("jsonrpc error response: no such method"))"},
      {"error with a code only", R"({"error":{"code":-32601},"id":"kestal:0"})",
       R"(Transport("jsonrpc error response: unknown error"))"},
      {"error message not a string", R"({"error":{"message":5},"id":"kestal:0"})",
       R"(Transport("jsonrpc error response: unknown error"))"},
      {"error not an object", R"({"error":"boom","id":"kestal:0"})",
       R"(Transport("jsonrpc error response: unknown error"))"},
      {"error and result", R"({"error":{"message":"e"},"id":"kestal:0","result":1})",
       R"(Transport("jsonrpc error response: e"))"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case, because every answer in the table is addressed to kestal:0, the
    // id of a relay's first request.
    RelayHarness h;
    RelayHandle handle = h.handle();
    auto outcome =
        h.start(RelayHandleTestSeam::request(handle, "textDocument/hover", json{{"x", 1}}));
    EXPECT_EQ(
        h.tsgoGets(),
        framed(
            R"({"id":"kestal:0","jsonrpc":"2.0","method":"textDocument/hover","params":{"x":1}})"));
    // The marker goes out in the same write, right behind the answer. The relay forwards it to the
    // editor, so anything the answer had leaked there would show up in front of it.
    h.tsgoSends(framed(c.answer) + kMarker);
    EXPECT_EQ(describe(RelayHarness::get(std::move(outcome))), c.want);
    // The answer went to its caller only.
    EXPECT_EQ(h.editorFramesBeforeMarker(), std::vector<std::string>{});
    EXPECT_EQ(RelayTestSeam::state(h.relay()).pendingRequests.size(), 0u);
  }
}

// One operation of the handle, started from a strand of its own.
using Operation = std::function<std::future<std::string>(RelayHarness &, RelayHandle)>;

// Turns results of different types into text, so that notifications and requests fit one table
// column. The awaitable is taken by value and therefore lives in this coroutine's frame until it
// has finished.
template <class T> asio::awaitable<std::string> described(asio::awaitable<T> op) {
  co_return describe(co_await std::move(op));
}

// Captures f by copy, since the returned function is called long after this one has returned.
// Calling f only creates the awaitable; its body runs once the strand started by h.start awaits
// it.
template <class F> Operation operation(F f) {
  return [f](RelayHarness &h, RelayHandle handle) { return h.start(described(f(handle))); };
}

TEST(RelayHandle, OperationsWriteTheirFramesAndTakeIdsFromZero) {
  struct Case {
    std::string_view name;
    Operation op;
    std::string atTsgo;
    std::string want; // after tsgo answers {"id":"kestal:0","result":true} (when it is a request)
  };
  const Case cases[] = {
      {"notify",
       operation([](RelayHandle r) { return RelayHandleTestSeam::notify(r, "window/x", nullptr); }),
       R"({"jsonrpc":"2.0","method":"window/x","params":null})", "ok"},
      {"gated notify", operation([](RelayHandle r) {
         // The keys are given as b, a and expected as a, b: nlohmann's default object type keeps
         // its keys sorted, so the expected frame does not depend on the order at the call.
         return RelayHandleTestSeam::notifyGated(r, "textDocument/didChange",
                                                 json{{"b", 2}, {"a", 1}});
       }),
       R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"a":1,"b":2}})", "ok"},
      {"request", operation([](RelayHandle r) {
         return RelayHandleTestSeam::request(r, "workspace/symbol", "q");
       }),
       R"({"id":"kestal:0","jsonrpc":"2.0","method":"workspace/symbol","params":"q"})",
       "value true"},
      {"gated request", operation([](RelayHandle r) {
         return RelayHandleTestSeam::requestGated(r, "textDocument/diagnostic", json::object());
       }),
       R"({"id":"kestal:0","jsonrpc":"2.0","method":"textDocument/diagnostic","params":{}})",
       "value true"},
      {"feature request, not gated", operation([](RelayHandle r) {
         return r.featureRequest(FeatureMethod::Hover, json::array());
       }),
       R"({"id":"kestal:0","jsonrpc":"2.0","method":"textDocument/hover","params":[]})",
       "value true"},
      {"API session request", operation([](RelayHandle r) { return r.apiSessionRequest(); }),
       R"({"id":"kestal:0","jsonrpc":"2.0","method":"custom/initializeAPISession","params":{}})",
       "value true"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    auto outcome = c.op(h, h.handle());
    EXPECT_EQ(h.tsgoGets(), framed(c.atTsgo));
    // The notify cases get this answer too. Nobody waits for kestal:0 there, so it changes nothing
    // for them, and the loop need not tell the two kinds apart.
    h.tsgoSends(framed(R"({"id":"kestal:0","result":true})"));
    EXPECT_EQ(RelayHarness::get(std::move(outcome)), c.want);
  }
}

// A refusal has to complete without any help from tsgo: the loop answers nothing, so a request
// that was sent by mistake would wait until the hang guard aborts the run. All cases share one
// relay, which lets the single request at the end check the ids and the stream for all of them.
TEST(RelayHandle, GateRefusalsSendNothingAndUseNoId) {
  struct Case {
    std::string_view name;
    Operation op;
    std::string want;
  };
  const Case cases[] = {
      {"didOpen through the gated notify", operation([](RelayHandle r) {
         return RelayHandleTestSeam::notifyGated(r, "textDocument/didOpen", nullptr);
       }),
       R"(WriteGateDenied { method: "textDocument/didOpen" })"},
      {"didClose through the gated notify", operation([](RelayHandle r) {
         return RelayHandleTestSeam::notifyGated(r, "textDocument/didClose", nullptr);
       }),
       R"(WriteGateDenied { method: "textDocument/didClose" })"},
      {"a method the gate does not list", operation([](RelayHandle r) {
         return RelayHandleTestSeam::notifyGated(r, "textDocument/hover", nullptr);
       }),
       R"(WriteGateDenied { method: "textDocument/hover" })"},
      {"a request-only method as a notification", operation([](RelayHandle r) {
         return RelayHandleTestSeam::notifyGated(r, "textDocument/diagnostic", nullptr);
       }),
       R"(WriteGateDenied { method: "textDocument/diagnostic" })"},
      {"a notification-only method as a request", operation([](RelayHandle r) {
         return RelayHandleTestSeam::requestGated(r, "textDocument/didChange", nullptr);
       }),
       R"(WriteGateDenied { method: "textDocument/didChange" })"},
      {"a request no companion may ask", operation([](RelayHandle r) {
         return RelayHandleTestSeam::requestGated(r, "textDocument/formatting", nullptr);
       }),
       R"(WriteGateDenied { method: "textDocument/formatting" })"},
      {"API spelled Api", operation([](RelayHandle r) {
         // Differs from the method that apiSessionRequest sends only in the case of two letters,
         // so the gate has to compare names exactly.
         return RelayHandleTestSeam::requestGated(r, "custom/initializeApiSession", nullptr);
       }),
       R"(WriteGateDenied { method: "custom/initializeApiSession" })"},
  };
  RelayHarness h;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelayHarness::get(c.op(h, h.handle())), c.want);
  }
  // Nothing reached tsgo before this request, and it still gets the first id.
  auto outcome =
      h.start(described(RelayHandleTestSeam::request(h.handle(), "textDocument/hover", nullptr)));
  // Frames arrive in order, so a refused one that had been queued would be read here instead, and
  // an id taken by a refusal would make this one higher than kestal:0.
  EXPECT_EQ(
      h.tsgoGets(),
      framed(R"({"id":"kestal:0","jsonrpc":"2.0","method":"textDocument/hover","params":null})"));
  h.tsgoSends(framed(R"({"id":"kestal:0","result":1})"));
  EXPECT_EQ(RelayHarness::get(std::move(outcome)), "value 1");
}

// The caller's own bound, as a control connection applies it.
asio::awaitable<std::string> requestWithin(RelayHandle handle, std::chrono::milliseconds bound) {
  // The operator finishes with whichever side succeeds first and cancels the other, but returns
  // only after both have ended. When the bound wins, the request's own cleanup has therefore
  // already run.
  auto outcome = co_await (RelayHandleTestSeam::request(handle, "textDocument/hover", nullptr) ||
                           support::sleepFor(bound));
  // Index 1 is the sleep, index 0 the request's result.
  if (outcome.index() == 1)
    co_return "gave up";
  co_return describe(std::get<0>(outcome));
}

TEST(RelayHandle, AnAbandonedRequestLeavesNoEntryAndItsLateAnswerIsDropped) {
  RelayHarness h;
  // tsgo reads the request but does not answer within the 20 ms, so the bound decides the outcome.
  auto outcome = h.start(requestWithin(h.handle(), 20ms));
  EXPECT_EQ(
      h.tsgoGets(),
      framed(R"({"id":"kestal:0","jsonrpc":"2.0","method":"textDocument/hover","params":null})"));
  EXPECT_EQ(RelayHarness::get(std::move(outcome)), "gave up");
  EXPECT_EQ(RelayTestSeam::state(h.relay()).pendingRequests.size(), 0u);
  h.tsgoSends(framed(R"({"id":"kestal:0","result":"late"})") + kMarker);
  EXPECT_EQ(h.editorFramesBeforeMarker(), std::vector<std::string>{});
  // The next request is not confused with the abandoned one.
  auto next =
      h.start(described(RelayHandleTestSeam::request(h.handle(), "textDocument/hover", nullptr)));
  // The id moves on to kestal:1 although kestal:0 was abandoned. If ids were reused, a late answer
  // to the old request could complete the new one.
  EXPECT_EQ(
      h.tsgoGets(),
      framed(R"({"id":"kestal:1","jsonrpc":"2.0","method":"textDocument/hover","params":null})"));
  h.tsgoSends(framed(R"({"id":"kestal:1","result":"fresh"})"));
  EXPECT_EQ(RelayHarness::get(std::move(next)), R"(value "fresh")");
}

TEST(RelayHandle, ARequestWaitingForRoomCanBeAbandonedAndQueuesNothing) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  // From here on the writer is stuck on one oversized frame with 256 more queued behind it, so the
  // next operation has to wait for room before it can queue anything.
  const std::string fill = h.fillTowardTsgo();

  EXPECT_EQ(RelayHarness::get(h.start(requestWithin(handle, 20ms))), "gave up");
  EXPECT_EQ(RelayTestSeam::state(h.relay()).pendingRequests.size(), 0u);

  // Started but not awaited: it can get into the queue only after the loop below has begun to read
  // tsgo's input.
  auto next =
      h.start(described(RelayHandleTestSeam::request(handle, "textDocument/hover", nullptr)));
  int fills = 0;
  std::string frame;
  while ((frame = h.tsgoGets()) == fill)
    ++fills;
  // One frame held by the writer plus the 256 in the queue. The frame that ended the loop carries
  // kestal:1, because the abandoned request had used up kestal:0 without being sent.
  EXPECT_EQ(fills, 257);
  // The abandoned request never entered the queue.
  EXPECT_EQ(
      frame,
      framed(R"({"id":"kestal:1","jsonrpc":"2.0","method":"textDocument/hover","params":null})"));
  h.tsgoSends(framed(R"({"id":"kestal:1","result":2})"));
  EXPECT_EQ(RelayHarness::get(std::move(next)), "value 2");
}

TEST(RelayHandle, WaitStoppedCompletesWhenTheRelayStops) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  // This wait begins before the stop and has to be woken by it; the one at the end begins after
  // the stop and must not miss it.
  auto waiting = h.start(handle.waitStopped());
  EXPECT_FALSE(handle.stopped());
  // The end of the editor's input is enough to stop the relay, even with both of tsgo's pipes
  // still open.
  h.closeEditorInput();
  RelayHarness::get(std::move(waiting));
  EXPECT_TRUE(handle.stopped());
  h.await(handle.waitStopped()); // at once now
}

} // namespace
} // namespace kestal::relay
