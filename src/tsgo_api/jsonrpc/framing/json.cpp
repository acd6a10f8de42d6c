#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "support/hex.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

namespace kestal::framing {
namespace {

using nlohmann::json;

constexpr std::string_view kEofInString = "EOF while parsing a string";

// strtod with the C locale whatever the process locale is; glibc rounds correctly.
double strtodC(const char *text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text, nullptr, cLocale);
}

// The four hex digits of a \u escape, from `at`.
support::Result<std::uint32_t, JsonEscapeError> hex4(std::string_view text, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    if (i >= text.size()) {
      return support::Err{JsonEscapeError{kEofInString, text.size()}};
    }
    const int digit = support::hexDigitValue(text[i]);
    if (digit < 0) {
      return support::Err{JsonEscapeError{"invalid escape", i}};
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The low half of a surrogate pair, \uDC00 to \uDFFF, from `at`. `start` is where the pair
// began, which is where an unpaired high half is reported.
support::Result<std::uint32_t, JsonEscapeError> lowSurrogate(std::string_view text, std::size_t at,
                                                             std::size_t start) {
  const JsonEscapeError unpaired{"lone leading surrogate in hex escape", start};
  for (std::size_t i = at; i < at + 2; ++i) {
    if (i >= text.size()) {
      return support::Err{JsonEscapeError{kEofInString, text.size()}};
    }
    if (text[i] != "\\u"[i - at]) {
      return support::Err{unpaired};
    }
  }
  auto low = hex4(text, at + 2);
  if (low.ok() && (low.value() < 0xDC00 || low.value() > 0xDFFF)) {
    return support::Err{unpaired};
  }
  return low;
}

class StrictReader {
public:
  explicit StrictReader(std::string_view text) : s_(text) {}

  support::Result<json, std::string> run() {
    json value;
    skipSpace();
    if (!parseValue(value)) {
      return support::Err{describe()};
    }
    skipSpace();
    if (pos_ != s_.size()) {
      fail("trailing characters", pos_);
      return support::Err{describe()};
    }
    return value;
  }

private:
  bool atEnd() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool fail(std::string_view message, std::size_t at) {
    message_ = message;
    errorPos_ = at;
    return false;
  }
  bool failEof(std::string_view message) { return fail(message, s_.size()); }

  // Line and column count bytes; an error at the end points at the last byte read (column 0
  // for empty input), any other error at the offending byte.
  std::string describe() const {
    std::size_t line = 1;
    std::size_t lineStart = 0;
    const std::size_t upTo = std::min(errorPos_, s_.size());
    for (std::size_t i = 0; i < upTo; ++i) {
      if (s_[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    const std::size_t column =
        errorPos_ >= s_.size() ? s_.size() - lineStart : errorPos_ - lineStart + 1;
    return message_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  bool parseValue(json &out) {
    if (atEnd()) {
      return failEof("EOF while parsing a value");
    }
    switch (peek()) {
    case '{':
      return parseObject(out);
    case '[':
      return parseArray(out);
    case '"': {
      std::string text;
      if (!parseString(text)) {
        return false;
      }
      out = std::move(text);
      return true;
    }
    case 't':
      out = true;
      return parseIdent("true");
    case 'f':
      out = false;
      return parseIdent("false");
    case 'n':
      out = nullptr;
      return parseIdent("null");
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
        return parseNumber(out);
      }
      return fail("expected value", pos_);
    }
  }

  bool parseIdent(std::string_view word) {
    for (char c : word) {
      if (atEnd()) {
        return failEof("EOF while parsing a value");
      }
      if (s_[pos_] != c) {
        return fail("expected ident", pos_);
      }
      ++pos_;
    }
    return true;
  }

  bool enter() {
    if (--budget_ == 0) {
      return fail("recursion limit exceeded", pos_);
    }
    ++pos_;
    return true;
  }

  bool parseArray(json &out) {
    if (!enter()) {
      return false;
    }
    out = json::array();
    auto &items = *out.get_ptr<json::array_t *>();
    skipSpace();
    if (atEnd()) {
      return failEof("EOF while parsing a list");
    }
    if (peek() == ']') {
      ++pos_;
      ++budget_;
      return true;
    }
    for (;;) {
      json item;
      if (!parseValue(item)) {
        return false;
      }
      items.push_back(std::move(item));
      skipSpace();
      if (atEnd()) {
        return failEof("EOF while parsing a list");
      }
      if (peek() == ']') {
        ++pos_;
        ++budget_;
        return true;
      }
      if (peek() != ',') {
        return fail("expected `,` or `]`", pos_);
      }
      ++pos_;
      skipSpace();
      if (!atEnd() && peek() == ']') {
        return fail("trailing comma", pos_);
      }
    }
  }

  bool parseObject(json &out) {
    if (!enter()) {
      return false;
    }
    out = json::object();
    auto &members = *out.get_ptr<json::object_t *>();
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      ++budget_;
      return true;
    }
    for (;;) {
      if (atEnd()) {
        return failEof("EOF while parsing an object");
      }
      if (peek() != '"') {
        return fail("key must be a string", pos_);
      }
      std::string name;
      if (!parseString(name)) {
        return false;
      }
      skipSpace();
      if (atEnd()) {
        return failEof("EOF while parsing an object");
      }
      if (peek() != ':') {
        return fail("expected `:`", pos_);
      }
      ++pos_;
      skipSpace();
      json value;
      if (!parseValue(value)) {
        return false;
      }
      members.insert_or_assign(std::move(name), std::move(value));
      skipSpace();
      if (atEnd()) {
        return failEof("EOF while parsing an object");
      }
      if (peek() == '}') {
        ++pos_;
        ++budget_;
        return true;
      }
      if (peek() != ',') {
        return fail("expected `,` or `}`", pos_);
      }
      ++pos_;
      skipSpace();
      if (!atEnd() && peek() == '}') {
        return fail("trailing comma", pos_);
      }
    }
  }

  bool parseEscape(std::string &out) {
    const auto end = decodeJsonEscape(s_, pos_, out);
    if (!end.ok()) {
      return fail(end.error().message, end.error().at);
    }
    pos_ = end.value();
    return true;
  }

  bool parseString(std::string &out) {
    ++pos_; // opening quote
    for (;;) {
      std::size_t run = pos_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
          break;
        }
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (atEnd()) {
        return failEof("EOF while parsing a string");
      }
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!parseEscape(out)) {
          return false;
        }
      } else if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      } else {
        const support::Utf8Sequence character = support::decodeUtf8(s_, pos_);
        if (!character.wellFormed()) {
          return fail("invalid UTF-8 in string", pos_);
        }
        out.append(s_.data() + pos_, character.length);
        pos_ += character.length;
      }
    }
  }

  bool digitAt(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  bool parseNumber(json &out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) {
      ++pos_;
      if (atEnd()) {
        return failEof("EOF while parsing a value");
      }
      if (!digitAt(pos_)) {
        return fail("invalid number", pos_);
      }
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (peek() == '0') {
      ++pos_;
      if (digitAt(pos_)) {
        return fail("invalid number", pos_);
      }
    } else {
      while (digitAt(pos_)) {
        const auto digit = static_cast<std::uint64_t>(s_[pos_] - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) {
          overflow = true;
        } else {
          magnitude = magnitude * 10 + digit;
        }
        ++pos_;
      }
    }
    bool integer = true;
    if (!atEnd() && peek() == '.') {
      integer = false;
      ++pos_;
      if (atEnd()) {
        return failEof("EOF while parsing a value");
      }
      if (!digitAt(pos_)) {
        return fail("invalid number", pos_);
      }
      while (digitAt(pos_)) {
        ++pos_;
      }
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) {
        ++pos_;
      }
      if (atEnd()) {
        return failEof("EOF while parsing a value");
      }
      if (!digitAt(pos_)) {
        return fail("invalid number", pos_);
      }
      while (digitAt(pos_)) {
        ++pos_;
      }
    }
    if (integer && !overflow) {
      if (!negative) {
        out = magnitude;
        return true;
      }
      if (magnitude == 0) {
        out = std::uint64_t{0}; // "-0" is the integer zero
        return true;
      }
      if (magnitude <= std::uint64_t{1} << 63) {
        out = static_cast<std::int64_t>(0 - magnitude);
        return true;
      }
    }
    // Everything else is a double, integers too large for 64 bits included.
    const std::string token(s_.substr(start, pos_ - start));
    const double value = strtodC(token.c_str());
    if (std::isinf(value)) {
      return fail("number out of range", start);
    }
    out = value;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int budget_ = kJsonDepthBudget;
  std::string message_;
  std::size_t errorPos_ = 0;
};

} // namespace

support::Result<json, std::string> parseJsonStrict(std::string_view text) {
  return StrictReader(text).run();
}

std::string writeJson(const json &value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json toJson(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
  case element_type::ARRAY: {
    json out = json::array();
    auto &items = *out.get_ptr<json::array_t *>();
    const simdjson::dom::array array = value.get_array().value_unsafe();
    items.reserve(array.size());
    for (simdjson::dom::element item : array) {
      items.push_back(toJson(item));
    }
    return out;
  }
  case element_type::OBJECT: {
    json out = json::object();
    auto &members = *out.get_ptr<json::object_t *>();
    const simdjson::dom::object object = value.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair member : object) {
      members.insert_or_assign(std::string(member.key), toJson(member.value));
    }
    return out;
  }
  case element_type::INT64: {
    const std::int64_t n = value.get_int64().value_unsafe();
    return n >= 0 ? json(static_cast<std::uint64_t>(n)) : json(n);
  }
  case element_type::UINT64:
    return value.get_uint64().value_unsafe();
  case element_type::DOUBLE:
    return value.get_double().value_unsafe();
  case element_type::STRING:
    return std::string(value.get_string().value_unsafe());
  case element_type::BOOL:
    return value.get_bool().value_unsafe();
  case element_type::NULL_VALUE:
    return nullptr;
  }
  return nullptr;
}

support::Result<std::size_t, JsonEscapeError> decodeJsonEscape(std::string_view text,
                                                               std::size_t at, std::string &out) {
  if (at >= text.size()) {
    return support::Err{JsonEscapeError{kEofInString, text.size()}};
  }
  switch (text[at]) {
  case '"':
  case '\\':
  case '/':
    out.push_back(text[at]);
    return at + 1;
  case 'b':
    out.push_back('\b');
    return at + 1;
  case 'f':
    out.push_back('\f');
    return at + 1;
  case 'n':
    out.push_back('\n');
    return at + 1;
  case 'r':
    out.push_back('\r');
    return at + 1;
  case 't':
    out.push_back('\t');
    return at + 1;
  case 'u':
    break;
  default:
    return support::Err{JsonEscapeError{"invalid escape", at}};
  }
  const std::size_t start = at - 1;
  const auto high = hex4(text, at + 1);
  if (!high.ok()) {
    return support::Err{high.error()};
  }
  std::uint32_t cp = high.value();
  std::size_t end = at + 5;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return support::Err{JsonEscapeError{"lone trailing surrogate in hex escape", start}};
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    const auto low = lowSurrogate(text, end, start);
    if (!low.ok()) {
      return support::Err{low.error()};
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low.value() - 0xDC00);
    end += 6;
  }
  support::appendUtf8(out, cp);
  return end;
}

} // namespace kestal::framing
