/*
 * Checks how the spellings of a document's URI or path are reduced to one name. percentDecode
 * handles escapes, uriToPath turns file URIs and Windows paths into slash paths, and carrierKey
 * also folds the drive letter; one table serves both path functions and their scratch-buffer
 * forms. uriFault reports why a URI is not in its single accepted form, while documentKey accepts
 * such spellings and cleans them.
 */
#include "span/uri/uri.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace kestal::uri {
namespace {

using namespace std::string_literals;

TEST(PercentDecode, DecodesOnlyCompleteEscapesAndKeepsInvalidUtf8Input) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  // Decoding is a single pass, so %2541 becomes %41 and not A. An incomplete or non-hex escape
  // stays as text. Validity is judged on the whole result: %C3%28 gives the bytes c3 28, which are
  // not UTF-8, so the input comes back unchanged, and in \xff%41 even the good escape stays
  // encoded. A raw c3 followed by %A9 is accepted because the two bytes together form a character.
  // The nul case needs the s suffix, since a plain literal would end at the nul and give an empty
  // string.
  const Case cases[] = {
      {"empty", "", ""},
      {"no escapes", "/w/c.ts", "/w/c.ts"},
      {"space", "a%20b", "a b"},
      {"upper and lower hex", "%41%4a%4A", "AJJ"},
      {"three-byte character in lower hex", "%e2%82%ac", "\xe2\x82\xac"},
      {"percent at the end", "100%", "100%"},
      {"percent and one digit at the end", "ab%4", "ab%4"},
      {"percent and one digit before a non-digit", "%4g", "%4g"},
      {"non-hex digits", "%zz", "%zz"},
      {"escaped percent decodes once", "%2541", "%41"},
      {"percent before an escape", "%%41", "%A"},
      {"escape right at the end", "x%41", "xA"},
      {"nul byte", "%00", "\0"s},
      {"backslash is decoded but kept", "a%5Cb", "a\\b"},
      {"decodes to invalid utf-8", "%C3%28", "%C3%28"},
      {"truncated sequence", "%E2%82x", "%E2%82x"},
      {"lone continuation byte", "a%80", "a%80"},
      {"encoded surrogate", "%ED%A0%80", "%ED%A0%80"},
      {"invalid raw byte with a valid escape", "\xff%41", "\xff%41"},
      {"raw lead byte completed by an escape", "\xc3%A9", "\xc3\xa9"},
      {"raw invalid byte without escapes", "\xff", "\xff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percentDecode(c.input), c.want);
  }
}

// path is the expected uriToPath result and key the expected carrierKey result; they differ only
// in the case of a leading drive letter.
struct PathCase {
  std::string_view name;
  std::string input;
  std::string path;
  std::string key;
};

const PathCase kPathCases[] = {
    {"unix file uri", "file:///home/u/a.ts", "/home/u/a.ts", "/home/u/a.ts"},
    {"drive after the root slash", "file:///C:/Users/a.ts", "C:/Users/a.ts", "c:/Users/a.ts"},
    {"encoded drive colon", "file:///c%3A/Users/a.ts", "c:/Users/a.ts", "c:/Users/a.ts"},
    {"localhost authority", "file://localhost/etc/a.ts", "/etc/a.ts", "/etc/a.ts"},
    {"localhost in mixed case", "file://LocalHost/etc/a.ts", "/etc/a.ts", "/etc/a.ts"},
    {"localhost with a drive", "file://localhost/D:/a", "D:/a", "d:/a"},
    {"longer than localhost", "file://localhosts/a", "//localhosts/a", "//localhosts/a"},
    {"drive authority", "file://C:/a.ts", "C:/a.ts", "c:/a.ts"},
    {"drive authority without path", "file://C:", "C:", "c:"},
    {"server authority", "file://server/share/a.ts", "//server/share/a.ts", "//server/share/a.ts"},
    {"server without path", "file://server", "//server", "//server"},
    {"authority keeps case and backslashes", "file://Srv\\x/a\\b", "//Srv\\x/a/b", "//Srv\\x/a/b"},
    {"drive and backslashes without a slash", "file://Z:\\a", "//Z:\\a", "//Z:\\a"},
    {"encoded authority", "file://h%C3%A9te/x", "//h\xc3\xa9te/x", "//h\xc3\xa9te/x"},
    {"localhost alone", "file://localhost", "", ""},
    {"localhost in upper case alone", "file://LOCALHOST", "", ""},
    {"scheme alone", "file://", "", ""},
    {"root only", "file:///", "/", "/"},
    {"bare drive after the root", "file:///C:", "C:", "c:"},
    {"single letter after the root", "file:///C", "/C", "/C"},
    {"byte before the colon is not tested", "file:///1:/x", "1:/x", "1:/x"},
    {"empty authority then double slash", "file:////server/share", "//server/share",
     "//server/share"},
    {"backslashes in the path", "file:///C:\\dir\\a.ts", "C:/dir/a.ts", "c:/dir/a.ts"},
    {"encoded slashes make the uri", "file:%2F%2F/a", "/a", "/a"},
    {"encoded backslash in the path", "file:///w%5Cc.ts", "/w/c.ts", "/w/c.ts"},
    {"only the drive is folded", "file:///C:/Users/A.TS", "C:/Users/A.TS", "c:/Users/A.TS"},
    {"upper-case scheme is no uri", "FILE:///a.ts", "FILE:///a.ts", "FILE:///a.ts"},
    {"mixed-case scheme is no uri", "File:///a.ts", "File:///a.ts", "File:///a.ts"},
    {"single slash is no uri", "file:/a", "file:/a", "file:/a"},
    {"backslashes become the scheme slashes too late", "file:\\\\x", "file://x", "file://x"},
    {"windows path", "C:\\dir\\a.ts", "C:/dir/a.ts", "c:/dir/a.ts"},
    {"lower-case drive path", "c:/a", "c:/a", "c:/a"},
    {"bare drive", "Q:", "Q:", "q:"},
    {"digit before a colon", "1:/x", "1:/x", "1:/x"},
    {"slash before a drive in a plain path", "/C:/x", "/C:/x", "/C:/x"},
    {"single letter", "C", "C", "C"},
    {"empty", "", "", ""},
    {"encoded space", "a%20b", "a b", "a b"},
    {"trailing percent", "100%", "100%", "100%"},
    {"bad escape", "%zz", "%zz", "%zz"},
    {"escape that decodes to invalid utf-8", "%C3%28", "%C3%28", "%C3%28"},
    {"invalid escape keeps an upper-case drive", "C:%C3%28\\x", "C:%C3%28/x", "c:%C3%28/x"},
    {"byte below A is no drive", "@:/x", "@:/x", "@:/x"},
    {"byte above Z is no drive", "[:/x", "[:/x", "[:/x"},
    {"byte above z is no drive", "{:/x", "{:/x", "{:/x"},
    {"authority with a non-letter before the colon", "file://@:/a", "//@:/a", "//@:/a"},
};

TEST(UriToPath, TurnsFileUrisAndWindowsPathsIntoPaths) {
  for (const PathCase &c : kPathCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uriToPath(c.input), c.path);
  }
}

TEST(CarrierKey, FoldsOnlyTheDriveLetter) {
  for (const PathCase &c : kPathCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carrierKey(c.input), c.key);
  }
}

TEST(CarrierKey, AllSpellingsOfOneDocumentShareAKey) {
  // For the last spelling, %43 decodes to C, the slash before the drive is dropped to give
  // C:/w/c.ts, and folding gives c:/w/c.ts. Folding before decoding would miss that letter.
  const std::string spellings[] = {
      "file:///C:/w/c.ts",
      "file:///c:/w/c.ts",
      "file:///C%3A/w/c.ts",
      "file:///c%3a/w/c.ts",
      "file://localhost/C:/w/c.ts",
      "file://C:/w/c.ts",
      "C:\\w\\c.ts",
      "c:/w/c.ts",
      "file:///C:\\w\\c.ts",
      "file:///%43:/w/c.ts",
  };
  for (const std::string &s : spellings) {
    SCOPED_TRACE(s);
    EXPECT_EQ(carrierKey(s), "c:/w/c.ts");
  }
}

// The hot-path forms borrow one scratch buffer across calls; a result must never carry bytes
// that an earlier, longer call left behind.
TEST(ScratchForms, AgreeWithTheAllocatingFormsWhileReusingOneBuffer) {
  std::string scratch = "leftover from an earlier call that was much longer than any input";
  for (const PathCase &c : kPathCases) {
    SCOPED_TRACE(c.name);
    // Each result is compared before the next call, because it may be a view into scratch, which
    // that call overwrites.
    EXPECT_EQ(uriToPath(c.input, scratch), c.path);
    EXPECT_EQ(carrierKey(c.input, scratch), c.key);
    EXPECT_EQ(percentDecode(c.input, scratch), percentDecode(c.input));
  }
}

TEST(ScratchForms, ReturnAViewOfTheInputWhenNothingChanges) {
  struct Case {
    std::string_view name;
    std::string input;
    std::size_t offset; // where in the input the key starts
  };
  const Case cases[] = {
      {"plain path", "/home/u/a.ts", 0},
      {"any text", "hello world", 0},
      {"lower-case drive path", "c:/w/c.ts", 0},
      {"unusable percent", "100%", 0},
      {"local file uri", "file:///home/u/a.ts", 7},
      {"lower-case drive uri", "file:///c:/a.ts", 8},
      {"localhost uri", "file://localhost/etc/a.ts", 16},
      {"unc uri", "file://server/share", 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string scratch;
    const std::string_view key = carrierKey(c.input, scratch);
    // Comparing addresses shows that the key points into the input and was not copied; equal text
    // alone would not show it. The view is valid only while the input string lives.
    EXPECT_EQ(key.data(), c.input.data() + c.offset);
    EXPECT_EQ(key.size(), c.input.size() - c.offset);
    EXPECT_TRUE(scratch.empty());
  }
}

// A carrier must be in the one form that names its file; tsgo reads each of the other spellings
// below as the same file as the clean one.
TEST(UriFault, RefusesEveryOtherSpellingOfAFile) {
  struct Case {
    std::string_view uri;
    // nullopt means that the URI is accepted.
    std::optional<UriFault> want;
  };
  const Case cases[] = {
      {"file:///w/src/a.ts", std::nullopt},
      {"file:///C:/w/a.ts", std::nullopt},
      {"file://server/share/a.ts", std::nullopt},
      {"file:///h", std::nullopt},
      {"untitled:Untitled-1", std::nullopt},
      {"u", std::nullopt},
      {"file:///w/a%20b.ts", std::nullopt},
      {"file:///w/src/a.ts?v=1", UriFault::QueryOrFragment},
      {"file:///w/src/a.ts#frag", UriFault::QueryOrFragment},
      {"untitled:x?y", UriFault::QueryOrFragment},
      {"file:///w/src/./a.ts", UriFault::DotSegment},
      {"file:///w/src/x/../a.ts", UriFault::DotSegment},
      {"file:///w/%2E%2E/a.ts", UriFault::DotSegment},
      {"file:///w\\.\\a.ts", UriFault::DotSegment},
      {"untitled:a/../b", UriFault::DotSegment},
      {"file:///w//src/a.ts", UriFault::EmptySegment},
      {"file:///w/%2F/a.ts", UriFault::EmptySegment},
      {"file:////w/a.ts", UriFault::EmptySegment},
      {"file:///", UriFault::NoFileName},
      {"file://localhost/", UriFault::NoFileName},
      {"file://", UriFault::NoFileName},
      {"", UriFault::NoFileName},
      {"file:///w/src/", UriFault::NoFileName},
      {"file://server", UriFault::NoFileName},
      {"file://server/", UriFault::NoFileName},
      {"file:///C:/", UriFault::NoFileName},
      {"untitled:", UriFault::NoFileName},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(uriFault(c.uri), c.want);
  }
}

TEST(DocumentKey, NamesTheFileWhateverTheSpelling) {
  struct Case {
    std::string_view uri;
    std::string_view want;
  };
  // Unlike carrierKey, this also cuts the query or fragment, drops empty and dot segments and a
  // trailing slash, and resolves dot-dot: /w/src/x/../a.ts loses x and becomes /w/src/a.ts. A
  // dot-dot at the root has nothing to remove and just disappears. In the server case it removes
  // share but leaves the server name.
  const Case cases[] = {
      {"file:///w/src/a.ts", "/w/src/a.ts"},
      {"file:///w/src/./a.ts", "/w/src/a.ts"},
      {"file:///w//src/a.ts", "/w/src/a.ts"},
      {"file:///w/src/x/../a.ts", "/w/src/a.ts"},
      {"file:///w/src/a.ts?v=1", "/w/src/a.ts"},
      {"file:///w/src/a.ts#frag", "/w/src/a.ts"},
      {"file://localhost/w/src/a.ts", "/w/src/a.ts"},
      {"file:///w/src/a.ts/", "/w/src/a.ts"},
      {"file:///C:/w/./a.ts", "c:/w/a.ts"},
      {"file://server/share/../a.ts", "//server/a.ts"},
      {"file:///../a.ts", "/a.ts"},
      {"untitled:Untitled-1", "untitled:Untitled-1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(documentKey(c.uri), c.want);
  }
}

} // namespace
} // namespace kestal::uri
