// The control server over a real relay: a scripted tsgo answers on the relay's pipes from a
// thread of its own, the test thread plays the companion and the editor.
#include "tsgo_api/control/server/control_connection.hpp"

#include "control_peer.hpp"
#include "support/fd.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/relay/relay.hpp"
#include "tsgo_api/relay/relay_port.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestal::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Companion;
using testing::frame;
using testing::frames;
using testing::Served;
using testing::splitFrames;
using testing::Workers;

// Runs control connections end to end over a live relay and compares the exact JSON text that
// comes out at each side. LiveRelay ties the relay to four pipes: a ScriptedTsgo thread reads and
// answers on one pair, editorSends and editorGets act as the editor on the other, and connect adds
// a companion over a socket pair. A test reads the frames it expects and ends with endSession,
// which demands that nothing unread is left. What tsgo saw is checked with received once an answer
// proves the request was read, or with receivedAtLeast for notifications, which get no answer.
constexpr std::chrono::seconds kHangGuard{20};

// Each end is owned separately, so one can be moved to the relay or to the scripted tsgo, or
// closed alone to signal end of file, while the other stays here.
struct Pipe {
  support::Fd read;
  support::Fd write;
  static Pipe make() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return Pipe{support::Fd(fds[0]), support::Fd(fds[1])};
  }
};

// Loops because a write to a pipe may take only part of the bytes, and blocks while the pipe is
// full. A failed write ends the function through the assertion, which is why it returns void.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ASSERT_GT(n, 0) << "write failed: errno " << errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads frames off a descriptor, with a hang guard instead of blocking for ever.
class FrameReader {
public:
  explicit FrameReader(int fd) : fd_(fd) {}

  std::optional<std::string> next(int stopFd = -1) {
    // The deadline is set anew for each call, so it limits the wait for one frame and not the life
    // of the reader.
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
      std::string rest;
      std::vector<std::string> bodies = splitFrames(buffer_, &rest);
      // Buffered frames are handed out before the stop descriptor is looked at, so a stop request
      // does not discard frames that have already been read whole.
      if (!bodies.empty()) {
        // Encoding the body again gives the number of bytes it took in the buffer: a 12-byte body
        // has a 22-byte header, so 34 bytes go. This holds as long as the sender writes the length
        // without padding. Later frames stay buffered for the next call.
        buffer_.erase(0, frame(bodies.front()).size());
        return bodies.front();
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no frame arrived";
        return std::nullopt;
      }
      pollfd entries[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // Polling in slices of 100 ms brings the loop back to the deadline check even if nothing
      // arrives. With no stop descriptor only the first entry is passed, so the -1 in the second
      // is not used.
      if (::poll(entries, stopFd >= 0 ? 2 : 1, 100) <= 0) {
        continue;
      }
      if (stopFd >= 0 && entries[1].revents != 0) {
        return std::nullopt;
      }
      char chunk[8192];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // End of stream gives nothing without recording a failure, unlike the timeout above, because
      // a closed pipe is an ordinary way for the conversation to end.
      if (n <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  int fd_;
  std::string buffer_;
};

// Plays tsgo: records every frame it reads and answers requests through `answer`, which gives
// the whole response body, or nothing to leave the request unanswered.
class ScriptedTsgo {
public:
  using Answer = std::function<std::optional<std::string>(const json &request)>;

  // The thread starts inside the initializer list and uses the other members at once, so thread_
  // has to stay the last member declared.
  ScriptedTsgo(support::Fd input, support::Fd output, Answer answer)
      : input_(std::move(input)), output_(std::move(output)), stop_(Pipe::make()),
        answer_(std::move(answer)), thread_([this] { run(); }) {}
  ScriptedTsgo(const ScriptedTsgo &) = delete;
  ScriptedTsgo &operator=(const ScriptedTsgo &) = delete;
  ~ScriptedTsgo() {
    // The byte makes the stop pipe readable, which wakes the poll in FrameReader::next. Without it
    // the join would wait until the input ended or the hang guard ran out.
    writeAll(stop_.write.get(), "x");
    thread_.join();
  }

  // Every frame body read so far, in order.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Waits until `count` frames have been read.
  std::vector<std::string> receivedAtLeast(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
      std::vector<std::string> now = received();
      // On timeout the shorter list is returned and no failure is recorded here, so the caller's
      // comparison has to notice the missing frames.
      if (now.size() >= count || std::chrono::steady_clock::now() > deadline) {
        return now;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // tsgo's output ends, as when it exits.
  void closeOutput() {
    std::lock_guard lock(mutex_);
    // Only the output closes. The thread goes on reading and recording its input, and run checks
    // that output_ is still valid before it replies.
    output_.reset();
  }

  // Sends a frame nobody asked for, such as a notification. The lock keeps its bytes from mixing
  // with a reply that run is writing, and the output must still be open.
  void send(std::string_view body) {
    std::lock_guard lock(mutex_);
    writeAll(output_.get(), frame(body));
  }

private:
  void run() {
    FrameReader reader(input_.get());
    while (std::optional<std::string> body = reader.next(stop_.read.get())) {
      // With exceptions turned off, malformed text gives a discarded value that is not an object.
      // It is still recorded but gets no answer; an exception leaving this thread would end the
      // process.
      json message = json::parse(*body, nullptr, false);
      std::optional<std::string> reply;
      // Only a request has both an id and a method. Notifications lack the id and responses lack
      // the method, so answer_ can rely on both keys being present.
      if (message.is_object() && message.contains("id") && message.contains("method")) {
        reply = answer_(message);
      }
      // The frame is recorded and its reply written under one lock. Whoever has seen the reply and
      // then calls received therefore finds the request in the list, with no need to wait. The
      // answer is computed before the lock is taken, so a slow one does not block readers of the
      // list.
      std::lock_guard lock(mutex_);
      received_.push_back(*body);
      if (reply && output_.valid()) {
        writeAll(output_.get(), frame(*reply));
      }
    }
  }

  support::Fd input_;
  support::Fd output_; // GUARDED_BY(mutex_)
  Pipe stop_;
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_; // GUARDED_BY(mutex_)
  std::thread thread_;
};

constexpr std::string_view kNonce =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The nonce in the params repeats the text of kNonce, which LiveRelay::connect gives to the server
// side, so the two have to be changed together.
constexpr std::string_view kHello =
    R"({"id":0,"method":"kestal/hello","params":[2,)"
    R"("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","t"]})";
// Fits only the first connection of a LiveRelay, whose session id ends in 0. The generation 3 and
// the wire pin 4 are the numbers that connect passes in.
constexpr std::string_view kHelloReply =
    R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":["carrierInjection","apiSession",)"
    R"("waitInitialized","featureRequests"],"editorSessionGeneration":3,"protocol":2,)"
    R"("sessionId":"ctl-1-0","wirePin":4}})";

// The id of a request, as text, for building the answer.
std::string idOf(const json &request) { return framing::writeJson(request["id"]); }

// tsgo as these tests need it: hover and diagnostics answered, definition refused, anything
// else left unanswered.
std::optional<std::string> usualAnswers(const json &request) {
  // Replies are built as text with their keys in alphabetical order, because the tests compare
  // what reaches the editor character by character.
  const std::string method = request["method"].get<std::string>();
  const std::string id = idOf(request);
  if (method == "textDocument/hover") {
    return R"({"id":)" + id +
           R"(,"jsonrpc":"2.0","result":{"contents":{"value":"let a: number"}}})";
  }
  if (method == "textDocument/diagnostic") {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"items":[],"kind":"full"}})";
  }
  if (method == "textDocument/definition") {
    return R"({"error":{"code":-32600,"message":"no definition"},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
  }
  if (method == "custom/initializeAPISession") {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"pipe":"/tmp/tsgo-api.sock"}})";
  }
  if (method == "initialize") {
    return R"({"id":)" + id +
           R"(,"jsonrpc":"2.0","result":{"capabilities":{},"serverInfo":{"version":"7.1.0"}}})";
  }
  // Returning nothing leaves the request open, which the timeout test relies on when it sends
  // textDocument/rename.
  return std::nullopt;
}

class LiveRelay {
public:
  explicit LiveRelay(ScriptedTsgo::Answer answer = usualAnswers)
      : toTsgo_(Pipe::make()), fromTsgo_(Pipe::make()), editorIn_(Pipe::make()),
        editorOut_(Pipe::make()), editorReader_(editorOut_.read.get()) {
    // Writes to a pipe have no counterpart to MSG_NOSIGNAL. Without this, writing after the other
    // end has closed would kill the test process instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    relay::RelayIo io;
    io.tsgoStdin = std::move(toTsgo_.write);
    io.tsgoStdout = std::move(fromTsgo_.read);
    // The editor's two ends are lent as plain descriptors, so editorIn_ and editorOut_ must stay
    // open while the relay uses them. The tsgo ends above are moved, and the relay's side owns
    // them from there.
    io.editorIn = editorIn_.read.get();
    io.editorOut = editorOut_.write.get();
    relay_ = relay::Relay::create(workers_.executor(), blocking_, std::move(io));
    // Takes the opposite ends of the two tsgo pipes. Anything the relay writes before this thread
    // starts simply waits in the pipe.
    tsgo_.emplace(std::move(toTsgo_.read), std::move(fromTsgo_.write), std::move(answer));
    registry_ = ControlConnections::create(workers_.executor());
  }
  LiveRelay(const LiveRelay &) = delete;
  LiveRelay &operator=(const LiveRelay &) = delete;
  // The order matters: the relay is told to stop, then the editor's pipe ends close so that
  // blocked reads and writes on them return, then the scripted tsgo ends and closes its pipes.
  // Only then can the pool be joined without waiting for input that will not come.
  ~LiveRelay() {
    relay_->shutdown();
    editorIn_.write.reset(); // ends the pool's read of the editor's input
    editorOut_.read.reset();
    tsgo_.reset();
    blocking_.join();
  }

  Served connect(const ConnectionLimits &limits = {}) {
    // Session ids count up from ctl-1-0 in the order of the connect calls, and the expected hello
    // replies depend on that order.
    ControlConnection connection(std::string(kNonce), "ctl-1-" + std::to_string(next_++),
                                 std::make_shared<const relay::RelayHandle>(relay_->handle()), 3, 4,
                                 limits);
    return testing::serveOnPair(workers_, std::move(connection), registry_);
  }

  ScriptedTsgo &tsgo() { return *tsgo_; }
  Workers &workers() { return workers_; }
  void editorSends(std::string_view body) { writeAll(editorIn_.write.get(), frame(body)); }
  // End of stream or a timeout becomes a marker text, so the caller's comparison fails with a
  // readable message instead of an exception.
  std::string editorGets() { return editorReader_.next().value_or("<nothing>"); }

private:
  // Declared first and so destroyed last: its destructor waits for the event loop to run dry,
  // which has to happen after the relay and the registry have been released.
  Workers workers_;
  asio::thread_pool blocking_{3};
  Pipe toTsgo_;
  Pipe fromTsgo_;
  Pipe editorIn_;
  Pipe editorOut_;
  // Holds only the descriptor number of editorOut_'s read end, so it must be declared after
  // editorOut_ and cannot be used once the destructor has closed that end.
  FrameReader editorReader_;
  std::shared_ptr<relay::Relay> relay_;
  std::optional<ScriptedTsgo> tsgo_;
  std::shared_ptr<ControlConnections> registry_;
  int next_ = 0;
};

// Call this only after every expected frame has been read, because readAll also returns bytes left
// over from earlier reads. It returns once the server has closed its write side and the
// connection's task has ended, so work done at disconnect has been started by then.
void endSession(LiveRelay &live, Served &served) {
  served.companion.finish();
  EXPECT_EQ(served.companion.readAll(), "");
  live.workers().join(served.task);
}

TEST(ControlOverRelay, FeatureRequestsReachTsgoUnderShimIds) {
  LiveRelay live;
  Served served = live.connect();
  // The two feature requests use both accepted forms of params: an object with method and params,
  // and an array holding the same two values.
  served.companion.send(frames(
      {kHello,
       R"({"id":1,"method":"kestal/featureRequest","params":{"method":"textDocument/hover",)"
       R"("params":{"textDocument":{"uri":"file:///c/a.ts"},"position":{"line":0,"character":4}}}})",
       R"({"id":2,"method":"kestal/featureRequest","params":["textDocument/definition",{}]})"}));
  // Replies carry the companion's own ids 1 and 2 again. An error from tsgo comes back as code
  // -32014 with only its message kept, not its code -32600. The raw strings with the j delimiter
  // contain a parenthesis followed by a quote, which would end an ordinary raw string early.
  EXPECT_EQ(
      served.companion.readFrames(3),
      frames(
          {kHelloReply,
           R"({"id":1,"jsonrpc":"2.0","result":{"result":{"contents":{"value":"let a: number"}}}})",
           R"({"error":{"code":-32014,"message":"feature request failed: Transport(\"jsonrpc )"
           R"j(error response: no definition\")"},"id":2,"jsonrpc":"2.0"})j"}));
  // The relay numbers requests itself, from kestal:0 upwards, whatever ids the companion chose.
  // Object keys come out sorted, so character precedes line although it was sent after it.
  EXPECT_EQ(live.tsgo().received(),
            (std::vector<std::string>{
                R"({"id":"kestal:0","jsonrpc":"2.0","method":"textDocument/hover","params":)"
                R"({"position":{"character":4,"line":0},"textDocument":{"uri":"file:///c/a.ts"}}})",
                R"({"id":"kestal:1","jsonrpc":"2.0","method":"textDocument/definition",)"
                R"("params":{}})"}));
  endSession(live, served);
}

TEST(ControlOverRelay, AnUnansweredFeatureRequestTimesOutAndTheConnectionGoesOn) {
  LiveRelay live;
  ConnectionLimits limits;
  // This value also appears in the expected error text as 50ms, so the two change together.
  limits.relayOpTimeout = 50ms;
  Served served = live.connect(limits);
  // Both requests are sent at once. The rename has no scripted answer, so the hover's reply
  // arriving after the timeout error shows that the connection carried on.
  served.companion.send(frames(
      {kHello, R"({"id":1,"method":"kestal/featureRequest","params":["textDocument/rename",{}]})",
       R"({"id":2,"method":"kestal/featureRequest","params":["textDocument/hover",null]})"}));
  EXPECT_EQ(
      served.companion.readFrames(3),
      frames(
          {kHelloReply,
           R"({"error":{"code":-32014,"message":"feature request failed: Timeout(\"relay op )"
           R"j(send/request exceeded 50ms (wedged writer; the serve loop is not pinned)\")"},)j"
           R"("id":1,"jsonrpc":"2.0"})",
           R"({"id":2,"jsonrpc":"2.0","result":{"result":{"contents":{"value":"let a: number"}}}})"}));
  endSession(live, served);
}

TEST(ControlOverRelay, CarriersAreInjectedSyncedAndClosedAtDisconnect) {
  LiveRelay live;
  Served served = live.connect();
  served.companion.send(frames(
      {kHello,
       R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":["file:///c/a.ts","typescript",)"
       R"(1,"let a = 1;"]})",
       R"({"id":2,"method":"kestal/carrierDidChangeSynced","params":["file:///c/a.ts",2,"let a = 2;"]})",
       R"({"id":3,"method":"kestal/carrierDidOpenSynced","params":["file:///c/b.ts","typescript",)"
       R"(1,""]})"}));
  // Each ok follows a diagnostic request that tsgo has answered. That request works as a barrier:
  // tsgo takes its input in order, so its answer proves that the open or change before it was
  // read.
  EXPECT_EQ(served.companion.readFrames(4),
            frames({kHelloReply, R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})",
                    R"({"id":2,"jsonrpc":"2.0","result":{"ok":true}})",
                    R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})"}));
  endSession(live, served);

  // Three opens or changes with one barrier each make six frames, and the two closes at disconnect
  // make eight. The closes get no reply, so the test has to wait for them.
  const std::vector<std::string> seen = live.tsgo().receivedAtLeast(8);
  ASSERT_EQ(seen.size(), 8u);
  // The first six frames have a fixed order, each change directly before its barrier. A content
  // change with text and no range replaces the whole document.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":)"
                R"({"languageId":"typescript","text":"let a = 1;","uri":"file:///c/a.ts",)"
                R"("version":1}}})",
                R"({"id":"kestal:0","jsonrpc":"2.0","method":"textDocument/diagnostic","params":)"
                R"({"textDocument":{"uri":"file:///c/a.ts"}}})",
                R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"contentChanges":)"
                R"([{"text":"let a = 2;"}],"textDocument":{"uri":"file:///c/a.ts","version":2}}})",
                R"({"id":"kestal:1","jsonrpc":"2.0","method":"textDocument/diagnostic","params":)"
                R"({"textDocument":{"uri":"file:///c/a.ts"}}})",
                R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":)"
                R"({"languageId":"typescript","text":"","uri":"file:///c/b.ts","version":1}}})",
                R"({"id":"kestal:2","jsonrpc":"2.0","method":"textDocument/diagnostic","params":)"
                R"({"textDocument":{"uri":"file:///c/b.ts"}}})"}));
  // The two closes at disconnect, in either order.
  std::vector<std::string> closes(seen.begin() + 6, seen.end());
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(closes, (std::vector<std::string>{
                        R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":)"
                        R"({"textDocument":{"uri":"file:///c/a.ts"}}})",
                        R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":)"
                        R"({"textDocument":{"uri":"file:///c/b.ts"}}})"}));
}

TEST(ControlOverRelay, ApiSessionHandsOutTsgosPipe) {
  LiveRelay live;
  Served served = live.connect();
  served.companion.send(frames({kHello, R"({"id":1,"method":"kestal/initializeApiSession"})",
                                R"({"id":2,"method":"kestal/status"})"}));
  // The pipe path in tsgo's answer is passed on as socketPath, and the status that follows reports
  // the session as active. It still says initialized is false, because the editor has sent no
  // initialize here.
  EXPECT_EQ(
      served.companion.readFrames(3),
      frames({kHelloReply,
              R"({"id":1,"jsonrpc":"2.0","result":{"handleKind":"integer","socketPath":)"
              R"("/tmp/tsgo-api.sock","wirePin":4}})",
              R"({"id":2,"jsonrpc":"2.0","result":{"apiSessionActive":true,)"
              R"("helloCompleted":true,"initialized":false,"openCarriers":0,"protocol":2}})"}));
  EXPECT_EQ(live.tsgo().received(),
            (std::vector<std::string>{R"({"id":"kestal:0","jsonrpc":"2.0","method":)"
                                      R"("custom/initializeAPISession","params":{}})"}));
  endSession(live, served);
}

TEST(ControlOverRelay, WaitInitializedAnswersWithTheEditorsSession) {
  LiveRelay live;
  Served served = live.connect();
  served.companion.send(frames({kHello, R"({"id":1,"method":"kestal/waitInitialized"})"}));
  // Only the hello is answered at this point. The wait stays open until the editor's initialize
  // has gone through the relay and tsgo has replied.
  EXPECT_EQ(served.companion.readFrames(1), frame(kHelloReply));
  live.editorSends(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":)"
                   R"({"rootUri":"file:///ws","workspaceFolders":null}})");
  EXPECT_EQ(live.editorGets(), R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{},)"
                               R"("serverInfo":{"version":"7.1.0"}}})");
  // The reply joins both halves of the exchange: the id and rootUri come from the editor's
  // request, the version from tsgo's response. The outer id 1 is the companion's own and only
  // happens to equal the editor's.
  EXPECT_EQ(served.companion.readFrames(1),
            frame(R"({"id":1,"jsonrpc":"2.0","result":{"observedInitializeId":1,"rootUri":)"
                  R"("file:///ws","serverInfoVersion":"7.1.0","workspaceFolders":null}})"));
  endSession(live, served);
}

TEST(ControlOverRelay, EveryConnectionHearsOnceThatTheRelayStopped) {
  LiveRelay live;
  Served first = live.connect();
  Served second = live.connect();
  first.companion.send(frame(kHello));
  EXPECT_EQ(first.companion.readFrames(1), frame(kHelloReply));
  // End of file on tsgo's output is what stops the relay here; its input stays open.
  live.tsgo().closeOutput();
  constexpr std::string_view kFatal =
      R"({"jsonrpc":"2.0","method":"kestal/fatal","params":{"detail":"relay stopped pumping",)"
      R"("reason":"relayDeath"}})";
  EXPECT_EQ(first.companion.readFrames(1), frame(kFatal));
  // The second connection has not said hello, and it is told all the same.
  EXPECT_EQ(second.companion.readFrames(1), frame(kFatal));
  first.companion.send(
      frame(R"({"id":1,"method":"kestal/featureRequest","params":["textDocument/hover",{}]})"));
  EXPECT_EQ(first.companion.readFrames(1),
            frame(R"({"error":{"code":-32014,"message":"feature request failed: Closed"},"id":1,)"
                  R"("jsonrpc":"2.0"})"));
  // The empty remainder that endSession demands also shows that no second fatal was sent.
  endSession(live, first);
  endSession(live, second);
}

// A companion that stops reading holds up neither the editor's traffic nor other companions.
TEST(ControlOverRelay, AStuckCompanionHoldsUpNothingElse) {
  LiveRelay live;
  Served stuck = live.connect();
  int small = 4096;
  ::setsockopt(stuck.companion.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string flood = frame(kHello);
  for (int i = 0; i < 3000; ++i) {
    flood +=
        frame(R"({"id":1,"method":"kestal/featureRequest","params":["textDocument/hover",{}]})");
  }
  // The send blocks once the server stops taking requests, so it needs its own thread. Each
  // blocked send is limited to 30 seconds by the companion's socket timeout, and the checks below
  // have to finish within that time.
  std::thread flooding([&stuck, &flood] { stuck.companion.send(flood); });

  live.editorSends(R"({"id":"e1","jsonrpc":"2.0","method":"textDocument/hover","params":{}})");
  EXPECT_EQ(live.editorGets(),
            R"({"id":"e1","jsonrpc":"2.0","result":{"contents":{"value":"let a: number"}}})");
  Served other = live.connect();
  other.companion.send(frames(
      {kHello, R"({"id":1,"method":"kestal/featureRequest","params":["textDocument/hover",{}]})"}));
  // This is the second connection, so its session id is ctl-1-1 and kHelloReply does not fit.
  const std::string otherHello =
      R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":["carrierInjection","apiSession",)"
      R"("waitInitialized","featureRequests"],"editorSessionGeneration":3,"protocol":2,)"
      R"("sessionId":"ctl-1-1","wirePin":4}})";
  EXPECT_EQ(other.companion.readFrames(2),
            frames({otherHello, R"({"id":1,"jsonrpc":"2.0","result":{"result":{"contents":)"
                                R"({"value":"let a: number"}}}})"}));
  endSession(live, other);

  // One hello and 3000 hovers make 3001 replies. Reading them lets the blocked sender finish, and
  // it must be joined before endSession shuts the write side it is still using.
  EXPECT_EQ(splitFrames(stuck.companion.readFrames(3001)).size(), 3001u);
  flooding.join();
  endSession(live, stuck);
}

// The hello reply of the connection numbered `n`.
std::string helloReply(int n) {
  // For 0 this gives the same text as kHelloReply.
  return R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":["carrierInjection","apiSession",)"
         R"("waitInitialized","featureRequests"],"editorSessionGeneration":3,"protocol":2,)"
         R"("sessionId":"ctl-1-)" +
         std::to_string(n) + R"(","wirePin":4}})";
}

// The text goes into a JSON string unchanged, so callers must escape quotes themselves, as they do
// around the uri.
std::string refusal(int id, std::string_view text) {
  return R"({"error":{"code":-32013,"message":"carrier params: )" + std::string(text) +
         R"("},"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}

// A live companion's carrier is its own: another connection can neither reopen, change nor close
// it, until the first one goes and leaves it open.
TEST(ControlOverRelay, ACarrierIsItsConnectionsUntilThatConnectionGoes) {
  LiveRelay live;
  Served first = live.connect();
  Served second = live.connect();
  first.companion.send(frames(
      {kHello, R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":["file:///c/a.ts",)"
               R"("typescript",1,""]})"}));
  EXPECT_EQ(first.companion.readFrames(2),
            frames({kHelloReply, R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})"}));
  second.companion.send(frames(
      {kHello,
       R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":["file:///c/a.ts","ts",2,"x"]})",
       R"({"id":2,"method":"kestal/carrierDidChangeSynced","params":["file:///c/a.ts",3,"y"]})",
       R"({"id":3,"method":"kestal/carrierDidClose","params":["file:///c/a.ts"]})"}));
  // The open is refused because another connection holds the uri, while the change and the close
  // are refused because this connection did not open it. None of the three sends anything to tsgo.
  EXPECT_EQ(second.companion.readFrames(4),
            frames({helloReply(1),
                    refusal(1, R"(uri \"file:///c/a.ts\" is a carrier of another connection)"),
                    refusal(2, R"(uri \"file:///c/a.ts\" is not a carrier opened on this )"
                               R"(connection)"),
                    refusal(3, R"(uri \"file:///c/a.ts\" is not a carrier opened on this )"
                               R"(connection)")}));

  first.companion.send(frame(R"({"id":2,"method":"kestal/detach","params":[false]})"));
  // The server ends the stream by itself after a detach, so readAll returns without a finish from
  // the companion. Joining the task next makes sure the connection is gone before the second one
  // tries to take its carrier.
  EXPECT_EQ(first.companion.readAll(), frame(R"({"id":2,"jsonrpc":"2.0","result":{"ok":true}})"));
  live.workers().join(first.task);
  second.companion.send(frames(
      {R"({"id":4,"method":"kestal/carrierDidOpenSynced","params":["file:///c/a.ts","ts",2,"x"]})",
       R"({"id":5,"method":"kestal/carrierDidClose","params":["file:///c/a.ts"]})"}));
  EXPECT_EQ(second.companion.readFrames(2),
            frames({R"({"id":4,"jsonrpc":"2.0","result":{"ok":true}})",
                    R"({"id":5,"jsonrpc":"2.0","result":{"ok":true}})"}));
  endSession(live, second);
  // Only the first open, the takeover's reopen and its close reached tsgo, besides the barriers.
  std::vector<std::string> notifications;
  // Five frames are expected: two opens with a barrier each, and one close. The barriers are
  // dropped by their kestal ids. A close sent at the detach would show up between the two opens.
  for (const std::string &body : live.tsgo().receivedAtLeast(5)) {
    if (body.find(R"("id":"kestal:)") == std::string::npos) {
      notifications.push_back(json::parse(body)["method"].get<std::string>());
    }
  }
  EXPECT_EQ(notifications, (std::vector<std::string>{"textDocument/didOpen", "textDocument/didOpen",
                                                     "textDocument/didClose"}));
}

// The tests use the same text for what tsgo sends and for what the editor should get, so they also
// check that the relay passes it on unchanged.
std::string diagnosticsFor(std::string_view uri) {
  return R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":)"
         R"({"diagnostics":[],"uri":")" +
         std::string(uri) + R"("}})";
}

std::string editorOpens(std::string_view uri) {
  return R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":)"
         R"({"languageId":"typescript","text":"let b = 1;","uri":")" +
         std::string(uri) + R"(","version":1}}})";
}

// The editor owns what it opens: a carrier of the same file is closed in tsgo first, its
// companion is told and can do nothing more with it, and tsgo's words about the file reach the
// editor from then on.
TEST(ControlOverRelay, TheEditorTakesTheFileItOpensFromACarrier) {
  LiveRelay live;
  Served served = live.connect();
  served.companion.send(frames(
      {kHello, R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":["file:///c/b.ts",)"
               R"("typescript",1,""]})"}));
  EXPECT_EQ(served.companion.readFrames(2),
            frames({kHelloReply, R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})"}));
  live.tsgo().send(diagnosticsFor("file:///c/b.ts"));

  live.editorSends(editorOpens("file:///c/b.ts"));
  EXPECT_EQ(served.companion.readFrames(1),
            frame(R"({"jsonrpc":"2.0","method":"kestal/carrierClosed","params":)"
                  R"({"reason":"editorOpened","uri":"file:///c/b.ts"}})"));
  // The carrier's open and its barrier are frames 0 and 1, so the close is frame 2 and the
  // editor's own open frame 3. The reverse order would leave tsgo with the editor's document
  // closed.
  const std::vector<std::string> seen = live.tsgo().receivedAtLeast(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":)"
                     R"({"textDocument":{"uri":"file:///c/b.ts"}}})");
  EXPECT_EQ(seen[3], editorOpens("file:///c/b.ts"));

  served.companion.send(frames(
      {R"({"id":2,"method":"kestal/carrierDidChangeSynced","params":["file:///c/b.ts",2,"x"]})",
       R"({"id":3,"method":"kestal/carrierDidOpenSynced","params":["file:///c/b.ts","ts",3,""]})",
       R"({"id":4,"method":"kestal/status"})"}));
  // The change fails because the connection lost the carrier, the reopen because the editor now
  // has the document open. The count of open carriers is back to 0.
  EXPECT_EQ(
      served.companion.readFrames(3),
      frames({refusal(2, R"(uri \"file:///c/b.ts\" is not a carrier opened on this )"
                         R"(connection)"),
              refusal(3, R"(uri \"file:///c/b.ts\" is a document the editor has open)"),
              R"({"id":4,"jsonrpc":"2.0","result":{"apiSessionActive":false,)"
              R"("helloCompleted":true,"initialized":false,"openCarriers":0,"protocol":2}})"}));
  // The diagnostics tsgo sent while it was a carrier stayed back; the next ones are the editor's.
  live.tsgo().send(diagnosticsFor("file:///c/b.ts"));
  EXPECT_EQ(live.editorGets(), diagnosticsFor("file:///c/b.ts"));
  endSession(live, served);
  EXPECT_EQ(live.tsgo().received().size(), 4u); // nothing closed at disconnect
}

// A key stays hidden after its carrier closed, until the editor opens a document of that file.
TEST(ControlOverRelay, AClosedCarriersFileIsTheEditorsOnceItOpensIt) {
  LiveRelay live;
  Served served = live.connect();
  served.companion.send(frames(
      {kHello,
       R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":["file:///c/new.ts","ts",1,""]})",
       R"({"id":2,"method":"kestal/carrierDidClose","params":["file:///c/new.ts"]})"}));
  EXPECT_EQ(served.companion.readFrames(3),
            frames({kHelloReply, R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})",
                    R"({"id":2,"jsonrpc":"2.0","result":{"ok":true}})"}));
  live.tsgo().send(diagnosticsFor("file:///c/new.ts"));
  live.editorSends(editorOpens("file:///c/new.ts"));
  // The carrier's open, barrier and close come first, so the fourth frame is the editor's open.
  // Waiting for it means tsgo sends the next diagnostics only after the relay has passed that open
  // on.
  EXPECT_EQ(live.tsgo().receivedAtLeast(4).back(), editorOpens("file:///c/new.ts"));
  live.tsgo().send(diagnosticsFor("file:///c/new.ts"));
  EXPECT_EQ(live.editorGets(), diagnosticsFor("file:///c/new.ts"));
  endSession(live, served);
}

} // namespace
} // namespace kestal::control
