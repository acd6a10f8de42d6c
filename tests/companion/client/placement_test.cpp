/*
 * Tests where a carrier document goes. Placement maps a workspace file to a path below
 * .kestal-carriers and the session id, composes the tsconfig text for that folder and picks the
 * workspace root, and fileUri turns a path into a URI. Most cases are tables of plain text; the
 * tsconfig test uses real temporary folders, because its answer depends on what the workspace
 * contains.
 */
#include "kestal/relay_client/carrier.hpp"

#include "process/harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestal::relay_client {
namespace {

TEST(Placement, CarrierPathsAreNormalAndStayInsideTheSessionsFolder) {
  struct Case {
    std::string_view name;
    std::string root;
    std::string sessionId;
    std::string file;
    std::optional<std::string> want;
  };
  // Dot segments and repeated slashes are resolved before the file is compared with the root.
  // /w/src/../../x/a.ts becomes /x/a.ts and /w/src/.. becomes /w itself, so neither has a place
  // below /w. /wx/a.ts shares the root's letters but not its whole path component.
  const Case cases[] = {
      {"plain", "/w", "ctl-7-0", "/w/src/a.ts", "/w/.kestal-carriers/ctl-7-0/src/a.ts"},
      {"another session", "/w", "ctl-7-12", "/w/src/a.ts", "/w/.kestal-carriers/ctl-7-12/src/a.ts"},
      {"dot segments", "/w", "ctl-7-0", "/w/./src/../lib/./b.ts",
       "/w/.kestal-carriers/ctl-7-0/lib/b.ts"},
      {"repeated slashes", "/w//", "ctl-7-0", "/w//src///a.ts",
       "/w/.kestal-carriers/ctl-7-0/src/a.ts"},
      {"trailing slash", "/w", "ctl-7-0", "/w/src/a/", "/w/.kestal-carriers/ctl-7-0/src/a"},
      {"climbing out", "/w", "ctl-7-0", "/w/src/../../x/a.ts", std::nullopt},
      {"the root itself", "/w", "ctl-7-0", "/w/src/..", std::nullopt},
      {"a sibling with the root as prefix", "/w", "ctl-7-0", "/wx/a.ts", std::nullopt},
      {"root of the file system", "/", "ctl-7-0", "/a.ts", "/.kestal-carriers/ctl-7-0/a.ts"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(Placement(c.root, c.sessionId).carrierPathFor(c.file), c.want);
  }
}

TEST(Placement, TheTsconfigCarrierReachesTwoLevelsUpToTheWorkspace) {
  proctest::TempDir withConfig;
  ASSERT_TRUE(proctest::writeFile(withConfig.file("tsconfig.json"), "{}"));
  proctest::TempDir withFolderNamedLikeIt;
  // The name exists but is a folder, so there is nothing to extend; a test for mere existence
  // would give the wrong text.
  ASSERT_EQ(::mkdir(withFolderNamedLikeIt.file("tsconfig.json").c_str(), 0700), 0);
  proctest::TempDir without;
  struct Case {
    std::string_view name;
    std::string root;
    std::string path;
    std::string text;
  };
  // From .kestal-carriers/ctl-7-3, one step up is .kestal-carriers and two steps are the
  // workspace. Naming both trees in rootDirs makes TypeScript treat them as one, so a relative
  // import in a carrier can reach a workspace file.
  const Case cases[] = {
      {"a workspace with a tsconfig.json", withConfig.path(),
       withConfig.path() + "/.kestal-carriers/ctl-7-3/tsconfig.json",
       R"({"compilerOptions":{"rootDirs":["../..","."]},"extends":"../../tsconfig.json","include":["**/*"]})"},
      {"a folder named tsconfig.json", withFolderNamedLikeIt.path(),
       withFolderNamedLikeIt.path() + "/.kestal-carriers/ctl-7-3/tsconfig.json",
       R"({"compilerOptions":{"rootDirs":["../..","."]},"include":["**/*"]})"},
      {"a workspace without one", without.path(),
       without.path() + "/.kestal-carriers/ctl-7-3/tsconfig.json",
       R"({"compilerOptions":{"rootDirs":["../..","."]},"include":["**/*"]})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Placement p(c.root, "ctl-7-3");
    EXPECT_EQ(p.folder(), c.root + "/.kestal-carriers/ctl-7-3");
    EXPECT_EQ(p.tsconfigPath(), c.path);
    EXPECT_EQ(p.tsconfigText(), c.text);
  }
}

TEST(Placement, OnlyASingleFolderNameCanNameTheSessionsFolder) {
  struct Case {
    std::string_view sessionId;
    bool want;
  };
  // The explicit length 3 keeps the NUL inside the view. Built from the pointer alone, the view
  // would end after "a", which is a valid name.
  const Case cases[] = {
      {"ctl-1-0", true}, {"x", true},
      {"a b%", true},    {"", false},
      {".", false},      {"..", false},
      {"a/b", false},    {"/", false},
      {"../..", false},  {std::string_view("a\0b", 3), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.sessionId));
    EXPECT_EQ(Placement::isFolderName(c.sessionId), c.want);
  }
}

TEST(Placement, DeepestRootHoldingTheFileWins) {
  // The shallower root comes first, so taking the first match would give the wrong one.
  const std::vector<std::string> roots = {"/nonexistent-w", "/nonexistent-w/pkg", "/other"};
  std::optional<Placement::Found> found =
      Placement::deepest(roots, "ctl-7-0", "/nonexistent-w/pkg/./a.ts");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->placement.root(), "/nonexistent-w/pkg");
  EXPECT_EQ(found->placement.sessionId(), "ctl-7-0");
  EXPECT_EQ(found->carrierPath, "/nonexistent-w/pkg/.kestal-carriers/ctl-7-0/a.ts");
  EXPECT_FALSE(Placement::deepest(roots, "ctl-7-0", "/elsewhere/a.ts"));
}

TEST(Placement, FileUrisEscapeWhatWouldEndOrSplitThePath) {
  struct Case {
    std::string path;
    std::string want;
  };
  // A ? would begin a query, # a fragment and % an escape. Characters outside ASCII are escaped
  // byte by byte: ü is two bytes in UTF-8 and gives %C3%BC.
  const Case cases[] = {
      {"/w/a b.ts", "file:///w/a%20b.ts"}, {"/w/q?.ts", "file:///w/q%3F.ts"},
      {"/w/h#1.ts", "file:///w/h%231.ts"}, {"/w/100%.ts", "file:///w/100%25.ts"},
      {"/w/ü.ts", "file:///w/%C3%BC.ts"},  {"/w/a-b_c~d.e.ts", "file:///w/a-b_c~d.e.ts"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileUri(c.path), c.want);
  }
}

} // namespace
} // namespace kestal::relay_client
