/*
 * Tests how the relay client finds shims on one machine: reading advertisement files from a
 * control folder, judging whether the process behind one is alive, removing what dead ones left
 * and selecting one of those that live. Helpers plant JSON files next to real sockets, child
 * processes and symbolic links in temporary folders, so the checks meet the kernel's own answers.
 * The first test runs scan on such a folder and hands the result to liveShims, and the prune test
 * lists its folders afterwards to see what survived. The selection test builds its advertisements
 * in memory.
 */
#include "kestal/relay_client/discovery.hpp"

#include "process/harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestal::relay_client {
namespace {

using proctest::TempDir;

constexpr const char *kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A listening Unix socket of this test process: a live shim's endpoint, as far as the peer
// checks can tell (same uid, and this process's pid).
class Listener {
public:
  // Checks with EXPECT, since a constructor cannot return the way ASSERT needs to; a failed bind
  // is reported and construction goes on.
  explicit Listener(std::string path, bool listening = true) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path_;
    if (listening) {
      // Nothing accepts on this socket. The kernel completes a client's connect while the backlog
      // has room, and that is enough for reading the peer's credentials.
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
  }
  ~Listener() { ::close(fd_); }
  // Closing a bound socket leaves its file behind, refusing connections: a SIGKILLed shim's.
  void close() {
    ::close(fd_);
    // With -1 here the destructor's close fails without effect; otherwise it would close whatever
    // had been given the same number since.
    fd_ = -1;
  }

private:
  std::string path_;
  int fd_ = -1;
};

// A pid that no process has any more.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  // An exited child stays a zombie until it is reaped, and its pid still answers kill(pid, 0). The
  // wait is what makes the pid gone, until the kernel hands the number out again.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A live process that is not this one, ended with the test.
class Sleeper {
public:
  Sleeper() : pid_(::fork()) {
    // The child stays inside the constructor until it is killed, so it runs none of the test's own
    // code or destructors.
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

private:
  pid_t pid_;
};

// The key is put between quotes but wirePin is pasted in raw, so a caller can change its JSON
// type: 5 gives a number, and 5 with its own quotes gives a string. The default is 2^64 - 1, the
// largest value of an unsigned 64-bit member.
std::string advertisementText(pid_t pid, const std::string &endpoint, std::string key = "k",
                              std::string wirePin = "18446744073709551615") {
  return "{\n  \"advertisementVersion\": 1,\n  \"protocol\": 2,\n  \"endpoint\": \"" + endpoint +
         "\",\n  \"nonce\": \"" + kNonce + "\",\n  \"pid\": " + std::to_string(pid) +
         ",\n  \"sessionKey\": \"" + key +
         "\",\n  \"realTsgo\": \"/t\",\n  \"realTsgoHash\": 9137599415899574964,\n"
         "  \"wirePin\": " +
         wirePin + ",\n  \"editorSessionGeneration\": 1797333535563537\n}";
}

std::string adName(std::string_view tag) {
  return "kestal-relay-shim-" + std::string(tag) + ".json";
}

// A failed ASSERT returns from this helper alone; the calling test keeps running.
void plant(const TempDir &dir, std::string_view tag, const std::string &text, mode_t mode = 0600) {
  const std::string path = dir.file(adName(tag));
  ASSERT_TRUE(proctest::writeFile(path, text, mode));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0); // the umask must not decide the case
}

TEST(Discovery, ClassifiesEveryAdvertisementWithoutTrustingIt) {
  TempDir dir;
  TempDir elsewhere;
  // live.sock takes connections, while refused.sock is left as a file without a listener. The
  // none.sock named in the table is not created at all.
  Listener live(dir.file("live.sock"));
  Listener refused(dir.file("refused.sock"));
  refused.close();
  Sleeper other;

  struct Case {
    std::string_view tag;
    // Runs after the whole table is built, so deadPid() forks at the moment its advertisement is
    // planted.
    std::function<void()> setup;
    Liveness want;
    // A fragment that the reason must contain; an empty one matches whatever the reason is.
    std::string_view reasonHas;
  };
  const pid_t self = ::getpid();
  // The tags begin with a to l so that name order equals table order, which lets the loop below
  // pair result i with case i.
  const Case cases[] = {
      {"a-live", [&] { plant(dir, "a-live", advertisementText(self, dir.file("live.sock"))); },
       Liveness::Live, ""},
      {"b-dead-pid-refused",
       [&] {
         // The pid is reaped and the socket refuses. The next case has no socket file at all and
         // still counts as PidGone.
         plant(dir, "b-dead-pid-refused", advertisementText(deadPid(), dir.file("refused.sock")));
       },
       Liveness::PidGone, "is gone and its socket refuses"},
      {"c-dead-pid-no-socket",
       [&] {
         plant(dir, "c-dead-pid-no-socket", advertisementText(deadPid(), dir.file("none.sock")));
       },
       Liveness::PidGone, "is gone"},
      {"d-live-pid-refused",
       [&] { plant(dir, "d-live-pid-refused", advertisementText(self, dir.file("refused.sock"))); },
       Liveness::Refused, "Connection refused"},
      {"e-peer-not-the-advertised-pid",
       [&] {
         // The pid is alive and the socket answers, but this test process holds the socket, so the
         // peer's credentials give another pid than the file does.
         plant(dir, "e-peer-not-the-advertised-pid",
               advertisementText(other.pid(), dir.file("live.sock")));
       },
       Liveness::Untrusted, "not the advertised pid"},
      {"f-planted-link",
       [&] {
         // The target would pass by itself, with mode 0600, this process's pid and a live socket.
         // That leaves the link as the ground for refusal.
         const std::string target = elsewhere.file("real.json");
         ASSERT_TRUE(
             proctest::writeFile(target, advertisementText(self, dir.file("live.sock")), 0600));
         ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
         ASSERT_EQ(::symlink(target.c_str(), dir.file(adName("f-planted-link")).c_str()), 0);
       },
       Liveness::Untrusted, "symbolic link"},
      {"g-mode-0644",
       [&] { plant(dir, "g-mode-0644", advertisementText(self, dir.file("live.sock")), 0644); },
       Liveness::Untrusted, "mode 0644, not 0600"},
      {"h-fifo", [&] { ASSERT_EQ(::mkfifo(dir.file(adName("h-fifo")).c_str(), 0600), 0); },
       Liveness::Untrusted, "not a regular file"},
      {"i-directory", [&] { ASSERT_EQ(::mkdir(dir.file(adName("i-directory")).c_str(), 0700), 0); },
       Liveness::Untrusted, "not a regular file"},
      {"j-wire-pin-as-string",
       [&] {
         plant(dir, "j-wire-pin-as-string",
               advertisementText(self, dir.file("live.sock"), "k", "\"5\""));
       },
       Liveness::Malformed, "wrong type"},
      {"k-not-json", [&] { plant(dir, "k-not-json", "{\"advertisementVersion\": 1,"); },
       Liveness::Malformed, "not a JSON object"},
      {"l-later-version",
       [&] {
         std::string text = advertisementText(self, dir.file("live.sock"));
         // 25 is the length of the searched text: 22 for the quoted name, then colon, space and
         // digit. The 1 becomes a 2 and the rest of the advertisement stays valid.
         text.replace(text.find("\"advertisementVersion\": 1"), 25, "\"advertisementVersion\": 2");
         plant(dir, "l-later-version", text);
       },
       Liveness::Malformed, "advertisementVersion 2"},
  };
  for (const Case &c : cases) {
    c.setup();
  }
  // Names that are not advertisements are not looked at: the shim's temporary file, others.
  ASSERT_TRUE(proctest::writeFile(dir.file(".kestal-relay-shim-x-1.json.0a.tmp"), "{", 0600));
  // If scan looked at these two, their broken JSON would add entries and the count below would be
  // 14 instead of 12.
  ASSERT_TRUE(proctest::writeFile(dir.file("notes.json"), "{", 0600));

  Result<std::vector<Found>> found = scan(dir.path());
  ASSERT_TRUE(found.ok()) << found.error().message();
  // A wrong count has to stop the test here, because the loop indexes both sequences with the same
  // i.
  ASSERT_EQ(found->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    const Found &f = found.value()[i];
    SCOPED_TRACE(std::string(c.tag));
    EXPECT_EQ(f.path, dir.file(adName(c.tag)));
    // Compared as names, so a failure prints the state in words.
    EXPECT_EQ(livenessName(f.state), std::string(livenessName(c.want))) << f.reason;
    EXPECT_NE(f.reason.find(c.reasonHas), std::string::npos) << f.reason;
  }
  const std::vector<Advertisement> shims = liveShims(found.value());
  ASSERT_EQ(shims.size(), 1u);
  // The 64-bit members arrive whole, above 2^53 and 2^63 alike.
  EXPECT_EQ(shims[0].wirePin, 18446744073709551615ull);
  // This lies between 2^53 and 2^63 and is not a value a double can hold, so a detour through
  // floating point would show here.
  EXPECT_EQ(shims[0].realTsgoHash, 9137599415899574964ull);
  EXPECT_EQ(shims[0].editorSessionGeneration, 1797333535563537ull);
  EXPECT_EQ(shims[0].pid, self);
  EXPECT_EQ(shims[0].nonce, kNonce);
}

TEST(Discovery, MissingControlFolderHasNoShims) {
  TempDir dir;
  Result<std::vector<Found>> found = scan(dir.file("absent"));
  // A folder that does not exist gives an empty list, not an error that the caller must handle.
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST(Discovery, ControlFolderComesFromTheOptionThenTheEnvironmentThenHome) {
  struct Case {
    std::string_view name;
    std::optional<std::string> option;
    // Null unsets the variable, while an empty string sets it to nothing; both must lead to the
    // same choice.
    const char *controlDir;
    const char *runtimeDir;
    const char *home;
    std::string want; // empty: an error
  };
  // The rows step down the precedence: the option, KESTAL_RELAY_CONTROL_DIR, XDG_RUNTIME_DIR with
  // /kestal-relay added, then HOME with /.cache/kestal-relay added. A home of /h/ must not produce
  // a doubled slash.
  const Case cases[] = {
      {"option wins", "/o", "/c", "/r", "/h", "/o"},
      {"control dir next", std::nullopt, "/c", "/r", "/h", "/c"},
      {"runtime dir next", std::nullopt, nullptr, "/r", "/h", "/r/kestal-relay"},
      {"home last", std::nullopt, nullptr, nullptr, "/h", "/h/.cache/kestal-relay"},
      {"empty values count as unset", std::string(), "", "", "/h/", "/h/.cache/kestal-relay"},
      {"empty runtime dir falls to home", std::nullopt, nullptr, "", "/h",
       "/h/.cache/kestal-relay"},
      {"nothing set", std::nullopt, nullptr, nullptr, nullptr, ""},
  };
  const char *home = std::getenv("HOME");
  // Copied into a string, because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  const std::optional<std::string> savedHome =
      home == nullptr ? std::nullopt : std::optional<std::string>(home);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto set = [](const char *name, const char *value) {
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    set("KESTAL_RELAY_CONTROL_DIR", c.controlDir);
    set("XDG_RUNTIME_DIR", c.runtimeDir);
    set("HOME", c.home);
    Result<std::string> got = controlFolder(c.option);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), Errc::InvalidArgument);
      EXPECT_EQ(got.error().message(), "no control folder: give --control-dir, or set "
                                       "KESTAL_RELAY_CONTROL_DIR, XDG_RUNTIME_DIR or HOME");
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), c.want);
    }
  }
  ::unsetenv("KESTAL_RELAY_CONTROL_DIR");
  ::unsetenv("XDG_RUNTIME_DIR");
  savedHome ? ::setenv("HOME", savedHome->c_str(), 1) : ::unsetenv("HOME");
}

TEST(Discovery, PruneRemovesOnlyWhatDeadShimsLeftAndFollowsNoLink) {
  TempDir dir;
  TempDir victim; // stands for files a planted link points at
  Listener live(dir.file("live.sock"));
  // A dead shim's private folder with its stale socket.
  ASSERT_EQ(::mkdir(dir.file("kr-ctl-dead").c_str(), 0700), 0);
  // Bound after the mkdir, since bind creates the socket file and needs its folder to exist.
  Listener stale(dir.file("kr-ctl-dead/ctl.sock"));
  stale.close();
  // A dead shim whose "private folder" is a link to someone else's folder with a socket.
  Listener victimSocket(victim.file("ctl.sock"));
  victimSocket.close();
  ASSERT_EQ(::symlink(victim.path().c_str(), dir.file("kr-ctl-link").c_str()), 0);
  Listener refused(dir.file("refused.sock"));
  refused.close();

  plant(dir, "live", advertisementText(::getpid(), dir.file("live.sock")));
  plant(dir, "dead", advertisementText(deadPid(), dir.file("kr-ctl-dead/ctl.sock")));
  // This endpoint leads through the link to victim's ctl.sock, so deleting by this path would hit
  // a file outside the control folder.
  plant(dir, "dead-linked", advertisementText(deadPid(), dir.file("kr-ctl-link/ctl.sock")));
  // A running pid is enough to keep this advertisement, even though its socket refuses.
  plant(dir, "pid-alive-refused", advertisementText(::getpid(), dir.file("refused.sock")));
  // The copy describes a dead shim, so following the link to it would make it look ready for
  // pruning.
  const std::string planted = victim.file("dead-copy.json");
  ASSERT_TRUE(proctest::writeFile(planted, advertisementText(deadPid(), dir.file("x.sock")), 0600));
  ASSERT_EQ(::chmod(planted.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(planted.c_str(), dir.file(adName("planted")).c_str()), 0);

  Result<std::vector<Pruned>> pruned = prune(dir.path());
  ASSERT_TRUE(pruned.ok()) << pruned.error().message();
  // The live, refused and planted advertisements are left out of the result altogether, not
  // reported as kept.
  ASSERT_EQ(pruned->size(), 2u);
  // In name order: "-" sorts before ".".
  EXPECT_EQ(pruned.value()[0].path, dir.file(adName("dead-linked")));
  EXPECT_TRUE(pruned.value()[0].removed);
  // Here removed speaks for the advertisement: that is gone, while the reason names the linked
  // folder that stayed.
  EXPECT_NE(pruned.value()[0].reason.find("kr-ctl-link"), std::string::npos);
  EXPECT_EQ(pruned.value()[1].path, dir.file(adName("dead")));
  EXPECT_TRUE(pruned.value()[1].removed);
  EXPECT_EQ(pruned.value()[1].reason, "");

  // kr-ctl-dead is absent, because the dead shim's folder went together with its socket and
  // advertisement.
  EXPECT_EQ(proctest::listDir(dir.path()),
            (std::vector<std::string>{
                "kestal-relay-shim-live.json", "kestal-relay-shim-pid-alive-refused.json",
                "kestal-relay-shim-planted.json", "kr-ctl-link", "live.sock", "refused.sock"}));
  // Nothing behind the links was touched.
  EXPECT_EQ(proctest::listDir(victim.path()),
            (std::vector<std::string>{"ctl.sock", "dead-copy.json"}));
}

Advertisement ad(pid_t pid, std::string key) {
  Advertisement a;
  // The key is used here before it is moved from below. ad(11, "k1") gets the path
  // /c/kestal-relay-shim-k1-11.json.
  a.path = "/c/kestal-relay-shim-" + key + "-" + std::to_string(pid) + ".json";
  a.pid = pid;
  a.sessionKey = std::move(key);
  // Microseconds since the Unix epoch: the last six digits, 563537, come back as the fraction of a
  // second in the expected message.
  a.editorSessionGeneration = 1797333535563537;
  return a;
}

TEST(Selection, PicksExactlyOneShimByPidAndSessionKeyOrSaysWhichOnesAreThere) {
  // a and c share the key k1 and differ in pid, so k1 alone is ambiguous while k2 is not.
  const Advertisement a = ad(11, "k1");
  const Advertisement b = ad(22, "k2");
  const Advertisement c = ad(33, "k1");
  struct Case {
    std::string_view name;
    std::vector<Advertisement> live;
    Selector selector;
    pid_t want; // 0: an error
    // Rows for a successful selection end at want, so the two members that describe an error have
    // defaults.
    Errc error = Errc::NoShim;
    std::vector<std::string_view> messageHas = {};
  };
  // Pid and key must both hold. With pid 22 and key k1, b fails on the key while a and c fail on
  // the pid. Nothing matches, and the error then lists the shims that are alive instead.
  const Case cases[] = {
      {"the only live one", {a}, {}, 11},
      {"none live", {}, {}, 0, Errc::NoShim, {"no live shim in the control folder /c"}},
      {"several, no selector",
       {a, b},
       {},
       0,
       Errc::AmbiguousShim,
       {"2 live shims in /c match; choose one with --pid, --session, --workspace or --file:",
        "pid 11, session \"k1\"", "pid 22, session \"k2\"", "started 2026-12-15T11:18:55.563537Z",
        "/c/kestal-relay-shim-k2-22.json, workspace unknown"}},
      {"by pid", {a, b, c}, {.pid = 22}, 22},
      {"by session key", {a, b, c}, {.sessionKey = "k2"}, 22},
      {"session key of two",
       {a, b, c},
       {.sessionKey = "k1"},
       0,
       Errc::AmbiguousShim,
       {"2 live shims in /c match", "pid 11", "pid 33"}},
      {"session key and pid", {a, b, c}, {.pid = 33, .sessionKey = "k1"}, 33},
      {"pid of another session",
       {a, b, c},
       {.pid = 22, .sessionKey = "k1"},
       0,
       Errc::NoShim,
       {"no live shim matches; live shims in /c: pid 11", "pid 22", "pid 33"}},
      {"unknown pid", {a}, {.pid = 99}, 0, Errc::NoShim, {"pid 11"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.name));
    Result<Advertisement> got = select(k.live, k.selector, {.controlFolder = "/c"});
    if (k.want != 0) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->pid, k.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errcName(got.error().code()), std::string(errcName(k.error)));
    // The message stays on one line even when it lists several shims.
    EXPECT_EQ(got.error().message().find('\n'), std::string::npos);
    for (std::string_view part : k.messageHas) {
      EXPECT_NE(got.error().message().find(part), std::string::npos) << got.error().message();
    }
  }
}

} // namespace
} // namespace kestal::relay_client
