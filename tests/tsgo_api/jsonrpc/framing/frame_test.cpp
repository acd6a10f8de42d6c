/*
 * Feeds byte streams to FrameReader and compares what comes out with literal outcomes, then
 * questions the frames it yields and checks the writer against the reader. Table cases go through
 * checkReads, which cuts one input in many ways; readPieces feeds the pieces to a fresh reader and
 * drain turns each result into a text entry. Two kinds of error run through the tables: a codec
 * error leaves the buffer as it was and comes back on the next call, while a json error has
 * already taken its frame off.
 */
#include "tsgo_api/jsonrpc/framing/frame.hpp"

#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestal::framing {
namespace {

using nlohmann::json;

// Depth 2 around an empty inner text gives [[]]. The inner text adds its own levels, so
// nested(126, ...) around an object is 127 deep, the deepest body these tests expect to be read.
std::string nested(int depth, std::string_view inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Test input helper: a body behind a plain header.
std::string framed(std::string_view body) {
  // size() counts bytes, as the length header does, so a two-byte character adds two.
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Reads until the reader asks for more or reports a header error, recording each outcome:
// "frame <compact message>", "json <message>" or "codec <message>". Checks on the way that a
// frame's bytes are exactly what left the buffer and that header errors consume nothing.
void drain(FrameReader &reader, std::vector<std::string> &out) {
  // Each pass must return or shrink the buffer, or the loop would not end: a codec error consumes
  // nothing and returns, a json error has removed its frame and goes on, and an empty value means
  // the rest has to wait for another append.
  for (;;) {
    // A copy, because next() takes bytes off the buffer and the checks below need the text as it
    // stood before.
    const std::string before(reader.buffered());
    auto read = reader.next();
    if (!read.ok()) {
      const TsgoError &error = read.error();
      if (error.kind() == TsgoError::Kind::Codec) {
        EXPECT_EQ(reader.buffered(), before) << "a header error consumed bytes";
        out.push_back("codec " + error.text());
        return;
      }
      EXPECT_EQ(error.kind(), TsgoError::Kind::Json);
      EXPECT_LT(reader.buffered().size(), before.size()) << "a body error left its frame";
      out.push_back("json " + error.text());
      continue;
    }
    if (!read.value()) {
      EXPECT_EQ(reader.buffered(), before) << "need-more consumed bytes";
      return;
    }
    const Frame &frame = *read.value();
    // The frame's bytes and the remaining buffer must join up to the old buffer. For {} behind
    // Content-Length: 2 the frame is 17 + 4 + 2 = 23 bytes, and the buffer must now begin at byte
    // 23.
    EXPECT_EQ(frame.bytes(), std::string_view(before).substr(0, frame.bytes().size()));
    EXPECT_EQ(reader.buffered(), std::string_view(before).substr(frame.bytes().size()));
    out.push_back("frame " + writeJson(frame.toJson()));
  }
}

// Outcomes for the input fed in the given pieces; a header error met before the last piece is
// met again once the rest arrives and is recorded once.
std::vector<std::string> readPieces(const std::vector<std::string_view> &pieces,
                                    std::string &leftover,
                                    std::size_t maxFrameBytes = FrameReader::kUnlimited) {
  FrameReader reader(maxFrameBytes);
  std::vector<std::string> out;
  // Draining after each piece makes the reader meet the unfinished input at each cut; a single
  // drain at the end would hide how it copes with partial headers and bodies.
  for (std::string_view piece : pieces) {
    reader.append(piece);
    drain(reader, out);
  }
  std::vector<std::string> collapsed;
  for (std::string &entry : out) {
    // Only neighbouring codec entries are merged. With Content-Length: -12 fed byte by byte, the
    // separator ends at byte 23 and the body adds two more pieces, so the same error is recorded
    // three times and kept once. Equal json entries stay, since each stands for a frame of its
    // own.
    if (!collapsed.empty() && entry.starts_with("codec ") && collapsed.back() == entry) {
      continue;
    }
    collapsed.push_back(std::move(entry));
  }
  // Copied out because the reader, and the buffer with it, ends with this call.
  leftover = std::string(reader.buffered());
  return collapsed;
}

struct ReadCase {
  std::string_view name;
  std::string input;
  // Expected entries in the form drain writes them, in stream order.
  std::vector<std::string> want;
  // Bytes that must still be buffered at the end: a partial frame, or the input from a refused
  // header on. Empty when the input ends on a frame boundary.
  std::string leftover;
  // Last and with a default, so rows without a limit can leave it out.
  std::size_t maxFrameBytes = FrameReader::kUnlimited;
};

// Checks the case fed whole, at every split point into two pieces, and byte by byte.
void checkReads(const ReadCase &c) {
  SCOPED_TRACE(c.name);
  std::string leftover;
  EXPECT_EQ(readPieces({c.input}, leftover, c.maxFrameBytes), c.want);
  EXPECT_EQ(leftover, c.leftover);
  // Splits at 0 and at the full size are included, which makes one piece empty: appending nothing
  // and draining again must not change the outcome. Each split reads the whole input again, so the
  // work grows with the square of its length and the inputs should stay short.
  for (std::size_t split = 0; split <= c.input.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    const std::string_view input = c.input;
    EXPECT_EQ(readPieces({input.substr(0, split), input.substr(split)}, leftover, c.maxFrameBytes),
              c.want);
    EXPECT_EQ(leftover, c.leftover);
  }
  // These one-byte views point into c.input, which outlives the read.
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < c.input.size(); ++i) {
    bytes.push_back(std::string_view(c.input).substr(i, 1));
  }
  EXPECT_EQ(readPieces(bytes, leftover, c.maxFrameBytes), c.want);
  EXPECT_EQ(leftover, c.leftover);
}

TEST(FrameReader, ReadsFramesOffTheFront) {
  // Header names match in any case, white space around the value is cut, Unicode kinds included,
  // and the first length line wins. 18446744073709551615 is 2^64 - 1 and stays an integer; one
  // more becomes a double. Nesting passes at 127 levels, and the body error cases hold the failing
  // side at 128.
  const ReadCase cases[] = {
      {"empty object", "Content-Length: 2\r\n\r\n{}", {"frame {}"}, ""},
      {"two frames then a partial third",
       "Content-Length: 2\r\n\r\n{}Content-Length: 7\r\n\r\n{\"a\":1}Content-Length: 9\r\n\r\n[1,",
       {"frame {}", R"(frame {"a":1})"},
       "Content-Length: 9\r\n\r\n[1,"},
      {"content type before the length",
       "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: 2\r\n\r\n[]",
       {"frame []"},
       ""},
      {"content type after the length",
       "Content-Length: 2\r\nContent-Type: application/vscode-jsonrpc\r\n\r\n[]",
       {"frame []"},
       ""},
      {"lower case name, spaces around the value",
       "content-length:    12   \r\n\r\n{\"ab\":\"cde\"}",
       {R"(frame {"ab":"cde"})"},
       ""},
      {"mixed case name", "CoNtEnT-LeNgTh: 2\r\n\r\n{}", {"frame {}"}, ""},
      {"no space after the colon", "Content-Length:2\r\n\r\n{}", {"frame {}"}, ""},
      {"leading plus",
       "Content-Length: +12\r\n\r\n{\"ab\":\"cde\"}",
       {R"(frame {"ab":"cde"})"},
       ""},
      {"unicode white space around the value",
       "Content-Length:\xc2\xa0\xc2\x85\x0b\x0c"
       "2\xe3\x80\x80\xe2\x80\xa8\r\n\r\n{}",
       {"frame {}"},
       ""},
      {"other header lines ignored",
       "garbage\r\nX-Thing: \xc3\xa9\r\nContent-Length: 2\r\n\r\n{}",
       {"frame {}"},
       ""},
      {"first of two length lines decides",
       "Content-Length: 2\r\nContent-Length: nonsense\r\n\r\n{}",
       {"frame {}"},
       ""},
      {"any json value",
       framed("  \"text\" ") + framed("12") + framed("null"),
       {R"(frame "text")", "frame 12", "frame null"},
       ""},
      {"trailing white space after the body value", framed("{} \r\n\t"), {"frame {}"}, ""},
      {"duplicate member keeps the last value",
       framed(R"({"a":1,"b":2,"a":3})"),
       {R"(frame {"a":3,"b":2})"},
       ""},
      {"integers in range stay integers, others become doubles",
       framed("[18446744073709551615,-9223372036854775808,18446744073709551616,1.0,-0]"),
       {"frame [18446744073709551615,-9223372036854775808,1.8446744073709552e+19,1.0,0]"},
       ""},
      {"127 nested arrays", framed(nested(127, "")), {"frame " + nested(127, "")}, ""},
      {"127 nested with a member innermost",
       framed(nested(126, R"({"a":1})")),
       {"frame " + nested(126, R"({"a":1})")},
       ""},
      {"bytes behind a frame stay",
       "Content-Length: 2\r\n\r\n{}Content-Len",
       {"frame {}"},
       "Content-Len"},
  };
  for (const ReadCase &c : cases) {
    checkReads(c);
  }
}

// These inputs give no entry and must stay in the buffer whole, so that a later append can still
// complete them.
TEST(FrameReader, NeedsMoreUntilTheFrameIsComplete) {
  // The largest length follows from the frame size: its header line has 36 bytes and the separator
  // 4, and 18446744073709551575 + 40 is 18446744073709551615, the largest 64-bit value. The reader
  // accepts it and waits for the body.
  const ReadCase cases[] = {
      {"nothing", "", {}, ""},
      {"fewer than four bytes", "\r\n\r", {}, "\r\n\r"},
      {"header without separator", "Content-Length: 2\r\n", {}, "Content-Length: 2\r\n"},
      {"bare line feeds never complete a header",
       "Content-Length: 2\n\n{}\n\n",
       {},
       "Content-Length: 2\n\n{}\n\n"},
      {"body short by one byte", "Content-Length: 3\r\n\r\n{}", {}, "Content-Length: 3\r\n\r\n{}"},
      {"largest length that does not overflow",
       "Content-Length: 18446744073709551575\r\n\r\n{}",
       {},
       "Content-Length: 18446744073709551575\r\n\r\n{}"},
  };
  for (const ReadCase &c : cases) {
    checkReads(c);
  }
}

TEST(FrameReader, HeaderErrorsConsumeNothing) {
  // The message quotes the value as the reader holds it: trimmed, lowercased, and with a zero
  // width space written as an escape. So 12AB is reported as "12ab".
  const std::string notANumber = "codec jsonrpc Content-Length not a number: ";
  const std::string missing = "codec jsonrpc frame header missing Content-Length";
  // 18446744073709551576 fits in 64 bits, but 36 header bytes and 4 for the separator push the
  // frame size one past the largest value. In the UTF-8 rows the index counts bytes from the start
  // of the header: 17 for the length line, 2 for the line end and 3 for "X: " put the bad byte at
  // 22. A character cut off by the header's end is incomplete; a wrong byte inside one is invalid.
  const ReadCase cases[] = {
      {"minus sign",
       "Content-Length: -12\r\n\r\n{}",
       {notANumber + R"("-12")"},
       "Content-Length: -12\r\n\r\n{}"},
      {"trailing letter",
       "Content-Length: 12a\r\n\r\n{}",
       {notANumber + R"("12a")"},
       "Content-Length: 12a\r\n\r\n{}"},
      {"value read from the lowercased line",
       "Content-Length: 12AB\r\n\r\n{}",
       {notANumber + R"("12ab")"},
       "Content-Length: 12AB\r\n\r\n{}"},
      {"hexadecimal",
       "Content-Length: 0x0C\r\n\r\n{}",
       {notANumber + R"("0x0c")"},
       "Content-Length: 0x0C\r\n\r\n{}"},
      {"empty value",
       "Content-Length:   \r\n\r\n{}",
       {notANumber + R"("")"},
       "Content-Length:   \r\n\r\n{}"},
      {"lone plus",
       "Content-Length: +\r\n\r\n{}",
       {notANumber + R"("+")"},
       "Content-Length: +\r\n\r\n{}"},
      {"two plus signs",
       "Content-Length: ++2\r\n\r\n{}",
       {notANumber + R"("++2")"},
       "Content-Length: ++2\r\n\r\n{}"},
      {"inner space",
       "Content-Length: 1 2\r\n\r\n{}",
       {notANumber + R"("1 2")"},
       "Content-Length: 1 2\r\n\r\n{}"},
      {"zero width space is not white space",
       "Content-Length: \xe2\x80\x8b"
       "2\r\n\r\n{}",
       {notANumber + R"("\u{200b}2")"},
       "Content-Length: \xe2\x80\x8b"
       "2\r\n\r\n{}"},
      {"one past the largest 64-bit number",
       "Content-Length: 18446744073709551616\r\n\r\n{}",
       {notANumber + R"("18446744073709551616")"},
       "Content-Length: 18446744073709551616\r\n\r\n{}"},
      {"frame size would overflow",
       "Content-Length: 18446744073709551576\r\n\r\n{}",
       {notANumber + R"("18446744073709551576")"},
       "Content-Length: 18446744073709551576\r\n\r\n{}"},
      {"space before the colon",
       "Content-Length : 2\r\n\r\n{}",
       {missing},
       "Content-Length : 2\r\n\r\n{}"},
      {"empty header block", "\r\n\r\n{}", {missing}, "\r\n\r\n{}"},
      {"only other headers", "Content-Type: x\r\n\r\n{}", {missing}, "Content-Type: x\r\n\r\n{}"},
      {"name cut short", "Content-Lengt: 2\r\n\r\n{}", {missing}, "Content-Lengt: 2\r\n\r\n{}"},
      {"lone carriage return does not split lines",
       "X: 1\rContent-Length: 2\r\n\r\n{}",
       {missing},
       "X: 1\rContent-Length: 2\r\n\r\n{}"},
      {"invalid byte in header",
       "Content-Length: 2\r\nX: \xff\r\n\r\n{}",
       {"codec jsonrpc header not UTF-8: invalid utf-8 sequence of 1 bytes from index 22"},
       "Content-Length: 2\r\nX: \xff\r\n\r\n{}"},
      {"bad third byte",
       "X: \xe2\x82"
       "A\r\nContent-Length: 2\r\n\r\n{}",
       {"codec jsonrpc header not UTF-8: invalid utf-8 sequence of 2 bytes from index 3"},
       "X: \xe2\x82"
       "A\r\nContent-Length: 2\r\n\r\n{}"},
      {"header ends inside a character",
       "Content-Length: 2\r\nX: \xe2\x82\r\n\r\n{}",
       {"codec jsonrpc header not UTF-8: incomplete utf-8 byte sequence from index 22"},
       "Content-Length: 2\r\nX: \xe2\x82\r\n\r\n{}"},
      {"frames before the bad header are read",
       "Content-Length: 2\r\n\r\n{}Content-Length: x\r\n\r\n",
       {"frame {}", notANumber + R"("x")"},
       "Content-Length: x\r\n\r\n"},
  };
  for (const ReadCase &c : cases) {
    checkReads(c);
  }
}

// Header and body are measured apart and the separator is not counted: framed(body20) is 18 + 4 +
// 20 = 42 bytes and still passes a limit of 20.
TEST(FrameReader, RefusesAHeaderOrBodyOverItsLimit) {
  constexpr std::size_t kLimit = 20;
  const std::string over = "codec jsonrpc frame header or body over 20 bytes";
  // The two quotes count, so 18 letters make a body of exactly 20 bytes and 19 letters make 21.
  const std::string body20 = "\"" + std::string(18, 'a') + "\"";
  const std::string body21 = "\"" + std::string(19, 'a') + "\"";
  const std::string header20 = "Content-Length: 2\r\nX"; // a line without a colon is ignored
  const std::string header21 = "Content-Length: 2\r\nXY";
  const std::string unended = "X-Pad: " + std::string(16, 'p'); // 23 bytes, no separator yet
  // Cut before its last byte, the input with header20 leaves 20 + 3 = 23 bytes and no full
  // separator, so 23 has to be tolerated. At 24 bytes at least 21 belong to the header, whatever
  // follows.
  const ReadCase cases[] = {
      {"body at the limit", framed(body20), {"frame " + body20}, "", kLimit},
      {"body over the limit", framed(body21), {over}, framed(body21), kLimit},
      {"header at the limit", header20 + "\r\n\r\n{}", {"frame {}"}, "", kLimit},
      {"header over the limit", header21 + "\r\n\r\n{}", {over}, header21 + "\r\n\r\n{}", kLimit},
      // Three more bytes might still start the separator.
      {"unended header of limit plus three", unended, {}, unended, kLimit},
      {"unended header past that", unended + "p", {over}, unended + "p", kLimit},
      {"the limit holds per frame",
       framed(body20) + framed(body20),
       {"frame " + body20, "frame " + body20},
       "",
       kLimit},
      // The announced length decides, before the body arrives.
      {"announced body over the limit",
       "Content-Length: 21\r\n\r\n[1,",
       {over},
       "Content-Length: 21\r\n\r\n[1,",
       kLimit},
  };
  // The unended rows only sit on the boundary while this holds; it stops the test if the limit or
  // the padding is changed alone.
  ASSERT_EQ(unended.size(), kLimit + 3);
  for (const ReadCase &c : cases) {
    checkReads(c);
  }
}

// Every stream's header is capped, however large its bodies may be.
TEST(FrameReader, CapsTheHeaderOfEveryStream) {
  // Neither an unlimited body nor a 64 MiB limit lifts this cap, and the error text then names the
  // cap instead of the frame limit.
  constexpr std::size_t kCap = FrameReader::kMaxHeaderBytes;
  const std::string over = "codec jsonrpc frame header over 65536 bytes";
  // Pads a valid header to an exact size. The fixed part is 26 bytes, so size must not be smaller,
  // or the unsigned subtraction would wrap round.
  auto header = [](std::size_t size) {
    std::string h = "Content-Length: 2\r\nX-Pad: ";
    h.append(size - h.size(), 'p');
    return h;
  };
  struct Case {
    std::string_view name;
    std::string input;
    std::size_t maxFrameBytes;
    std::string want;
  };
  // The unended row has kCap + 4 bytes: even if its last three were the start of a separator, kCap
  // + 1 would still belong to the header.
  const Case cases[] = {
      {"header at the cap, unlimited body", header(kCap) + "\r\n\r\n{}", FrameReader::kUnlimited,
       "frame {}"},
      {"header over the cap, unlimited body", header(kCap + 1) + "\r\n\r\n{}",
       FrameReader::kUnlimited, over},
      {"unended header over the cap", header(kCap + 4), FrameReader::kUnlimited, over},
      {"header over the cap under a larger body limit", header(kCap + 1) + "\r\n\r\n{}",
       std::size_t{64} << 20, over},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string leftover;
    // Fed whole only. checkReads would read this input once per split point, more than 65,000
    // times over 64 KiB each.
    const std::vector<std::string> got = readPieces({c.input}, leftover, c.maxFrameBytes);
    EXPECT_EQ(got, std::vector<std::string>{c.want});
    // A refused header is left in place: the stream's owner decides what follows.
    EXPECT_EQ(leftover.size(), c.want == over ? c.input.size() : 0);
  }
}

// peek() hands out the whole front frame unparsed and leaves it; drop() takes it off.
TEST(FrameReader, PeeksWholeFramesWithoutParsingThem) {
  // The first frame is longer than 20 bytes in total but passes, as its header has 17 bytes and
  // its body 3. That body, {x}, is not JSON, so next() would report an error where peek()
  // succeeds.
  FrameReader reader(20);
  reader.append("Content-Length: 3\r\n\r\n{x}Content-Length: 2\r\n");
  auto first = reader.peek();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value());
  EXPECT_EQ(first.value()->bytes, "Content-Length: 3\r\n\r\n{x}");
  EXPECT_EQ(first.value()->body(), "{x}");
  // The size covers the whole frame: 17 header bytes, 4 for the separator and 3 for the body make
  // 24.
  EXPECT_EQ(reader.announcedFrameSize(), std::optional<std::size_t>{24});
  reader.drop();
  auto partial = reader.peek();
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial.value());
  // What remains after the drop is a header line without the blank line behind it, so there is no
  // length to announce yet.
  EXPECT_EQ(reader.announcedFrameSize(), std::nullopt);
  // Completes the separator and brings the body, so the frame that peek() could not give a moment
  // ago can now be read.
  reader.append("\r\n{}");
  auto second = reader.next();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.value());
  EXPECT_EQ(second.value()->body(), "{}");
  // A lower limit applies to a frame already under way.
  reader.append("Content-Length: 9\r\n\r\n[1,");
  EXPECT_FALSE(reader.peek().value());
  // The 9 announced body bytes exceed 8, and so do the 17 header bytes. The frame that was merely
  // incomplete turns into an error without any new input.
  reader.setMaxFrameBytes(8);
  EXPECT_FALSE(reader.peek().ok());
}

// A complete frame with a bad body is taken off the buffer, so reading goes on with the frame
// behind it instead of meeting the same error again.
TEST(FrameReader, BodyErrorsConsumeTheFrame) {
  const std::string parse = "json jsonrpc body parse: ";
  // Columns count from 1 within the body: in {} {} the second object opens at column 4. An empty
  // body gives column 0. With a length of 1 in front of {}, only the opening brace is parsed, and
  // the closing one stays behind as the start of the next header.
  const ReadCase cases[] = {
      {"two empty objects",
       framed("{} {}"),
       {parse + "trailing characters at line 1 column 4"},
       ""},
      {"object then a letter",
       framed("{}x"),
       {parse + "trailing characters at line 1 column 3"},
       ""},
      {"empty body",
       "Content-Length: 0\r\n\r\n",
       {parse + "EOF while parsing a value at line 1 column 0"},
       ""},
      {"128 nested arrays",
       framed(nested(128, "")),
       {parse + "recursion limit exceeded at line 1 column 128"},
       ""},
      {"128 nested with a member innermost",
       framed(nested(127, R"({"a":1})")),
       {parse + "recursion limit exceeded at line 1 column 128"},
       ""},
      {"invalid utf-8 in a string",
       framed("[\"\xc3\"]"),
       {parse + "invalid UTF-8 in string at line 1 column 3"},
       ""},
      {"control character in a string",
       framed("\"a\nb\""),
       {parse + "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                "column 3"},
       ""},
      {"double out of range",
       framed("1e999"),
       {parse + "number out of range at line 1 column 1"},
       ""},
      {"next frame read after a bad body",
       framed("nope") + framed(R"({"id":1})"),
       {parse + "expected ident at line 1 column 2", R"(frame {"id":1})"},
       ""},
      {"length shorter than the value",
       "Content-Length: 1\r\n\r\n{}",
       {parse + "EOF while parsing an object at line 1 column 1"},
       "}"},
  };
  for (const ReadCase &c : cases) {
    checkReads(c);
  }
}

// What the relay asks of a frame, without a tree conversion.
struct Facts {
  bool isObject;
  MessageKind kind;
  // The id as JSON text, quotes included for a string, so 7 and "7" give different keys. Absent
  // when the id is missing or null.
  std::optional<std::string> idKey;
  // The id without quotes and with escapes decoded, set only when it is a string.
  std::optional<std::string> idText;
  // True for a string id that starts with "kestal:", case included. The prefix alone is enough,
  // but "kestal" without the colon is not.
  bool reserved;
  std::optional<std::string> method;
  // Presence, not content: a result of null counts as a result.
  bool hasResult;
  bool hasError;
  bool operator==(const Facts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Facts &f) {
  return os << "object=" << f.isObject << " kind=" << static_cast<int>(f.kind)
            << " idKey=" << f.idKey.value_or("<none>") << " idText=" << f.idText.value_or("<none>")
            << " reserved=" << f.reserved << " method=" << f.method.value_or("<none>")
            << " result=" << f.hasResult << " error=" << f.hasError;
}

// The frame is moved out and must outlive the local reader. ADD_FAILURE is used because the fatal
// ASSERT macros need a function that returns void, so callers have to check the optional before
// they use it.
std::optional<Frame> readOne(std::string_view bytes) {
  FrameReader reader;
  reader.append(bytes);
  auto read = reader.next();
  if (!read.ok() || !read.value()) {
    ADD_FAILURE() << "no frame in " << bytes;
    return std::nullopt;
  }
  return std::move(*read.value());
}

// Copies the texts into strings of its own, so the result does not depend on the frame's storage.
Facts factsOf(const Frame &frame) {
  std::optional<std::string> idText;
  if (frame.idText()) {
    idText = std::string(*frame.idText());
  }
  std::optional<std::string> method;
  if (frame.method()) {
    method = std::string(*frame.method());
  }
  return {frame.root().is_object(),
          frame.kind(),
          frame.idKey(),
          idText,
          frame.hasReservedId(),
          method,
          frame.member("result").has_value(),
          frame.member("error").has_value()};
}

// A string method with an id makes a request, and without one, or with a null id, a notification.
// An id without a method makes a response even if result and error are both absent. A method that
// is not a string, neither id nor method, or a body that is no object is malformed.
TEST(Frame, ClassifiesWithoutConversion) {
  using K = MessageKind;
  const std::nullopt_t none = std::nullopt;
  struct Case {
    std::string_view name;
    std::string body;
    Facts want;
  };
  // The result and error flags are reported whatever the kind, as the malformed row with a result
  // shows. The deep row sits on the nesting limit: the outer object, 125 arrays and the inner
  // object make 127 levels.
  const Case cases[] = {
      {"request",
       R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{}})",
       {true, K::Request, "1", none, false, "textDocument/hover", false, false}},
      {"notification",
       R"({"method":"initialized","params":{}})",
       {true, K::Notification, none, none, false, "initialized", false, false}},
      {"null id is no id",
       R"({"id":null,"method":"exit"})",
       {true, K::Notification, none, none, false, "exit", false, false}},
      {"reserved success",
       R"({"id":"kestal:5","result":null})",
       {true, K::Response, R"("kestal:5")", "kestal:5", true, none, true, false}},
      {"prefix alone is reserved",
       R"({"id":"kestal:","error":{"code":1,"message":"m"}})",
       {true, K::Response, R"("kestal:")", "kestal:", true, none, false, true}},
      {"capital K not reserved",
       R"({"id":"Kestal:1","result":1})",
       {true, K::Response, R"("Kestal:1")", "Kestal:1", false, none, true, false}},
      {"six bytes not reserved",
       R"({"id":"kestal","result":1})",
       {true, K::Response, R"("kestal")", "kestal", false, none, true, false}},
      {"response without result or error",
       R"({"id":2})",
       {true, K::Response, "2", none, false, none, false, false}},
      {"request from the server with a reserved id",
       R"({"id":"kestal:9","method":"m"})",
       {true, K::Request, R"("kestal:9")", "kestal:9", true, "m", false, false}},
      {"method not a string",
       R"({"id":7,"method":3})",
       {true, K::Malformed, "7", none, false, none, false, false}},
      {"neither id nor method",
       R"({"result":1})",
       {true, K::Malformed, none, none, false, none, true, false}},
      {"not an object", "[1,2]", {false, K::Malformed, none, none, false, none, false, false}},
      {"last duplicate decides",
       R"({"id":1,"method":"a","id":"kestal:1","method":"b"})",
       {true, K::Request, R"("kestal:1")", "kestal:1", true, "b", false, false}},
      {"number and string ids differ",
       R"({"id":"7","method":"m"})",
       {true, K::Request, R"("7")", "7", false, "m", false, false}},
      {"negative id",
       R"({"id":-5,"result":0})",
       {true, K::Response, "-5", none, false, none, true, false}},
      {"double id",
       R"({"id":1.0,"result":0})",
       {true, K::Response, "1.0", none, false, none, true, false}},
      {"object id in byte order",
       R"({"id":{"b":1,"a":[true,null]},"method":"m"})",
       {true, K::Request, R"({"a":[true,null],"b":1})", none, false, "m", false, false}},
      {"escaped string id",
       R"({"id":"a\"b\u00e9\n\u0001","method":"m"})",
       {true, K::Request, "\"a\\\"b\xc3\xa9\\n\\u0001\"", "a\"b\xc3\xa9\n\x01", false, "m", false,
        false}},
      {"id beyond 64 bits",
       R"({"id":18446744073709551616,"method":"m"})",
       {true, K::Request, "1.8446744073709552e+19", none, false, "m", false, false}},
      {"deep body read by the strict reader",
       R"({"id":"kestal:3","result":)" + nested(125, R"({"a":1})") + "}",
       {true, K::Response, R"("kestal:3")", "kestal:3", true, none, true, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The framed text is a temporary that is gone after this statement, so the frame must hold its
    // own bytes for the checks below.
    const std::optional<Frame> frame = readOne(framed(c.body));
    ASSERT_TRUE(frame);
    EXPECT_EQ(factsOf(*frame), c.want);
  }
}

TEST(Frame, KeepsItsBytesAndSurvivesMoves) {
  // The body has 37 bytes and names id twice. The bytes keep both, while lookups and the converted
  // message answer with the last one, 2.
  const std::string bytes = "Content-Type: x\r\ncontent-length: "
                            "37\r\n\r\n{\"id\":\"kestal:1\",\"method\":\"a\",\"id\":2}";
  std::optional<Frame> read = readOne(bytes);
  ASSERT_TRUE(read);
  Frame frame = std::move(*read);
  // Destroys the moved-from frame before the checks, so a view still pointing into the old object
  // would not go unnoticed as easily.
  read.reset();
  EXPECT_EQ(frame.bytes(), bytes);
  EXPECT_EQ(frame.body(), R"({"id":"kestal:1","method":"a","id":2})");
  EXPECT_EQ(writeJson(frame.toJson()), R"({"id":2,"method":"a"})");
  const std::optional<simdjson::dom::element> id = frame.member("id");
  ASSERT_TRUE(id);
  // value_unsafe() skips the error check, which is acceptable only because the literal id is known
  // to be an unsigned integer.
  EXPECT_EQ(id->get_uint64().value_unsafe(), 2U);
  EXPECT_FALSE(frame.member("params"));

  // Taking the bytes empties bytes() but leaves the parsed document usable: method, id key and
  // conversion must still answer afterwards. A caller can therefore forward the bytes and inspect
  // the frame later.
  const std::string taken = std::move(frame).takeBytes();
  EXPECT_EQ(taken, bytes);
  EXPECT_EQ(frame.bytes(), "");
  EXPECT_EQ(frame.method(), "a");
  EXPECT_EQ(frame.idKey(), "2");
  EXPECT_EQ(writeJson(frame.toJson()), R"({"id":2,"method":"a"})");
}

// A recycled frame's storage serves the next one, whatever their sizes: what the next frame says
// must be its own, never a leftover of the one before. Sizes cross the largest storage kept.
TEST(FrameReader, RecycledStorageServesLaterFramesOfAnySize) {
  const std::size_t sizes[] = {10, 5000, 100, 200 * 1024, 3, 120 * 1024, 0, 64};
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string items;
    // Appends whole numbers until the size is reached, so the text may run slightly over: for size
    // 10 and i = 0 it is 0,7,14,21,28 with 12 bytes. Size 0 leaves the array empty. Adding i gives
    // each body different numbers, which makes leftovers visible.
    for (std::size_t n = 0; items.size() < sizes[i]; ++n)
      items += (n == 0 ? "" : ",") + std::to_string(n * 7 + i);
    // The members are written in the order id, method, params because writeJson sorts keys; only
    // then can its output be compared with the body byte for byte.
    bodies.push_back(R"({"id":)" + std::to_string(i) + R"(,"method":"m)" + std::to_string(i) +
                     R"(","params":[)" + items + "]}");
  }
  // One reader for the whole sequence; with a new one per body no storage would be reused.
  FrameReader reader;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    reader.append(framed(bodies[i]));
    auto read = reader.next();
    ASSERT_TRUE(read.ok() && read.value());
    Frame frame = std::move(*read.value());
    EXPECT_EQ(frame.body(), bodies[i]);
    EXPECT_EQ(frame.method(), "m" + std::to_string(i));
    EXPECT_EQ(frame.idKey(), std::to_string(i));
    EXPECT_EQ(writeJson(frame.toJson()), bodies[i]);
    // Every other frame gives its bytes away first, as a pump forwarding them does.
    if (i % 2 == 1) {
      EXPECT_EQ(std::move(frame).takeBytes(), framed(bodies[i]));
    }
    // Hands the frame back by move, so it must be the last use of the frame in this pass.
    reader.recycle(std::move(frame));
  }
}

// The one-pass string scan must see exactly the strings a walk of the document sees. Numbers
// take two words, and the second may look like a string's: these have 0x22 ('"') as their top
// byte.
TEST(Frame, AnyStringSeesEveryLongEnoughStringOnce) {
  struct Case {
    std::string body;
    std::size_t minLength;
    std::vector<std::string> seen;
  };
  // 2449958197289549824 is 0x22 times 2^56, and 11673330234144325632 is the same number with the
  // top bit added. With a minimum of 4, "id", "abc" and "uri" drop out. Keys and values come in
  // document order, a repeated key is seen twice, and escapes arrive decoded.
  const std::vector<Case> cases = {
      {R"({"id":1,"result":{"items":[{"label":"abc","uri":"file:///a.ts"}]}})",
       0,
       {"id", "result", "items", "label", "abc", "uri", "file:///a.ts"}},
      {R"({"id":1,"result":{"items":[{"label":"abc","uri":"file:///a.ts"}]}})",
       4,
       {"result", "items", "label", "file:///a.ts"}},
      {R"([2449958197289549824,"a",11673330234144325632,"b",1e-144,"c",-1e-144,{"d":true}])",
       0,
       {"a", "b", "c", "d"}},
      {R"({"k":"1","k":"2","esc":"tab\there \u00e9"})",
       0,
       {"k", "1", "k", "2", "esc", "tab\there é"}},
      {R"("file:///x.ts")", 1, {"file:///x.ts"}},
      {"2449958197289549824", 0, {}},
      {"[]", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    FrameReader reader;
    reader.append(framed(c.body));
    auto read = reader.next();
    ASSERT_TRUE(read.ok() && read.value());
    const Frame &frame = *read.value();
    EXPECT_TRUE(frame.documentIsVerbatim());
    std::vector<std::string> seen;
    // The callback's answer steers the scan: false moves on to the next string, and when none is
    // accepted anyString itself returns false.
    EXPECT_FALSE(frame.anyString(c.minLength, [&](std::string_view text) {
      seen.emplace_back(text);
      return false;
    }));
    EXPECT_EQ(seen, c.seen);
    // A true answer ends the scan.
    if (!c.seen.empty()) {
      // The callback accepts the first string it gets, so a count above 1 would mean that the scan
      // ran on after a true answer.
      int asked = 0;
      EXPECT_TRUE(frame.anyString(c.minLength, [&](std::string_view) { return ++asked > 0; }));
      EXPECT_EQ(asked, 1);
    }
  }
  // A body only the strict reader takes gets its document from canonical text.
  FrameReader reader;
  // This integer has 30 digits and does not fit in 64 bits.
  reader.append(framed(R"({"n":123456789012345678901234567890})"));
  auto read = reader.next();
  ASSERT_TRUE(read.ok() && read.value());
  EXPECT_FALSE(read.value()->documentIsVerbatim());
}

TEST(Frame, ReadsTheSameOnEveryThread) {
  std::string stream;
  for (int i = 0; i < 200; ++i) {
    stream += framed(R"({"id":)" + std::to_string(i) + R"(,"method":"m","params":[1,2,3]})");
  }
  // Each thread has its own reader and its own output vector. The stream is shared but only read,
  // and it is captured by reference, so it must live until both joins are done.
  auto readAll = [&stream](std::vector<std::string> &keys) {
    FrameReader reader;
    reader.append(stream);
    for (;;) {
      auto read = reader.next();
      // An error ends the loop silently here, just like the end of input; the count of 200 checked
      // after the joins is what reveals an early stop.
      if (!read.ok() || !read.value()) {
        return;
      }
      keys.push_back(read.value()->idKey().value_or(""));
    }
  };
  std::vector<std::string> first;
  std::vector<std::string> second;
  // std::thread copies its arguments, so std::ref is needed for the keys to reach the vector
  // declared here.
  std::thread a(readAll, std::ref(first));
  std::thread b(readAll, std::ref(second));
  a.join();
  b.join();
  // Fatal, because front() and back() below are undefined on an empty vector.
  ASSERT_EQ(first.size(), 200U);
  EXPECT_EQ(first.front(), "0");
  EXPECT_EQ(first.back(), "199");
  EXPECT_EQ(first, second);
}

TEST(FrameWriter, LiteralBytes) {
  struct Case {
    std::string_view name;
    json message;
    std::string want;
  };
  // Inserted with jsonrpc first, while the expected text has id first: json objects keep their
  // keys sorted, so insertion order is lost.
  json idFirst = json::object();
  idFirst["jsonrpc"] = "2.0";
  idFirst["id"] = 1;
  // The lengths count the written text, not the value. The escapes row has six characters that
  // grow to 1 + 2 + 2 + 2 + 6 + 1 = 14 bytes, and the quotes make 16. The two-byte character with
  // its quotes makes 4.
  const Case cases[] = {
      {"empty object", json::object(), "Content-Length: 2\r\n\r\n{}"},
      {"id before jsonrpc whatever the insertion order", idFirst,
       "Content-Length: 24\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\"}"},
      {"length counts utf-8 bytes", "\xc3\xa9", "Content-Length: 4\r\n\r\n\"\xc3\xa9\""},
      {"escapes", "a\"\\\n\x01/", "Content-Length: 16\r\n\r\n\"a\\\"\\\\\\n\\u0001/\""},
      {"whole double keeps its point", json::array({1.0, -2, 0.5}),
       "Content-Length: 12\r\n\r\n[1.0,-2,0.5]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeFrame(c.message), c.want);
  }
}

TEST(FrameWriter, OutputReadsBack) {
  // Nested braces of key and value pairs become objects, while the list of items needs json::array
  // to be an array beyond doubt.
  const json message = {{"id", "kestal:4"},
                        {"result", {{"items", json::array({1, "two", nullptr})}}}};
  FrameReader reader;
  reader.append(writeFrame(message));
  auto read = reader.next();
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read.value());
  EXPECT_EQ(read.value()->toJson(), message);
  // Comparing the bytes as well shows that the reader keeps the writer's exact header and body,
  // not just an equal message.
  EXPECT_EQ(read.value()->bytes(), writeFrame(message));
  EXPECT_TRUE(reader.buffered().empty());
}

} // namespace
} // namespace kestal::framing
