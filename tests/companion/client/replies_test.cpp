/*
 * Tests the step between parsed JSON and the client's typed records. decodeReply checks the result
 * of a named method against a record's members and types, and classify sorts a whole message into
 * a reply, a notification or neither. The tables feed both with JSON text and compare a short
 * string made from the outcome, so a failure shows the complete message. No socket or session
 * takes part.
 */
#include "companion/client/replies.hpp"

#include <gtest/gtest.h>

namespace kestal::relay_client::replies {
namespace {

using Json = nlohmann::json;

// Decodes `text` as the result of `method` into Record; the error message, or "" on success.
template <class Record> std::string outcome(std::string_view method, std::string_view text) {
  // Json::parse throws on invalid text, so the tables must hold well-formed JSON; what they test
  // is the shape of a reply, not its syntax.
  Result<Record> r = decodeReply<Record>(method, Json::parse(text));
  if (r.ok()) {
    return "";
  }
  // Whatever is wrong with the shape, the caller gets the same code, and the message tells the
  // cases apart.
  EXPECT_EQ(r.error().code(), Errc::BadReply);
  return r.error().message();
}

TEST(Replies, EachRecordNeedsEveryMemberWithItsType) {
  struct Case {
    std::string_view name;
    // The instances of outcome for different records share this signature, which lets one table
    // hold them all.
    std::string (*decode)(std::string_view, std::string_view);
    std::string_view method;
    std::string_view result;
    std::string want; // "" for success
  };
  // The error repeats the whole result. nlohmann::json keeps object members sorted by name, so the
  // inputs are written in that order and come back unchanged. An unknown member such as extra is
  // ignored. 4294967296 is 2^32, one more than 32 bits can hold, and has to fail instead of
  // wrapping to 0; in the same way -5 must not turn into a huge unsigned generation.
  const Case cases[] = {
      {"hello", outcome<HelloResult>, "kestal/hello",
       R"({"capabilities":["a",1,"b"],"editorSessionGeneration":5,"protocol":2,"sessionId":"s","wirePin":18446744073709551615,"extra":0})",
       ""},
      {"hello without capabilities", outcome<HelloResult>, "kestal/hello",
       R"({"editorSessionGeneration":5,"protocol":2,"sessionId":"s","wirePin":1})",
       R"(unexpected result of kestal/hello: {"editorSessionGeneration":5,"protocol":2,"sessionId":"s","wirePin":1})"},
      {"hello with a protocol past 32 bits", outcome<HelloResult>, "kestal/hello",
       R"({"capabilities":[],"editorSessionGeneration":5,"protocol":4294967296,"sessionId":"s","wirePin":1})",
       R"(unexpected result of kestal/hello: {"capabilities":[],"editorSessionGeneration":5,"protocol":4294967296,"sessionId":"s","wirePin":1})"},
      {"hello with a negative generation", outcome<HelloResult>, "kestal/hello",
       R"({"capabilities":[],"editorSessionGeneration":-5,"protocol":2,"sessionId":"s","wirePin":1})",
       R"(unexpected result of kestal/hello: {"capabilities":[],"editorSessionGeneration":-5,"protocol":2,"sessionId":"s","wirePin":1})"},
      {"status", outcome<Status>, "kestal/status",
       R"({"apiSessionActive":false,"helloCompleted":true,"initialized":true,"openCarriers":3,"protocol":2})",
       ""},
      {"status with a string count", outcome<Status>, "kestal/status",
       R"({"apiSessionActive":false,"helloCompleted":true,"initialized":true,"openCarriers":"3","protocol":2})",
       R"(unexpected result of kestal/status: {"apiSessionActive":false,"helloCompleted":true,"initialized":true,"openCarriers":"3","protocol":2})"},
      {"api session", outcome<ApiSession>, "kestal/initializeApiSession",
       R"({"handleKind":"integer","socketPath":"/tmp/p","wirePin":7})", ""},
      {"api session without a path", outcome<ApiSession>, "kestal/initializeApiSession",
       R"({"handleKind":"integer","wirePin":7})",
       R"(unexpected result of kestal/initializeApiSession: {"handleKind":"integer","wirePin":7})"},
      {"ok", outcome<OkReply>, "kestal/carrierDidClose", R"({"ok":true})", ""},
      {"ok false", outcome<OkReply>, "kestal/carrierDidChangeSynced", R"({"ok":false})",
       R"(unexpected result of kestal/carrierDidChangeSynced: {"ok":false})"},
      {"ok missing", outcome<OkReply>, "kestal/detach", R"({})",
       "unexpected result of kestal/detach: {}"},
      {"not an object", outcome<OkReply>, "kestal/carrierDidClose", "null",
       "unexpected result of kestal/carrierDidClose: null"},
      {"feature answer of null", outcome<FeatureAnswer>, "kestal/featureRequest",
       R"({"result":null})", ""},
      {"feature answer missing", outcome<FeatureAnswer>, "kestal/featureRequest", R"({"x":1})",
       R"(unexpected result of kestal/featureRequest: {"x":1})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // An ok of false fails just as a missing ok does. A FeatureAnswer whose result is null
    // succeeds, because the member is there, while one without the member fails.
    EXPECT_EQ(c.decode(c.method, c.result), c.want);
  }
}

TEST(Replies, DecodedValuesAreTheWireValues) {
  Result<HelloResult> h = decodeReply<HelloResult>(
      "kestal/hello",
      Json::parse(
          R"({"capabilities":["a",1,"b"],"editorSessionGeneration":5,"protocol":2,"sessionId":"s","wirePin":18446744073709551615})"));
  ASSERT_TRUE(h.ok());
  // The 1 between the strings is dropped without failing the decode.
  EXPECT_EQ(h->capabilities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h->editorSessionGeneration, 5u);
  EXPECT_EQ(h->protocol, 2u);
  EXPECT_EQ(h->sessionId, "s");
  // As a double, 2^64 - 1 would round up to 2^64, so the value has to stay an integer all the way.
  EXPECT_EQ(h->wirePin, 18446744073709551615ull);
  Result<FeatureAnswer> f =
      decodeReply<FeatureAnswer>("kestal/featureRequest", Json::parse(R"({"result":[1,{"a":2}]})"));
  ASSERT_TRUE(f.ok());
  // The result of a feature request is handed on as JSON, here an array with mixed elements.
  EXPECT_EQ(f->result, Json::parse(R"([1,{"a":2}])"));
}

TEST(Replies, MessagesAreSortedIntoRepliesNotificationsAndTheRest) {
  struct Case {
    std::string_view name;
    std::string_view message;
    Incoming::Kind kind;
    std::string want; // reply: "result R" or "error CODE MESSAGE"; notification: "METHOD PARAMS"
  };
  // In these rows an id makes a reply, a string method without an id makes a notification, and a
  // message with neither is Other. A reply without a result counts as null. An error without a
  // code gets -1, and one that is not an object keeps its JSON text as the message, so "boom"
  // appears with its quotes.
  const Case cases[] = {
      {"result", R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})", Incoming::Kind::Reply,
       R"(result {"ok":true})"},
      {"reply without result", R"({"id":3})", Incoming::Kind::Reply, "result null"},
      {"error", R"({"error":{"code":-32013,"message":"carrier params: x"},"id":3})",
       Incoming::Kind::Reply, "error -32013 carrier params: x"},
      {"error without a code", R"({"error":{"message":"m"},"id":3})", Incoming::Kind::Reply,
       "error -1 m"},
      {"error that is not an object", R"({"error":"boom","id":3})", Incoming::Kind::Reply,
       R"(error -1 "boom")"},
      {"notification",
       R"({"jsonrpc":"2.0","method":"kestal/carrierClosed","params":{"reason":"editorOpened","uri":"file:///a.ts"}})",
       Incoming::Kind::Notification,
       R"(kestal/carrierClosed {"reason":"editorOpened","uri":"file:///a.ts"})"},
      {"notification without params", R"({"method":"kestal/fatal"})", Incoming::Kind::Notification,
       "kestal/fatal null"},
      {"method that is not a string", R"({"method":1})", Incoming::Kind::Other, ""},
      {"array", "[1]", Incoming::Kind::Other, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Incoming in = classify(Json::parse(c.message));
    EXPECT_EQ(in.kind, c.kind);
    // Stays empty for Other, where there is nothing to print.
    std::string got;
    if (in.kind == Incoming::Kind::Reply) {
      EXPECT_EQ(in.id, 3);
      // Dereferenced inside the reply branch, because a notification is read through its own
      // member instead.
      const Result<Json> &o = *in.outcome;
      got = o.ok() ? "result " + o.value().dump()
                   : "error " + std::to_string(o.error().serverCode()) + " " + o.error().message();
    } else if (in.kind == Incoming::Kind::Notification) {
      got = in.notification->method + " " + in.notification->params.dump();
    }
    EXPECT_EQ(got, c.want);
  }
}

} // namespace
} // namespace kestal::relay_client::replies
