// ASCII case folding for protocol tokens (header names, device names); every other byte,
// including each byte of a multi-byte UTF-8 character, is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace kestal::support {

constexpr char asciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    c = asciiLower(c);
  }
  return out;
}

} // namespace kestal::support
