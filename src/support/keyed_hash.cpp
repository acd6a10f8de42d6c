/*
 * Computes SipHash with a choice of round counts and supplies the per-process key for it. The
 * input is absorbed as 8-byte words into a four-word state, then a last word carries the leftover
 * bytes and the length. The key comes from the kernel, or from clock, process id and a stack
 * address when the kernel cannot fill it at once.
 */
#include "support/keyed_hash.hpp"

#include <chrono>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>

namespace kestal::support {
namespace {

// `b` must lie in 1 to 63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::uint64_t load8(const char *at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word); // x86-64 and aarch64 Linux are little-endian
  return word;
}

// SipHash-c-d: c rounds per message word, d at the end.
template <int C, int D> std::uint64_t sipHash(const HashKey &key, std::string_view bytes) noexcept {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
          key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto absorb = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) {
      s.round();
    }
    s.v0 ^= m;
  };
  const std::size_t n = bytes.size();
  const char *at = bytes.data();
  // Rounds n down to a multiple of 8: 13 bytes give one full word and 5 left over.
  const char *const end = at + (n & ~std::size_t{7});
  for (; at != end; at += 8) {
    absorb(load8(at));
  }
  // The low byte of the length takes the top 8 bits; at most 7 leftover bytes fill the rest, so
  // they never overlap. For n = 13, 0x0d sits on top and the 5 bytes in bits 0 to 39.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  }
  absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) {
    s.round();
  }
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

HashKey drawKey() {
  HashKey key;
  unsigned char bytes[sizeof key];
  std::size_t filled = 0;
  // Non-blocking: a pool not yet seeded must not hold up the shim's start; the fallback below
  // is still unknown to anyone outside the process.
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, GRND_NONBLOCK);
    // Any failure, an interrupted call included, ends the loop; a short read only continues it.
    if (n <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled == sizeof bytes) {
    std::memcpy(&key, bytes, sizeof key);
    return key;
  }
  const auto now = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  const auto where = reinterpret_cast<std::uintptr_t>(&key);
  key.k0 = now ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  key.k1 = static_cast<std::uint64_t>(where) * 0x9e3779b97f4a7c15ULL ^ rotl(now, 29);
  return key;
}

} // namespace

std::uint64_t sipHash13(const HashKey &key, std::string_view bytes) noexcept {
  return sipHash<1, 3>(key, bytes);
}

std::uint64_t sipHash24(const HashKey &key, std::string_view bytes) noexcept {
  return sipHash<2, 4>(key, bytes);
}

const HashKey &processHashKey() noexcept {
  // Initialised once even when threads race here; the key must not change later, or stored hashes
  // would no longer match.
  static const HashKey key = drawKey();
  return key;
}

} // namespace kestal::support
