// The published 64-bit FNV-1a hash over raw bytes, as the control socket's private directory
// name and the wire pin spell it.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestal::support {

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325;

// The hash state `h` after one more byte.
constexpr std::uint64_t fnv1a64Step(std::uint64_t h, unsigned char byte) noexcept {
  constexpr std::uint64_t kPrime = 0x100000001b3;
  return (h ^ byte) * kPrime;
}

// The hash of `bytes`, or their continuation of the hash state `h`.
constexpr std::uint64_t fnv1a64(std::string_view bytes,
                                std::uint64_t h = kFnv1a64OffsetBasis) noexcept {
  for (const char c : bytes) {
    h = fnv1a64Step(h, static_cast<unsigned char>(c));
  }
  return h;
}

} // namespace kestal::support
