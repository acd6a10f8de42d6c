/*
 * Tests the set of carrier keys that decides whether a string names a carrier. URIs and paths are
 * first brought to one key form, so that different spellings of a document meet in one entry.
 * Lookups come in two strengths: an exact one for a single string, and a quick look over many
 * strings that may answer yes too often but must not miss a key. The last test adds and removes
 * keys in a long mixed run and compares the set with std::set throughout.
 */
#include "tsgo_api/egress/carrier_key_set.hpp"

#include "egress_cases.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kestal::egress {
namespace {

using namespace cases;
using nlohmann::json;

TEST(EgressCarrierKeySet, RecognisesEverySpellingOfAKeyAndNothingElse) {
  struct KeyCase {
    std::string text;
    bool want;
  };
  // The long name has 70 letters; the cases with 69 and 71 make sure that a nearly equal key of
  // another length is not taken for it.
  const std::vector<std::string> carriers = {"file:///w/c.ts", "file:///C:/Proj/x.ts",
                                             "file://server/share/y.ts",
                                             "file:///w/" + std::string(70, 'n') + ".ts"};
  // Only the drive letter ignores case: "C:/Proj" matches, while "c:/proj" and an upper-case
  // server name do not. "/C:/Proj/x.ts" fails because a plain path keeps its leading slash,
  // whereas the URI form loses it.
  const KeyCase cases[] = {
      {"file:///w/c.ts", true},
      {"file://localhost/w/c.ts", true},
      {"/w/c.ts", true},
      {"\\w\\c.ts", true},
      {"file:///w/c%2Ets", true},
      {"file:///w/C.ts", false},
      {"file:///w/c.ts ", false},
      {"w/c.ts", false},
      {"", false},
      {"c:\\Proj\\x.ts", true},
      {"C:/Proj/x.ts", true},
      {"file:///c%3A/Proj/x.ts", true},
      {"file://C:/Proj/x.ts", true},
      {"c:/proj/x.ts", false},
      {"/C:/Proj/x.ts", false},
      {"//server/share/y.ts", true},
      {"\\\\server\\share\\y.ts", true},
      {"file://server/share/y.ts", true},
      {"file://SERVER/share/y.ts", false},
      {"/w/" + std::string(70, 'n') + ".ts", true},
      {"/w/" + std::string(71, 'n') + ".ts", false},
      {"/w/" + std::string(69, 'n') + ".ts", false},
      {"/w/a.ts", false},
  };
  const std::set<std::string> asSet(carriers.begin(), carriers.end());
  // Both container types must give the same set. The braced list keeps the two sets alive for the
  // whole loop.
  for (const CarrierKeySet &keys :
       {CarrierKeySet::fromUris(carriers), CarrierKeySet::fromUris(asSet)}) {
    EXPECT_EQ(keys.size(), 4u);
    // Reused for all lookups, so text left by one case must not affect the next.
    std::string scratch;
    for (const KeyCase &c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(keys.containsKeyOf(c.text, scratch), c.want);
    }
  }
}

// With every key longer than 8 bytes, a text is first judged by its last 8 bytes; escapes and
// backslashes near the end must still be seen through.
TEST(EgressCarrierKeySet, LongKeysAreFoundThroughEscapesNearTheEnd) {
  struct KeyCase {
    std::string_view text;
    bool want;
  };
  // The shortest key here, "//server/share/dir/y.ts", has 23 bytes. The set in the test above
  // holds "/w/c.ts" with 7, so the check by last bytes needs this separate set.
  const CarrierKeySet keys = CarrierKeySet::fromUris(
      std::vector<std::string>{"file:///home/u/proj/src/carrier1.ts",
                               "file:///C:/Proj/x-long-name.ts", "file://server/share/dir/y.ts"});
  // The escape moves step by step through the last 8 bytes. "carrier1.t%73" ends in "er1.t%73"
  // where the key ends in "rier1.ts". In "car%72ier1.ts" the last 8 bytes are "2ier1.ts", which
  // start inside the escape and show no percent sign. The refused texts include escapes cut short
  // at the end, an extra decoded byte, and "y.ts", which is shorter than 8 bytes.
  const KeyCase cases[] = {
      {"/home/u/proj/src/carrier1.ts", true},
      {"file:///home/u/proj/src/carrier1.ts", true},
      {"/home/u/proj/src/carrier1.t%73", true},
      {"/home/u/proj/src/carrier1%2Ets", true},
      {"/home/u/proj/src/carrie%721.ts", true},
      {"/home/u/proj/src/carri%65r1.ts", true},
      {"/home/u/proj/src/carr%69er1.ts", true},
      {"/home/u/proj/src/car%72ier1.ts", true},
      {"/home/u/proj/src%2Fcarrier1.ts", true},
      {"\\home\\u\\proj\\src\\carrier1.ts", true},
      {"/home/u/proj/src\\carrier1.ts", true},
      {"c:\\Proj\\x-long-name.ts", true},
      {"C:/Proj/x-long-name.ts", true},
      {"file:///c%3A/Proj/x-long-name.t%73", true},
      {"\\\\server\\share\\dir\\y.ts", true},
      {"file://server/share/dir%5Cy.ts", true},
      {"/home/u/proj/src/carrier2.ts", false},
      {"/home/u/proj/src/carrier1.ts%", false},
      {"/home/u/proj/src/carrier1.ts%2", false},
      {"/home/u/proj/src/carrier1.t%73%FF", false},
      {"/home/u/proj/src/Carrier1.ts", false},
      {"carrier1.ts", false},
      {"y.ts", false},
  };
  std::string scratch;
  for (const KeyCase &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(keys.containsKeyOf(c.text, scratch), c.want);
  }
}

// A quick look over many strings at once: it may say a key could be there when none is, never
// the other way round.
TEST(EgressCarrierKeySet, MayHoldKeyOfLooksForWhatEveryKeyShares) {
  struct Case {
    std::vector<std::string> carriers;
    std::string strings;
    bool want;
  };
  // Both keys begin with "c:/w/.kestal-carriers/", and that shared part, final slash included, is
  // what the quick look can search for.
  const std::vector<std::string> folder = {"file:///C:/w/.kestal-carriers/a.ts",
                                           "file:///c:/w/.kestal-carriers/sub/b.ts"};
  // An empty set answers no at once. A complete escape such as "%25" could hide anything, so it
  // gives yes, while the lone percent sign in "100% sure" does not. "one-carrier.tsx" gives yes
  // although it is another file, because the key is contained in it; the exact lookup is there to
  // sort that out.
  const Case cases[] = {
      {{}, "c:/w/.kestal-carriers/a.ts", false},
      {folder, "c:/w/src/a.ts label detail", false},
      {folder, "C:/w/.kestal-carriers/a.ts", true},
      {folder, "file:///C:/w/.kestal-carriers/", true},
      {folder, "/w/.kestal-carriers", false},
      {folder, "file:///c%3A/w/.kestal-carriers/a.ts", true},
      {folder, "file:///c:/w/.kestal-carrier%73/a.ts", true},
      {folder, "c:\\w\\.kestal-carriers\\a.ts", true},
      {folder, "unrelated 100%25 text", true},
      {folder, "100% sure", false},
      // Too little shared for the look to tell anything.
      {{"file:///w/a.ts", "file:///x/b.ts"}, "nothing like either", true},
      {{"file:///w/a.ts"}, "nothing like it", true},
      {{"file:///home/u/one-carrier.ts"}, "/home/u/one-carrier.tsx", true},
      {{"file:///home/u/one-carrier.ts"}, "/home/u/two-carrier.ts", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.strings);
    const CarrierKeySet keys = CarrierKeySet::fromUris(c.carriers);
    EXPECT_EQ(keys.mayHoldKeyOf(c.strings), c.want);
    // Never false where a string has its key in the set.
    std::string scratch;
    // Checks the table itself: a row that expects no must not hold a string the exact lookup
    // finds.
    if (keys.containsKeyOf(c.strings, scratch)) {
      EXPECT_TRUE(c.want);
    }
  }
}

// simdjson keeps each string's length in front of it; those bytes must not defeat the quick look
// (a length of 37 is a '%' byte, 92 a backslash).
TEST(EgressCarrierKeySet, StoredStringsOfEveryLengthPassTheQuickLook) {
  const CarrierKeySet keys = CarrierKeySet::fromUris(std::vector<std::string>{
      "file:///w/.kestal-carriers/a.ts", "file:///w/.kestal-carriers/src/b.ts"});
  json items = json::array();
  // A length's low byte runs through all its values here and meets 37 three times, at 37, 293 and
  // 549.
  for (std::size_t length = 0; length < 600; ++length) {
    items.push_back({{"label", std::string(length, 'x')}, {"uri", "file:///w/src/a.ts"}});
  }
  const framing::Frame frame =
      frameOf(framing::writeJson(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", items}}));
  const std::optional<std::string_view> strings = frame.storedStrings();
  // Stops the test here if there are no stored strings, before the optional is read.
  ASSERT_TRUE(strings.has_value());
  // The labels alone add up to 179700 bytes, so passing 180000 shows that the buffer holds them
  // together with the other strings.
  EXPECT_GT(strings->size(), 600u * 300);
  EXPECT_FALSE(keys.mayHoldKeyOf(*strings));
  // The same frame taken through the whole decision, as the reply to a completion request: no
  // carrier is named, so it is forwarded.
  EXPECT_EQ(decide(frame, std::string_view("textDocument/completion"), keys).action(),
            Action::Forward);
}

TEST(EgressCarrierKeySet, SpellingsOfOneDocumentMakeOneKey) {
  // The variations are the drive's case, an escaped colon, an explicit localhost and a plain
  // Windows path. The stored key has a lower-case drive and forward slashes.
  const CarrierKeySet keys = CarrierKeySet::fromUris(std::vector<std::string>{
      "file:///C:/a.ts", "file:///c%3A/a.ts", "file://localhost/C:/a.ts", "C:\\a.ts"});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.key(0), "c:/a.ts");
  EXPECT_FALSE(keys.empty());
  EXPECT_TRUE(CarrierKeySet::fromUris(std::vector<std::string>{}).empty());
}

// Removal closes the hole it leaves in a probe run: every key still in the set is found, and no
// removed one, whatever the order of additions and removals.
TEST(EgressCarrierKeySet, RemovedKeysAreGoneAndTheRestAreStillFound) {
  CarrierKeySet keys;
  std::set<std::string> reference;
  // The fixed seed makes each run identical, so a failure can be repeated.
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so the upper 31 are used. The
    // multiplication is meant to wrap.
    return state >> 33;
  };
  for (int round = 0; round < 20000; ++round) {
    // With 20000 rounds over 3000 names, names come up repeatedly, so duplicate additions and
    // removals of absent keys occur too.
    const std::string key = "/w/.kc/f" + std::to_string(next() % 3000) + ".ts";
    if (next() % 3 == 0) {
      // The return value tells whether the key was there, just as erase gives 1 or 0.
      EXPECT_EQ(keys.removeKey(key), reference.erase(key) == 1) << key;
    } else {
      // Adding a key that is already present must return false and leave the set as it was.
      EXPECT_EQ(keys.addKey(key), reference.insert(key).second) << key;
    }
  }
  EXPECT_EQ(keys.size(), reference.size());
  std::size_t bytes = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "/w/.kc/f" + std::to_string(i) + ".ts";
    EXPECT_EQ(keys.containsKey(key), reference.count(key) == 1) << key;
    // The count is 1 or 0, so only keys still present add their length: "/w/.kc/f7.ts" adds 12
    // bytes. Removed keys must no longer be part of the total.
    bytes += reference.count(key) * key.size();
  }
  EXPECT_EQ(keys.keyBytes(), bytes);
  std::set<std::string> listed;
  // Indexes below size() must reach every remaining key without gaps. As the sizes already agree,
  // a key listed twice would leave another one out and show up as a difference.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    listed.emplace(keys.key(i));
  }
  EXPECT_EQ(listed, reference);
}

} // namespace
} // namespace kestal::egress
