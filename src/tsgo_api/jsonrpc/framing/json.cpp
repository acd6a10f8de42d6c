/*
 * Reads JSON text by strict rules, writes nlohmann values back as compact text and converts
 * simdjson elements into nlohmann values. The strict reader is one recursive descent over a single
 * cursor. It either builds a value or, given a null target, only checks the text and notes where
 * requested top-level members lie. The first failure records a message and a byte position, every
 * level then returns false, and the entry point turns the pair into a line and column. Escape
 * decoding is a free function that the reader calls for each backslash. Number types and repeated
 * names come out alike from the strict reader and from the simdjson conversion.
 */
#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "support/hex.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace kestal::framing {
namespace {

using nlohmann::json;

constexpr std::string_view kEofInString = "EOF while parsing a string";

// strtod with the C locale whatever the process locale is; glibc rounds correctly.
double strtodC(const char *text) {
  // Built on the first call and kept for the life of the process, so later calls pay nothing for
  // it.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text, nullptr, cLocale);
}

// The four hex digits of a \u escape, from `at`.
support::Result<std::uint32_t, JsonEscapeError> hex4(std::string_view text, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    // Running out of text is reported at text.size(), the position that describe() treats as end
    // of input, while a bad digit is reported at its own index.
    if (i >= text.size()) {
      return support::Err{JsonEscapeError{kEofInString, text.size()}};
    }
    const int digit = support::hexDigitValue(text[i]);
    if (digit < 0) {
      return support::Err{JsonEscapeError{"invalid escape", i}};
    }
    // Four digits give at most 0xFFFF, so this cannot overflow. "00e9" goes 0, 0, 14, 233.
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
  // A truncated or non-hex second escape keeps hex4's own error. Only four good digits outside the
  // low range count as an unpaired high half.
  auto low = hex4(text, at + 2);
  if (low.ok() && (low.value() < 0xDC00 || low.value() > 0xDFFF)) {
    return support::Err{unpaired};
  }
  return low;
}

// A reader serves one run() or one scan(): the cursor, depth budget and value count are not reset.
// It holds a view, so the text must outlive it.
class StrictReader {
public:
  explicit StrictReader(std::string_view text) : s_(text) {}

  support::Result<json, std::string> run() {
    json value;
    if (!parseWhole(&value)) {
      return support::Err{describe()};
    }
    return value;
  }

  // Checks the text as run() does without building anything; of a top-level object, notes where
  // the last value of each member named in `names` lies.
  support::Result<JsonObjectScan, std::string> scan(std::span<const std::string_view> names) {
    names_ = names;
    // One slot per requested name, in the same order. A slot stays empty when the object lacks
    // that member or the top-level value is not an object.
    scan_.members.assign(names.size(), std::nullopt);
    if (!parseWhole(nullptr)) {
      return support::Err{describe()};
    }
    return std::move(scan_);
  }

private:
  bool parseWhole(json *out) {
    skipSpace();
    if (!parseValue(out)) {
      return false;
    }
    skipSpace();
    // Only whitespace may follow the single top-level value, so "1 2" fails at the 2.
    if (pos_ != s_.size()) {
      return fail("trailing characters", pos_);
    }
    return true;
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  // Callers check atEnd() first, since there is no bounds check here. The unsigned result keeps
  // bytes from 0x80 up above the ASCII range in comparisons.
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // Returns false so that callers can write "return fail(...)". Callers stop at once on false, so
  // the first error recorded is the one described.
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

  // A null `out` only checks the value.
  bool parseValue(json *out) {
    // Counts containers and scalars alike, nested ones included. noteMember() takes the difference
    // of two readings to get one member's count.
    ++values_;
    if (atEnd()) {
      return failEof("EOF while parsing a value");
    }
    switch (peek()) {
    case '{':
      return parseObject(out);
    case '[':
      return parseArray(out);
    case '"': {
      if (out == nullptr) {
        return parseString(nullptr);
      }
      std::string text;
      if (!parseString(&text)) {
        return false;
      }
      *out = std::move(text);
      return true;
    }
    case 't':
      // The value is stored before the word is checked. That does no harm, because a failed parse
      // returns the error and drops the partly built value.
      return store(out, true) && parseIdent("true");
    case 'f':
      return store(out, false) && parseIdent("false");
    case 'n':
      return store(out, nullptr) && parseIdent("null");
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
        return parseNumber(out);
      }
      return fail("expected value", pos_);
    }
  }

  // The constant true result lets a store be chained with && or returned directly as a parser's
  // success.
  template <class T> static bool store(json *out, T value) {
    if (out != nullptr) {
      *out = value;
    }
    return true;
  }

  // The cursor stands on the word's first letter, which is compared again. "tru" fails as end of
  // input, "trux" as a wrong letter at the x.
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
    // The decrement comes before the test, so with a budget of 128 the 127th nested container is
    // accepted and the 128th refused, even if empty. Each successful close gives its level back;
    // failure paths need not, as they end the parse.
    if (--budget_ == 0) {
      return fail("recursion limit exceeded", pos_);
    }
    ++pos_;
    return true;
  }

  bool parseArray(json *out) {
    if (!enter()) {
      return false;
    }
    json::array_t *items = nullptr;
    if (out != nullptr) {
      *out = json::array();
      // Points into *out, which is not assigned again until this array is complete, so the pointer
      // stays valid through the loop.
      items = out->get_ptr<json::array_t *>();
    }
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
      // Checking mode passes null down, so nested values are not built either.
      if (!parseValue(items != nullptr ? &item : nullptr)) {
        return false;
      }
      if (items != nullptr) {
        items->push_back(std::move(item));
      }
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
      // Only a bracket right after the comma is caught here. If the text ends after the comma, the
      // next parseValue() reports the end.
      if (!atEnd() && peek() == ']') {
        return fail("trailing comma", pos_);
      }
    }
  }

  bool parseObject(json *out) {
    // Must be read before enter() lowers the budget. An untouched budget means no container is
    // open, so an object inside a top-level array does not qualify.
    const bool topLevel = budget_ == kJsonDepthBudget;
    if (!enter()) {
      return false;
    }
    json::object_t *members = nullptr;
    if (out != nullptr) {
      *out = json::object();
      members = out->get_ptr<json::object_t *>();
    } else if (topLevel) {
      scan_.isObject = true;
    }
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
      if (!parseString(&name)) {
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
      // Taken after the whitespace is skipped, so the noted span starts on the value's first byte.
      const std::size_t valueStart = pos_;
      const std::size_t valuesBefore = values_;
      if (!parseValue(members != nullptr ? &value : nullptr)) {
        return false;
      }
      if (members != nullptr) {
        // The last value of a repeated name wins, as it does in toJson().
        members->insert_or_assign(std::move(name), std::move(value));
      } else if (topLevel) {
        // Must run before the next skipSpace(), while pos_ is still just past the value. Otherwise
        // the span would take in trailing whitespace.
        noteMember(name, valueStart, valuesBefore);
      }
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

  // A later member of the same name replaces the earlier one, as in a parsed object.
  void noteMember(std::string_view name, std::size_t start, std::size_t valuesBefore) {
    // The loop goes on after a match, so a name requested twice fills both slots.
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) {
        // The span is the raw text, with escapes left undecoded. For "a":[1,2] it is "[1,2]" with
        // a count of 3: the array and its two numbers.
        scan_.members[i] = JsonMemberSpan{s_.substr(start, pos_ - start), values_ - valuesBefore};
      }
    }
  }

  bool parseEscape(std::string &out) {
    // The cursor is already past the backslash. Passing the whole text rather than a slice makes
    // the returned end and error positions usable as they are.
    const auto end = decodeJsonEscape(s_, pos_, out);
    if (!end.ok()) {
      return fail(end.error().message, end.error().at);
    }
    pos_ = end.value();
    return true;
  }

  // Room for the string that starts at pos_, which decodes to no more bytes than it takes: a long
  // string is then built without growing (and copying) it step by step.
  void reserveFor(std::string &out) const {
    constexpr std::size_t kSmall = 256;
    std::size_t at = pos_;
    for (;;) {
      const void *quote = std::memchr(s_.data() + at, '"', s_.size() - at);
      if (quote == nullptr) {
        return; // unterminated: the parse reports it
      }
      const auto end = static_cast<std::size_t>(static_cast<const char *>(quote) - s_.data());
      std::size_t backslashes = 0;
      // Counts the backslashes directly before the quote, without stepping back past the string's
      // start.
      while (end - backslashes > pos_ && s_[end - backslashes - 1] == '\\') {
        ++backslashes;
      }
      // An even count means the backslashes pair up and the quote closes the string. An odd count
      // means the quote is escaped, as in a\"b", where the search moves on to the second quote.
      if (backslashes % 2 == 0) {
        if (end - pos_ > kSmall) {
          out.reserve(out.size() + (end - pos_));
        }
        return;
      }
      at = end + 1;
    }
  }

  // A null `out` only checks the string.
  bool parseString(std::string *out) {
    ++pos_; // opening quote
    if (out != nullptr) {
      reserveFor(*out);
    }
    for (;;) {
      // Plain ASCII is gathered into a run and appended in one go. The run stops at a quote, a
      // backslash, a control byte or a byte of a multi-byte character.
      std::size_t run = pos_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
          break;
        }
        ++run;
      }
      if (out != nullptr) {
        out->append(s_.data() + pos_, run - pos_);
      }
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
        // Skipped strings still have their escapes validated. Clearing the scratch each time keeps
        // it to one escape's bytes.
        escape_.clear();
        if (!parseEscape(out != nullptr ? *out : escape_)) {
          return false;
        }
      } else if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      } else {
        const support::Utf8Sequence character = support::decodeUtf8(s_, pos_);
        if (!character.wellFormed()) {
          return fail("invalid UTF-8 in string", pos_);
        }
        if (out != nullptr) {
          // The character's bytes are copied as received, since they are already well-formed
          // UTF-8.
          out->append(s_.data() + pos_, character.length);
        }
        pos_ += character.length;
      }
    }
  }

  bool digitAt(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // The integer part's value while it fits in 64 bits.
  struct Magnitude {
    std::uint64_t value = 0;
    // Once set it stays set, and `value` is then meaningless: a later digit may still be added to
    // it.
    bool overflow = false;
  };

  bool parseNumber(json *out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative && !skipMinus()) {
      return false;
    }
    Magnitude magnitude;
    bool integer = true;
    // The order follows the grammar, each step moving the cursor. A fraction or exponent clears
    // `integer`, so 1.0 and 1e2 become doubles even though their values are whole.
    if (!readIntegerPart(magnitude) || !readFraction(integer) || !readExponent(integer)) {
      return false;
    }
    if (integer && !magnitude.overflow && storeInteger(negative, magnitude.value, out)) {
      return true;
    }
    // Everything else is a double, integers too large for 64 bits included.
    return storeDouble(start, out);
  }

  // A digit must follow the minus sign.
  bool skipMinus() {
    ++pos_;
    if (atEnd()) {
      return failEof("EOF while parsing a value");
    }
    if (!digitAt(pos_)) {
      return fail("invalid number", pos_);
    }
    return true;
  }

  // "0" alone, or a non-zero digit and any more digits.
  bool readIntegerPart(Magnitude &magnitude) {
    if (peek() == '0') {
      ++pos_;
      // Refuses leading zeros: "01" fails at the 1.
      if (digitAt(pos_)) {
        return fail("invalid number", pos_);
      }
      return true;
    }
    while (digitAt(pos_)) {
      const auto digit = static_cast<std::uint64_t>(s_[pos_] - '0');
      // Tests before multiplying, so nothing wraps. With 1844674407370955161 read so far, a 5
      // still fits and gives the 64-bit maximum, while a 6 overflows.
      if (magnitude.value > (UINT64_MAX - digit) / 10) {
        magnitude.overflow = true;
      } else {
        magnitude.value = magnitude.value * 10 + digit;
      }
      ++pos_;
    }
    return true;
  }

  // One or more digits, after the point or the exponent's sign.
  bool readDigits() {
    if (atEnd()) {
      return failEof("EOF while parsing a value");
    }
    if (!digitAt(pos_)) {
      return fail("invalid number", pos_);
    }
    while (digitAt(pos_)) {
      ++pos_;
    }
    return true;
  }

  bool readFraction(bool &integer) {
    if (atEnd() || peek() != '.') {
      return true;
    }
    integer = false;
    ++pos_;
    return readDigits();
  }

  bool readExponent(bool &integer) {
    if (atEnd() || (peek() != 'e' && peek() != 'E')) {
      return true;
    }
    integer = false;
    ++pos_;
    // The sign is optional but a digit is not: "1e+" at the end of the text is an end-of-input
    // error.
    if (!atEnd() && (peek() == '+' || peek() == '-')) {
      ++pos_;
    }
    return readDigits();
  }

  // A 64-bit integer when the value fits one; false leaves `out` alone.
  static bool storeInteger(bool negative, std::uint64_t magnitude, json *out) {
    if (!negative) {
      // Non-negative integers are stored as unsigned, and toJson() does the same.
      return store(out, magnitude);
    }
    if (magnitude == 0) {
      return store(out, std::uint64_t{0}); // "-0" is the integer zero
    }
    // Includes 2^63 itself, the magnitude of the smallest int64. Anything more negative returns
    // false and becomes a double.
    if (magnitude <= std::uint64_t{1} << 63) {
      // The unsigned subtraction wraps by definition: 5 becomes 2^64 - 5, which converts to -5.
      // Negating a signed value would overflow for 2^63.
      return store(out, static_cast<std::int64_t>(0 - magnitude));
    }
    return false;
  }

  bool storeDouble(std::size_t start, json *out) {
    // strtod needs a terminating NUL, which a view into the text lacks. The copy also ends the
    // conversion at this number's last character.
    const std::string token(s_.substr(start, pos_ - start));
    const double value = strtodC(token.c_str());
    // Runs in checking mode too, so scan() refuses "1e999" just as run() does. A number too small
    // for a double is not an error.
    if (std::isinf(value)) {
      return fail("number out of range", start);
    }
    return store(out, value);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int budget_ = kJsonDepthBudget;
  std::size_t values_ = 0;
  std::string escape_; // a skipped string's current escape
  std::span<const std::string_view> names_;
  JsonObjectScan scan_;
  std::string message_;
  std::size_t errorPos_ = 0;
};

} // namespace

support::Result<json, std::string> parseJsonStrict(std::string_view text) {
  return StrictReader(text).run();
}

support::Result<JsonObjectScan, std::string>
scanJsonObject(std::string_view text, std::span<const std::string_view> names) {
  return StrictReader(text).scan(names);
}

std::string writeJson(const json &value) {
  // The -1 indent gives compact text and the false leaves non-ASCII characters unescaped. The
  // replace handler writes U+FFFD for invalid UTF-8 where the default would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Must give the same text as writeJson(). Existing content of `out` is kept, which writeFrame()
// relies on for the header room it puts in front.
void writeJsonTo(const json &value, std::string &out) {
  // What dump() does, appending to `out` instead of a new string.
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

json toJson(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
  case element_type::ARRAY: {
    json out = json::array();
    auto &items = *out.get_ptr<json::array_t *>();
    const simdjson::dom::array array = value.get_array().value_unsafe();
    // Only a reservation: simdjson's count saturates at 0xFFFFFF, so a larger array simply grows
    // as it is filled.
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
      // A simdjson object lists repeated names as they appear, so assigning in order leaves the
      // last value.
      members.insert_or_assign(std::string(member.key), toJson(member.value));
    }
    return out;
  }
  case element_type::INT64: {
    const std::int64_t n = value.get_int64().value_unsafe();
    // simdjson reports 5 as INT64, while the strict reader stores it as unsigned. Converting here
    // gives a number the same type whichever parser read it.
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

// `at` is the index just after the backslash, and the result is the index just past the whole
// escape. `out` is appended to only on success.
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
  // The backslash's index, where surrogate errors are reported. It requires `at` to be at least 1.
  const std::size_t start = at - 1;
  const auto high = hex4(text, at + 1);
  if (!high.ok()) {
    return support::Err{high.error()};
  }
  std::uint32_t cp = high.value();
  // Skips the "u" and its four digits.
  std::size_t end = at + 5;
  // A low half cannot come first, so this is refused before any pairing is tried.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return support::Err{JsonEscapeError{"lone trailing surrogate in hex escape", start}};
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    const auto low = lowSurrogate(text, end, start);
    if (!low.ok()) {
      return support::Err{low.error()};
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low.value() - 0xDC00);
    // The second escape takes six more bytes: backslash, "u" and four digits.
    end += 6;
  }
  support::appendUtf8(out, cp);
  return end;
}

} // namespace kestal::framing
