/*
 * Sends raw frames through a running relay from both ends and checks the bytes that come out on
 * the other side, then checks how the relay ends when a peer closes a stream, sends a bad frame or
 * shutdown is called. Frames from the editor pass through the EditorPump to a bounded queue toward
 * tsgo; frames from tsgo pass through the ServeLoop to the editor, or back into that queue when
 * the shim answers by itself. The two loops run independently, so a test that depends on one
 * having handled something first waits for a marker to come through it. Most tests use
 * RelayHarness, while two build the relay by hand to control the event loop and the pool
 * themselves.
 */
#include "tsgo_api/relay/relay.hpp"

#include "relay_harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestal::relay {
namespace {

using namespace testing;

// An id is reserved when it is a string that starts with exactly "kestal:", in requests and
// answers alike. Frames under such an id are dropped, because they could be mistaken for the
// shim's own; everything else has to pass with its bytes unchanged.
TEST(EditorPump, ForwardsEditorFramesAsReceivedExceptReservedIds) {
  const std::string hover = framed(R"({"id":1,"jsonrpc":"2.0","method":"textDocument/hover"})");
  // The body is 29 bytes long, as the header says. The lower-case name, the extra spaces and the
  // second header would all be lost if the pump parsed the frame and wrote it anew, so equal bytes
  // show that it forwards what it received.
  const std::string oddHeader =
      "content-length:  29 \r\nContent-Type: application/vscode-jsonrpc\r\n\r\n"
      R"({ "id" : 2 , "method" : "x" })";
  struct Case {
    std::string_view name;
    std::vector<std::string> sent;
    std::vector<std::string> atTsgo;
  };
  const Case cases[] = {
      {"request under a reserved id",
       {framed(R"({"id":"kestal:5","method":"a"})"), hover},
       {hover}},
      {"the reserved prefix alone", {framed(R"({"id":"kestal:","method":"a"})"), hover}, {hover}},
      {"answer under a reserved id", {framed(R"({"id":"kestal:2","result":null})")}, {}},
      {"id kestal without the colon",
       {framed(R"({"id":"kestal","method":"a"})")},
       {framed(R"({"id":"kestal","method":"a"})")}},
      {"prefix not at the start",
       {framed(R"({"id":"xkestal:1","method":"a"})")},
       {framed(R"({"id":"xkestal:1","method":"a"})")}},
      {"prefix in another case",
       {framed(R"({"id":"Kestal:1","method":"a"})")},
       {framed(R"({"id":"Kestal:1","method":"a"})")}},
      {"odd header and spacing kept byte for byte", {oddHeader, hover}, {oddHeader, hover}},
      {"values that are not objects",
       {framed("[1,2]"), framed(R"("text")")},
       {framed("[1,2]"), framed(R"("text")")}},
      {"null id and no method",
       {framed(R"({"id":null,"result":3})")},
       {framed(R"({"id":null,"result":3})")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    std::string all;
    for (const auto &frame : c.sent)
      all += frame;
    h.editorSends(all + kMarker);
    EXPECT_EQ(h.tsgoFramesBeforeMarker(), c.atTsgo);
  }
}

TEST(EditorPump, FramesSplitAcrossManyWritesArriveWhole) {
  RelayHarness h;
  const std::string first = framed(R"({"id":7,"method":"textDocument/hover","params":{}})");
  // Leading blanks are valid JSON whitespace, so this is a frame of more than 20000 bytes with a
  // tiny message, and the blanks must survive as well.
  const std::string second = framed(std::string(20000, ' ') + R"({"method":"big"})");
  const std::string stream = first + second + kMarker;
  // Uneven pieces, so frames and headers straddle the relay's reads.
  std::size_t at = 0;
  // The piece sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, 1643 and so on. The remainder is at
  // most 4098 and one is added, so a piece has 1 to 4099 bytes and the loop always advances.
  for (std::size_t piece = 1; at < stream.size(); piece = piece * 3 % 4099 + 1) {
    // Cuts the last piece down to what is left of the stream.
    const std::size_t n = std::min(piece, stream.size() - at);
    h.editorSends(std::string_view(stream).substr(at, n));
    at += n;
  }
  EXPECT_EQ(h.tsgoFramesBeforeMarker(), (std::vector<std::string>{first, second}));
}

// Under a shim id, an answer that nobody waits for is dropped, while a request is answered by the
// shim itself and kept from the editor. Frames under other ids reach the editor byte for byte.
TEST(ServeLoop, ForwardsTsgoFramesAndKeepsTheShimIdSpace) {
  const std::string note =
      framed(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"hi"}})");
  // The body is 12 bytes long; the length is written with a plus sign, which the reader has to
  // accept and the relay has to keep.
  const std::string oddHeader = "Content-Type: x\r\nCONTENT-LENGTH: +12\r\n\r\n{ \"id\" : 4 }";
  // About 1 MiB, far more than the 64 KiB a Linux pipe holds by default. The relay cannot finish
  // writing it until the test starts to read the editor's side.
  const std::string big =
      framed(R"({"id":1,"result":")" + std::string(std::size_t{1} << 20, 'r') + "\"}");
  struct Case {
    std::string_view name;
    std::vector<std::string> sent;
    std::vector<std::string> atEditor;
    // What the shim itself writes to tsgo's input in reply to the frames sent.
    std::vector<std::string> backToTsgo;
  };
  const Case cases[] = {
      {"answer nobody waits for under a shim id",
       {framed(R"({"id":"kestal:99","jsonrpc":"2.0","result":1})"), note},
       {note},
       {}},
      {"error answer under a shim id",
       {framed(R"({"error":{"code":1,"message":"m"},"id":"kestal:0"})")},
       {},
       {}},
      {"answer under id kestal goes to the editor",
       {framed(R"({"id":"kestal","result":1})")},
       {framed(R"({"id":"kestal","result":1})")},
       {}},
      {"odd header kept byte for byte", {oddHeader, note}, {oddHeader, note}, {}},
      {"answer larger than the editor's pipe, written partly at once and the rest later",
       {big, note},
       {big, note},
       {}},
      {"values that are not objects",
       {framed("[]"), framed("17")},
       {framed("[]"), framed("17")},
       {}},
      {"request from tsgo under a shim id is answered by the shim",
       {framed(R"({"id":"kestal:3","jsonrpc":"2.0","method":"workspace/configuration"})"), note},
       {note},
       {framed(
           R"({"error":{"code":-32803,"message":"request failed"},"id":"kestal:3","jsonrpc":"2.0"})")}},
      {"applyEdit from tsgo under a shim id is refused",
       {framed(R"({"id":"kestal:4","jsonrpc":"2.0","method":"workspace/applyEdit"})")},
       {},
       {framed(R"({"id":"kestal:4","jsonrpc":"2.0","result":{"applied":false}})")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    std::string all;
    for (const auto &frame : c.sent)
      all += frame;
    h.tsgoSends(all + kMarker);
    EXPECT_EQ(h.editorFramesBeforeMarker(), c.atEditor);
    // The shim's answers are queued before the marker reaches the editor.
    h.editorSends(kMarker);
    EXPECT_EQ(h.tsgoFramesBeforeMarker(), c.backToTsgo);
  }
}

TEST(EditorPump, NumberAndStringIdsAreTrackedApartAndCancelForgetsOnlyItsOwn) {
  RelayHarness h;
  const std::vector<std::string> sent = {
      framed(R"({"id":1,"method":"textDocument/hover"})"),
      framed(R"({"id":"1","method":"textDocument/definition"})"),
      framed(R"({"method":"$/cancelRequest","params":{"id":1}})"),
  };
  h.editorSends(sent[0] + sent[1] + sent[2] + kMarker);
  // Seeing the marker at tsgo means that the pump has handled the cancel, so the table can be
  // inspected right after this.
  EXPECT_EQ(h.tsgoFramesBeforeMarker(), sent); // the cancel goes on to tsgo too
  // The table is keyed by the id's JSON text: the number 1 is stored under 1 and the string under
  // "1" with its quotes, which keeps the two apart.
  EXPECT_EQ(RelayTestSeam::state(h.relay()).editorRequestMethods.find("1"), std::nullopt);
  EXPECT_EQ(RelayTestSeam::state(h.relay()).editorRequestMethods.find("\"1\""),
            std::optional<std::string>("textDocument/definition"));

  // The difference shows when answers name a carrier: an answer without a remembered request is
  // dropped, one with a request is replaced.
  RelayHandle handle = h.handle();
  EXPECT_EQ(describe(h.await(handle.carrierDidOpen("file:///w/c.ts", "typescript", 1, ""))), "ok");
  // Takes the frame written for the carrier off tsgo's input.
  h.tsgoGets();
  // Both answers name the carrier and differ only in the type of their id. Number 1 was cancelled
  // and has no entry, so its answer disappears; string "1" still maps to textDocument/definition,
  // so its caller gets a null result instead of the carrier's location.
  h.tsgoSends(framed(R"({"id":1,"result":{"uri":"file:///w/c.ts"}})") +
              framed(R"({"id":"1","result":{"uri":"file:///w/c.ts"}})") + kMarker);
  EXPECT_EQ(h.editorFramesBeforeMarker(),
            (std::vector<std::string>{framed(R"({"id":"1","jsonrpc":"2.0","result":null})")}));
}

// The folder /w/src holds the carrier c.ts and, at first, the editor's own a.ts. A log that names
// the folder may then be about the editor's file and passes; once a.ts is closed, only the carrier
// can explain it and it is withheld. The folder /w/lib holds no carrier, so its log passes both
// times.
TEST(ServeLoop, LogsAboutACarrierFolderPassWhileTheEditorHasADocumentOpenInIt) {
  RelayHarness h;
  const std::vector<std::string> sent = {
      framed(R"({"id":0,"method":"initialize","params":{"rootUri":"file:///w"}})"),
      framed(
          R"({"method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///w/src/a.ts"}}})"),
  };
  h.editorSends(sent[0] + sent[1] + kMarker);
  EXPECT_EQ(h.tsgoFramesBeforeMarker(), sent);
  RelayHandle handle = h.handle();
  EXPECT_EQ(describe(h.await(handle.carrierDidOpen("file:///w/src/c.ts", "typescript", 1, ""))),
            "ok");
  h.tsgoGets();
  const std::string folderLog =
      framed(R"({"method":"window/logMessage","params":{"message":"Removed directory: /w/src"}})");
  const std::string otherLog =
      framed(R"({"method":"window/logMessage","params":{"message":"Removed directory: /w/lib"}})");
  // Quotes a shim id in its text, which is reason enough to withhold it, whatever documents are
  // open.
  const std::string idLog = framed(
      R"j({"method":"window/logMessage","params":{"message":"handled method 'x' (kestal:0)"}})j");
  h.tsgoSends(folderLog + otherLog + idLog + kMarker);
  EXPECT_EQ(h.editorFramesBeforeMarker(), (std::vector<std::string>{folderLog, otherLog}));

  // Once the editor closed its document there, the folder gives the carrier away.
  const std::string close = framed(
      R"({"method":"textDocument/didClose","params":{"textDocument":{"uri":"file:///w/src/a.ts"}}})");
  h.editorSends(close + kMarker);
  // The close has to be through the EditorPump before tsgo logs again. The other loop handles the
  // logs, and without this wait it could still count the document as open.
  EXPECT_EQ(h.tsgoFramesBeforeMarker(), std::vector<std::string>{close});
  h.tsgoSends(folderLog + otherLog + kMarker);
  EXPECT_EQ(h.editorFramesBeforeMarker(), std::vector<std::string>{otherLog});
}

// Closing tsgo's output stands for its exit. Requests that are already waiting must fail rather
// than wait for ever, and later ones must fail without waiting at all.
TEST(Relay, TsgoExitFailsWaitingRequestsWithClosedAndStops) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  std::vector<std::future<Result<nlohmann::json>>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(h.start(RelayHandleTestSeam::request(handle, "textDocument/hover", nullptr)));
  // Reads all three requests first, so that each is really waiting for an answer when the output
  // closes.
  for (int i = 0; i < 3; ++i)
    h.tsgoGets();
  EXPECT_FALSE(handle.stopped());
  h.closeTsgoOutput();
  for (auto &request : waiting)
    EXPECT_EQ(describe(RelayHarness::get(std::move(request))), "Closed");
  h.await(handle.waitStopped());
  EXPECT_TRUE(handle.stopped());
  // Nobody would answer a request now: it fails at once, and still uses an id up.
  EXPECT_EQ(describe(h.await(RelayHandleTestSeam::request(handle, "textDocument/hover", nullptr))),
            "Closed");
  // The three waiting requests took ids 0 to 2 and the refused one took 3, so the counter stands
  // at 4.
  EXPECT_EQ(RelayTestSeam::state(h.relay()).nextRequestId.load(), 4u);
  EXPECT_EQ(RelayTestSeam::state(h.relay()).pendingRequests.size(), 0u);
}

// Notifies until the queue refuses; the writer notices a dead tsgo only when it writes.
std::string notifyUntilRefused(RelayHarness &h) {
  RelayHandle handle = h.handle();
  // How many notifications are accepted before the refusal depends on timing. The limit turns a
  // relay that never refuses into a failed comparison with "Closed" instead of an endless loop.
  for (int i = 0; i < 100000; ++i) {
    auto sent = h.await(RelayHandleTestSeam::notify(handle, "test/ping", nullptr));
    if (!sent.ok())
      return describe(sent);
  }
  return "never refused";
}

TEST(Relay, WriterEndFailsLaterOperationsWithClosed) {
  RelayHarness h;
  // With no reader left, the relay's next write fails. It comes back as an error and does not kill
  // the process only because the harness ignores SIGPIPE.
  h.closeTsgoInput();
  EXPECT_EQ(notifyUntilRefused(h), "Closed");
  RelayHandle handle = h.handle();
  EXPECT_EQ(describe(h.await(RelayHandleTestSeam::request(handle, "textDocument/hover", nullptr))),
            "Closed");
  // The refused frame used its id up and left no entry behind.
  EXPECT_EQ(RelayTestSeam::state(h.relay()).nextRequestId.load(), 1u);
  EXPECT_EQ(RelayTestSeam::state(h.relay()).pendingRequests.size(), 0u);
}

TEST(ServeLoop, FailedPutOfAnAnswerTowardTsgoDoesNotEndIt) {
  RelayHarness h;
  h.closeTsgoInput();
  // An ASSERT, because the rest means something only once the queue toward tsgo is closed: the
  // shim's answer below must have nowhere to go.
  ASSERT_EQ(notifyUntilRefused(h), "Closed");
  const std::string note = framed(R"({"jsonrpc":"2.0","method":"window/logMessage"})");
  h.tsgoSends(framed(R"({"id":"kestal:7","method":"workspace/configuration"})") + note);
  // The request under the shim id was handled first and its answer could not be queued, yet the
  // note behind it arrives, and the request itself was not passed to the editor.
  EXPECT_EQ(h.editorGets(), note);
  // Losing tsgo's input does not count as a stop while the editor's input and tsgo's output are
  // still open.
  EXPECT_FALSE(h.handle().stopped());
}

TEST(Relay, EditorInputEndReachesTsgoBehindItsLastFrameAndTsgoOutputStillFlows) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  const std::string hover = framed(R"({"id":1,"method":"textDocument/hover"})");
  const std::string exit = framed(R"({"jsonrpc":"2.0","method":"exit"})");
  // Both frames are written before the input closes, and tsgo has to read them in order before it
  // sees the end; otherwise it could miss the exit notification.
  h.editorSends(hover + exit);
  h.closeEditorInput();
  EXPECT_EQ(h.tsgoGets(), hover);
  EXPECT_EQ(h.tsgoGets(), exit);
  EXPECT_EQ(h.tsgoGetsOrEnd(), std::nullopt); // although the control side holds producers
  // The relay counts as stopped once the editor's input has ended, although the serve loop goes
  // on: the answer sent below still reaches the editor.
  h.await(handle.waitStopped());
  EXPECT_TRUE(handle.stopped());
  const std::string answer = framed(R"({"id":1,"result":"late"})");
  h.tsgoSends(answer);
  EXPECT_EQ(h.editorGets(), answer);
  // tsgo's input is gone for the control side too.
  EXPECT_EQ(describe(h.await(RelayHandleTestSeam::notify(handle, "test/after", 5))), "Closed");
}

TEST(ServeLoop, EndsWhenTheEditorOutputIsClosed) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  auto waiting = h.start(RelayHandleTestSeam::request(handle, "textDocument/hover", nullptr));
  // The request has to be with tsgo before the editor's side closes, so that it is a waiting
  // request that fails.
  h.tsgoGets();
  h.closeEditorOutput();
  // Gives the serve loop something to write toward the editor. That write fails, which ends the
  // loop and with it the waiting request.
  h.tsgoSends(framed(R"({"jsonrpc":"2.0","method":"window/logMessage"})"));
  EXPECT_EQ(describe(RelayHarness::get(std::move(waiting))), "Closed");
  h.await(handle.waitStopped());
  EXPECT_TRUE(handle.stopped());
  EXPECT_EQ(h.await(handle.waitWitness()), std::nullopt);
}

// Frames a and b, in front of the bad one, must still arrive; c, behind it, must not, because
// after a bad frame the reader cannot know where the next one starts.
TEST(Relay, AFrameTheReaderRefusesEndsThePumpThatReadIt) {
  const std::string a = framed(R"({"id":1,"method":"a"})");
  const std::string b = framed(R"({"method":"b"})");
  const std::string c = framed(R"({"method":"c"})");
  struct Case {
    std::string_view name;
    std::string bad;
  };
  const Case cases[] = {
      {"body not JSON", framed("{oops")},
      {"body with trailing characters", framed("{} x")},
      {"header without a length", "Content-Type: x\r\n\r\n{}"},
      {"length not a number", "Content-Length: 1x\r\n\r\n{}"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    {
      SCOPED_TRACE("from the editor");
      RelayHarness h;
      RelayHandle handle = h.handle();
      h.editorSends(a + b + k.bad + c);
      // Waiting before reading is fine here, as the two small frames fit in the pipe toward tsgo.
      h.await(handle.waitStopped());
      EXPECT_EQ(h.tsgoGets(), a);
      EXPECT_EQ(h.tsgoGets(), b);
      // The end of the stream directly after b shows both that c was not forwarded and that tsgo's
      // input was closed.
      EXPECT_EQ(h.tsgoGetsOrEnd(), std::nullopt);
    }
    {
      SCOPED_TRACE("from tsgo");
      RelayHarness h;
      RelayHandle handle = h.handle();
      auto waiting = h.start(RelayHandleTestSeam::request(handle, "textDocument/hover", nullptr));
      h.tsgoGets();
      h.tsgoSends(a + b + k.bad + c);
      EXPECT_EQ(describe(RelayHarness::get(std::move(waiting))), "Closed");
      h.await(handle.waitStopped());
      // The harness owns this descriptor and the relay only borrows it, so the editor would not
      // see an end of stream without this call. It comes after the waits above because the serve
      // loop must no longer be using the descriptor.
      h.closeRelayEditorOutput();
      EXPECT_EQ(h.editorGets(), a);
      EXPECT_EQ(h.editorGets(), b);
      EXPECT_EQ(h.editorGetsOrEnd(), std::nullopt);
    }
  }
}

TEST(Relay, ShutdownFailsWaitersAndReportsStoppedAtOnce) {
  RelayHarness h;
  RelayHandle handle = h.handle();
  auto waiting = h.start(RelayHandleTestSeam::request(handle, "textDocument/hover", nullptr));
  h.tsgoGets();
  EXPECT_FALSE(h.relay().stopped().get());
  h.relay().shutdown();
  // Read directly after shutdown() returns, with no wait in between: the state has to be set by
  // the call itself and not later by one of the loops.
  EXPECT_TRUE(h.relay().stopped().get());
  EXPECT_EQ(describe(RelayHarness::get(std::move(waiting))), "Closed");
  EXPECT_EQ(describe(h.await(RelayHandleTestSeam::request(handle, "textDocument/hover", nullptr))),
            "Closed");
  // A repeated shutdown has to be harmless; the harness's destructor calls it once more.
  h.relay().shutdown();
  EXPECT_TRUE(handle.stopped());
}

TEST(Relay, ShutdownDoesNotWaitForTheEditorsInput) {
  // The harness normally does this; here the relay is built without it.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe tsgoIn = Pipe::make();
  Pipe tsgoOut = Pipe::make();
  Pipe editorIn = Pipe::make();
  Pipe editorOut = Pipe::make();
  asio::thread_pool blocking(2);
  // There is deliberately no work guard, unlike in the harness: run() returns only when the relay
  // has left no work behind, and that is what this test observes.
  asio::io_context io;
  RelayIo relayIo;
  relayIo.tsgoStdin = std::move(tsgoIn.write);
  relayIo.tsgoStdout = std::move(tsgoOut.read);
  // The relay gets bare descriptors for the editor's side, so the pipes stay with the test and
  // have to stay open for as long as the relay uses them.
  relayIo.editorIn = editorIn.read.get();
  relayIo.editorOut = editorOut.write.get();
  // Has to come before the runner thread starts, because run() returns at once on a context that
  // has no work.
  auto relay = Relay::create(io.get_executor(), blocking, std::move(relayIo));
  std::promise<void> ran;
  std::thread runner([&] {
    io.run();
    // Reports that run() has returned through a future, which can be waited for with a time limit;
    // joining a thread cannot.
    ran.set_value();
  });
  // Once the frame is through, the pump is back in a read the editor never completes.
  const std::string frame = framed(R"({"method":"initialized"})");
  writeAllOrDie(editorIn.write.get(), frame);
  FrameSource tsgo(tsgoIn.read.get());
  EXPECT_EQ(tsgo.frame(), frame);

  relay->shutdown();
  // The event loop runs out of work although that read has not returned.
  if (ran.get_future().wait_for(kHangGuard) != std::future_status::ready)
    hung("the event loop kept waiting for the editor's input");
  runner.join();
  EXPECT_TRUE(relay->stopped().get());
  editorIn.write.reset(); // lets the pool thread go
  blocking.join();
}

// The loops own pool threads; a stop must give them back even while the editor neither writes
// (the EditorPump waits to read) nor reads (the ServeLoop waits to write a frame larger than the
// editor's pipe).
TEST(Relay, ShutdownEndsBothLoopsWhileTheEditorNeitherWritesNorReads) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe tsgoIn = Pipe::make();
  Pipe tsgoOut = Pipe::make();
  Pipe editorIn = Pipe::make();
  Pipe editorOut = Pipe::make();
  ::fcntl(editorOut.read.get(), F_SETPIPE_SZ, 4096);
  asio::thread_pool blocking(2);
  asio::io_context io;
  // The runner starts before the relay exists, so without this guard run() could return before
  // there is anything to do.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  RelayIo relayIo;
  relayIo.tsgoStdin = std::move(tsgoIn.write);
  relayIo.tsgoStdout = std::move(tsgoOut.read);
  relayIo.editorIn = editorIn.read.get();
  relayIo.editorOut = editorOut.write.get();
  auto relay = Relay::create(io.get_executor(), blocking, std::move(relayIo));
  // The payload of 64 KiB is many times what the editor's shrunk pipe holds, so the serve loop
  // cannot finish writing it while nobody reads.
  const std::string big =
      framed(R"({"method":"window/logMessage","params":")" + std::string(64 * 1024, 'x') + "\"}");
  writeAllOrDie(tsgoOut.write.get(), big);
  // Once the editor's pipe is full, the ServeLoop is in its wait.
  for (int i = 0; i < 2000; ++i) {
    // FIONREAD gives the number of unread bytes in the pipe; 4096 means that it is full. The loop
    // gives up after about two seconds and lets the test go on.
    int queued = 0;
    if (::ioctl(editorOut.read.get(), FIONREAD, &queued) == 0 && queued >= 4096)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  relay->shutdown();
  // join() returns only when every task in the pool has ended and has no time limit, so it runs on
  // a thread of its own where the hang guard can watch it.
  auto joined = std::async(std::launch::async, [&] { blocking.join(); });
  if (joined.wait_for(kHangGuard) != std::future_status::ready)
    hung("a loop kept its pool thread after shutdown");
  EXPECT_TRUE(relay->stopped().get());
  // tsgo's input is closed too.
  FrameSource tsgo(tsgoIn.read.get());
  EXPECT_EQ(tsgo.next(), std::nullopt);
  // The guard has to go before the join, otherwise run() would not return and the join would block
  // for ever.
  work.reset();
  runner.join();
}

// A regular file as the editor's input or output: the blocking pool serves it where epoll
// would refuse it.
struct TempFile {
  std::string path;
  support::Fd fd;

  TempFile(std::string p, support::Fd f) : path(std::move(p)), fd(std::move(f)) {}

  static TempFile make(std::string_view contents) {
    // A writable array and not a pointer to a literal, because mkstemp replaces the six X
    // characters in place with the name it picked.
    char name[] = "/tmp/kestal-relay-test-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
      hung("mkstemp");
    writeAllOrDie(fd, contents);
    return TempFile{name, support::Fd(fd)};
  }
  ~TempFile() {
    if (!path.empty())
      ::unlink(path.c_str());
  }
  // Without a move there is only one object per file, so the destructor cannot unlink a path that
  // another object still uses. make() can return by value all the same, since C++17 builds the
  // result directly in the caller.
  TempFile(TempFile &&) = delete;

  // Opens the file anew, with a read position of its own at the start; the descriptor kept from
  // make() stands behind the contents written there.
  support::Fd open(int flags) const { return support::Fd(::open(path.c_str(), flags)); }

  // Reads what is in the file at the time of the call, so a caller must know that the writer has
  // finished.
  std::string contents() const {
    std::string out;
    support::Fd in = open(O_RDONLY);
    char chunk[4096];
    for (ssize_t n; (n = ::read(in.get(), chunk, sizeof chunk)) > 0;)
      out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(Relay, ServesRegularFilesAsTheEditorsStreams) {
  const std::string a = framed(R"({"id":1,"method":"textDocument/hover","params":{}})");
  const std::string b = framed(R"({"method":"initialized"})");
  TempFile input = TempFile::make(a + b);
  TempFile output = TempFile::make("");
  // Both descriptors are declared outside the inner block because the harness uses them without
  // owning them: they must stay open until its destructor has ended the relay.
  support::Fd in = input.open(O_RDONLY);
  support::Fd out = output.open(O_WRONLY);
  {
    RelayHarness h(HarnessOptions{.editorIn = in.get(), .editorOut = out.get()});
    RelayHandle handle = h.handle();
    EXPECT_EQ(h.tsgoGets(), a);
    EXPECT_EQ(h.tsgoGets(), b);
    EXPECT_EQ(h.tsgoGetsOrEnd(), std::nullopt); // the end of the file ends the editor's input
    h.await(handle.waitStopped());
    const std::string x = framed(R"({"id":1,"result":{}})");
    const std::string y = framed(R"({"method":"window/logMessage"})");
    h.tsgoSends(x + y);
    // Ends the serve loop after it has handled x and y; without this the witness below would not
    // close.
    h.closeTsgoOutput();
    // The witness closes when the serve loop has ended, after its last write.
    EXPECT_EQ(h.await(handle.waitWitness()), std::nullopt);
    EXPECT_EQ(output.contents(), x + y);
  }
}

// While tsgo reads nothing, the relay holds a bounded backlog, counted in frames for small ones
// and in bytes for large ones, and the rest of the editor's frames wait in the editor's pipe.
TEST(EditorPump, StopsReadingTheEditorWhileTsgoDoesNotRead) {
  struct Case {
    std::size_t frames;
    std::size_t frameSize;
    std::size_t acceptedBelow; // the backlog plus the pipes and one chunk in each pump
  };
  // The small frames come to about 1057 bytes each with their header, so 256 of them take some 270
  // kB. That is well below the 1 MiB limit, while all 4000 together are over 4 MB, enough to show
  // a relay that keeps on reading.
  const std::vector<Case> cases = {
      {4000, 1000, std::size_t{1} << 20}, // 256 frames
      {48, std::size_t{1} << 20,
       static_cast<std::size_t>(kTsgoBacklogBudget) + (4u << 20)}, // bytes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.frameSize);
    RelayHarness h;
    std::vector<std::string> frames;
    std::string stream;
    for (std::size_t i = 0; i < c.frames; ++i) {
      // The running number makes each frame different, so the comparison at the end also notices
      // frames that were swapped, lost or repeated.
      frames.push_back(framed(R"({"method":"fill","params":")" + std::to_string(i) +
                              std::string(c.frameSize, 'x') + "\"}"));
      stream += frames.back();
    }
    const int fd = h.editorInputWriter();
    // With this flag a full pipe makes write fail with EAGAIN instead of blocking the test thread.
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    // Write until the editor's pipe stays full; only a relay that stops reading gets it there.
    std::size_t accepted = 0;
    for (;;) {
      const ssize_t n = ::write(fd, stream.data() + accepted, stream.size() - accepted);
      if (n > 0) {
        accepted += static_cast<std::size_t>(n);
        ASSERT_LT(accepted, stream.size()) << "the relay took everything while tsgo read nothing";
        continue;
      }
      ASSERT_EQ(errno, EAGAIN);
      pollfd entry{fd, POLLOUT, 0};
      // A full pipe may only mean that the relay is slow. If there is no room within 300 ms it has
      // stopped reading; if room appears, the loop goes on writing.
      if (::poll(&entry, 1, 300) == 0)
        break;
    }
    EXPECT_LT(accepted, c.acceptedBelow);

    // Goes back to blocking writes, because editorSends reports EAGAIN as a failure.
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
    // The rest is written on a second thread while this one reads tsgo's side. One thread doing
    // both would block in the write, since the relay takes more only after tsgo has read
    // something.
    std::thread rest([&] {
      // Continues at the exact byte where the loop above stopped, which may be in the middle of a
      // frame.
      h.editorSends(std::string_view(stream).substr(accepted));
      h.closeEditorInput();
    });
    // Counting the matches keeps a failure short; comparing frame by frame with EXPECT_EQ would
    // print bodies of up to 1 MiB.
    std::size_t inOrder = 0;
    for (const auto &frame : frames)
      inOrder += h.tsgoGets() == frame ? 1 : 0;
    EXPECT_EQ(inOrder, c.frames);
    // The end of the editor's input waited its turn behind the backlog.
    EXPECT_EQ(h.tsgoGetsOrEnd(), std::nullopt);
    rest.join();
  }
}

} // namespace
} // namespace kestal::relay
