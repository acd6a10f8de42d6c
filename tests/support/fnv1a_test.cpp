/*
 * Pins fnv1a64 to known 64-bit results and checks that hashing can go on from an earlier state, so
 * a text may be hashed in pieces.
 */
#include "support/fnv1a.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestal::support {
namespace {

TEST(Fnv1a64, MatchesPublishedVectorsAndTreatsBytesAsUnsigned) {
  struct Case {
    std::string_view name;
    std::string input;
    std::uint64_t want;
  };
  // The last input gives its length, 2, because a plain literal would end at the nul.
  const Case cases[] = {
      {"empty is the offset basis", "", 0xcbf29ce484222325},
      {"one letter", "a", 0xaf63dc4c8601ec8c},
      {"word", "foobar", 0x85944171f73967e8},
      {"high byte", "\xff", 0xaf64724c8602eb6e},
      {"high byte then nul", std::string("\x80\0", 2), 0x09e58807b65d046d},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fnv1a64(c.input), c.want);
  }
}

TEST(Fnv1a64, ContinuesFromAGivenState) {
  EXPECT_EQ(fnv1a64("bar", fnv1a64("foo")), fnv1a64("foobar"));
  EXPECT_EQ(fnv1a64Step(kFnv1a64OffsetBasis, 'a'), 0xaf63dc4c8601ec8cu);
}

} // namespace
} // namespace kestal::support
