// The strings of a parsed document in storage order, read off simdjson's documented tape: one
// word per value (two for numbers), the type in the top byte; a string's word holds its offset in
// the string buffer, where a 4-byte length precedes its bytes. Several times faster than walking
// the document's elements, which matters because every message from tsgo is scanned while
// carriers are open.
//
// Two scans give the same answers. The word-by-word one reads every string's length. The wide
// one (x86-64 with AVX2) takes four words at a time and tells a string's length from where the
// next string starts (simdjson stores them one after another, in tape order), so it only reads
// the length of a string that may be long enough.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#define KESTAL_WIDE_TAPE_SCAN 1
#endif

namespace kestal::framing::tape {

// The tape is simdjson's internal layout, read here as simdjson 3.0 writes it; another major or
// minor version must be checked against this file (and its tests) before the build accepts it.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0,
              "tape_strings.hpp reads simdjson 3.0's tape layout; check it against this version");
inline constexpr std::uint64_t kPayload = simdjson::internal::JSON_VALUE_MASK;
static_assert(kPayload == 0x00FF'FFFF'FFFF'FFFFull, "a tape word's type is its top byte");
// Below this many words the wide scan's set-up is not worth it.
inline constexpr std::size_t kWideFromWords = 32;

inline char typeOf(std::uint64_t word) noexcept { return static_cast<char>(word >> 56); }

// A number's tag. The word after it is the number itself, whose top byte can be anything.
inline bool isNumberTag(char type) noexcept { return type == 'l' || type == 'u' || type == 'd'; }

// The words of the root value: [1, end).
inline std::size_t rootEnd(const std::uint64_t *tape) noexcept {
  const char root = typeOf(tape[1]);
  if (root == '{' || root == '[')
    return static_cast<std::uint32_t>(tape[1]); // just past the matching close
  return isNumberTag(root) ? 3 : 2;
}

// Whether word `i` starts a value rather than being a number's second word. Word 1 starts one;
// so does every word after one whose top byte is no number tag (that word is either another
// value's start or a number's second word). From there the values are stepped through.
inline bool startsValue(const std::uint64_t *tape, std::size_t i) noexcept {
  std::size_t at = i;
  while (at > 1 && isNumberTag(typeOf(tape[at - 1])))
    --at;
  while (at < i)
    at += isNumberTag(typeOf(tape[at])) ? 2 : 1;
  return at == i;
}

struct Buffers {
  const std::uint64_t *tape;
  const std::uint8_t *strings;

  explicit Buffers(const simdjson::dom::document &document) noexcept
      : tape(document.tape.get()), strings(document.string_buf.get()) {}

  [[nodiscard]] std::string_view string(std::uint64_t offset) const noexcept {
    const std::uint8_t *at = strings + offset;
    std::uint32_t length;
    std::memcpy(&length, at, sizeof length);
    return {reinterpret_cast<const char *>(at + sizeof length), length};
  }
};

// The document's strings as simdjson stores them, back to back in tape order (each as a 4-byte
// length, its bytes and a NUL), through the end of the last one. None when the last string
// cannot be told cheaply (a number's second word that looks like one).
inline std::optional<std::string_view>
storedStrings(const simdjson::dom::document &document) noexcept {
  const Buffers buffers(document);
  for (std::size_t i = rootEnd(buffers.tape); i-- > 1;) {
    if (typeOf(buffers.tape[i]) != '"')
      continue;
    if (!startsValue(buffers.tape, i))
      return std::nullopt;
    const std::uint64_t offset = buffers.tape[i] & kPayload;
    return std::string_view(reinterpret_cast<const char *>(buffers.strings),
                            offset + sizeof(std::uint32_t) + buffers.string(offset).size());
  }
  return std::string_view();
}

// Asks `test` about every string at least `minLength` bytes long, member names and values alike,
// in document order, until it answers true.
template <class Test>
bool anyStringByWord(const simdjson::dom::document &document, std::size_t minLength, Test &test) {
  const Buffers buffers(document);
  const std::size_t end = rootEnd(buffers.tape);
  for (std::size_t i = 1; i < end; ++i) {
    const char type = typeOf(buffers.tape[i]);
    if (type == '"') {
      const std::string_view text = buffers.string(buffers.tape[i] & kPayload);
      if (text.size() >= minLength && test(text))
        return true;
    } else if (isNumberTag(type)) {
      ++i;
    }
  }
  return false;
}

#ifdef KESTAL_WIDE_TAPE_SCAN
inline bool wideScanAvailable() noexcept {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// For each pattern of strings among four words: where each word finds the string before it
// within the four (as 32-bit lane pairs for a permute), and which words have none there.
struct PreviousString {
  alignas(32) std::int32_t lanes[16][8];
  alignas(32) std::int64_t none[16][4];
};

inline constexpr PreviousString kPreviousString = [] {
  PreviousString table{};
  for (int strings = 0; strings < 16; ++strings) {
    int previous = -1;
    for (int word = 0; word < 4; ++word) {
      const int from = previous < 0 ? 0 : previous;
      table.lanes[strings][2 * word] = 2 * from;
      table.lanes[strings][2 * word + 1] = 2 * from + 1;
      table.none[strings][word] = previous < 0 ? -1 : 0;
      if ((strings >> word) & 1)
        previous = word;
    }
  }
  return table;
}();

// Bit k set when 64-bit lane k is all ones.
[[gnu::target("avx2")]] inline unsigned laneMask(__m256i lanes) noexcept {
  return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(lanes)));
}

// Same answers as anyStringByWord; only where wideScanAvailable().
template <class Test>
[[gnu::target("avx2")]] bool anyStringWide(const simdjson::dom::document &document,
                                           std::size_t minLength, Test &test) {
  const Buffers buffers(document);
  const std::uint64_t *tape = buffers.tape;
  const std::size_t end = rootEnd(tape);
  // A string and its length take at least this many bytes before the next string starts.
  const std::size_t longGap = minLength + sizeof(std::uint32_t);
  auto check = [&](std::uint64_t offset) {
    const std::string_view text = buffers.string(offset);
    return text.size() >= minLength && test(text);
  };

  // The first string has none before it to be measured against.
  std::size_t i = 1;
  while (i < end && typeOf(tape[i]) != '"')
    i += isNumberTag(typeOf(tape[i])) ? 2 : 1;
  if (i >= end)
    return false;
  std::uint64_t last = tape[i] & kPayload; // the latest string's offset, not yet measured
  ++i;

  const __m256i quote = _mm256_set1_epi64x('"');
  const __m256i int64Tag = _mm256_set1_epi64x('l');
  const __m256i uint64Tag = _mm256_set1_epi64x('u');
  const __m256i doubleTag = _mm256_set1_epi64x('d');
  const __m256i payload = _mm256_set1_epi64x(static_cast<long long>(kPayload));
  const __m256i shortGap = _mm256_set1_epi64x(static_cast<long long>(longGap - 1));
  unsigned afterNumberTag = 0; // whether the word before this block has a number tag's top byte
  for (; i + 4 <= end; i += 4) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(tape + i));
    const __m256i types = _mm256_srli_epi64(words, 56);
    unsigned strings = laneMask(_mm256_cmpeq_epi64(types, quote));
    const unsigned numbers = laneMask(_mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi64(types, int64Tag), _mm256_cmpeq_epi64(types, uint64Tag)),
        _mm256_cmpeq_epi64(types, doubleTag)));
    // A '"' after a number tag's top byte may be that number's second word: settle it.
    for (unsigned doubtful = strings & ((numbers << 1) | afterNumberTag); doubtful != 0;
         doubtful &= doubtful - 1) {
      const unsigned word = static_cast<unsigned>(__builtin_ctz(doubtful));
      if (!startsValue(tape, i + word))
        strings &= ~(1u << word);
    }
    afterNumberTag = (numbers >> 3) & 1;
    if (strings == 0)
      continue;
    // Each string word beside the offset of the string before it; the gap between them is
    // that string's length and more.
    const __m256i offsets = _mm256_and_si256(words, payload);
    const __m256i before = _mm256_blendv_epi8(
        _mm256_permutevar8x32_epi32(offsets, _mm256_load_si256(reinterpret_cast<const __m256i *>(
                                                 kPreviousString.lanes[strings]))),
        _mm256_set1_epi64x(static_cast<long long>(last)),
        _mm256_load_si256(reinterpret_cast<const __m256i *>(kPreviousString.none[strings])));
    unsigned longOnes =
        laneMask(_mm256_cmpgt_epi64(_mm256_sub_epi64(offsets, before), shortGap)) & strings;
    if (longOnes != 0) {
      alignas(32) std::uint64_t starts[4];
      _mm256_store_si256(reinterpret_cast<__m256i *>(starts), before);
      for (; longOnes != 0; longOnes &= longOnes - 1) {
        if (check(starts[__builtin_ctz(longOnes)]))
          return true;
      }
    }
    last = tape[i + 31 - static_cast<unsigned>(__builtin_clz(strings))] & kPayload;
  }

  // The last few words one by one, from a word known to start a value.
  if (i < end && !startsValue(tape, i))
    ++i;
  for (; i < end; ++i) {
    const char type = typeOf(tape[i]);
    if (type == '"') {
      const std::uint64_t offset = tape[i] & kPayload;
      if (offset - last >= longGap && check(last))
        return true;
      last = offset;
    } else if (isNumberTag(type)) {
      ++i;
    }
  }
  return check(last);
}
#endif

template <class Test>
bool anyString(const simdjson::dom::document &document, std::size_t minLength, Test &test) {
#ifdef KESTAL_WIDE_TAPE_SCAN
  if (rootEnd(document.tape.get()) >= kWideFromWords && wideScanAvailable())
    return anyStringWide(document, minLength, test);
#endif
  return anyStringByWord(document, minLength, test);
}

} // namespace kestal::framing::tape
