/*
 * Checks holdsAnyOf, which tells whether a text contains either of two bytes or a needle. A table
 * pins down the edge cases; the other tests compare it with a plain search built on find, first
 * with a match placed at each position of differently sized buffers, then on random text. The
 * comparisons use '%' and '\' as the two bytes throughout.
 */
#include "support/byte_search.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace kestal::support {
namespace {

// Finding an empty needle succeeds at position 0, so it counts as held even in an empty text, as
// the table below also demands.
bool reference(std::string_view haystack, char a, char b, std::string_view needle) {
  return haystack.find(a) != std::string_view::npos || haystack.find(b) != std::string_view::npos ||
         haystack.find(needle) != std::string_view::npos;
}

TEST(ByteSearch, Cases) {
  struct Case {
    std::string_view haystack;
    std::string_view needle;
    bool held;
  };
  const Case cases[] = {
      {"", "ab", false},
      {"", "", true},
      {"anything", "", true},
      {"x", "x", true},
      {"plain text", "xt", true},
      {"plain text", "tx", false},
      {"50% off", "none", true},
      {"C:\\dir", "none", true},
      {"kestal-carrier", "kestal-carriers/", false},
      {"/w/.kestal-carriers/a.ts", "kestal-carriers/", true},
      // First and last bytes agree, the middle does not.
      {"kestal-xarriers/ kestal-carriers_", "kestal-carriers/", false},
  };
  for (const Case &c : cases) {
    // The two bytes are the same for all rows, so "50% off" is held although its needle "none"
    // does not occur.
    EXPECT_EQ(holdsAnyOf(c.haystack, '%', '\\', c.needle), c.held)
        << c.haystack << " / " << c.needle;
  }
}

// At every position of buffers long and short enough for the block loop and its tail, from
// every alignment, against the plain searches.
TEST(ByteSearch, EveryPositionAgreesWithTheReference) {
  // Lengths 1, 2, 4 and 41. The last does not fit in the sizes 0, 31 and 33, and "qrsq" begins and
  // ends with the same byte.
  const std::string needles[] = {"q", "qz", "qrsq", std::string(40, 'q') + "z"};
  for (const std::string &needle : needles) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33},
                                   std::size_t{64}, std::size_t{100}, std::size_t{257}}) {
      for (std::size_t offset = 0; offset < 4; ++offset) {
        std::string buffer(offset + size, '.');
        const std::string_view haystack = std::string_view(buffer).substr(offset);
        // The '.' filler occurs in no needle, so a later match can come only from what is put in.
        ASSERT_FALSE(holdsAnyOf(haystack, '%', '\\', needle));
        for (std::size_t at = 0; at < size; ++at) {
          // The needle without its first byte is a near miss, such as "rsq"; for "q" it is empty
          // and leaves the buffer unchanged.
          for (const std::string_view put :
               {std::string_view("%"), std::string_view("\\"), std::string_view(needle),
                std::string_view(needle).substr(1)}) {
            std::string copy = buffer;
            // Cuts the inserted text at the buffer's end so the length stays the same: with size
            // 31 and at 30, only the "q" of "qz" is written.
            copy.replace(offset + at, std::min(put.size(), size - at), put.substr(0, size - at));
            const std::string_view text = std::string_view(copy).substr(offset, size);
            ASSERT_EQ(holdsAnyOf(text, '%', '\\', needle), reference(text, '%', '\\', needle))
                << "needle " << needle << " size " << size << " at " << at << " put " << put;
          }
        }
      }
    }
  }
}

// Needles long enough to be found about half the time, and now and then one of the bytes.
TEST(ByteSearch, RandomTextAgreesWithTheReference) {
  // The fixed seed gives the same engine sequence on each run, so a failure can be repeated.
  std::mt19937 random(20261218);
  // Both bounds are inclusive: pick(0, 3) yields the letters a to d.
  auto pick = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  int held = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text(pick(0, 300), 'a');
    for (char &c : text)
      c = static_cast<char>('a' + pick(0, 3));
    // About one text in six gets one of the bytes. The empty check comes first because size() - 1
    // would wrap around.
    if (!text.empty() && pick(0, 5) == 0)
      text[pick(0, text.size() - 1)] = pick(0, 1) == 0 ? '%' : '\\';
    std::string needle(pick(3, 7), 'a');
    for (char &c : needle)
      c = static_cast<char>('a' + pick(0, 3));
    const bool expected = reference(text, '%', '\\', needle);
    held += expected ? 1 : 0;
    EXPECT_EQ(holdsAnyOf(text, '%', '\\', needle), expected) << text << " / " << needle;
  }
  // Between 20% and 80% of the 3000 rounds must be matches; a lopsided mix would hardly test one
  // of the two answers.
  EXPECT_GT(held, 600);
  EXPECT_LT(held, 2400);
}

} // namespace
} // namespace kestal::support
