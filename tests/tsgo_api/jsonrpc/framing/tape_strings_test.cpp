#include "tsgo_api/jsonrpc/framing/tape_strings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestal::framing::tape {
namespace {

// Numbers whose second tape word has the top byte of a string ('"') or of a number tag ('l',
// 'd', 'u'), as integers and as doubles, and one beyond int64.
const std::vector<std::string> kLookalikes = {"2449958197289549824",
                                              "6.406665904585923e-145",
                                              "7782220156096217088",
                                              "1.6832434884954795e+212",
                                              "7205759403792793600",
                                              "4.946608029462091e+173",
                                              "8430738502437568512",
                                              "3.75375841440235e+255",
                                              "11673330234144325632",
                                              "-1e-144",
                                              "0",
                                              "true",
                                              "null"};

// What the element walk sees: member names and string values, in document order.
void walk(simdjson::dom::element value, std::size_t minLength, std::vector<std::string> &out) {
  switch (value.type()) {
  case simdjson::dom::element_type::STRING:
    if (value.get_string().value_unsafe().size() >= minLength)
      out.emplace_back(value.get_string().value_unsafe());
    break;
  case simdjson::dom::element_type::ARRAY: {
    // Named first: the range of a temporary result would not outlive the loop's start.
    const simdjson::dom::array array = value.get_array().value_unsafe();
    for (simdjson::dom::element child : array)
      walk(child, minLength, out);
    break;
  }
  case simdjson::dom::element_type::OBJECT: {
    const simdjson::dom::object object = value.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair field : object) {
      if (field.key.size() >= minLength)
        out.emplace_back(field.key);
      walk(field.value, minLength, out);
    }
    break;
  }
  default:
    break;
  }
}

enum class Scan { ByWord, Wide, Chosen };

// The strings a scan is asked about when the test answers true at call `stopAt` (never: 0).
std::vector<std::string> seen(Scan scan, const simdjson::dom::document &document,
                              std::size_t minLength, std::size_t stopAt, bool &answered) {
  std::vector<std::string> out;
  auto test = [&](std::string_view text) {
    out.emplace_back(text);
    return out.size() == stopAt;
  };
  switch (scan) {
  case Scan::ByWord:
    answered = anyStringByWord(document, minLength, test);
    break;
  case Scan::Wide:
#ifdef KESTAL_WIDE_TAPE_SCAN
    answered = anyStringWide(document, minLength, test);
#endif
    break;
  case Scan::Chosen:
    answered = anyString(document, minLength, test);
    break;
  }
  return out;
}

// The stored strings read back one after another hold every string, in walk order; they may be
// unknown only behind a number whose second word looks like a string's.
void expectStoredStrings(const std::string &json, const simdjson::dom::document &document,
                         simdjson::dom::element root) {
  const std::optional<std::string_view> stored = storedStrings(document);
  if (!stored) {
    EXPECT_TRUE(json.find(kLookalikes[0]) != std::string::npos ||
                json.find(kLookalikes[1]) != std::string::npos ||
                json.find("1e-144") != std::string::npos);
    return;
  }
  std::vector<std::string> got;
  for (std::size_t at = 0; at < stored->size();) {
    std::uint32_t length;
    ASSERT_LE(at + sizeof length, stored->size());
    std::memcpy(&length, stored->data() + at, sizeof length);
    at += sizeof length;
    ASSERT_LE(at + length, stored->size());
    got.emplace_back(stored->substr(at, length));
    at += length + 1; // and the NUL
  }
  std::vector<std::string> expected;
  walk(root, 0, expected);
  EXPECT_EQ(got, expected);
}

// Every scan against the walk, for a spread of lengths, then stopping at each few strings.
void expectAgreement(const std::string &json) {
  SCOPED_TRACE(json);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(json).get(root), simdjson::SUCCESS);
  expectStoredStrings(json, parser.doc, root);
  std::vector<Scan> scans = {Scan::ByWord, Scan::Chosen};
#ifdef KESTAL_WIDE_TAPE_SCAN
  if (wideScanAvailable())
    scans.push_back(Scan::Wide);
#endif
  for (const std::size_t minLength : {0, 1, 4, 5, 9, 17, 40}) {
    std::vector<std::string> expected;
    walk(root, minLength, expected);
    for (const Scan scan : scans) {
      SCOPED_TRACE("scan " + std::to_string(static_cast<int>(scan)) + ", min length " +
                   std::to_string(minLength));
      bool answered = true;
      EXPECT_EQ(seen(scan, parser.doc, minLength, 0, answered), expected);
      EXPECT_FALSE(answered);
      for (std::size_t stopAt = 1; stopAt <= expected.size(); stopAt += 1 + expected.size() / 7) {
        const std::vector<std::string> got = seen(scan, parser.doc, minLength, stopAt, answered);
        EXPECT_TRUE(answered);
        EXPECT_EQ(got, std::vector<std::string>(expected.begin(), expected.begin() + stopAt));
      }
    }
  }
}

TEST(TapeStrings, SmallDocumentsAndEveryRootKind) {
  for (const std::string json : {
           R"({"id":1,"result":{"items":[{"label":"abc","uri":"file:///a.ts"}]}})",
           R"({"k":"1","k":"2","esc":"tab\there \u00e9","nul":"a\u0000b","":""})",
           R"("file:///x.ts")",
           R"("")",
           "2449958197289549824",
           "1e-144",
           "[]",
           "{}",
           "[[[]],{}]",
       }) {
    expectAgreement(json);
  }
}

// Strings around each length bound, behind number words that look like tags or strings, at every
// position within an eight-word block and in the last few words.
TEST(TapeStrings, LargeDocumentsAgreeAtEveryAlignment) {
  for (std::size_t shift = 0; shift < 10; ++shift) {
    for (const std::string &lookalike : kLookalikes) {
      std::string json = "[";
      for (std::size_t i = 0; i < shift; ++i)
        json += "true,";
      for (int i = 0; i < 12; ++i) {
        // Runs of lookalikes, so that a string may follow several number-tag-like words.
        for (int k = 0; k <= i % 4; ++k)
          json += lookalike + ",";
        const std::string text(static_cast<std::size_t>(i * 3 + 1), static_cast<char>('a' + i));
        json += "\"" + text + "\",{\"" + text.substr(1) + "\":" + lookalike + "},";
      }
      json += "\"" + std::string(41, 'z') + "\"]";
      expectAgreement(json);
    }
  }
}

// Random nesting of all of the above.
TEST(TapeStrings, RandomDocumentsAgree) {
  std::mt19937 random(20261218);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const std::size_t kind = pick(depth > 3 ? 3 : 5);
    if (kind == 0)
      return kLookalikes[pick(kLookalikes.size())];
    if (kind <= 2) {
      // Escapes make the stored string shorter than its text.
      const std::string text(pick(24), 'x');
      return "\"" + (pick(4) == 0 ? text + "\\t\\\"\\u00e9" : text) + "\"";
    }
    std::string out = kind == 3 ? "[" : "{";
    for (std::size_t n = pick(9); n > 0; --n) {
      if (kind == 4)
        out += "\"" + std::string(pick(20), 'k') + "\":";
      out += value(depth + 1) + (n > 1 ? "," : "");
    }
    return out + (kind == 3 ? "]" : "}");
  };
  for (int i = 0; i < 300; ++i) {
    expectAgreement("[" + value(0) + "," + value(0) + "," + value(0) + "]");
  }
}

} // namespace
} // namespace kestal::framing::tape
