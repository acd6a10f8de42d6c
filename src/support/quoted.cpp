#include "support/quoted.hpp"

#include <array>

namespace kestal::support {
namespace {

// One character at `pos`, advancing past it; a malformed sequence shows as U+FFFD for its first
// byte alone, so every stray byte is seen.
char32_t decodeOne(std::string_view s, std::size_t &pos) {
  const Utf8Sequence sequence = decodeUtf8(s, pos);
  pos += sequence.wellFormed() ? sequence.length : 1;
  return sequence.codePoint;
}

struct Range {
  char32_t lo, hi;
};

// Characters that do not print on their own: controls, separators other than the plain space,
// format characters, private use and noncharacters.
constexpr std::array kNotPrintable{
    Range{0x00, 0x1F},       Range{0x7F, 0x9F},       Range{0xA0, 0xA0},
    Range{0xAD, 0xAD},       Range{0x600, 0x605},     Range{0x61C, 0x61C},
    Range{0x6DD, 0x6DD},     Range{0x70F, 0x70F},     Range{0x890, 0x891},
    Range{0x8E2, 0x8E2},     Range{0x1680, 0x1680},   Range{0x180E, 0x180E},
    Range{0x2000, 0x200F},   Range{0x2028, 0x202F},   Range{0x205F, 0x2064},
    Range{0x2066, 0x206F},   Range{0x3000, 0x3000},   Range{0xE000, 0xF8FF},
    Range{0xFDD0, 0xFDEF},   Range{0xFEFF, 0xFEFF},   Range{0xFFF9, 0xFFFB},
    Range{0xFFFE, 0xFFFF},   Range{0x110BD, 0x110BD}, Range{0x110CD, 0x110CD},
    Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3}, Range{0x1D173, 0x1D17A},
    Range{0xE0001, 0xE0001}, Range{0xE0020, 0xE007F}, Range{0xF0000, 0x10FFFF},
};

bool printable(char32_t cp) {
  if ((cp & 0xFFFE) == 0xFFFE) {
    return false; // the last two code points of every plane are noncharacters
  }
  for (const Range &r : kNotPrintable) {
    if (cp >= r.lo && cp <= r.hi) {
      return false;
    }
  }
  return true;
}

void appendHexEscape(std::string &out, char32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u{";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) {
    out.push_back(buf[--n]);
  }
  out.push_back('}');
}

} // namespace

void appendQuoted(std::string &out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = decodeOne(text, pos);
    switch (cp) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case 0:
      out += "\\0";
      break;
    default:
      if (printable(cp)) {
        appendUtf8(out, cp);
      } else {
        appendHexEscape(out, cp);
      }
    }
  }
  out.push_back('"');
}

std::string quotedForm(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

} // namespace kestal::support
