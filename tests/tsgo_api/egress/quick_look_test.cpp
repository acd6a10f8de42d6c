#include "tsgo_api/egress/quick_look.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <string_view>

namespace kestal::egress {
namespace {

// Slashes made one, then a plain search; escapes found by their digits.
bool reference(std::string_view text, std::string_view shared) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '%' && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return true;
  }
  std::string a(text);
  std::string b(shared);
  std::replace(a.begin(), a.end(), '\\', '/');
  std::replace(b.begin(), b.end(), '\\', '/');
  return a.find(b) != std::string::npos;
}

TEST(QuickLook, Cases) {
  struct Case {
    std::string_view strings;
    std::string_view shared;
    bool want;
  };
  const Case cases[] = {
      {"", "/.kestal-carriers/", false},
      {"anything", "", true},
      {"/w/src/a.ts label detail", "/.kestal-carriers/", false},
      {"/w/.kestal-carriers/a.ts", "/.kestal-carriers/", true},
      {"C:\\w\\.kestal-carriers\\a.ts", "/.kestal-carriers/", true},
      {"/w\\.kestal-carriers/a.ts", "/.kestal-carriers/", true},
      {"/w/.kestal-carrier%73/a.ts", "/.kestal-carriers/", true},
      {"file:///c%3A/w", "/.kestal-carriers/", true},
      {"%Ff", "/.kestal-carriers/", true},
      // A '%' without two hex digits decodes to nothing.
      {"100% sure, 50%x, %g1, 1%", "/.kestal-carriers/", false},
      // Lengths in front of stored strings: 37 is '%', 92 is '\\'.
      {std::string_view("\x25\0\0\0abc\0\x5c\0\0\0def", 16), "/.kestal-carriers/", false},
      // First and last bytes agree, the middle does not.
      {"/.kestal-xarriers/ /.kestal-carriers_", "/.kestal-carriers/", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.strings) + " / " + std::string(c.shared));
    EXPECT_EQ(mayHoldSpelling(c.strings, c.shared), c.want);
    EXPECT_EQ(reference(c.strings, c.shared), c.want || c.shared.empty());
  }
}

// Every position of buffers long and short enough for the block loop and its end, from several
// alignments, against the reference.
TEST(QuickLook, EveryPositionAgreesWithTheReference) {
  const std::string shareds[] = {"q/z", "/qrs\\", "q" + std::string(40, '/') + "z"};
  for (const std::string &shared : shareds) {
    std::string bent = shared;
    std::replace(bent.begin(), bent.end(), '/', '\\');
    const std::string puts[] = {"%",
                                "%4",
                                "%4F",
                                "%4g",
                                shared,
                                bent,
                                shared.substr(1),
                                shared.substr(0, shared.size() - 1)};
    for (const std::size_t size : {0, 31, 34, 64, 100, 257}) {
      for (std::size_t offset = 0; offset < 3; ++offset) {
        const std::string buffer(offset + size, '.');
        ASSERT_FALSE(mayHoldSpelling(std::string_view(buffer).substr(offset), shared));
        for (std::size_t at = 0; at < size; ++at) {
          for (const std::string &put : puts) {
            std::string copy = buffer;
            const std::size_t n = std::min(put.size(), size - at);
            copy.replace(offset + at, n, put.substr(0, n));
            const std::string_view text = std::string_view(copy).substr(offset, size);
            ASSERT_EQ(mayHoldSpelling(text, shared), reference(text, shared))
                << "shared " << shared << " size " << size << " at " << at << " put " << put;
          }
        }
      }
    }
  }
}

// Texts over a small alphabet with slashes of both kinds and escapes now and then, and shared
// bytes long enough to be found about half the time.
TEST(QuickLook, RandomTextAgreesWithTheReference) {
  std::mt19937 random(20261218);
  auto pick = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  const std::string_view alphabet = "ab/\\";
  int held = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text(pick(0, 300), 'a');
    for (char &c : text)
      c = alphabet[pick(0, alphabet.size() - 1)];
    if (text.size() > 3 && pick(0, 5) == 0)
      text.replace(pick(0, text.size() - 3), 3, pick(0, 1) == 0 ? "%a0" : "%a");
    std::string shared(pick(4, 9), 'a');
    for (char &c : shared)
      c = alphabet[pick(0, alphabet.size() - 1)];
    const bool expected = reference(text, shared);
    held += expected ? 1 : 0;
    EXPECT_EQ(mayHoldSpelling(text, shared), expected) << text << " / " << shared;
  }
  EXPECT_GT(held, 600);
  EXPECT_LT(held, 2400);
}

} // namespace
} // namespace kestal::egress
