/*
 * Checks the quoted form of a string against literal text: printable input stays as it is,
 * including accented letters and emoji, while double quotes, backslashes, control characters and
 * invisible separators come out as escapes.
 */
#include "support/quoted.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestal::support {
namespace {

TEST(QuotedForm, EscapesQuotesControlsAndNonPrintables) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  // Inputs are raw UTF-8 bytes, and a literal is split where the next letter is a hex digit, since
  // \xa0b would be read as one escape.
  const Case cases[] = {
      {"plain option name", "--bogus", R"("--bogus")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"tab cr lf", "a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {"nul", std::string("a\0b", 3), R"("a\0b")"},
      {"other control as hex", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"non-ascii letters stay", "caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"single quote stays", "it's", R"("it's")"},
      {"no-break space escaped",
       "a\xc2\xa0"
       "b",
       R"("a\u{a0}b")"},
      {"line separator escaped", "\xe2\x80\xa8", R"("\u{2028}")"},
      {"zero width space escaped", "\xe2\x80\x8b", R"("\u{200b}")"},
      {"emoji stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quotedForm(c.input), c.want);
  }
}

} // namespace
} // namespace kestal::support
