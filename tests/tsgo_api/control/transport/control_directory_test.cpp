/*
 * Drives the two directory rules, ancestorAccepted and controlDirAccepted, from tables of owner,
 * mode and expected verdict. Owners and modes are plain numbers, so no directory is created and no
 * root rights are needed. A third table checks how octalMode and quotedPath render modes and paths
 * as text. Each row runs under its own trace, so a failure names the row.
 */
#include "tsgo_api/control/transport/control_directory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace kestal::control {
namespace {

TEST(ControlDirRule, AncestorsBelongToRootOrTheUserAndAreOnlyWritableByOthersWhenSticky) {
  struct Case {
    std::string_view name;
    uid_t owner;
    mode_t mode;
    bool accepted;
  };
  const Case cases[] = {
      {"root's plain dir", 0, 0755, true},
      {"root's sticky temp dir", 0, 01777, true},
      {"root's dir writable by all", 0, 0777, false},
      {"root's dir writable by the group", 0, 0775, false},
      {"own private dir", 1000, 0700, true},
      {"own sticky dir writable by all", 1000, 01777, true},
      {"own dir writable by the group", 1000, 0770, false},
      {"another user's plain dir", 1001, 0755, false},
      {"another user's sticky dir", 1001, 01777, false},
      {"setgid does not stand in for sticky", 0, 02777, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the user's uid, so owner 1000 is the user and 1001 a stranger. Root's
    // 0775 fails because the group write bit is set without 01000, while 01777 passes.
    EXPECT_EQ(ancestorAccepted(c.owner, c.mode, 1000), c.accepted);
  }
}

// Stricter than the ancestor rule towards root: a plain 0755 directory of root's is refused for
// uid 1000, yet 01700 passes, so for root's directories the sticky bit decides.
TEST(ControlDirRule, AcceptsOwnSafeOrSystemStickyDirectories) {
  struct Case {
    std::string_view name;
    uid_t owner;
    mode_t mode;
    uid_t euid;
    bool accepted;
  };
  const Case cases[] = {
      {"own private", 1000, 0700, 1000, true},
      {"own readable by all", 1000, 0755, 1000, true},
      {"own group-writable", 1000, 0770, 1000, false},
      {"own other-writable", 1000, 0703, 1000, false},
      {"own sticky and writable by all", 1000, 01777, 1000, true},
      {"root's sticky temp dir for a user", 0, 01777, 1000, true},
      {"root's sticky private dir for a user", 0, 01700, 1000, true},
      {"root's plain dir for a user", 0, 0755, 1000, false},
      {"another user's sticky dir", 1001, 01777, 1000, false},
      {"another user's private dir", 1001, 0700, 1000, false},
      {"root's own dir", 0, 0755, 0, true},
      {"setgid does not stand in for sticky", 1000, 02777, 1000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(controlDirAccepted(c.owner, c.mode, c.euid), c.accepted);
  }
}

TEST(RefusalForms, RenderModesAndPaths) {
  struct Case {
    std::string_view name;
    std::string got;
    std::string want;
  };
  // The file type bits are dropped, so S_IFDIR | 0755 prints as 0o755. The explicit length 8 keeps
  // the NUL inside the string.
  const Case cases[] = {
      {"plain mode", octalMode(S_IFDIR | 0755), "0o755"},
      {"sticky mode", octalMode(S_IFDIR | 01777), "0o1777"},
      {"setgid mode", octalMode(S_IFDIR | 02700), "0o2700"},
      {"no bits", octalMode(S_IFREG), "0o0"},
      {"plain path", quotedPath("/tmp/a b"), "\"/tmp/a b\""},
      {"quote and backslash", quotedPath("/x\"y\\z"), "\"/x\\\"y\\\\z\""},
      {"control characters", quotedPath(std::string("a\tb\nc\0d\x01", 8)),
       "\"a\\tb\\nc\\0d\\u{1}\""},
      {"non-ASCII letters as they are", quotedPath("/tmp/über"), "\"/tmp/über\""},
      {"stray bytes escaped", quotedPath("/a\xff\xc3/b\xe2\x82"), "\"/a\\xFF\\xC3/b\\xE2\\x82\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

} // namespace
} // namespace kestal::control
