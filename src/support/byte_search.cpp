/*
 * Answers whether a buffer holds either of two bytes or a needle. The public function settles the
 * empty needle itself, then picks the 32-byte-wide AVX2 scan or the plain library scan by what the
 * CPU supports. The wide scan leaves the tail it cannot load whole to the plain one, so both give
 * the same answer.
 */
#include "support/byte_search.hpp"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestal::support {
namespace {

bool holdsAnyOfByByte(std::string_view haystack, char a, char b, std::string_view needle) {
  return haystack.find(a) != std::string_view::npos || haystack.find(b) != std::string_view::npos ||
         ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

#if defined(__x86_64__)
// Compares every position with the needle's first and last bytes together (one load for each),
// and only where both agree with the bytes between.
[[gnu::target("avx2")]] bool holdsAnyOfWide(std::string_view haystack, char a, char b,
                                            std::string_view needle) {
  const char *at = haystack.data();
  const std::size_t n = haystack.size();
  const std::size_t m = needle.size();
  const __m256i byteA = _mm256_set1_epi8(a);
  const __m256i byteB = _mm256_set1_epi8(b);
  const __m256i first = _mm256_set1_epi8(needle.front());
  const __m256i last = _mm256_set1_epi8(needle.back());
  std::size_t i = 0;
  // The second load ends at index i + m + 30, which must stay below n. With m = 4 and n = 40, i =
  // 0 passes (35 <= 40) and i = 32 does not, so the last 8 bytes go to the byte scan.
  for (; i + m + 31 <= n; i += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + i));
    const __m256i ends = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + i + m - 1));
    const __m256i bytes =
        _mm256_or_si256(_mm256_cmpeq_epi8(block, byteA), _mm256_cmpeq_epi8(block, byteB));
    const __m256i starts =
        _mm256_and_si256(_mm256_cmpeq_epi8(block, first), _mm256_cmpeq_epi8(ends, last));
    if (_mm256_testz_si256(_mm256_or_si256(bytes, starts), _mm256_or_si256(bytes, starts)))
      continue;
    if (_mm256_movemask_epi8(bytes) != 0)
      return true;
    // Each set bit is a possible needle start within the block; clearing the lowest one moves on
    // to the next.
    for (auto candidates = static_cast<unsigned>(_mm256_movemask_epi8(starts)); candidates != 0;
         candidates &= candidates - 1) {
      const std::size_t start = i + static_cast<std::size_t>(__builtin_ctz(candidates));
      if (std::memcmp(at + start + 1, needle.data() + 1, m - 1) == 0)
        return true;
    }
  }
  // The bytes from i on, and needles that start there.
  return holdsAnyOfByByte(haystack.substr(i), a, b, needle);
}
#endif

} // namespace

bool holdsAnyOf(std::string_view haystack, char a, char b, std::string_view needle) noexcept {
  // Must come first: the wide scan takes front() and back() of the needle and computes m - 1.
  if (needle.empty())
    return true;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide)
    return holdsAnyOfWide(haystack, a, b, needle);
#endif
  return holdsAnyOfByByte(haystack, a, b, needle);
}

} // namespace kestal::support
