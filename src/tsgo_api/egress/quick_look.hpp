// One pass over many strings at once, before each is asked about: whether any of them could be
// spelled so that its carrier key holds `shared`. Deciding on every large message from tsgo
// while carriers are open starts here, so it runs 32 bytes at a time where the CPU has AVX2.
#pragma once

#include <string_view>

namespace kestal::egress {

// True when `strings` holds a percent escape ('%' and two hex digits) or `shared` with '/' and
// '\\' standing for each other: the ways a text can hold part of a carrier key. Bytes between
// the strings (such as simdjson's lengths) may only make it say true.
[[nodiscard]] bool mayHoldSpelling(std::string_view strings, std::string_view shared) noexcept;

} // namespace kestal::egress
