// The strings of a parsed document in storage order, read off simdjson's documented tape: one
// word per value (two for numbers), the type in the top byte; a string's word holds its offset in
// the string buffer, where a 4-byte length precedes its bytes. Several times faster than walking
// the document's elements, which matters because every message from tsgo is scanned while
// carriers are open.
//
// Two scans give the same answers. The word-by-word one reads every string's length. The wide
// one (x86-64 with AVX-512) takes eight words at a time and tells a string's length from where
// the next string starts (simdjson stores them one after another, in tape order), so it only
// reads the length of a string that may be long enough.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#define KESTAL_WIDE_TAPE_SCAN 1
#endif

namespace kestal::framing::tape {

inline constexpr std::uint64_t kPayload = simdjson::internal::JSON_VALUE_MASK;
// Below this many words the wide scan's set-up is not worth it.
inline constexpr std::size_t kWideFromWords = 64;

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
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

// Same answers as anyStringByWord; only where wideScanAvailable().
template <class Test>
[[gnu::target("avx512f")]] bool anyStringWide(const simdjson::dom::document &document,
                                              std::size_t minLength, Test &test) {
  const Buffers buffers(document);
  const std::uint64_t *tape = buffers.tape;
  const std::size_t end = rootEnd(tape);
  // A string and its length take at least this many bytes before the next string starts.
  const auto longGap = static_cast<long long>(minLength + sizeof(std::uint32_t));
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

  const __m512i quote = _mm512_set1_epi64('"');
  const __m512i int64Tag = _mm512_set1_epi64('l');
  const __m512i uint64Tag = _mm512_set1_epi64('u');
  const __m512i doubleTag = _mm512_set1_epi64('d');
  const __m512i payload = _mm512_set1_epi64(static_cast<long long>(kPayload));
  const __m512i gap = _mm512_set1_epi64(longGap);
  const __m512i previousLane = _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 0);
  // The zero-masked forms: g++ 12 warns about the undefined source of the plain ones.
  constexpr __mmask8 kAll = 0xFF;
  unsigned afterNumberTag = 0; // whether the word before this block has a number tag's top byte
  for (; i + 8 <= end; i += 8) {
    const __m512i words = _mm512_loadu_si512(tape + i);
    const __m512i types = _mm512_maskz_srli_epi64(kAll, words, 56);
    unsigned strings = _mm512_cmpeq_epi64_mask(types, quote);
    const unsigned numbers = _mm512_cmpeq_epi64_mask(types, int64Tag) |
                             _mm512_cmpeq_epi64_mask(types, uint64Tag) |
                             _mm512_cmpeq_epi64_mask(types, doubleTag);
    // A '"' after a number tag's top byte may be that number's second word: settle it.
    for (unsigned doubtful = strings & ((numbers << 1) | afterNumberTag); doubtful != 0;
         doubtful &= doubtful - 1) {
      const unsigned lane = static_cast<unsigned>(__builtin_ctz(doubtful));
      if (!startsValue(tape, i + lane))
        strings &= ~(1u << lane);
    }
    afterNumberTag = (numbers >> 7) & 1;
    if (strings == 0)
      continue;
    // The block's string offsets side by side, each lane beside the offset of the string before.
    const __m512i offsets = _mm512_maskz_compress_epi64(static_cast<__mmask8>(strings),
                                                        _mm512_and_si512(words, payload));
    const __m512i before =
        _mm512_mask_set1_epi64(_mm512_maskz_permutexvar_epi64(kAll, previousLane, offsets), 1,
                               static_cast<long long>(last));
    // Lanes past the block's strings hold 0 and give no gap.
    unsigned longOnes = _mm512_cmpge_epi64_mask(_mm512_sub_epi64(offsets, before), gap);
    if (longOnes != 0) {
      alignas(64) std::uint64_t starts[8];
      _mm512_store_si512(starts, before);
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
      if (offset - last >= static_cast<std::uint64_t>(longGap) && check(last))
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
