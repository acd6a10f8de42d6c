/*
 * Scans a run of bytes for a percent escape or for the shared text with slash and backslash taken
 * as equal, and stops at the first hit. The wide scan handles blocks of 32 start positions and
 * leaves the rest to the byte-by-byte scan, which does the whole job where AVX2 is absent. Both
 * share the same two tests, so they give the same answer.
 */
#include "tsgo_api/egress/quick_look.hpp"

#include "support/hex.hpp"

#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestal::egress {
namespace {

char slashed(char c) { return c == '\\' ? '/' : c; }

bool escapeAt(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text[at] == '%' && support::hexDigitValue(text[at + 1]) >= 0 &&
         support::hexDigitValue(text[at + 2]) >= 0;
}

// `shared` from its second byte on, at `at`; the first has been compared.
bool restAt(std::string_view text, std::size_t at, std::string_view shared) {
  for (std::size_t k = 1; k < shared.size(); ++k) {
    if (slashed(text[at + k]) != slashed(shared[k]))
      return false;
  }
  return true;
}

// Positions [from, text.size()) one by one.
bool mayHoldSpellingFrom(std::string_view text, std::size_t from, std::string_view shared) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (escapeAt(text, at))
      return true;
    // The length check must come first, because restAt indexes the text without checking bounds.
    if (at + shared.size() <= text.size() && slashed(text[at]) == slashed(shared[0]) &&
        restAt(text, at, shared))
      return true;
  }
  return false;
}

#if defined(__x86_64__)
// Each position is compared with '%' and with the first and last bytes of `shared` (one load for
// each end); only where those agree are the rest looked at.
[[gnu::target("avx2")]] bool mayHoldSpellingWide(std::string_view text, std::string_view shared) {
  const char *at = text.data();
  const std::size_t n = text.size();
  const std::size_t m = shared.size();
  // A byte that is neither slash maps to itself, so its second comparison changes nothing.
  const auto other = [](char c) { return c == '/' ? '\\' : c == '\\' ? '/' : c; };
  const __m256i percent = _mm256_set1_epi8('%');
  const __m256i first = _mm256_set1_epi8(shared.front());
  const __m256i firstOther = _mm256_set1_epi8(other(shared.front()));
  const __m256i last = _mm256_set1_epi8(shared.back());
  const __m256i lastOther = _mm256_set1_epi8(other(shared.back()));
  // With n = 100 and m = 5, blocks start at 0, 32 and 64; the last load ends at byte 99, and the
  // tail starts at 96.
  std::size_t i = 0;
  // The last load ends at i + m + 30; escapeAt checks its own bounds.
  for (; i + m + 31 <= n; i += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + i));
    const __m256i ends = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + i + m - 1));
    const __m256i escapes = _mm256_cmpeq_epi8(block, percent);
    const __m256i starts = _mm256_and_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(block, first), _mm256_cmpeq_epi8(block, firstOther)),
        _mm256_or_si256(_mm256_cmpeq_epi8(ends, last), _mm256_cmpeq_epi8(ends, lastOther)));
    const __m256i any = _mm256_or_si256(escapes, starts);
    if (_mm256_testz_si256(any, any))
      continue;
    // Bit k of the mask stands for position i + k, and found &= found - 1 clears the lowest set
    // bit, so candidates come in ascending order.
    for (auto found = static_cast<unsigned>(_mm256_movemask_epi8(escapes)); found != 0;
         found &= found - 1) {
      if (escapeAt(text, i + static_cast<std::size_t>(__builtin_ctz(found))))
        return true;
    }
    for (auto found = static_cast<unsigned>(_mm256_movemask_epi8(starts)); found != 0;
         found &= found - 1) {
      if (restAt(text, i + static_cast<std::size_t>(__builtin_ctz(found)), shared))
        return true;
    }
  }
  // Positions from i on are still unchecked; a text shorter than m + 31 bytes is scanned here
  // entirely.
  return mayHoldSpellingFrom(text, i, shared);
}
#endif

} // namespace

bool mayHoldSpelling(std::string_view strings, std::string_view shared) noexcept {
  // Answering here also keeps front(), back() and shared[0] off an empty view.
  if (shared.empty())
    return true;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide)
    return mayHoldSpellingWide(strings, shared);
#endif
  return mayHoldSpellingFrom(strings, 0, shared);
}

} // namespace kestal::egress
