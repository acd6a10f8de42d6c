// A keyed hash for tables whose keys come from outside the process (carrier paths a companion
// chooses): SipHash-1-3 over every byte, under a key drawn once per process from the kernel's
// random source. Without the key nobody can choose texts that collide, so such a table stays
// fast whatever it is fed. Pure apart from drawing the key; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestal::support {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-1-3 of `bytes` under `key`: what the tables use.
[[nodiscard]] std::uint64_t sipHash13(const HashKey &key, std::string_view bytes) noexcept;
// SipHash-2-4, the published reference variant, which shares every step but the round counts.
[[nodiscard]] std::uint64_t sipHash24(const HashKey &key, std::string_view bytes) noexcept;

// This process's key, drawn on first use.
[[nodiscard]] const HashKey &processHashKey() noexcept;

// A hasher for unordered containers of strings, with lookups by string_view.
struct KeyedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(sipHash13(processHashKey(), text));
  }
};

} // namespace kestal::support
