/*
 * Decodes, checks, repairs, encodes and trims UTF-8. The functions that read text rest on
 * decodeUtf8, which looks at one sequence and reports its status, length and code point without
 * moving the position; callers advance by that length. It is at least 1 even for bad input, so
 * their loops end. The two checking functions also jump over ASCII runs between decodes. No state
 * is kept between calls.
 */
#include "support/utf8.hpp"

namespace kestal::support {
namespace {

using Status = Utf8Sequence::Status;

// Where the text may skip the decoder: ASCII bytes are characters of their own.
std::size_t asciiRunEnd(std::string_view text, std::size_t pos) noexcept {
  // Where char is signed, bytes 80..FF are negative and would pass as ASCII without the cast.
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) {
    ++pos;
  }
  return pos;
}

} // namespace

Utf8Sequence decodeUtf8(std::string_view text, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    return {Status::WellFormed, 1, b0};
  }
  std::size_t width = 0;
  char32_t cp = 0;
  // The allowed range of the second byte; later bytes are always 80..BF. The narrowed ranges
  // after E0, ED, F0 and F4 exclude overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms: C1 BF would spell 7F,
  // which fits in one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    // The smallest sequence allowed after E0 is E0 A0 80, U+0800; E0 9F BF would be U+07FF, which
    // fits in two bytes.
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {Status::Invalid, 1, kReplacementCharacter};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (pos + k >= text.size()) {
      return {Status::Truncated, k, kReplacementCharacter};
    }
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      // k counts the bytes accepted so far, so the offending byte is left for the next decode: E2
      // 82 41 gives length 2, and 41 is then read as a character of its own.
      return {Status::Invalid, k, kReplacementCharacter};
    }
    // Each later byte adds six bits: E2 82 AC goes from 2 to 82 to 20AC, all hexadecimal.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Status::WellFormed, width, cp};
}

bool isValidUtf8(std::string_view text) noexcept {
  std::size_t pos = asciiRunEnd(text, 0);
  while (pos < text.size()) {
    const Utf8Sequence sequence = decodeUtf8(text, pos);
    if (!sequence.wellFormed()) {
      return false;
    }
    pos = asciiRunEnd(text, pos + sequence.length);
  }
  return true;
}

std::optional<std::string> utf8Problem(std::string_view text) {
  std::size_t pos = asciiRunEnd(text, 0);
  while (pos < text.size()) {
    const Utf8Sequence sequence = decodeUtf8(text, pos);
    switch (sequence.status) {
    case Status::WellFormed:
      break;
    case Status::Invalid:
      return "invalid utf-8 sequence of " + std::to_string(sequence.length) + " bytes from index " +
             std::to_string(pos);
    case Status::Truncated:
      return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
    }
    // Reached only after a well-formed sequence, since both other cases return.
    pos = asciiRunEnd(text, pos + sequence.length);
  }
  return std::nullopt;
}

std::string toUtf8Lossy(std::string_view bytes) {
  std::string out;
  // Just a starting size: a lone bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Sequence sequence = decodeUtf8(bytes, pos);
    if (sequence.wellFormed()) {
      out.append(bytes, pos, sequence.length);
    } else {
      appendUtf8(out, kReplacementCharacter);
    }
    pos += sequence.length;
  }
  return out;
}

void appendUtf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // The lead byte takes the top four bits and two more bytes take six each: U+20AC becomes E2 82
    // AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isUnicodeWhiteSpace(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Sequence first = decodeUtf8(text, 0);
    // An ill-formed sequence decodes to U+FFFD, which is not white space, so trimming stops there.
    if (!isUnicodeWhiteSpace(first.codePoint)) {
      break;
    }
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes (80..BF) to the lead byte, so that the last character is
    // decoded whole: for a trailing E3 80 80, start moves back two bytes and U+3000 is removed.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!isUnicodeWhiteSpace(decodeUtf8(text, start).codePoint)) {
      break;
    }
    text.remove_suffix(text.size() - start);
  }
  return text;
}

} // namespace kestal::support
