// Hexadecimal digits, as percent escapes and JSON's \u escapes spell them.
#pragma once

namespace kestal::support {

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

} // namespace kestal::support
