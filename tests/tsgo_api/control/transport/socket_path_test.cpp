/*
 * Pins the exact text of control socket paths and of the pieces they are made from. A nonce is
 * hashed to sixteen digits, and keys are reduced to characters that suit a file name. The path
 * builder joins both under the control directory, or switches to a short form under TMPDIR when
 * the result exceeds 100 bytes. The last test changes the real environment and relies on a guard
 * to put it back.
 */
#include "tsgo_api/control/transport/socket_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kestal::control {
namespace {

TEST(NonceHash, IsSixteenZeroPaddedLowercaseHexDigits) {
  EXPECT_EQ(nonce_hash(std::string(64, '0')), "68497138cf038825");
  EXPECT_EQ(nonce_hash("a"), "af63dc4c8601ec8c");
  // fnv1a64 of "high byte then nul" has a leading zero nibble.
  EXPECT_EQ(nonce_hash(std::string("\x80\0", 2)), "09e58807b65d046d");
}

TEST(SanitizeNameComponent, KeepsSafeAsciiAndDefusesEverythingElse) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  // The cap of 96 applies to the input's characters, before trailing dots go and before the x-
  // prefix is added. So "nul." followed by 200 letters keeps 4 + 92 characters and comes out 98
  // long.
  const std::string letters96(96, 'k');
  // The order of steps shows in the results: "con." first loses its dot and is then recognised as
  // reserved, giving "x-con", while 95 letters and ".z" are cut to 96 characters and then lose the
  // dot, leaving 95. Some literals are split because a hex escape takes in every hex digit after
  // it, so "\xbc" directly followed by "ber" would be read as one longer escape.
  const Case cases[] = {
      {"space and slash", "My Project/1", "My-Project-1"},
      {"safe punctuation", "a_b-c.d", "a_b-c.d"},
      {"control character", "tab\tx", "tab-x"},
      {"reserved stem with extension", "con.txt", "x-con.txt"},
      {"reserved stem in upper case", "CON", "x-CON"},
      {"numbered device", "LPT9.log", "x-LPT9.log"},
      {"first numbered device", "com1", "x-com1"},
      {"mixed case device with two extensions", "Aux.tar.gz", "x-Aux.tar.gz"},
      {"printer", "prn", "x-prn"},
      {"null device", "nul", "x-nul"},
      {"reserved after trailing dot removal", "con.", "x-con"},
      {"device number ten", "com10", "com10"},
      {"device number zero", "lpt0", "lpt0"},
      {"longer name starting like a device", "console", "console"},
      {"shorter name", "co", "co"},
      {"dots only", "...", "x"},
      {"empty", "", "x"},
      {"trailing dot", "a.b.", "a.b"},
      {"several trailing dots", "a.b...", "a.b"},
      {"empty stem", ".hidden", ".hidden"},
      {"dot-prefixed device", ".con", ".con"},
      {"two-byte character",
       "\xc3\xbc"
       "ber",
       "-ber"},
      {"four-byte character",
       "\xf0\x9f\x98\x80"
       "a",
       "-a"},
      {"invalid bytes one dash each",
       "a\xff\xfe"
       "b",
       "a--b"},
      {"truncated sequence is one character",
       "a\xe2\x82"
       "b",
       "a-b"},
      {"length cap", std::string(200, 'k'), letters96},
      {"cap counts characters",
       std::string(95, 'k') + "\xc3\xbc"
                              "zzz",
       std::string(95, 'k') + "-"},
      {"cap before trailing dots go", std::string(95, 'k') + ".z", std::string(95, 'k')},
      {"longest result", "nul." + std::string(200, 'k'), "x-nul." + std::string(92, 'k')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_name_component(c.input), c.want);
  }
}

TEST(ControlSocketPath, UsesTheControlDirectoryWhileThePathFitsTheBudget) {
  const std::string nonceHash = "68497138cf038825";
  // With the slash this is 33 bytes. The folder part adds 25 and
  // "kestal-relay-ctl-k-7-68497138cf038825.sock" adds 42, which makes exactly 100. The next
  // directory is one byte longer and tips the same key, pid and hash over to the short form.
  const std::string dir32 = "/" + std::string(32, 'd');
  const std::string dir33 = "/" + std::string(33, 'd');
  struct Case {
    std::string_view name;
    std::string dir;
    std::string key;
    // Unsigned and 32 bits wide, so the largest value prints as 4294967295 and not as -1.
    std::uint32_t pid;
    std::string nonceHash;
    // Unset and empty are different inputs: unset falls back to /tmp, while empty gives a relative
    // path.
    std::optional<std::string> tmpdir;
    std::string want;
  };
  // The cases with key "k" share one kr-ctl- suffix whatever the directory or TMPDIR, so that
  // suffix does not depend on where the socket goes. The over-budget short form is 81 + 25 + 8 =
  // 114 bytes and is returned unchanged; there is no third form to fall back to.
  const Case cases[] = {
      {"normal form", "/run/kestal", "My Project/1", 4242, nonceHash, "/ignored",
       "/run/kestal/kr-ctl-624352c29e8c8258/"
       "kestal-relay-ctl-My-Project-1-4242-68497138cf038825.sock"},
      {"directory with a trailing slash", "/run/kestal/", "My Project/1", 4242, nonceHash,
       std::nullopt,
       "/run/kestal/kr-ctl-624352c29e8c8258/"
       "kestal-relay-ctl-My-Project-1-4242-68497138cf038825.sock"},
      {"empty directory gives a relative path", "", "k", 7, nonceHash, std::nullopt,
       "kr-ctl-bfd89c4f0e6d105a/kestal-relay-ctl-k-7-68497138cf038825.sock"},
      {"exactly 100 bytes", dir32, "k", 7, nonceHash, std::nullopt,
       dir32 + "/kr-ctl-bfd89c4f0e6d105a/kestal-relay-ctl-k-7-68497138cf038825.sock"},
      {"largest pid", "/ctl", "sess", 4294967295, nonceHash, std::nullopt,
       "/ctl/kr-ctl-39d1b2532386a3df/kestal-relay-ctl-sess-4294967295-68497138cf038825.sock"},
      {"key and hash are sanitised", dir33, "nul", 0, "ab/cd", std::nullopt,
       dir33 + "/kr-ctl-f1f4f3cb3e6dfa54/kestal-relay-ctl-x-nul-0-ab-cd.sock"},
      {"101 bytes with TMPDIR unset", dir33, "k", 7, nonceHash, std::nullopt,
       "/tmp/kr-ctl-bfd89c4f0e6d105a/ctl.sock"},
      {"TMPDIR empty gives a relative path", dir33, "k", 7, nonceHash, "",
       "kr-ctl-bfd89c4f0e6d105a/ctl.sock"},
      {"TMPDIR with a trailing slash", dir33, "k", 7, nonceHash, "/var/tmp/",
       "/var/tmp/kr-ctl-bfd89c4f0e6d105a/ctl.sock"},
      {"TMPDIR bytes that are not UTF-8", dir33, "k", 7, nonceHash, "/t\xff",
       "/t\xef\xbf\xbd/kr-ctl-bfd89c4f0e6d105a/ctl.sock"},
      {"short form still over budget is kept", dir33, "k", 7, nonceHash, "/" + std::string(80, 't'),
       "/" + std::string(80, 't') + "/kr-ctl-bfd89c4f0e6d105a/ctl.sock"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Copied over by hand so that an unset value stays unset instead of turning into an empty
    // view. The view borrows from the case, which outlives the call.
    std::optional<std::string_view> tmpdir;
    if (c.tmpdir) {
      tmpdir = *c.tmpdir;
    }
    EXPECT_EQ(control_socket_path(c.dir, c.key, c.pid, c.nonceHash, tmpdir), c.want);
  }
}

// Restores TMPDIR as the test found it.
class TmpdirGuard {
public:
  TmpdirGuard() {
    if (const char *v = std::getenv("TMPDIR")) {
      // Copies the text, because the pointer from getenv may stop being valid once the variable is
      // changed.
      saved_ = v;
    }
  }
  ~TmpdirGuard() {
    // A variable that was unset must be removed again. Setting it to an empty text would make
    // later short paths relative.
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // A copy would restore the variable a second time, at a moment nobody chose.
  TmpdirGuard(const TmpdirGuard &) = delete;
  TmpdirGuard &operator=(const TmpdirGuard &) = delete;

private:
  std::optional<std::string> saved_;
};

TEST(ControlSocketPath, ShortFormReadsTmpdirFromTheEnvironment) {
  // Declared before the first change, so its destructor restores TMPDIR even when a failed ASSERT
  // leaves the test early.
  const TmpdirGuard guard;
  // At 34 bytes this directory makes the full path 101 bytes long, which is what makes the builder
  // look at TMPDIR at all.
  const std::string dir33 = "/" + std::string(33, 'd');

  ASSERT_EQ(::setenv("TMPDIR", "/scratch", 1), 0);
  // Without the fifth argument the function reads the environment itself, at the time of the call:
  // the second call sees the variable gone.
  EXPECT_EQ(control_socket_path(dir33, "k", 7, "68497138cf038825"),
            "/scratch/kr-ctl-bfd89c4f0e6d105a/ctl.sock");

  ASSERT_EQ(::unsetenv("TMPDIR"), 0);
  EXPECT_EQ(control_socket_path(dir33, "k", 7, "68497138cf038825"),
            "/tmp/kr-ctl-bfd89c4f0e6d105a/ctl.sock");
}

} // namespace
} // namespace kestal::control
