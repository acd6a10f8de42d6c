/*
 * Exercises one end of a control connection as its companion sees it: framed JSON-RPC requests go
 * in over a connected pair, and the bytes that come back are compared with literal text. The
 * helper exchange() wires a FakeRelay, a registry and a ControlConnection together, writes a
 * batch, reads until the server shuts its side, and then collects the replies and the relay calls.
 * The relay's answers are scripted before serving starts. Tests that must act in the middle, run
 * several connections at once or split their writes build the same parts by hand.
 */
#include "tsgo_api/control/server/control_connection.hpp"

#include "control_peer.hpp"
#include "fake_relay.hpp"
#include "tsgo_api/control/server/relay_op.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestal::control {
namespace {

using namespace std::chrono_literals;
using framing::TsgoError;
using nlohmann::json;
using testing::Answer;
using testing::Companion;
using testing::FakeRelay;
using testing::frame;
using testing::frames;
using testing::Hang;
using testing::splitFrames;
using testing::Workers;

// The same 64 characters are repeated inside the literal requests, since string literals cannot
// splice in a string_view; all copies have to change together.
constexpr std::string_view kNonce =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

constexpr std::string_view kHello =
    R"({"id":0,"jsonrpc":"2.0","method":"kestal/hello","params":{"client":"test","nonce":)"
    R"("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","protocol":2}})";
constexpr std::string_view kHelloResult =
    R"({"capabilities":["carrierInjection","apiSession","waitInitialized","featureRequests"],)"
    R"("editorSessionGeneration":1700000000000000,"protocol":2,"sessionId":"ctl-7-0",)"
    R"("wirePin":14695981039346656037})";
// The session id, generation and pin come from the constructor arguments used throughout these
// tests, so this text and those arguments change together. The pin is above the largest signed
// 64-bit integer, 9223372036854775807, and has to be written as an unsigned number or it would
// come out negative.
constexpr std::string_view kHelloReply =
    R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":["carrierInjection","apiSession",)"
    R"("waitInitialized","featureRequests"],"editorSessionGeneration":1700000000000000,)"
    R"("protocol":2,"sessionId":"ctl-7-0","wirePin":14695981039346656037}})";
constexpr std::string_view kFatal =
    R"({"jsonrpc":"2.0","method":"kestal/fatal","params":{"detail":"relay stopped pumping",)"
    R"("reason":"relayDeath"}})";

// Short bounds for the cases where the relay never answers; long ones everywhere else, so a
// slow machine cannot make an answer lose against its timer.
ConnectionLimits shortLimits() {
  // The 20 ms appears word for word in the expected timeout messages, so a new value has to be
  // carried over to them. The close budget is longer than one operation's bound, which lets the
  // batch deadline be told apart from a limit on a single close.
  ConnectionLimits limits;
  limits.relayOpTimeout = 20ms;
  limits.waitInitializedTimeout = 20ms;
  limits.disconnectCloseBudget = 50ms;
  return limits;
}

using Script = std::function<void(FakeRelay &)>;

// What a finished connection left behind. The calls are read only after the serving task has
// ended, so they also hold the closes made at the end.
struct Outcome {
  std::vector<std::string> replies; // frame bodies, in order
  std::string bytes;                // everything written, as received
  std::vector<std::string> calls;   // relay calls, in order
};

// One connection: the companion sends `requests` in one write, then (when `finish`) ends its
// side, and reads until the server has shut its write direction.
Outcome exchange(std::string_view requests, const Script &script = {},
                 const ConnectionLimits &limits = {}, bool finish = true,
                 std::size_t memoryBudget = kControlMemoryBudget) {
  // Declared first and so destroyed last: the relay, the registry and the served connection all go
  // before the workers that ran them.
  Workers workers;
  // Shared with the connection, so that the calls can still be read after the connection has been
  // moved away and has ended.
  auto relay = std::make_shared<FakeRelay>();
  // The script has to be applied before serving starts, because the server may reach the relay as
  // soon as the first request is in. An empty function counts as false and leaves the fake's
  // default answers.
  if (script) {
    script(*relay);
  }
  auto registry = ControlConnections::create(workers.executor(), memoryBudget);
  ControlConnection connection(std::string(kNonce), "ctl-7-0", relay, 1700000000000000,
                               14695981039346656037ULL, limits);
  testing::Served served = testing::serveOnPair(workers, std::move(connection), registry);
  served.companion.send(requests);
  // With the companion's side left open, readAll returns only if the server ends the connection
  // itself; a server that went on waiting for input would hang the test rather than fail a
  // comparison.
  if (finish) {
    served.companion.finish();
  }
  Outcome outcome;
  outcome.bytes = served.companion.readAll();
  // The order matters: reading first lets the server finish its writes, and joining before calls()
  // makes sure that carriers closed during the ending are already in the list.
  workers.join(served.task);
  outcome.replies = splitFrames(outcome.bytes);
  outcome.calls = relay->calls();
  return outcome;
}

// Puts each body in a frame of its own and appends them in order. Expected replies are built by
// the same helper as the requests, so a comparison with this covers order and count as well as
// text, while the header layout is pinned by the next test with literal bytes.
std::string joined(const std::vector<std::string_view> &bodies) {
  std::string out;
  for (std::string_view body : bodies) {
    out += frame(body);
  }
  return out;
}

TEST(ControlConnection, WritesRepliesAsCompactFramesWithSortedMembers) {
  const Outcome outcome = exchange(frame(R"({"method":"kestal/status","id":3,"jsonrpc":"2.0"})"));
  // The header is spelled out here. 119 is the number of bytes in the JSON body alone, without the
  // header or the blank line, and the members stand in the order error, id, jsonrpc although the
  // request had its own order.
  EXPECT_EQ(outcome.bytes,
            "Content-Length: 119\r\n\r\n"
            R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other )"
            R"(control method"},"id":3,"jsonrpc":"2.0"})");
}

TEST(ControlConnection, Envelope) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> requests;
    std::vector<std::string_view> want;
  };
  // Each list ends with a request that is answered, to show the connection still serves.
  constexpr std::string_view kMarker = R"({"id":"end","method":"kestal/status"})";
  // The -32012 in this reply has a second use: it shows that a hello without an id, sent just
  // before, did not admit the connection.
  constexpr std::string_view kMarkerReply =
      R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other )"
      R"(control method"},"id":"end","jsonrpc":"2.0"})";
  // An ignored message gives no reply at all, so only the marker's answer can be seen. A request
  // with an id but no usable method is refused with -32013 even before the hello, which shows that
  // the shape is checked ahead of admission. Ids come back with their JSON type intact: 1.0 stays
  // fractional and false is a real id, while null counts as absent.
  const Case cases[] = {
      {"array body is ignored", {"[1,2]", kMarker}, {kMarkerReply}},
      {"string body is ignored", {R"("kestal/hello")", kMarker}, {kMarkerReply}},
      {"number body is ignored", {"42", kMarker}, {kMarkerReply}},
      {"request without id is not run", {R"({"method":"kestal/hello"})", kMarker}, {kMarkerReply}},
      {"null id is no id, even for detach",
       {R"({"id":null,"method":"kestal/detach"})", kMarker},
       {kMarkerReply}},
      {"method that is not a string",
       {R"({"id":1,"method":5})"},
       {R"({"error":{"code":-32013,"message":"request has no method"},"id":1,"jsonrpc":"2.0"})"}},
      {"method missing",
       {R"({"id":1,"params":{}})"},
       {R"({"error":{"code":-32013,"message":"request has no method"},"id":1,"jsonrpc":"2.0"})"}},
      {"unknown method before hello is refused for the hello",
       {R"({"id":2,"method":"kestal/bogus"})"},
       {R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other )"
        R"(control method"},"id":2,"jsonrpc":"2.0"})"}},
      {"string id echoed",
       {R"({"id":"abc","method":"x"})"},
       {R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other )"
        R"(control method"},"id":"abc","jsonrpc":"2.0"})"}},
      {"object id echoed with sorted members",
       {R"({"id":{"b":1,"a":[true]},"method":"x"})"},
       {R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other )"
        R"(control method"},"id":{"a":[true],"b":1},"jsonrpc":"2.0"})"}},
      {"boolean id echoed",
       {R"({"id":false,"method":"x"})"},
       {R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other )"
        R"(control method"},"id":false,"jsonrpc":"2.0"})"}},
      {"fractional and negative ids echoed",
       {R"({"id":1.0,"method":"x"})", R"({"id":-7,"method":"x"})"},
       {R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other )"
        R"(control method"},"id":1.0,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other )"
        R"(control method"},"id":-7,"jsonrpc":"2.0"})"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = exchange(joined(c.requests));
    // Comparing whole byte streams also catches an extra reply, which a search for the wanted one
    // would miss.
    EXPECT_EQ(outcome.bytes, joined(c.want));
  }
}

TEST(ControlConnection, Hello) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> requests;
    std::vector<std::string_view> want;
  };
  constexpr std::string_view kStatus = R"({"id":9,"method":"kestal/status"})";
  // Status after a hello and nothing else: no session, no witness and no carrier yet. Getting this
  // instead of the -32012 refusal is how the cases tell that the hello was accepted.
  constexpr std::string_view kStatusAfterHello =
      R"({"id":9,"jsonrpc":"2.0","result":{"apiSessionActive":false,"helloCompleted":true,)"
      R"("initialized":false,"openCarriers":0,"protocol":2}})";
  constexpr std::string_view kStatusRefused =
      R"({"error":{"code":-32012,"message":"kestal/hello must complete before any other )"
      R"(control method"},"id":9,"jsonrpc":"2.0"})";
  // The checks run in a fixed order, and the cases are built to show it. Parameters of the wrong
  // shape give -32013 even with a nonce that would not match; then a version other than 2 gives
  // -32010 even with the nonce "x"; the nonce comes last with -32011. 4294967295 is the largest
  // u32 and so gets as far as the version check, while -1 is refused as a value.
  const Case cases[] = {
      {"object form", {kHello, kStatus}, {kHelloReply, kStatusAfterHello}},
      {"array form",
       {R"({"id":0,"method":"kestal/hello","params":[2,)"
        R"("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","x"]})"},
       {kHelloReply}},
      {"unknown members are ignored",
       {R"({"id":0,"method":"kestal/hello","params":{"client":"c","version":"9","nonce":)"
        R"("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","protocol":2}})"},
       {kHelloReply}},
      {"a second hello gives the same result", {kHello, kHello}, {kHelloReply, kHelloReply}},
      {"other protocol version",
       {R"({"id":1,"method":"kestal/hello","params":{"client":"c","nonce":)"
        R"("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","protocol":1}})",
        kStatus},
       {R"({"error":{"code":-32010,"message":"kestal control protocol mismatch: server speaks 2, )"
        R"(client sent 1"},"id":1,"jsonrpc":"2.0"})",
        kStatusRefused}},
      {"version is checked before the nonce",
       {R"({"id":1,"method":"kestal/hello","params":{"client":"c","nonce":"x",)"
        R"("protocol":4294967295}})"},
       {R"({"error":{"code":-32010,"message":"kestal control protocol mismatch: server speaks 2, )"
        R"(client sent 4294967295"},"id":1,"jsonrpc":"2.0"})"}},
      {"nonce in upper case",
       {R"({"id":1,"method":"kestal/hello","params":{"client":"c","nonce":)"
        R"("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF","protocol":2}})",
        kStatus},
       {R"({"error":{"code":-32011,"message":"kestal control nonce mismatch: the presented )"
        R"(nonce does not match the shim advertisement"},"id":1,"jsonrpc":"2.0"})",
        kStatusRefused}},
      {"nonce with a trailing newline",
       {R"({"id":1,"method":"kestal/hello","params":{"client":"c","nonce":)"
        R"("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n","protocol":2}})"},
       {R"({"error":{"code":-32011,"message":"kestal control nonce mismatch: the presented )"
        R"(nonce does not match the shim advertisement"},"id":1,"jsonrpc":"2.0"})"}},
      {"nonce one character short",
       {R"({"id":1,"method":"kestal/hello","params":{"client":"c","nonce":)"
        R"("00112233445566778899aabbccddeeff00112233445566778899aabbccddeef","protocol":2}})"},
       {R"({"error":{"code":-32011,"message":"kestal control nonce mismatch: the presented )"
        R"(nonce does not match the shim advertisement"},"id":1,"jsonrpc":"2.0"})"}},
      {"missing client",
       {R"({"id":1,"method":"kestal/hello","params":{"nonce":"n","protocol":2}})"},
       {R"({"error":{"code":-32013,"message":"hello params: missing field `client`"},"id":1,)"
        R"("jsonrpc":"2.0"})"}},
      {"negative protocol",
       {R"({"id":1,"method":"kestal/hello","params":{"client":"c","nonce":"n","protocol":-1}})"},
       {R"({"error":{"code":-32013,"message":"hello params: invalid value: integer `-1`, )"
        R"(expected u32"},"id":1,"jsonrpc":"2.0"})"}},
      {"protocol as a string",
       {R"({"id":1,"method":"kestal/hello","params":{"client":"c","nonce":"n","protocol":"2"}})"},
       {R"({"error":{"code":-32013,"message":"hello params: invalid type: string \"2\", )"
        R"(expected u32"},"id":1,"jsonrpc":"2.0"})"}},
      {"no params",
       {R"({"id":1,"method":"kestal/hello"})"},
       {R"({"error":{"code":-32013,"message":"hello params: invalid type: null, expected )"
        R"(struct HelloParams"},"id":1,"jsonrpc":"2.0"})"}},
      {"a failed hello after a good one keeps the connection admitted",
       {kHello,
        R"({"id":1,"method":"kestal/hello","params":{"client":"c","nonce":"bad","protocol":2}})",
        kStatus},
       {kHelloReply,
        R"({"error":{"code":-32011,"message":"kestal control nonce mismatch: the presented )"
        R"(nonce does not match the shim advertisement"},"id":1,"jsonrpc":"2.0"})",
        kStatusAfterHello}},
      {"unknown method after hello names it quoted",
       {kHello, R"({"id":5,"method":"kestal/\"odd\"\tname"})"},
       {kHelloReply,
        R"({"error":{"code":-32601,"message":"unknown control method \"kestal/\\\"odd\\\"\\tname\""},)"
        R"("id":5,"jsonrpc":"2.0"})"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are written together but answered one after the other, so a status request at the
    // end of a case reports what the earlier hello did. A failed hello does not take back an
    // earlier success.
    const Outcome outcome = exchange(joined(c.requests));
    // The odd method name is escaped twice in its reply: a quote gets a backslash in the quoted
    // form, and the JSON encoding of the message then escapes both of those characters again.
    EXPECT_EQ(outcome.bytes, joined(c.want));
  }
}

// An object as the id shows that it is carried as a JSON value, not just as a number or string.
// serverInfoVersion is left unset and workspaceFolders is set to null; both are written as null in
// the reply.
InitializeWitness sampleWitness() {
  InitializeWitness witness;
  witness.observedInitializeId = json::parse(R"({"n":1})");
  witness.rootUri = "file:///ws";
  witness.workspaceFolders = json(nullptr);
  return witness;
}

// Replies to requests sent after a successful hello, with the relay answering as scripted.
TEST(ControlConnection, MethodsReplyWithTheRelaysOutcome) {
  // shortBounds goes with the rows in which something never comes, be it a relay answer or the
  // witness; they would otherwise take the full default time. wantCalls is the exact list, so an
  // empty one states that the relay was not called.
  struct Case {
    std::string_view name;
    Script script;
    bool shortBounds;
    std::vector<std::string_view> requests;
    std::vector<std::string_view> want;
    std::vector<std::string> wantCalls;
  };
  constexpr std::string_view kOpen =
      R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":{"languageId":"typescript",)"
      R"("text":"let a = 1;","uri":"file:///c/a.ts","version":3}})";
  constexpr std::string_view kOk1 = R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})";
  constexpr std::string_view kStatus = R"({"id":"s","method":"kestal/status"})";
  // Builds the status reply that many rows end with. The count of open carriers is the row's view
  // of what the connection has recorded, which the reply to the operation itself does not tell.
  const auto status = [](int openCarriers, bool apiSession = false, bool initialized = false) {
    return R"({"id":"s","jsonrpc":"2.0","result":{"apiSessionActive":)" +
           std::string(apiSession ? "true" : "false") + R"(,"helloCompleted":true,"initialized":)" +
           std::string(initialized ? "true" : "false") + R"(,"openCarriers":)" +
           std::to_string(openCarriers) + R"(,"protocol":2}})";
  };
  // Wanted after an open that the relay refused and after a close that worked: the connection
  // holds nothing.
  const std::string status0 = status(0);
  // Wanted also after an open that timed out or whose barrier failed, and after a close that
  // failed: the relay may have the document, so the carrier stays recorded and is closed later.
  const std::string status1 = status(1);
  // The flag is set by an answer with a string pipe; an answer without one is an error and leaves
  // it false.
  const std::string statusApi = status(0, true);
  // A recorded witness is enough for this flag; the companion need not have asked for
  // waitInitialized.
  const std::string statusInitialized = status(0, false, true);
  // The fake logs the arguments in the order uri, language, version, text, so this one line shows
  // that the named members ended in the right places.
  const std::string kOpenCall = "didOpen file:///c/a.ts typescript 3 let a = 1;";
  // Opens a carrier for the rows about changes, since a change is accepted only for a uri opened
  // on the same connection. It serves even where the scripted barrier fails for both requests: the
  // open answers with an error, yet the carrier is kept and the change goes through to the relay.
  constexpr std::string_view kOpenU =
      R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":["u","ts",1,""]})";
  // The blank at the end is part of the expected text: the document is empty, and the log puts a
  // space in front of it.
  const std::string kOpenUCall = "didOpen u ts 1 ";
  const std::string kBarrierCall = "barrier file:///c/a.ts";
  // A carrier still open when the connection ends is closed then.
  const std::string kCloseAtEnd = "didClose file:///c/a.ts";

  // An open is two relay calls, didOpen and then the barrier, and the first failure decides what
  // is left over. A refused didOpen leaves no carrier, no barrier call and no close. A didOpen
  // that times out skips the barrier but keeps the carrier, so the list ends with a didClose. A
  // failed barrier likewise gives an error reply with the carrier kept. Changes follow the same
  // two steps.
  const Case cases[] = {
      // Carrier open.
      {"open syncs and records the carrier",
       {},
       false,
       {kOpen, kStatus},
       {kOk1, status1},
       {kOpenCall, kBarrierCall, kCloseAtEnd}},
      {"open with array params",
       {},
       false,
       {R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":["file:///c/a.ts",)"
        R"("typescript",3,"let a = 1;"]})"},
       {kOk1},
       {kOpenCall, kBarrierCall, kCloseAtEnd}},
      {"open refused by the relay leaves no carrier",
       [](FakeRelay &r) { r.didOpen = TsgoError::closed(); },
       false,
       {kOpen, kStatus},
       {R"({"error":{"code":-32014,"message":"carrier didOpen failed: Closed"},"id":1,)"
        R"("jsonrpc":"2.0"})",
        status0},
       {kOpenCall}},
      {"open that times out still records the carrier",
       [](FakeRelay &r) { r.didOpen = Hang{}; },
       true,
       {kOpen, kStatus},
       {R"({"error":{"code":-32014,"message":"carrier didOpen failed: Timeout(\"relay op )"
        R"j(send/request exceeded 20ms (wedged writer; the serve loop is not pinned)\")"},"id":1,)j"
        R"("jsonrpc":"2.0"})",
        status1},
       {kOpenCall, kCloseAtEnd}},
      {"open whose barrier fails keeps the carrier",
       [](FakeRelay &r) {
         // The 10000 ms is part of the scripted text and no limit of this connection; it has to
         // come through unchanged inside the error's quoted form.
         r.barrier = TsgoError::timeout("carrier-sync barrier for file:///c/a.ts exceeded 10000ms");
       },
       false,
       {kOpen, kStatus},
       {R"({"error":{"code":-32014,"message":"carrier didOpenSynced failed: Timeout(\"carrier-sync )"
        R"j(barrier for file:///c/a.ts exceeded 10000ms\")"},"id":1,"jsonrpc":"2.0"})j",
        status1},
       {kOpenCall, kBarrierCall, kCloseAtEnd}},
      {"open with a version past i64",
       {},
       false,
       {R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":{"languageId":"ts","text":"",)"
        R"("uri":"u","version":9223372036854775808}})"},
       {R"({"error":{"code":-32013,"message":"carrier params: invalid value: integer )"
        R"(`9223372036854775808`, expected i64"},"id":1,"jsonrpc":"2.0"})"},
       {}},
      {"open with a fractional version",
       {},
       false,
       {R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":{"languageId":"ts","text":"",)"
        R"("uri":"u","version":1.0}})"},
       {R"({"error":{"code":-32013,"message":"carrier params: invalid type: floating point )"
        R"(`1.0`, expected i64"},"id":1,"jsonrpc":"2.0"})"},
       {}},

      {"open of a uri the relay refuses",
       [](FakeRelay &r) {
         // Room for the one key the editor's document hides no more, and nothing else.
         r.documentTable = relay::Documents::create(1);
         // This key fills the table of one. b.ts is then refused on the limit, a.ts because the
         // editor has it open, and b.ts?v=1 because of its query, which shows that the form of a
         // uri is checked before the table's room. None of these requests reaches the relay, so
         // the call list and the carrier count stay empty.
         r.documentTable->rememberKey("file:///w/z.ts");
         (void)r.documentTable->editorOpened("file:///w/a.ts");
       },
       false,
       {R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":["file://","ts",1,""]})",
        R"({"id":2,"method":"kestal/carrierDidOpenSynced","params":["file:///w/a.ts","ts",1,""]})",
        R"({"id":3,"method":"kestal/carrierDidOpenSynced","params":["file:///w/b.ts","ts",1,""]})",
        R"({"id":4,"method":"kestal/carrierDidOpenSynced","params":["file:///w/b.ts?v=1","ts",1,)"
        R"(""]})",
        R"({"id":5,"method":"kestal/carrierDidOpenSynced","params":["file:///w/x/../a.ts","ts",)"
        R"(1,""]})",
        R"({"id":6,"method":"kestal/carrierDidOpenSynced","params":["file:///w//a.ts","ts",1,)"
        R"(""]})",
        R"({"id":7,"method":"kestal/carrierDidOpenSynced","params":["file:///","ts",1,""]})",
        kStatus},
       {R"({"error":{"code":-32013,"message":"carrier params: uri \"file://\" names no file"},)"
        R"("id":1,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32013,"message":"carrier params: uri \"file:///w/a.ts\" is a )"
        R"(document the editor has open"},"id":2,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32013,"message":"carrier params: uri \"file:///w/b.ts\" would )"
        R"(pass the relay's limit on carrier documents"},"id":3,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32013,"message":"carrier params: uri \"file:///w/b.ts?v=1\" has )"
        R"(a query or fragment"},"id":4,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32013,"message":"carrier params: uri \"file:///w/x/../a.ts\" has )"
        R"(a \".\" or \"..\" segment"},"id":5,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32013,"message":"carrier params: uri \"file:///w//a.ts\" has an )"
        R"(empty segment"},"id":6,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32013,"message":"carrier params: uri \"file:///\" names no file"},)"
        R"("id":7,"jsonrpc":"2.0"})",
        status0},
       {}},

      // Carrier change: only of a carrier this connection opened.
      {"change of an own carrier syncs",
       {},
       false,
       {kOpenU,
        R"({"id":2,"method":"kestal/carrierDidChangeSynced","params":{"text":"x","uri":"u",)"
        R"("version":4}})",
        kStatus},
       {kOk1, R"({"id":2,"jsonrpc":"2.0","result":{"ok":true}})", status1},
       {kOpenUCall, "barrier u", "didChange u 4 x", "barrier u", "didClose u"}},
      {"change of a uri not opened here is refused",
       {},
       false,
       {R"({"id":2,"method":"kestal/carrierDidChangeSynced","params":["file:///n",4,"x"]})"},
       {R"({"error":{"code":-32013,"message":"carrier params: uri \"file:///n\" is not a )"
        R"(carrier opened on this connection"},"id":2,"jsonrpc":"2.0"})"},
       {}},
      {"change refused by the write gate",
       [](FakeRelay &r) { r.didChange = TsgoError::writeGateDenied("textDocument/didChange"); },
       false,
       {kOpenU, R"({"id":2,"method":"kestal/carrierDidChangeSynced","params":["u",4,"x"]})"},
       {kOk1,
        R"({"error":{"code":-32014,"message":"carrier didChangeSynced failed: )"
        R"(WriteGateDenied { method: \"textDocument/didChange\" }"},"id":2,"jsonrpc":"2.0"})"},
       {kOpenUCall, "barrier u", "didChange u 4 x", "didClose u"}},
      {"change that times out",
       [](FakeRelay &r) { r.didChange = Hang{}; },
       true,
       {kOpenU, R"({"id":2,"method":"kestal/carrierDidChangeSynced","params":["u",4,"x"]})"},
       {kOk1,
        R"({"error":{"code":-32014,"message":"carrier didChangeSynced failed: Timeout(\"relay op )"
        R"j(send/request exceeded 20ms (wedged writer; the serve loop is not pinned)\")"},"id":2,)j"
        R"("jsonrpc":"2.0"})"},
       {kOpenUCall, "barrier u", "didChange u 4 x", "didClose u"}},
      {"change whose barrier fails",
       [](FakeRelay &r) { r.barrier = TsgoError::closed(); },
       false,
       {kOpenU, R"({"id":2,"method":"kestal/carrierDidChangeSynced","params":["u",4,"x"]})"},
       {R"({"error":{"code":-32014,"message":"carrier didOpenSynced failed: Closed"},"id":1,)"
        R"("jsonrpc":"2.0"})",
        R"({"error":{"code":-32014,"message":"carrier didChangeSynced failed: Closed"},"id":2,)"
        R"("jsonrpc":"2.0"})"},
       {kOpenUCall, "barrier u", "didChange u 4 x", "barrier u", "didClose u"}},
      {"change with a member missing",
       {},
       false,
       {R"({"id":2,"method":"kestal/carrierDidChangeSynced","params":{"uri":"u","version":1}})"},
       {R"({"error":{"code":-32013,"message":"carrier params: missing field `text`"},"id":2,)"
        R"("jsonrpc":"2.0"})"},
       {}},

      // Carrier close.
      {"close forgets the carrier",
       {},
       false,
       {kOpen, R"({"id":3,"method":"kestal/carrierDidClose","params":{"uri":"file:///c/a.ts"}})",
        kStatus},
       {kOk1, R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})", status0},
       {kOpenCall, kBarrierCall, "didClose file:///c/a.ts"}},
      {"close of a uri never opened here is refused",
       {},
       false,
       {R"({"id":3,"method":"kestal/carrierDidClose","params":["file:///other"]})"},
       {R"({"error":{"code":-32013,"message":"carrier params: uri \"file:///other\" is not a )"
        R"(carrier opened on this connection"},"id":3,"jsonrpc":"2.0"})"},
       {}},
      {"close that fails keeps the carrier",
       [](FakeRelay &r) { r.didClose = TsgoError::closed(); },
       false,
       {kOpen, R"({"id":3,"method":"kestal/carrierDidClose","params":{"uri":"file:///c/a.ts"}})",
        kStatus},
       {kOk1,
        R"({"error":{"code":-32014,"message":"carrier didClose failed: Closed"},"id":3,)"
        R"("jsonrpc":"2.0"})",
        status1},
       // The failed close leaves the carrier, so the end of the connection closes it again.
       {kOpenCall, kBarrierCall, "didClose file:///c/a.ts", "didClose file:///c/a.ts"}},
      {"close with too many elements",
       {},
       false,
       {R"({"id":3,"method":"kestal/carrierDidClose","params":["a","b"]})"},
       {R"({"error":{"code":-32013,"message":"carrier params: invalid length 2, expected fewer )"
        R"(elements in array"},"id":3,"jsonrpc":"2.0"})"},
       {}},

      // Feature requests.
      {"feature request answered",
       [](FakeRelay &r) { r.feature = json::parse(R"({"range":null,"contents":{"value":"x"}})"); },
       false,
       {R"({"id":4,"method":"kestal/featureRequest","params":{"method":"textDocument/hover",)"
        R"("params":{"textDocument":{"uri":"file:///c/a.ts"},"position":{"line":0,"character":0}}}})"},
       {R"({"id":4,"jsonrpc":"2.0","result":{"result":{"contents":{"value":"x"},"range":null}}})"},
       {R"(featureRequest textDocument/hover {"position":{"character":0,"line":0},)"
        R"("textDocument":{"uri":"file:///c/a.ts"}})"}},
      {"feature request with array params and a null answer",
       {},
       false,
       {R"({"id":4,"method":"kestal/featureRequest","params":["textDocument/inlayHint",null]})"},
       {R"({"id":4,"jsonrpc":"2.0","result":{"result":null}})"},
       {"featureRequest textDocument/inlayHint null"}},
      {"feature request given as a single-key map",
       {},
       false,
       {R"({"id":4,"method":"kestal/featureRequest","params":)"
        R"({"method":{"textDocument/diagnostic":null},"params":{}}})"},
       {R"({"id":4,"jsonrpc":"2.0","result":{"result":null}})"},
       {"featureRequest textDocument/diagnostic {}"}},
      {"feature request answered with an error",
       [](FakeRelay &r) {
         // The quotes in this text are escaped once by the error's quoted form and again by JSON,
         // so hover stands behind three backslashes and a quote in the reply.
         r.feature = TsgoError::transport("jsonrpc error response: no \"hover\"");
       },
       false,
       {R"({"id":4,"method":"kestal/featureRequest","params":["textDocument/hover",{}]})"},
       {R"({"error":{"code":-32014,"message":"feature request failed: Transport(\"jsonrpc error )"
        R"j(response: no \\\"hover\\\"\")"},"id":4,"jsonrpc":"2.0"})j"},
       {"featureRequest textDocument/hover {}"}},
      {"feature request after the relay closed",
       [](FakeRelay &r) { r.feature = TsgoError::closed(); },
       false,
       {R"({"id":4,"method":"kestal/featureRequest","params":["textDocument/hover",{}]})"},
       {R"({"error":{"code":-32014,"message":"feature request failed: Closed"},"id":4,)"
        R"("jsonrpc":"2.0"})"},
       {"featureRequest textDocument/hover {}"}},
      {"feature request that times out",
       [](FakeRelay &r) { r.feature = Hang{}; },
       true,
       {R"({"id":4,"method":"kestal/featureRequest","params":["textDocument/hover",{}]})"},
       {R"({"error":{"code":-32014,"message":"feature request failed: Timeout(\"relay op )"
        R"j(send/request exceeded 20ms (wedged writer; the serve loop is not pinned)\")"},"id":4,)j"
        R"("jsonrpc":"2.0"})"},
       {"featureRequest textDocument/hover {}"}},
      {"feature method outside the allowed set",
       {},
       false,
       {R"({"id":4,"method":"kestal/featureRequest","params":["textDocument/formatting",{}]})"},
       {R"({"error":{"code":-32013,"message":"feature request params: unknown variant )"
        R"(`textDocument/formatting`, expected one of `textDocument/completion`, )"
        R"(`completionItem/resolve`, `textDocument/hover`, `textDocument/definition`, )"
        R"(`textDocument/typeDefinition`, `textDocument/references`, `textDocument/rename`, )"
        R"(`textDocument/signatureHelp`, `textDocument/codeAction`, )"
        R"(`textDocument/semanticTokens/full`, `textDocument/documentHighlight`, )"
        R"(`textDocument/inlayHint`, `textDocument/diagnostic`"},"id":4,"jsonrpc":"2.0"})"},
       {}},
      {"feature request array too short",
       {},
       false,
       {R"({"id":4,"method":"kestal/featureRequest","params":["textDocument/hover"]})"},
       {R"({"error":{"code":-32013,"message":"feature request params: invalid length 1, )"
        R"(expected struct FeatureRequestParams with 2 elements"},"id":4,"jsonrpc":"2.0"})"},
       {}},
      {"feature request without params member",
       {},
       false,
       {R"({"id":4,"method":"kestal/featureRequest","params":{"method":"textDocument/hover"}})"},
       {R"({"error":{"code":-32013,"message":"feature request params: missing field `params`"},)"
        R"("id":4,"jsonrpc":"2.0"})"},
       {}},

      // API session.
      {"api session hands out the pipe",
       [](FakeRelay &r) { r.apiSession = json::parse(R"({"pipe":"/tmp/api.sock","other":1})"); },
       false,
       {R"({"id":5,"method":"kestal/initializeApiSession","params":[1,2]})", kStatus},
       {R"({"id":5,"jsonrpc":"2.0","result":{"handleKind":"integer","socketPath":)"
        R"("/tmp/api.sock","wirePin":14695981039346656037}})",
        statusApi},
       {"apiSessionRequest"}},
      {"api session answer without a string pipe",
       [](FakeRelay &r) { r.apiSession = json::parse(R"({"pipe":5})"); },
       false,
       {R"({"id":5,"method":"kestal/initializeApiSession"})", kStatus},
       {R"({"error":{"code":-32014,"message":"initializeApiSession failed: )"
        R"j(Transport(\"custom/initializeAPISession result missing `pipe`: {\\\"pipe\\\":5}\")"},)j"
        R"("id":5,"jsonrpc":"2.0"})",
        status0},
       {"apiSessionRequest"}},
      {"api session answer null",
       [](FakeRelay &r) { r.apiSession = json(nullptr); },
       false,
       {R"({"id":5,"method":"kestal/initializeApiSession","params":"any"})"},
       {R"({"error":{"code":-32014,"message":"initializeApiSession failed: )"
        R"j(Transport(\"custom/initializeAPISession result missing `pipe`: null\")"},)j"
        R"("id":5,"jsonrpc":"2.0"})"},
       {"apiSessionRequest"}},
      {"api session refused by the write gate",
       [](FakeRelay &r) {
         // A gate refusal carries the method name, which the reply shows in braces and not in the
         // parentheses used for the timeout and transport texts.
         r.apiSession = TsgoError::writeGateDenied("custom/initializeAPISession");
       },
       false,
       {R"({"id":5,"method":"kestal/initializeApiSession"})"},
       {R"({"error":{"code":-32014,"message":"initializeApiSession failed: WriteGateDenied { )"
        R"(method: \"custom/initializeAPISession\" }"},"id":5,"jsonrpc":"2.0"})"},
       {"apiSessionRequest"}},
      {"api session that times out",
       [](FakeRelay &r) { r.apiSession = Hang{}; },
       true,
       {R"({"id":5,"method":"kestal/initializeApiSession"})"},
       {R"({"error":{"code":-32014,"message":"initializeApiSession failed: Timeout(\"relay op )"
        R"j(send/request exceeded 20ms (wedged writer; the serve loop is not pinned)\")"},"id":5,)j"
        R"("jsonrpc":"2.0"})"},
       {"apiSessionRequest"}},

      // Status and waiting for the editor's initialize.
      {"status reports a recorded witness",
       [](FakeRelay &r) { r.publishWitness(sampleWitness()); },
       false,
       {kStatus},
       {statusInitialized},
       {}},
      {"waitInitialized with the witness already recorded",
       [](FakeRelay &r) { r.publishWitness(sampleWitness()); },
       false,
       {R"({"id":6,"method":"kestal/waitInitialized"})"},
       {R"({"id":6,"jsonrpc":"2.0","result":{"observedInitializeId":{"n":1},"rootUri":)"
        R"("file:///ws","serverInfoVersion":null,"workspaceFolders":null}})"},
       {}},
      {"waitInitialized when the witness can no longer come",
       [](FakeRelay &r) { r.endWitness(); },
       false,
       {R"({"id":6,"method":"kestal/waitInitialized"})"},
       {R"({"error":{"code":-32014,"message":"the relay stopped before the editor initialize )"
        R"(was observed"},"id":6,"jsonrpc":"2.0"})"},
       {}},
      {"waitInitialized with no initialize in time",
       {},
       true,
       {R"({"id":6,"method":"kestal/waitInitialized"})", kStatus},
       {R"({"error":{"code":-32014,"message":"timed out awaiting the editor initialize )"
        R"(witness"},"id":6,"jsonrpc":"2.0"})",
        status0},
       {}},

      // Detach ends the connection after its reply; nothing later is read.
      {"detach replies and ends the connection",
       {},
       false,
       {R"({"id":7,"method":"kestal/detach"})", kStatus},
       {R"({"id":7,"jsonrpc":"2.0","result":{"ok":true}})"},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts behind a successful hello, so the rows list only what comes after it; the
    // reply to that hello is put in front of the wanted list for the same reason.
    std::vector<std::string_view> requests{kHello};
    requests.insert(requests.end(), c.requests.begin(), c.requests.end());
    std::vector<std::string_view> want{kHelloReply};
    want.insert(want.end(), c.want.begin(), c.want.end());
    const Outcome outcome =
        exchange(joined(requests), c.script, c.shortBounds ? shortLimits() : ConnectionLimits{});
    EXPECT_EQ(outcome.bytes, joined(want));
    // Compared as a sequence: a barrier sent ahead of the didOpen or didChange it belongs to would
    // prove nothing about that document.
    EXPECT_EQ(outcome.calls, c.wantCalls);
  }
}

TEST(ControlConnection, WaitInitializedAnswersOnceTheWitnessIsRecorded) {
  Workers workers;
  auto relay = std::make_shared<FakeRelay>();
  auto registry = ControlConnections::create(workers.executor());
  // Leaves out the limits and so takes the default ones; the wait must not time out while the test
  // prepares the witness.
  ControlConnection connection(std::string(kNonce), "ctl-7-0", relay, 1700000000000000,
                               14695981039346656037ULL);
  testing::Served served = testing::serveOnPair(workers, std::move(connection), registry);
  served.companion.send(frames({kHello, R"({"id":6,"method":"kestal/waitInitialized"})"}));
  // Only the hello can be answered yet. Reading exactly one frame shows that the connection has
  // started, while the second request stays open until the witness is published; whether it has
  // already begun to wait by then makes no difference to its reply.
  EXPECT_EQ(served.companion.readFrames(1), frame(kHelloReply));
  // rootUri stays unset here and the version is given, the reverse of sampleWitness, so both
  // optional members are seen with and without a value.
  InitializeWitness witness;
  witness.observedInitializeId = "init-1";
  witness.serverInfoVersion = "7.0.0";
  witness.workspaceFolders = json::parse(R"([{"name":"w","uri":"file:///w"}])");
  relay->publishWitness(witness);
  EXPECT_EQ(served.companion.readFrames(1),
            frame(R"({"id":6,"jsonrpc":"2.0","result":{"observedInitializeId":"init-1",)"
                  R"("rootUri":null,"serverInfoVersion":"7.0.0","workspaceFolders":)"
                  R"([{"name":"w","uri":"file:///w"}]}})"));
  served.companion.finish();
  // An empty remainder shows that the wait was answered once.
  EXPECT_EQ(served.companion.readAll(), "");
  workers.join(served.task);
}

// The timeout text with the bound the shim runs with.
TEST(ControlConnection, RelayOpTimeoutNamesTheBoundInMilliseconds) {
  // Checks the message before it is encoded as JSON, so the quotes inside Timeout carry no further
  // escapes. A change of kRelayOpTimeout shows up here as a different number.
  EXPECT_EQ(operationFailed("feature request", relayOpTimeoutError(kRelayOpTimeout)).error.message,
            "feature request failed: Timeout(\"relay op send/request exceeded 10000ms (wedged "
            "writer; the serve loop is not pinned)\")");
}

TEST(ControlConnection, ClosesItsCarriersWhenItEnds) {
  struct Case {
    std::string_view name;
    Script script;
    std::vector<std::string_view> requests; // after hello and three carrier opens
    std::vector<std::string> wantCloses;    // sorted: the set has no order
  };
  const std::vector<std::string> allThree = {"didClose file:///a", "didClose file:///b",
                                             "didClose file:///c"};
  const Case cases[] = {
      {"end of stream closes all", {}, {}, allThree},
      {"detach without params closes all", {}, {R"({"id":7,"method":"kestal/detach"})"}, allThree},
      {"detach with closeCarriers false closes none",
       {},
       {R"({"id":7,"method":"kestal/detach","params":{"closeCarriers":false}})"},
       {}},
      {"detach with closeCarriers true",
       {},
       {R"({"id":7,"method":"kestal/detach","params":[true]})"},
       allThree},
      {"detach with empty object",
       {},
       {R"({"id":7,"method":"kestal/detach","params":{}})"},
       allThree},
      {"detach with an empty array",
       {},
       {R"({"id":7,"method":"kestal/detach","params":[]})"},
       allThree},
      {"detach with a malformed value",
       {},
       {R"({"id":7,"method":"kestal/detach","params":{"closeCarriers":"no"}})"},
       allThree},
      {"a carrier closed by request is not closed again",
       {},
       {R"({"id":8,"method":"kestal/carrierDidClose","params":["file:///b"]})"},
       {"didClose file:///a", "didClose file:///b", "didClose file:///c"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> requests{
        kHello,
        R"({"id":"a","method":"kestal/carrierDidOpenSynced","params":["file:///a","ts",1,""]})",
        R"({"id":"b","method":"kestal/carrierDidOpenSynced","params":["file:///b","ts",1,""]})",
        R"({"id":"c","method":"kestal/carrierDidOpenSynced","params":["file:///c","ts",1,""]})"};
    requests.insert(requests.end(), c.requests.begin(), c.requests.end());
    const Outcome outcome = exchange(joined(requests), c.script, shortLimits());
    std::vector<std::string> closes;
    for (const std::string &call : outcome.calls) {
      // Opens and barriers are in the same log and are left out here.
      if (call.starts_with("didClose")) {
        closes.push_back(call);
      }
    }
    std::sort(closes.begin(), closes.end());
    EXPECT_EQ(closes, c.wantCloses);
    // Every request was answered before the write direction was shut.
    EXPECT_EQ(outcome.replies.size(), requests.size());
  }
}

TEST(ControlConnection, HoldsNoMoreCarriersThanItsLimit) {
  ConnectionLimits limits;
  // With room for two, a and b fill it and c is refused. Opening a again leaves the count at two,
  // and closing a brings it down to one, so the same c is accepted at the second try.
  limits.maxCarriers = 2;
  const std::string_view requests[] = {
      kHello,
      R"({"id":1,"method":"kestal/carrierDidOpenSynced","params":["file:///a","ts",1,""]})",
      R"({"id":2,"method":"kestal/carrierDidOpenSynced","params":["file:///b","ts",1,""]})",
      R"({"id":3,"method":"kestal/carrierDidOpenSynced","params":["file:///c","ts",1,""]})",
      // Opening one it holds again is no new carrier.
      R"({"id":4,"method":"kestal/carrierDidOpenSynced","params":["file:///a","ts",2,""]})",
      R"({"id":5,"method":"kestal/carrierDidClose","params":["file:///a"]})",
      R"({"id":6,"method":"kestal/carrierDidOpenSynced","params":["file:///c","ts",1,""]})",
  };
  const Outcome outcome = exchange(
      joined(std::vector<std::string_view>(std::begin(requests), std::end(requests))), {}, limits);
  // Tail shared by the accepted requests; the id in front tells which reply is which.
  const std::string ok = R"(,"jsonrpc":"2.0","result":{"ok":true}})";
  const std::vector<std::string> want = {
      std::string(kHelloReply),
      R"({"id":1)" + ok,
      R"({"id":2)" + ok,
      R"({"error":{"code":-32013,"message":"carrier params: this connection has 2 carriers )"
      R"(open, the most it may"},"id":3,"jsonrpc":"2.0"})",
      R"({"id":4)" + ok,
      R"({"id":5)" + ok,
      R"({"id":6)" + ok};
  EXPECT_EQ(outcome.replies, want);
}

// The first close never finishes: the batch deadline gives up on it and on the rest, and the
// connection still ends.
TEST(ControlConnection, GivesUpClosingCarriersAtTheBatchDeadline) {
  const std::vector<std::string_view> requests{
      kHello,
      R"({"id":"a","method":"kestal/carrierDidOpenSynced","params":["file:///a","ts",1,""]})",
      R"({"id":"b","method":"kestal/carrierDidOpenSynced","params":["file:///b","ts",1,""]})"};
  // Only didClose is scripted to hang, so both opens succeed and the trouble starts when the
  // stream ends.
  const Outcome outcome = exchange(
      joined(requests), [](FakeRelay &r) { r.didClose = Hang{}; }, shortLimits());
  EXPECT_EQ(outcome.replies.size(), 3u);
  const auto closes =
      std::count_if(outcome.calls.begin(), outcome.calls.end(),
                    [](const std::string &call) { return call.starts_with("didClose"); });
  // Two carriers are open but one close is attempted. If each close had its own 20 ms bound, the
  // second would start well before the 50 ms budget is used up, so the count shows that the budget
  // covers the batch as a whole.
  EXPECT_EQ(closes, 1);
}

TEST(ControlConnection, MalformedOrOversizedFramesEndItWithoutAReply) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::size_t maxFrameBytes;
  };
  // A good request is placed behind five of the broken inputs. A server that skipped the bad frame
  // and went on would answer it, and the wanted output is empty.
  const std::string status = frame(R"({"id":1,"method":"kestal/status"})");
  // The two size rows use a limit of 64. One announces 1000 bytes and sends 65, so a server
  // waiting for the whole body would never end; the other sends a header of 106 bytes with no
  // blank line, so the refusal cannot depend on finding the header's end.
  const Case cases[] = {
      {"length not a number", "Content-Length: 1x\r\n\r\n{}" + status, protocol::kMaxFrameBytes},
      {"no length line", "Content-Type: x\r\n\r\n{}" + status, protocol::kMaxFrameBytes},
      {"header not UTF-8", "Content-Length: 2\r\nX: \xff\r\n\r\n{}" + status,
       protocol::kMaxFrameBytes},
      {"body that is not JSON, even with a good frame behind it", frame("{nope") + status,
       protocol::kMaxFrameBytes},
      {"body with trailing characters", frame("{} x") + status, protocol::kMaxFrameBytes},
      // The announced body is over the limit: the shim stops reading without waiting for it.
      {"body over the limit", "Content-Length: 1000\r\n\r\n" + std::string(65, ' '), 64},
      // A header that never ends.
      {"header over the limit", "Content-Length: 2\r\nX-Pad: " + std::string(80, 'p'), 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits;
    limits.maxFrameBytes = c.maxFrameBytes;
    // The companion keeps its side open: the server ends the connection on its own.
    const Outcome outcome = exchange(c.bytes, {}, limits, /*finish=*/false);
    // No error reply is sent, not even for broken JSON: a frame that cannot be read has no id for
    // a reply to name.
    EXPECT_EQ(outcome.bytes, "");
  }
}

TEST(ControlConnection, FramesUpToTheLimitAreServed) {
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  // Body and header of exactly 64 bytes each.
  std::string body = R"({"id":1,"method":"kestal/status"})";
  // The request has 33 bytes and gets 31 spaces, which JSON allows after a value. The subtraction
  // is unsigned, so a request longer than 64 would wrap round to a huge count.
  body.append(64 - body.size(), ' ');
  std::string header = "Content-Length: 64\r\nX-Pad: ";
  // 27 bytes of text and 37 of padding. The blank line that ends the header is added later and is
  // not counted against the limit.
  header.append(64 - header.size(), 'p');
  const Case cases[] = {
      {"body at the limit", "Content-Length: 64\r\n\r\n" + body},
      {"header at the limit", header + "\r\n\r\n" + body},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits;
    limits.maxFrameBytes = 64;
    const Outcome outcome = exchange(c.bytes, {}, limits);
    EXPECT_EQ(outcome.bytes,
              frame(R"({"error":{"code":-32012,"message":"kestal/hello must complete before any )"
                    R"(other control method"},"id":1,"jsonrpc":"2.0"})"));
  }
}

// Until the hello a frame may hold at most protocol::kMaxPreHelloFrameBytes; one announcing more
// ends the connection on its header alone. After the hello the same frame is served, and a frame
// that could never fit the shared budget is refused like an oversized one.
TEST(ControlConnection, CapsFramesBeforeTheHelloAndChargesLargeOnesToTheBudget) {
  // Fills the body with trailing spaces up to size and frames it; size must be at least the length
  // of the body, as the difference is unsigned. The pre-hello cap is compared with the body's
  // length, so the header comes on top.
  auto padded = [](std::string body, std::size_t size) {
    body.append(size - body.size(), ' ');
    return frame(body);
  };
  const std::string statusReply =
      R"({"id":1,"jsonrpc":"2.0","result":{"apiSessionActive":false,"helloCompleted":true,)"
      R"("initialized":false,"openCarriers":0,"protocol":2}})";
  const std::string status = R"({"id":1,"method":"kestal/status"})";
  struct Case {
    std::string_view name;
    std::string bytes;
    std::size_t memoryBudget;
    std::vector<std::string> want;
    // A refused frame must end the connection while the companion keeps its side open.
    bool finish = true;
  };
  // Large frames are charged with header and body. For 307200 bytes the header is 26 bytes long,
  // which makes 307226: the budget built from 300 * 1024 + 30 has room for it, and the one built
  // from 300 * 1024 alone falls short. A wait for that much room could never end, so the frame is
  // refused on its header.
  const Case cases[] = {
      {"a hello at the pre-hello cap",
       padded(std::string(kHello), protocol::kMaxPreHelloFrameBytes),
       kControlMemoryBudget,
       {std::string(kHelloReply)}},
      // Only the header is sent: the shim does not wait for the body.
      {"any frame over it before the hello",
       "Content-Length: " + std::to_string(protocol::kMaxPreHelloFrameBytes + 1) + "\r\n\r\n{",
       kControlMemoryBudget,
       {}},
      {"over it after the hello",
       frame(kHello) + padded(status, protocol::kMaxPreHelloFrameBytes + 1),
       kControlMemoryBudget,
       {std::string(kHelloReply), statusReply}},
      {"a large frame within the budget",
       frame(kHello) + padded(status, 300 * 1024),
       kFrameChargeFactor * (300 * 1024 + 30),
       {std::string(kHelloReply), statusReply}},
      {"a large frame beyond the whole budget",
       frame(kHello) + "Content-Length: " + std::to_string(300 * 1024) + "\r\n\r\n{",
       kFrameChargeFactor * 300 * 1024,
       {std::string(kHelloReply)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = exchange(c.bytes, {}, {}, c.finish, c.memoryBudget);
    EXPECT_EQ(outcome.replies, c.want);
  }
}

// The budget fits one large frame's charge at a time: four connections sending one each at once
// take turns, none is lost, and the budget is whole again at the end.
TEST(ControlConnection, ConnectionsTakeTurnsWithTheSharedBudget) {
  std::string status = R"({"id":1,"method":"kestal/status"})";
  status.append(300 * 1024 - status.size(), ' ');
  const std::string requests = frame(kHello) + frame(status);
  // Taken from the framed size, because the header is charged too; the budget below holds one and
  // a half charges, enough for one frame and too little for two.
  const std::size_t charge = kFrameChargeFactor * (frame(status).size());
  Workers workers;
  auto registry = ControlConnections::create(workers.executor(), charge + charge / 2);
  // All connections are set up before the first thread starts, since the threads use references
  // into this vector and a later push_back could move its elements.
  std::vector<testing::Served> served;
  for (int i = 0; i < 4; ++i) {
    ControlConnection connection(std::string(kNonce), "ctl-7-0", std::make_shared<FakeRelay>(),
                                 1700000000000000, 14695981039346656037ULL);
    served.push_back(testing::serveOnPair(workers, std::move(connection), registry));
  }
  std::vector<std::thread> companions;
  // Given its full size in advance so that each thread writes to an element of its own and no lock
  // is needed.
  std::vector<std::vector<std::string>> replies(served.size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    // One thread per companion, because each blocks in readAll; handled one after the other, the
    // frames would never compete for the budget. The index is captured by value, as the loop goes
    // on changing it.
    companions.emplace_back([&, i] {
      served[i].companion.send(requests);
      served[i].companion.finish();
      replies[i] = splitFrames(served[i].companion.readAll());
    });
  }
  for (std::thread &t : companions) {
    t.join();
  }
  for (std::size_t i = 0; i < served.size(); ++i) {
    SCOPED_TRACE(i);
    // Stops before the indexing below if a reply is missing.
    ASSERT_EQ(replies[i].size(), 2u);
    EXPECT_EQ(replies[i][0], kHelloReply);
    EXPECT_TRUE(replies[i][1].starts_with(R"({"id":1,"jsonrpc":"2.0","result":{)"));
    workers.join(served[i].task);
  }
  // Checked after each serving task is joined, since a charge may be held until its connection is
  // done with the frame.
  EXPECT_EQ(registry->memoryBudget()->available(), registry->memoryBudget()->capacity());
}

TEST(ControlConnection, AnswersTheSameWhateverTheReadsSplit) {
  const std::string requests =
      frames({kHello, R"({"id":1,"method":"kestal/status"})", R"({"id":2,"method":"nope"})"});
  const std::string want =
      frames({kHelloReply,
              R"({"id":1,"jsonrpc":"2.0","result":{"apiSessionActive":false,"helloCompleted":true,)"
              R"("initialized":false,"openCarriers":0,"protocol":2}})",
              R"({"error":{"code":-32601,"message":"unknown control method \"nope\""},"id":2,)"
              R"("jsonrpc":"2.0"})"});
  Workers workers;
  // Steps of 7 put the split inside headers and bodies of all three frames without trying each
  // position. A new connection is needed each time because the hello and the end of the stream
  // belong to one connection.
  for (std::size_t split = 1; split < requests.size(); split += 7) {
    SCOPED_TRACE(split);
    auto relay = std::make_shared<FakeRelay>();
    auto registry = ControlConnections::create(workers.executor());
    ControlConnection connection(std::string(kNonce), "ctl-7-0", relay, 1700000000000000,
                                 14695981039346656037ULL);
    testing::Served served = testing::serveOnPair(workers, std::move(connection), registry);
    // Byte by byte up to the split, then the rest at once.
    for (std::size_t i = 0; i < split; ++i) {
      // Each send carries one byte, so the server may see a header or a body in many small reads;
      // the reader must keep what it has until a frame is complete.
      served.companion.send(requests.substr(i, 1));
    }
    served.companion.send(requests.substr(split));
    served.companion.finish();
    EXPECT_EQ(served.companion.readAll(), want);
    workers.join(served.task);
  }
}

TEST(ControlConnection, NonceComparison) {
  struct Case {
    std::string_view presented;
    bool want;
  };
  // The wrong values differ in the last character, in the first, by one character less and by one
  // more, so neither a comparison of the beginning nor one limited to the shorter length would
  // pass.
  const Case cases[] = {
      {kNonce, true},
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeefe", false},
      {"10112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", false},
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeef", false},
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0", false},
      {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.presented);
    EXPECT_EQ(nonceMatches(kNonce, c.presented), c.want);
  }
  EXPECT_TRUE(nonceMatches("", ""));
}

} // namespace
} // namespace kestal::control
