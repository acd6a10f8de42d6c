/*
 * Checks how a JSON-RPC message is classified, how its id becomes a lookup key, which ids count as
 * reserved, and what the composing functions write. Classification and the reserved-id check go
 * through a real frame: the body gets a length header, passes through the frame reader and is then
 * queried. Keys are computed from parsed JSON instead, and composed messages are compared as
 * written text, once with the frame header in front.
 */
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestal::framing {
namespace {

using nlohmann::json;

// The message as the relay reads it: one frame.
std::optional<Frame> frameOf(const std::string &body) {
  FrameReader reader;
  // The header gives the length in bytes, which is what size() returns, so non-ASCII bodies are
  // framed correctly too.
  reader.append("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto read = reader.next();
  // Two ways to get no frame: a framing error, or a good read that holds nothing because the frame
  // is incomplete. Both are recorded with ADD_FAILURE, as a fatal assertion cannot be used in a
  // function that returns a value; callers must test the result before using it.
  if (!read.ok() || !read.value()) {
    ADD_FAILURE() << "no frame for " << body;
    return std::nullopt;
  }
  return std::move(*read.value());
}

// On bad text the failure is recorded and null is returned, so the calling test runs on with a
// null value.
json parsed(std::string_view text) {
  auto value = parseJsonStrict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? value.value() : json();
}

TEST(MessageKind, DecidedFromIdAndMethod) {
  struct Case {
    std::string_view name;
    std::string_view message;
    MessageKind want;
  };
  // A null id counts as no id, and a method that is not a string makes the message malformed even
  // beside a valid id. With an id and no method it is a response, whether or not it carries a
  // result or an error.
  const Case cases[] = {
      {"request", R"({"id":1,"method":"textDocument/hover","params":{}})", MessageKind::Request},
      {"string id request", R"({"id":"a","method":"m"})", MessageKind::Request},
      {"notification", R"({"method":"initialized","params":{}})", MessageKind::Notification},
      {"null id is no id", R"({"id":null,"method":"m"})", MessageKind::Notification},
      {"success response", R"({"id":1,"result":null})", MessageKind::Response},
      {"error response", R"({"id":1,"error":{"code":1,"message":"x"}})", MessageKind::Response},
      {"response with neither", R"({"id":1})", MessageKind::Response},
      {"method not a string", R"({"id":1,"method":3})", MessageKind::Malformed},
      {"null method", R"({"method":null})", MessageKind::Malformed},
      {"neither id nor method", R"({"result":1})", MessageKind::Malformed},
      {"null id and no method", R"({"id":null,"result":1})", MessageKind::Malformed},
      {"empty object", "{}", MessageKind::Malformed},
      {"array", "[1]", MessageKind::Malformed},
      {"string", R"("id")", MessageKind::Malformed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Frame> frame = frameOf(std::string(c.message));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind(), c.want);
  }
}

TEST(IdKey, CompactTextOfTheId) {
  struct Case {
    std::string_view name;
    std::string_view id;
    std::string want;
  };
  const Case cases[] = {
      {"number", "7", "7"},
      {"string", R"("7")", R"("7")"},
      {"negative", "-12", "-12"},
      {"double keeps its point", "1.0", "1.0"},
      {"large unsigned", "18446744073709551615", "18446744073709551615"},
      {"escapes", R"("a\"b\\c\n\u0001/")", R"("a\"b\\c\n\u0001/")"},
      {"non-ascii as utf-8", R"("\u00e9")", "\"\xc3\xa9\""},
      {"object members sorted", R"({ "b" : 1, "a" : [true, null] })", R"({"a":[true,null],"b":1})"},
      {"array", "[1, \"x\"]", R"([1,"x"])"},
      {"null", "null", "null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idKey(parsed(c.id)), c.want);
  }
  // The quotes stay in the key, so the number 7 and the string "7" cannot be confused.
  EXPECT_NE(idKey(json(7)), idKey(json("7")));
  // The library's own comparison treats 1 and 1.0 as equal; the keys 1 and 1.0 differ.
  EXPECT_NE(idKey(json(1)), idKey(json(1.0)));
}

TEST(ReservedId, StringsWithTheShimPrefixOnly) {
  struct Case {
    std::string_view name;
    json id;
    bool want;
  };
  // A match needs a string that starts with the seven bytes of the prefix, colon included and case
  // respected; what follows, even nothing, is irrelevant.
  const Case cases[] = {
      {"counter id", "kestal:5", true},
      {"prefix alone", "kestal:", true},
      {"prefix with anything", "kestal:x y", true},
      {"capital K", "Kestal:5", false},
      {"six bytes", "kestal", false},
      {"prefix later", "xkestal:1", false},
      {"number", 5, false},
      {"null", nullptr, false},
      {"array holding the prefix", json::array({"kestal:1"}), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Frame> frame = frameOf(writeJson(json{{"id", c.id}}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->hasReservedId(), c.want);
    // The text form of the check takes a bare string, and get_ref throws on another type, so the
    // remaining rows are tested through the frame alone.
    if (c.id.is_string()) {
      EXPECT_EQ(isReservedIdText(c.id.get_ref<const std::string &>()), c.want);
    }
  }
}

TEST(ComposedMessages, MembersInAscendingByteOrder) {
  struct Case {
    std::string_view name;
    json message;
    std::string want;
  };
  // Null params, results and ids are written out as null, not dropped. Sorting reaches nested
  // objects as well: a result given as b, a comes out as a, b.
  const Case cases[] = {
      {"request", makeRequest("kestal:0", "textDocument/hover", {{"textDocument", {{"uri", "u"}}}}),
       R"({"id":"kestal:0","jsonrpc":"2.0","method":"textDocument/hover","params":{"textDocument":{"uri":"u"}}})"},
      {"request with null params", makeRequest(3, "shutdown", nullptr),
       R"({"id":3,"jsonrpc":"2.0","method":"shutdown","params":null})"},
      {"notification", makeNotification("kestal/fatal", {{"reason", "x"}}),
       R"({"jsonrpc":"2.0","method":"kestal/fatal","params":{"reason":"x"}})"},
      {"success response", makeSuccessResponse(json::array({1}), {{"b", 1}, {"a", 2}}),
       R"({"id":[1],"jsonrpc":"2.0","result":{"a":2,"b":1}})"},
      {"null result", makeSuccessResponse("x", nullptr),
       R"({"id":"x","jsonrpc":"2.0","result":null})"},
      {"error response", makeErrorResponse(3, -32013, "request has no method"),
       R"({"error":{"code":-32013,"message":"request has no method"},"id":3,"jsonrpc":"2.0"})"},
      {"refusal with null id", makeErrorResponse(nullptr, kRequestFailed, kRequestFailedMessage),
       R"({"error":{"code":-32803,"message":"request failed"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeJson(c.message), c.want);
  }
}

TEST(ComposedMessages, FramedWithTheWriter) {
  // The 82 counts the bytes of the body only, from its first brace to its last, without the header
  // or the blank line.
  EXPECT_EQ(
      writeFrame(makeErrorResponse(3, -32013, "request has no method")),
      "Content-Length: 82\r\n\r\n"
      R"({"error":{"code":-32013,"message":"request has no method"},"id":3,"jsonrpc":"2.0"})");
}

} // namespace
} // namespace kestal::framing
