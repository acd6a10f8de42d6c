/*
 * Checks the handling of UTF-8 text: validation, replacement of broken bytes, the wording of
 * errors, trimming, and the decoding and encoding of single code points. Tables of hand-picked
 * byte strings come first, then a generated set of texts is judged against simdjson and the C
 * library, and finally each scalar value is encoded and decoded again. The generated test ties the
 * functions together: valid text must pass unchanged, and broken text must be reported by both
 * checks and become valid once repaired.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

namespace kestal::support {
namespace {

TEST(Utf8Validation, RefusesMalformedSequences) {
  struct Case {
    std::string_view name;
    std::string input;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "--lsp", true},
      {"two and three byte", "\xc3\xa9\xe2\x82\xac", true},
      {"four byte", "\xf0\x9f\x98\x80", true},
      {"replacement char itself", "\xef\xbf\xbd", true},
      {"lone continuation", "\x80", false},
      {"truncated", "\xe2\x82", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"latin-1 byte", "caf\xe9", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.input), c.valid);
  }
}

TEST(ToUtf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  const std::string r = "\xef\xbf\xbd";
  // One U+FFFD stands for the longest run of bytes that could still begin a valid character. E2 82
  // is such a run, so it gives one; after E0 the second byte must lie in A0 to BF, so E0 80 AF
  // breaks at each byte and gives three.
  const Case cases[] = {
      {"valid text unchanged", "/tmp/\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",
       "/tmp/\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"stray byte",
       "a\xff"
       "b",
       "a" + r + "b"},
      {"lone continuation", "\x80", r},
      {"truncated three-byte sequence is one subpart", "a\xe2\x82", "a" + r},
      {"truncated sequence before ascii", "\xe2\x82x", r + "x"},
      {"overlong two-byte", "\xc0\xaf", r + r},
      {"overlong three-byte", "\xe0\x80\xaf", r + r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"truncated four-byte then valid",
       "\xf0\x9f\x98"
       "a",
       r + "a"},
      {"nul stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toUtf8Lossy(c.input), c.want);
  }
}

TEST(ToUtf8Lossy, MatchesTheUnicodeSubstitutionExample) {
  // The Unicode standard's example of U+FFFD substitution of maximal subparts.
  const std::string r = "\xef\xbf\xbd";
  // F1 80 80, E1 80 and C2 are each cut short and give one replacement apiece before b; the 80
  // before c and the pair 80 BF before d are lone continuation bytes, one replacement per byte.
  EXPECT_EQ(toUtf8Lossy("\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64"),
            "a" + r + r + r + "b" + r + "c" + r + r + "d");
}

TEST(Utf8Problem, NamesTheFirstBadSequence) {
  struct Case {
    std::string_view name;
    std::string input;
    std::optional<std::string> want;
  };
  // The index is that of the first byte of the bad sequence, and the length covers the bytes up to
  // the one that broke it: in a F0 9F 98 x the sequence starts at 1 and 3 bytes are counted, not
  // the x. When the text simply ends too early no length is given, since more input could complete
  // it.
  const Case cases[] = {
      {"valid", "Content-Type: \xc3\xa9", std::nullopt},
      {"empty", "", std::nullopt},
      {"stray byte", "ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"bad third byte", "\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"bad fourth byte", "a\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"surrogate", "\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ends inside", "ok\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
      {"first of two problems", "\xc3\xa9\xc0\xaf\xe2",
       "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8Problem(c.input), c.want);
  }
}

TEST(TrimWhiteSpace, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  // White space is judged by the Unicode property and not by look: U+00A0, U+3000, U+2028 and
  // U+0085 are removed, while U+200B lacks the property and stays.
  const Case cases[] = {
      {"ascii", " \t 12\r\n", "12"},
      {"no-break and ideographic spaces",
       "\xc2\xa0"
       "12\xe3\x80\x80",
       "12"},
      {"inner space stays", " 1 2 ", "1 2"},
      {"all white space", "\xe2\x80\xa8 \xc2\x85", ""},
      {"zero width space is not white space",
       "\xe2\x80\x8b"
       "1",
       "\xe2\x80\x8b"
       "1"},
      {"non-white multi-byte at the end", "1\xc3\xa9", "1\xc3\xa9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimWhiteSpace(c.input), c.want);
  }
}

// Bytes around every boundary the decoder draws: ASCII, continuation ranges, the leads that
// narrow the second byte, and bytes that never appear in UTF-8.
constexpr std::array<unsigned char, 25> kEdgeBytes = {
    0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
    0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};

// Every text of one and two bytes, and every text of three and four edge bytes.
std::vector<std::string> generatedTexts() {
  // The result holds 256 + 65536 + 15625 + 390625 = 472042 texts; one more position or many more
  // edge bytes would multiply the run time.
  std::vector<std::string> out;
  for (int a = 0; a < 256; ++a) {
    out.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      out.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  for (unsigned char a : kEdgeBytes) {
    for (unsigned char b : kEdgeBytes) {
      for (unsigned char c : kEdgeBytes) {
        const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        out.push_back(three);
        for (unsigned char d : kEdgeBytes) {
          out.push_back(three + static_cast<char>(d));
        }
      }
    }
  }
  return out;
}

// The code points of valid text as the C library's UTF-8 locale decodes them.
std::u32string decodedByLibc(const std::string &text) {
  std::u32string out;
  std::mbstate_t state{};
  std::size_t pos = 0;
  while (pos < text.size()) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + pos, text.size() - pos, &state);
    // mbrtowc returns 0 for a NUL byte instead of its length, so the position has to be moved by
    // hand or the loop would never end.
    if (n == 0) {
      out.push_back(0);
      ++pos;
      continue;
    }
    // Failure is reported as the two largest size_t values, which are greater than any remaining
    // length, so one test covers both.
    if (n > text.size() - pos) {
      out.push_back(kReplacementCharacter);
      break;
    }
    out.push_back(static_cast<char32_t>(wc));
    pos += n;
  }
  return out;
}

std::u32string decodedHere(const std::string &text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Sequence sequence = decodeUtf8(text, pos);
    out.push_back(sequence.codePoint);
    pos += sequence.length;
  }
  return out;
}

TEST(Utf8Decoder, AgreesWithIndependentDecoders) {
  // simdjson's validator judges well-formedness; the C library's UTF-8 locale (which accepts
  // more than the standard allows, so it is asked about valid text only) gives the code points.
  const char *previous = std::setlocale(LC_CTYPE, nullptr);
  // Copied because the pointer belongs to the C library and the next setlocale call may overwrite
  // the text.
  const std::string saved = previous == nullptr ? "C" : previous;
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  std::size_t valid = 0;
  for (const std::string &text : generatedTexts()) {
    const bool want = simdjson::validate_utf8(text.data(), text.size());
    ASSERT_EQ(isValidUtf8(text), want) << testing::PrintToString(text);
    ASSERT_EQ(utf8Problem(text).has_value(), !want) << testing::PrintToString(text);
    if (want) {
      ++valid;
      ASSERT_EQ(decodedHere(text), decodedByLibc(text)) << testing::PrintToString(text);
      ASSERT_EQ(toUtf8Lossy(text), text);
    } else {
      ASSERT_TRUE(simdjson::validate_utf8(toUtf8Lossy(text))) << testing::PrintToString(text);
    }
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  // Guards the generator: both outcomes must be well represented.
  EXPECT_GT(valid, 10000u);
}

TEST(Utf8Decoder, RoundTripsEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are code points but not scalar values and have no valid UTF-8 form. Leaving out
    // these 2048 leaves 1112064 values to check.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    std::string text;
    appendUtf8(text, cp);
    const Utf8Sequence sequence = decodeUtf8(text, 0);
    ASSERT_TRUE(sequence.wellFormed()) << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(sequence.codePoint, cp);
    ASSERT_EQ(sequence.length, text.size());
    ASSERT_TRUE(simdjson::validate_utf8(text.data(), text.size()))
        << static_cast<std::uint32_t>(cp);
  }
}

} // namespace
} // namespace kestal::support
