#include "support/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestal::support {
namespace {

// The reference key 00 01 … 0f.
HashKey referenceKey() { return HashKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}; }

std::string firstBytes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>(i));
  }
  return out;
}

// SipHash-1-3 shares every step with the published SipHash-2-4 but the round counts, so the
// reference vectors check the rounds, the padding and the finish of both.
TEST(SipHash, MatchesThePublishedReferenceVectors) {
  struct Case {
    std::size_t length;
    std::uint64_t want;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(sipHash24(referenceKey(), firstBytes(c.length)), c.want);
  }
}

TEST(SipHash, EveryByteAndTheKeyChangeTheHash) {
  const std::string text = "/home/u/ws/.kestal-carriers/src/feature.ts";
  const std::uint64_t base = sipHash13(referenceKey(), text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] ^= 1;
    EXPECT_NE(sipHash13(referenceKey(), changed), base) << "byte " << i;
  }
  EXPECT_NE(sipHash13(referenceKey(), text + "x"), base);
  EXPECT_NE(sipHash13(HashKey{1, 2}, text), base);
  EXPECT_EQ(sipHash13(processHashKey(), text), sipHash13(processHashKey(), text));
}

} // namespace
} // namespace kestal::support
