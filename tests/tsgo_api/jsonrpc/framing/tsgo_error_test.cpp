/*
 * Pins down how a TsgoError reads and compares, and how it travels inside a Result. A table of
 * built errors is checked against the kind, the plain display text and the quoted debug text, and
 * a second test reads an error and a value back out of Result<int>. Other tests compare errors
 * through the debug text, so a change of wording or escaping here shows up there too.
 */
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"

#include <gtest/gtest.h>

namespace kestal::framing {
namespace {

TEST(TsgoError, DisplayAndDebugFormsOfEveryKind) {
  struct Case {
    std::string_view name;
    TsgoError error;
    TsgoError::Kind kind;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {"codec", TsgoError::codec("jsonrpc frame header missing Content-Length"),
       TsgoError::Kind::Codec, "tsgo wire codec error: jsonrpc frame header missing Content-Length",
       R"(Codec("jsonrpc frame header missing Content-Length"))"},
      {"json", TsgoError::json("jsonrpc body parse: trailing characters at line 1 column 3"),
       TsgoError::Kind::Json,
       "tsgo payload JSON error: jsonrpc body parse: trailing characters at line 1 column 3",
       R"(Json("jsonrpc body parse: trailing characters at line 1 column 3"))"},
      {"transport", TsgoError::transport("control unix socket accept failed: x"),
       TsgoError::Kind::Transport, "tsgo transport error: control unix socket accept failed: x",
       R"(Transport("control unix socket accept failed: x"))"},
      {"timeout", TsgoError::timeout("carrier-sync barrier for a exceeded 10000ms"),
       TsgoError::Kind::Timeout,
       "tsgo operation timed out: carrier-sync barrier for a exceeded 10000ms",
       R"(Timeout("carrier-sync barrier for a exceeded 10000ms"))"},
      {"closed", TsgoError::closed(), TsgoError::Kind::Closed, "tsgo client closed", "Closed"},
      {"write gate", TsgoError::writeGateDenied("textDocument/rename"),
       TsgoError::Kind::WriteGateDenied,
       "carrier-injection write-gate denied method `textDocument/rename`: not admitted by the "
       "deny-by-default allowlist",
       R"(WriteGateDenied { method: "textDocument/rename" })"},
      {"quote shown plainly, escaped in debug", TsgoError::transport(R"(say "hi")"),
       TsgoError::Kind::Transport, R"(tsgo transport error: say "hi")",
       R"(Transport("say \"hi\""))"},
      {"controls and backslash escaped in debug", TsgoError::codec("a\\b\tc\nd\re\x01"),
       TsgoError::Kind::Codec, "tsgo wire codec error: a\\b\tc\nd\re\x01",
       R"(Codec("a\\b\tc\nd\re\u{1}"))"},
      {"method quoted with escapes", TsgoError::writeGateDenied("a\"b"),
       TsgoError::Kind::WriteGateDenied,
       "carrier-injection write-gate denied method `a\"b`: not admitted by the deny-by-default "
       "allowlist",
       R"(WriteGateDenied { method: "a\"b" })"},
      {"empty payload", TsgoError::timeout(""), TsgoError::Kind::Timeout,
       "tsgo operation timed out: ", R"(Timeout(""))"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TsgoError, CarriedAsResultValue) {
  const Result<int> failed = Err{TsgoError::closed()};
  // An assertion rather than an expectation, so that error() is not read from a result that holds
  // a value.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), TsgoError::closed());
  EXPECT_NE(failed.error(), TsgoError::timeout(""));
  // Both carry the text "x", so equality must compare the kind as well as the payload.
  EXPECT_NE(TsgoError::codec("x"), TsgoError::json("x"));

  const Result<int> fine = 3;
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine.value(), 3);
}

} // namespace
} // namespace kestal::framing
