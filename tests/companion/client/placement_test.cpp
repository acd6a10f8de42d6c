#include "kestal/relay_client/carrier.hpp"

#include <gtest/gtest.h>

namespace kestal::relay_client {
namespace {

TEST(Placement, CarrierPathsAreNormalAndStayInsideTheRoot) {
  struct Case {
    std::string_view name;
    std::string root;
    std::string file;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain", "/w", "/w/src/a.ts", "/w/.kestal-carriers/src/a.ts"},
      {"dot segments", "/w", "/w/./src/../lib/./b.ts", "/w/.kestal-carriers/lib/b.ts"},
      {"repeated slashes", "/w//", "/w//src///a.ts", "/w/.kestal-carriers/src/a.ts"},
      {"trailing slash", "/w", "/w/src/a/", "/w/.kestal-carriers/src/a"},
      {"climbing out", "/w", "/w/src/../../x/a.ts", std::nullopt},
      {"the root itself", "/w", "/w/src/..", std::nullopt},
      {"a sibling with the root as prefix", "/w", "/wx/a.ts", std::nullopt},
      {"root of the file system", "/", "/a.ts", "/.kestal-carriers/a.ts"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(Placement(c.root).carrierPathFor(c.file), c.want);
  }
}

TEST(Placement, DeepestRootHoldingTheFileWins) {
  const std::vector<std::string> roots = {"/nonexistent-w", "/nonexistent-w/pkg", "/other"};
  std::optional<Placement::Found> found = Placement::deepest(roots, "/nonexistent-w/pkg/./a.ts");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->placement.root(), "/nonexistent-w/pkg");
  EXPECT_EQ(found->carrierPath, "/nonexistent-w/pkg/.kestal-carriers/a.ts");
  EXPECT_FALSE(Placement::deepest(roots, "/elsewhere/a.ts"));
}

TEST(Placement, FileUrisEscapeWhatWouldEndOrSplitThePath) {
  struct Case {
    std::string path;
    std::string want;
  };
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
