// One pass over a buffer for two single bytes and a short needle at once: the egress filter asks
// this of every large message from tsgo while carriers are open, so it runs 32 bytes at a time
// where the CPU has AVX2.
#pragma once

#include <string_view>

namespace kestal::support {

// True when `haystack` holds byte `a`, byte `b` or `needle` (an empty needle is always held).
[[nodiscard]] bool holdsAnyOf(std::string_view haystack, char a, char b,
                              std::string_view needle) noexcept;

} // namespace kestal::support
