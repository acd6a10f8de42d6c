/*
 * Drives a relay between a fake editor and a fake tsgo and checks what companions may do with
 * carrier documents. Operations go in through a RelayHandle, the frames they cause are read at the
 * tsgo end, and tsgo's replies are checked at the editor end, where nothing about a carrier may
 * appear. The tests also cover the refusals and limits of Documents, and the sync barrier, a
 * request whose pending entry must be gone once it times out or is given up.
 */
#include "relay_harness.hpp"
#include "support/sleep.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestal::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// Turns an operation's outcome into text, such as "ok", "Closed" or a Timeout debug form, so that
// one string comparison covers success and failure. The awaitable is taken by value and so lives
// in this coroutine's frame until it has been awaited.
template <class T> asio::awaitable<std::string> described(asio::awaitable<T> op) {
  co_return describe(co_await std::move(op));
}

const std::string kCarrier = "file:///w/c.ts";

// The uri is pasted in without JSON escaping, so pass only one that needs none. Tests compare the
// forwarded frame with this same text, byte for byte.
std::string publishDiagnostics(std::string_view uri) {
  return framed(
      R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":[],"uri":")" +
      std::string(uri) + "\"}}");
}

// The keys the relay hides.
std::vector<std::string> carrierKeys(RelayHarness &h) {
  // The keys are copied into strings inside the callback, so the result does not depend on the key
  // set after the read ends. Sorting makes comparisons independent of the order in which the set
  // stores them.
  return RelayTestSeam::state(h.relay()).documents->read(
      [](const egress::CarrierKeySet &keys, const egress::CarrierFolderIndex &) {
        std::vector<std::string> all;
        for (std::size_t i = 0; i < keys.size(); ++i)
          all.emplace_back(keys.key(i));
        std::sort(all.begin(), all.end());
        return all;
      });
}

// Why `owner` may not open `uri` as a carrier now; none when the open is admitted (and then the
// carrier is the owner's).
std::optional<CarrierRefusal> openRefusal(Documents &documents, std::string_view uri,
                                          const std::shared_ptr<CarrierOwner> &owner) {
  // The claim object ends when this function returns, but a carrier it admitted stays with the
  // owner, so a later call with another owner for the same file would see it.
  auto claim = documents.claim(Documents::Intent::Open, uri, owner);
  if (claim.ok())
    return std::nullopt;
  return claim.error();
}

TEST(Carriers, OperationsInjectTheirNotificationsAndOnlyOpenRecordsTheUri) {
  struct Case {
    std::string_view name;
    // Takes the handle as an argument because each case runs against a harness of its own.
    std::function<asio::awaitable<Result<Unit>>(RelayHandle)> op;
    std::string atTsgo;
    std::vector<std::string> carriersAfter;
  };
  const Case cases[] = {
      {"open",
       [](RelayHandle r) { return r.carrierDidOpen(kCarrier, "typescript", 3, "let x = 1;\n"); },
       R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"languageId":"typescript","text":"let x = 1;\n","uri":"file:///w/c.ts","version":3}}})",
       {"/w/c.ts"}},
      {"change of a uri never opened",
       [](RelayHandle r) { return r.carrierDidChange("file:///w/n.ts", -1, "\"q\""); },
       R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"contentChanges":[{"text":"\"q\""}],"textDocument":{"uri":"file:///w/n.ts","version":-1}}})",
       {}},
      {"close",
       [](RelayHandle r) { return r.carrierDidClose(kCarrier); },
       R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":{"textDocument":{"uri":"file:///w/c.ts"}}})",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case keeps the keys of one out of the next. The close case therefore
    // closes a uri that was never opened here, and it still succeeds, sends didClose and records
    // no key.
    RelayHarness h;
    EXPECT_EQ(h.await(described(c.op(h.handle()))), "ok");
    EXPECT_EQ(h.tsgoGets(), framed(c.atTsgo));
    EXPECT_EQ(carrierKeys(h), c.carriersAfter);
  }
}

TEST(Carriers, TsgoOutputAboutACarrierNeverReachesTheEditorBeforeOrAfterClose) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  EXPECT_EQ(h.await(described(handle.carrierDidOpen(kCarrier, "typescript", 1, ""))), "ok");
  // The marker comes last, so once it reaches the editor the two frames before it have been dealt
  // with. A missing carrier frame was therefore dropped and is not merely late, and the a.ts frame
  // shows that ordinary output still passes.
  h.tsgoSends(publishDiagnostics(kCarrier) + publishDiagnostics("file:///w/a.ts") + kMarker);
  EXPECT_EQ(h.editorFramesBeforeMarker(),
            std::vector<std::string>{publishDiagnostics("file:///w/a.ts")});

  EXPECT_EQ(h.await(described(handle.carrierDidClose(kCarrier))), "ok");
  h.tsgoSends(publishDiagnostics(kCarrier) + kMarker);
  EXPECT_EQ(h.editorFramesBeforeMarker(), std::vector<std::string>{});
  // Closing keeps the key, because tsgo may still send output about the file after the didClose.
  EXPECT_EQ(carrierKeys(h), std::vector<std::string>{"/w/c.ts"});
}

TEST(Carriers, AnOpenStillWaitingForRoomAlreadyHidesTheCarrier) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  // With no room left toward tsgo, the didOpen below cannot be written and the open stays
  // suspended.
  h.fillTowardTsgo();

  auto opening = h.start(described(handle.carrierDidOpen(kCarrier, "typescript", 1, "")));
  // The key has to be recorded before the write completes. This loop has no time limit, so a relay
  // that recorded it only after writing would hang the test here.
  while (carrierKeys(h).empty())
    std::this_thread::yield();
  h.tsgoSends(publishDiagnostics(kCarrier) + kMarker);
  EXPECT_EQ(h.editorFramesBeforeMarker(), std::vector<std::string>{});
  // A zero wait only polls: it shows that the open was still pending while the carrier's output
  // was being hidden.
  EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout);
}

TEST(Carriers, RefusesUrisThatNameNoFileOrADocumentTheEditorHasOpen) {
  RelayHarness h;
  h.editorSends(framed(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":)"
                       R"({"textDocument":{"uri":"file:///w/Open.ts","languageId":"typescript",)"
                       R"("version":1,"text":""}}})") +
                kMarker);
  // Waiting for the marker makes sure the relay has handled the editor's didOpen before the claims
  // below ask about it.
  h.tsgoFramesBeforeMarker();
  struct Case {
    std::string_view uri;
    std::optional<CarrierRefusal> want;
  };
  // Refusals go by the decoded path: %4F is "O", so /w/%4Fpen.ts is /w/Open.ts and is refused.
  // Case counts, so /w/open.ts is another document and is admitted.
  const Case cases[] = {
      {"file://", CarrierRefusal::NoFileName},
      {"", CarrierRefusal::NoFileName},
      {"file:///w/Open.ts", CarrierRefusal::EditorDocument},
      // Another spelling of the same file is the same document.
      {"file:///w/%4Fpen.ts", CarrierRefusal::EditorDocument},
      {"file://localhost/w/Open.ts", CarrierRefusal::EditorDocument},
      {"file:///w/open.ts", std::nullopt},
      {"file:///w/.kestal-carriers/Open.ts", std::nullopt},
  };
  const auto owner = std::make_shared<CarrierOwner>();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(openRefusal(h.handle().documents(), c.uri, owner), c.want);
  }
  // Once the editor closes it, a companion may open it.
  h.editorSends(framed(R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":)"
                       R"({"textDocument":{"uri":"file:///w/Open.ts"}}})") +
                kMarker);
  h.tsgoFramesBeforeMarker();
  EXPECT_EQ(openRefusal(h.handle().documents(), "file:///w/Open.ts", owner), std::nullopt);
}

TEST(Carriers, KeysAreBoundedInNumberAndBytesButAKnownKeyIsAlwaysAdmitted) {
  const auto owner = std::make_shared<CarrierOwner>();
  // At most two keys and 1000 bytes. With /a and /b remembered, /c would be a third key and is
  // refused, while /a, or %61 which decodes to it, adds nothing and is admitted even though the
  // set is full.
  const auto byCount = Documents::create(2, 1000);
  byCount->rememberKey("file:///a");
  byCount->rememberKey("file:///b");
  EXPECT_EQ(openRefusal(*byCount, "file:///c", owner), CarrierRefusal::RelayFull);
  EXPECT_EQ(openRefusal(*byCount, "file:///a", owner), std::nullopt);
  EXPECT_EQ(openRefusal(*byCount, "file:///%61", owner), std::nullopt); // the key of file:///a

  const auto byBytes = Documents::create(100, 10); // "/a" and "/bb" are 5 bytes of key
  byBytes->rememberKey("file:///a");
  byBytes->rememberKey("file:///bb");
  // "/ccccc" is 6 bytes, and 5 + 6 = 11 exceeds the limit of 10. "/cccc" is 5 bytes and brings the
  // total to exactly 10, which is still allowed.
  EXPECT_EQ(openRefusal(*byBytes, "file:///ccccc", owner), CarrierRefusal::RelayFull);
  EXPECT_EQ(openRefusal(*byBytes, "file:///cccc", owner), std::nullopt);
}

TEST(Carriers, BarrierSucceedsOnAnyAnswerFromTsgo) {
  struct Case {
    std::string_view name;
    std::string answer;
  };
  // The barrier only needs to know that tsgo has got as far as its request, so a null result or an
  // error counts as much as a report. The id is kestal:0 in each row because each harness starts a
  // new relay.
  const Case cases[] = {
      {"report", R"({"id":"kestal:0","result":{"items":[],"kind":"full"}})"},
      {"null result", R"({"id":"kestal:0","result":null})"},
      {"error answer", R"({"error":{"code":-32603,"message":"not ready"},"id":"kestal:0"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    // Started rather than awaited, since the answer that completes it is sent further down by this
    // same thread.
    auto barrier = h.start(described(h.handle().carrierSyncBarrier(kCarrier)));
    EXPECT_EQ(
        h.tsgoGets(),
        framed(
            R"({"id":"kestal:0","jsonrpc":"2.0","method":"textDocument/diagnostic","params":{"textDocument":{"uri":"file:///w/c.ts"}}})"));
    h.tsgoSends(framed(c.answer) + kMarker);
    EXPECT_EQ(RelayHarness::get(std::move(barrier)), "ok");
    // The answer belongs to the relay's own request, so the editor, which never sent that id, must
    // not see it.
    EXPECT_EQ(h.editorFramesBeforeMarker(), std::vector<std::string>{});
  }
}

TEST(Carriers, BarrierFailsWithClosedWhenTsgoExits) {
  RelayHarness h;
  auto barrier = h.start(described(h.handle().carrierSyncBarrier(kCarrier)));
  // Reading the request first makes sure the barrier is waiting for an answer when tsgo's output
  // closes.
  h.tsgoGets();
  h.closeTsgoOutput();
  EXPECT_EQ(RelayHarness::get(std::move(barrier)), "Closed");
}

TEST(Carriers, BarrierTimesOutAndItsLateAnswerIsDropped) {
  RelayHarness h;
  auto barrier = h.start(described(h.handle().carrierSyncBarrier(kCarrier, 30ms)));
  h.tsgoGets();
  EXPECT_EQ(RelayHarness::get(std::move(barrier)),
            R"(Timeout("carrier-sync barrier for file:///w/c.ts exceeded 30ms"))");
  // The timeout must remove the entry itself, as an answer may never come. The late answer below
  // then finds no entry and must still be dropped, not passed to the editor.
  EXPECT_EQ(RelayTestSeam::state(h.relay()).pendingRequests.size(), 0u);
  h.tsgoSends(framed(R"({"id":"kestal:0","result":null})") + kMarker);
  EXPECT_EQ(h.editorFramesBeforeMarker(), std::vector<std::string>{});
}

asio::awaitable<std::string> barrierWithin(RelayHandle handle, std::chrono::milliseconds bound) {
  // The || operator completes with whichever side finishes first and cancels the other. Index 1
  // means the sleep won, so the barrier was cancelled in the middle of its wait; index 0 holds the
  // barrier's own result.
  auto outcome = co_await (handle.carrierSyncBarrier(kCarrier) || support::sleepFor(bound));
  if (outcome.index() == 1)
    co_return "gave up";
  co_return describe(std::get<0>(outcome));
}

TEST(Carriers, ABarrierItsCallerGivesUpOnLeavesNoEntry) {
  RelayHarness h;
  auto barrier = h.start(barrierWithin(h.handle(), 20ms));
  h.tsgoGets();
  EXPECT_EQ(RelayHarness::get(std::move(barrier)), "gave up");
  // Cancellation ends the barrier without an answer or a timeout of its own, so the entry has to
  // be removed on that path too.
  EXPECT_EQ(RelayTestSeam::state(h.relay()).pendingRequests.size(), 0u);
  h.tsgoSends(framed(R"({"id":"kestal:0","result":null})") + kMarker);
  EXPECT_EQ(h.editorFramesBeforeMarker(), std::vector<std::string>{});
}

TEST(Carriers, BarrierCountsTimeSpentWaitingForRoom) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  // Nothing drains this side, so the request cannot be written. The barrier can only end if its 30
  // ms also cover the wait for room, and not just the wait for an answer.
  h.fillTowardTsgo();
  EXPECT_EQ(h.await(described(handle.carrierSyncBarrier("file:///w/q.ts", 30ms))),
            R"(Timeout("carrier-sync barrier for file:///w/q.ts exceeded 30ms"))");
  EXPECT_EQ(RelayTestSeam::state(h.relay()).pendingRequests.size(), 0u);
}

} // namespace
} // namespace kestal::relay
