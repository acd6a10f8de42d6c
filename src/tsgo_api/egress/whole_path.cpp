/*
 * Tests whether a name ends or a relative path starts at an offset, from the nearby bytes alone.
 */
#include "tsgo_api/egress/whole_path.hpp"

namespace kestal::egress {

bool endsName(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size() || !isNameByte(text[at])) {
    return true;
  }
  return text[at] == '.' && (at + 1 >= text.size() || !isNameByte(text[at + 1]));
}

bool startsRelative(std::string_view text, std::size_t at) noexcept {
  // In "../a" offset 3 steps back to 1, where the first period blocks it.
  if (at >= 2 && text.substr(at - 2, 2) == "./") {
    at -= 2;
  }
  return at == 0 || (!isNameByte(text[at - 1]) && text[at - 1] != '/');
}

} // namespace kestal::egress
