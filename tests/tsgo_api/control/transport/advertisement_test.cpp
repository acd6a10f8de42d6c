/*
 * Tests the JSON record that announces a control endpoint: its text, its file name, the generation
 * number taken from the clock, and how it is published on disk. Publishing tests go through
 * publishIn, which checks the directory and then writes the record, and afterwards inspect the
 * real files left under a temporary root. Hooks from syscall_faults.hpp make chosen system calls
 * fail or observe a rename just before it happens. The umask and these hooks are process-wide
 * state, so the fixture resets both after each of its tests.
 */
#include "tsgo_api/control/transport/advertisement.hpp"

#include "support/fd.hpp"
#include "syscall_faults.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestal::control {
namespace {

namespace fs = std::filesystem;

// Every escape class in the strings and 64-bit values past 2^63.
Advertisement sampleRecord() {
  Advertisement a;
  a.endpoint = "/run/user/1000/kestal/kr-ctl-0123456789abcdef/"
               "kestal-relay-ctl-My-Key--q---4242-0011223344556677.sock";
  a.nonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  a.pid = 4242;
  a.sessionKey = "My Key/\"q\"\\";
  a.realTsgo = "/opt/ts \"go\"\\bin\x01\x1f\t\b\f\r\n\x7f/tsgo-ü€";
  // This is 2^64-1, the pin below is 2^63+1 and the generation is 2^53-1. The first two would be
  // altered by a signed or floating-point conversion.
  a.realTsgoHash = 18446744073709551615u;
  a.wirePin = 9223372036854775809u;
  a.editorSessionGeneration = 9007199254740991;
  return a;
}

// DEL (0x7f) is not a control character for JSON and stays as it is.
constexpr std::string_view kSampleText = R"json({
  "advertisementVersion": 1,
  "protocol": 2,
  "endpoint": "/run/user/1000/kestal/kr-ctl-0123456789abcdef/kestal-relay-ctl-My-Key--q---4242-0011223344556677.sock",
  "nonce": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
  "pid": 4242,
  "sessionKey": "My Key/\"q\"\\",
  "realTsgo": "/opt/ts \"go\"\\bin\u0001\u001f\t\b\f\r\n)json"
                                         "\x7f"
                                         R"json(/tsgo-ü€",
  "realTsgoHash": 18446744073709551615,
  "wirePin": 9223372036854775809,
  "editorSessionGeneration": 9007199254740991
})json";

// The space, slash, quotes and backslash of the sample key each turn into a dash, so the key reads
// My-Key--q-- and one more dash joins it to the pid.
constexpr std::string_view kSampleName = "kestal-relay-shim-My-Key--q---4242.json";

// A file that cannot be opened yields its errno in angle brackets, so a missing file reads as <2>
// and can be compared like any other content.
std::string readFile(const std::string &path) {
  support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return "<" + std::to_string(errno) + ">";
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Returns void because the ASSERT macros require it. A failure here leaves only this helper, and
// the calling test continues.
void writeFile(const std::string &path, std::string_view text) {
  support::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Names starting with a dot are included, so a forgotten temporary file shows up. A directory that
// cannot be opened gives the same empty set as an empty one.
std::set<std::string> listDir(const std::string &dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Checks `dir` as start-up does and publishes the record there.
support::Result<PublishedAdvertisement, AdvertisementError> publishIn(const std::string &dir,
                                                                      const Advertisement &record) {
  auto checked = openControlDirectory(dir);
  if (!checked.ok()) {
    // A refused directory is turned into an I/O error of the advertisement, so callers have a
    // single result type to check.
    return support::Err{AdvertisementError::io("control dir refused: " + checked.error().text())};
  }
  return write_advertisement(checked.value(), record);
}

class AdvertisementTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A known umask makes the modes of planted files and directories independent of the
    // environment the tests run in.
    oldUmask_ = ::umask(022);
    char tmpl[] = "/tmp/kad-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Faults are cleared before the tree is deleted, so one left armed by an early return cannot
    // hit the clean-up or the next test.
    testing::clearFaults();
    std::error_code ec;
    fs::remove_all(root_, ec);
    ::umask(oldUmask_);
  }

  // Gives each table row its own directory, so the files of one row cannot affect the listing of
  // another.
  std::string caseDir(std::size_t index) {
    std::string dir = root_ + "/" + std::to_string(index);
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    return dir;
  }

  std::string root_;
  mode_t oldUmask_ = 0;
};

TEST(AdvertisementText, IsPrettyOrderedAndEscaped) {
  auto text = advertisementText(sampleRecord());
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_EQ(text.value(), kSampleText);
}

TEST(AdvertisementText, RefusesTextThatIsNotUtf8) {
  struct Case {
    std::string_view name;
    std::function<void(Advertisement &)> spoil;
    std::string want;
  };
  // 0xff occurs nowhere in UTF-8, 0xc3 opens a two-byte sequence that is then cut off, and ed a0
  // 80 would encode the surrogate U+D800. The error has to name the member that was spoiled.
  const Case cases[] = {
      {"endpoint", [](Advertisement &a) { a.endpoint += "\xff"; },
       "advertisement JSON error: member endpoint is not valid UTF-8"},
      {"session key", [](Advertisement &a) { a.sessionKey = "k\xc3"; },
       "advertisement JSON error: member sessionKey is not valid UTF-8"},
      {"real tsgo", [](Advertisement &a) { a.realTsgo = "/bin/\xed\xa0\x80"; },
       "advertisement JSON error: member realTsgo is not valid UTF-8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Advertisement record = sampleRecord();
    c.spoil(record);
    auto text = advertisementText(record);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind(), AdvertisementError::Kind::Json);
    EXPECT_EQ(text.error().display(), c.want);
  }
}

TEST(AdvertisementFileName, UsesTheSanitisedKeyAndPid) {
  struct Case {
    std::string_view key;
    std::uint32_t pid;
    std::string_view want;
  };
  // Dashes replace the space and the slash, nul gains the prefix x- because it is a reserved
  // device name on Windows, and the trailing dot of a.b. is dropped. The last pid is the largest
  // 32-bit value.
  const Case cases[] = {
      {"My Project/1", 4242, "kestal-relay-shim-My-Project-1-4242.json"},
      {"nul", 7, "kestal-relay-shim-x-nul-7.json"},
      {"", 1, "kestal-relay-shim-x-1.json"},
      {"a.b.", 4294967295u, "kestal-relay-shim-a.b-4294967295.json"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(advertisementFileName(c.key, c.pid), c.want);
  }
}

TEST(EditorSessionGeneration, CountsMicrosecondsAndSaturates) {
  struct Case {
    std::string_view name;
    timespec clock;
    std::uint64_t want;
  };
  // The result is seconds times 1,000,000 plus nanoseconds divided by 1000, held between 0 and
  // 2^53-1. For 9007199254 s and 740991000 ns that gives 9007199254740991, exactly the cap, and
  // one microsecond more stays there. LONG_MAX seconds in microseconds does not fit 64 bits, so a
  // plain multiplication would fail the last row.
  const Case cases[] = {
      {"before the epoch", {-1, 999'999'999}, 0},
      {"long before the epoch", {LONG_MIN, 0}, 0},
      {"the epoch", {0, 0}, 0},
      {"sub-microsecond truncated", {0, 999}, 0},
      {"a recent start", {1'700'000'000, 123'456'789}, 1'700'000'000'123'456},
      {"one below the cap", {9'007'199'254, 740'990'999}, 9'007'199'254'740'990},
      {"exactly the cap", {9'007'199'254, 740'991'000}, 9'007'199'254'740'991},
      {"just past the cap", {9'007'199'254, 740'992'000}, 9'007'199'254'740'991},
      {"far future", {LONG_MAX, 999'999'999}, 9'007'199'254'740'991},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generationFromClock(c.clock), c.want);
  }
}

TEST(EditorSessionGeneration, ReadsTheRealTimeClock) {
  // The conversion never decreases as the clock advances, so the generation must lie between the
  // values computed from readings taken just before and just after it.
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  const std::uint64_t generation = currentEditorSessionGeneration();
  timespec after{};
  ::clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_LE(generationFromClock(before), generation);
  EXPECT_LE(generation, generationFromClock(after));
}

TEST_F(AdvertisementTest, WritesTheRecordWithMode0600WhateverTheUmask) {
  // 0277 is the telling value: a file created with 0600 under it would end up as 0400, so the mode
  // cannot be left to creation alone.
  const mode_t umasks[] = {022, 077, 0277, 0};
  for (std::size_t i = 0; i < std::size(umasks); ++i) {
    SCOPED_TRACE(umasks[i]);
    // The directory is made before the umask changes. Under 0277 it would get mode 0500 and nobody
    // but root could create the record in it.
    const std::string dir = caseDir(i);
    ::umask(umasks[i]);
    auto written = publishIn(dir, sampleRecord());
    ::umask(022);
    ASSERT_TRUE(written.ok()) << written.error().display();
    EXPECT_EQ(written.value().path(), dir + "/" + std::string(kSampleName));
    EXPECT_EQ(readFile(written.value().path()), kSampleText);
    struct stat st {};
    ASSERT_EQ(::lstat(written.value().path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(listDir(dir), std::set<std::string>{std::string(kSampleName)});
  }
}

TEST_F(AdvertisementTest, CreatesAMissingControlDirectory) {
  // Two levels are missing and the path ends in a slash, which covers both the creation of parents
  // and the joining of the file name.
  const std::string dir = caseDir(0) + "/a/b/";
  auto written = publishIn(dir, sampleRecord());
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_EQ(written.value().path(), dir + std::string(kSampleName)); // no doubled slash
  EXPECT_EQ(readFile(written.value().path()), kSampleText);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << "made private";
  written.value().remove();
  EXPECT_EQ(listDir(dir), std::set<std::string>{});
}

TEST_F(AdvertisementTest, ReplacesWhateverHasTheNameWithoutFollowingIt) {
  struct Case {
    std::string_view name;
    std::function<void(const std::string &dir, const std::string &final)> plant;
    std::function<void(const std::string &dir)> verify;
  };
  // Following the first link would overwrite the victim, and following the dangling one would
  // create its target. Each verify step looks for that side effect, while the loop checks that the
  // name itself now holds a regular file.
  const Case cases[] = {
      {"file left by an earlier process",
       [](const std::string &, const std::string &final) { writeFile(final, "{\"old\": true}"); },
       [](const std::string &) {}},
      {"symlink to someone's file",
       [](const std::string &dir, const std::string &final) {
         writeFile(dir + "/victim", "victim");
         ASSERT_EQ(::symlink((dir + "/victim").c_str(), final.c_str()), 0);
       },
       [](const std::string &dir) { EXPECT_EQ(readFile(dir + "/victim"), "victim"); }},
      {"dangling symlink",
       [](const std::string &dir, const std::string &final) {
         ASSERT_EQ(::symlink((dir + "/created-through-link").c_str(), final.c_str()), 0);
       },
       [](const std::string &dir) {
         struct stat st {};
         EXPECT_NE(::lstat((dir + "/created-through-link").c_str(), &st), 0);
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = caseDir(i);
    const std::string final = dir + "/" + std::string(kSampleName);
    c.plant(dir, final);
    auto written = publishIn(dir, sampleRecord());
    ASSERT_TRUE(written.ok()) << written.error().display();
    struct stat st {};
    ASSERT_EQ(::lstat(final.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(final), kSampleText);
    c.verify(dir);
  }
}

TEST_F(AdvertisementTest, FailureLeavesNoTemporaryFile) {
  struct Case {
    std::string_view name;
    // Runs right before the record is published, so a fault it arms is still pending when the
    // write begins.
    std::function<std::string(const std::string &dir)> arrange; // returns the control dir
    std::string want;
    std::set<std::string> leftInDir; // what the row's directory holds afterwards
  };
  const std::string name(kSampleName);
  const Case cases[] = {
      {"a directory holds the name",
       [&](const std::string &dir) {
         // A rename cannot put a file over a directory, which gives EISDIR. The directory has to
         // survive as the only entry.
         EXPECT_EQ(::mkdir((dir + "/" + name).c_str(), 0700), 0);
         writeFile(dir + "/" + name + "/inside", "x");
         return dir;
       },
       "advertisement I/O error: Is a directory (os error 21)",
       {name}},
      {"rename fails",
       [&](const std::string &dir) {
         // The fault is tied to the destination path. By the time of the rename the temporary file
         // exists, so an empty listing means it was deleted again.
         testing::failNext(testing::Call::Renameat, dir + "/" + name, EIO);
         return dir;
       },
       "advertisement I/O error: Input/output error (os error 5)",
       {}},
      {"no random bytes for the temporary name",
       [](const std::string &dir) {
         // Without random bytes there is no temporary name, and the failure must be reported
         // instead of falling back to a predictable one.
         testing::scriptGetrandom({{EIO, 0}});
         return dir;
       },
       "advertisement I/O error: Input/output error (os error 5)",
       {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = caseDir(i);
    auto written = publishIn(c.arrange(dir), sampleRecord());
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), AdvertisementError::Kind::Io);
    EXPECT_EQ(written.error().display(), c.want);
    EXPECT_EQ(listDir(dir), c.leftInDir);
    // Cleared per row, so a fault that was never consumed does not carry over into the next case.
    testing::clearFaults();
  }
}

TEST_F(AdvertisementTest, InvalidRecordCreatesNoFile) {
  const std::string dir = caseDir(0);
  Advertisement record = sampleRecord();
  record.sessionKey = "\xff";
  // The text error comes back through the publishing call unchanged, and the empty listing shows
  // that no temporary file stayed behind.
  auto written = publishIn(dir, record);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().display(),
            "advertisement JSON error: member sessionKey is not valid UTF-8");
  EXPECT_EQ(listDir(dir), std::set<std::string>{});
}

// At the moment the record becomes visible under its name, the complete text is already in
// place, and until then the name still shows the previous record in full.
TEST_F(AdvertisementTest, NameSwitchesFromOneWholeRecordToTheNext) {
  const std::string dir = caseDir(0);
  const std::string final = dir + "/" + std::string(kSampleName);
  Advertisement first = sampleRecord();
  first.pid = 4242;
  // The shorter endpoint makes the two records differ in length and content, so they cannot be
  // mistaken for each other.
  first.endpoint = "/short";
  auto firstText = advertisementText(first);
  ASSERT_TRUE(firstText.ok());

  std::vector<std::pair<std::string, std::string>> renames;
  // The hook runs before the rename takes effect. On the first call the target does not exist and
  // reads as <2>; on the second it still holds the first record, while the source already has the
  // full new text and mode 0600.
  testing::onRename([&](const std::string &from, const std::string &to) {
    renames.emplace_back(from, to);
    struct stat st {};
    ASSERT_EQ(::lstat(from.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(from), renames.size() == 1 ? firstText.value() : kSampleText);
    EXPECT_EQ(readFile(to), renames.size() == 1 ? "<2>" : firstText.value());
  });
  ASSERT_TRUE(publishIn(dir, first).ok());
  ASSERT_TRUE(publishIn(dir, sampleRecord()).ok());
  // The hook captures local variables by reference, so it is removed before they go out of scope.
  testing::onRename(nullptr);

  ASSERT_EQ(renames.size(), 2u);
  for (const auto &[from, to] : renames) {
    EXPECT_EQ(to, final);
    // The temporary file is a hidden sibling named after the record and ending in .tmp. Staying in
    // the same directory keeps the rename within one file system, where it replaces the target
    // atomically.
    const std::string base = from.substr(dir.size() + 1);
    EXPECT_EQ(from.substr(0, dir.size() + 1), dir + "/");
    EXPECT_EQ(base.rfind("." + std::string(kSampleName) + ".", 0), 0u) << base;
    EXPECT_TRUE(base.ends_with(".tmp")) << base;
  }
  // Each publication picks a new temporary name, so two writers do not share a file.
  EXPECT_NE(renames[0].first, renames[1].first);
  EXPECT_EQ(listDir(dir), std::set<std::string>{std::string(kSampleName)});
}

TEST_F(AdvertisementTest, ConcurrentReaderSeesOnlyWholeRecords) {
  const std::string dir = caseDir(0);
  const std::string final = dir + "/" + std::string(kSampleName);
  Advertisement shortRecord = sampleRecord();
  shortRecord.endpoint = "/s";
  const std::string texts[] = {advertisementText(shortRecord).value(),
                               advertisementText(sampleRecord()).value()};
  // Published before the reader starts, so the name exists from its first read and a missing file
  // would count as a torn read.
  ASSERT_TRUE(publishIn(dir, shortRecord).ok());

  std::atomic<bool> done{false};
  std::vector<std::string> torn;
  int reads = 0;
  std::thread reader([&] {
    // The body runs at least once even if the writer has already finished, which is what the check
    // on reads relies on. Until the join, only this thread touches reads and torn.
    do {
      std::string seen = readFile(final);
      ++reads;
      if (seen != texts[0] && seen != texts[1]) {
        torn.push_back(std::move(seen));
      }
    } while (!done.load());
  });
  int failures = 0;
  for (int i = 0; i < 400; ++i) {
    // Failures are counted rather than asserted inside the loop: an early return would destroy a
    // thread that is still joinable and terminate the process.
    failures += publishIn(dir, i % 2 == 0 ? sampleRecord() : shortRecord).ok() ? 0 : 1;
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(reads, 1);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads, first: " << torn.front();
}

// What `body` returns when run in a child process under `uid` (and the same gid); nullopt when
// the child could not switch or `body` returned nothing.
std::optional<std::string> runAs(uid_t uid, const std::function<std::string()> &body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The group is switched first, because after giving up the root user id the process may no
    // longer change its group.
    if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      out = body();
    }
    // The child leaves through _exit, so it neither returns into the test nor runs the parent's
    // clean-up. An empty result exits with 1, which the parent reports as nullopt.
    const bool wrote =
        !out.empty() && ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(wrote ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  // End of file arrives only when all write ends are closed, which is why the parent closes its
  // own copy before reading.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal is treated like one that exited with an error, and whatever it had
  // written is discarded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

// In a shared sticky folder nobody but the owner may replace an entry; another user who took
// the record's name first must neither stop the start-up nor have their entry touched.
TEST_F(AdvertisementTest, NameTakenByAnotherUserInASharedStickyFolderGetsAFreshName) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "playing two other users takes root";
  }
  constexpr uid_t kUser = 1000;
  constexpr uid_t kOther = 65534;
  struct Case {
    std::string_view name;
    std::function<void(const std::string &dir, const std::string &final)> plant;
  };
  const Case cases[] = {
      {"a file", [](const std::string &, const std::string &final) { writeFile(final, "{}"); }},
      {"a link to the user's file",
       [](const std::string &dir, const std::string &final) {
         writeFile(dir + "/victim", "victim");
         ASSERT_EQ(::chown((dir + "/victim").c_str(), kUser, kUser), 0);
         ASSERT_EQ(::symlink("victim", final.c_str()), 0);
       }},
  };
  // mkdtemp creates the root with mode 0700, so the unprivileged child could not reach the case
  // directories without this.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = caseDir(i);
    // Set with chmod because the umask of 022 would strip the write bits for group and others from
    // a mode passed to mkdir.
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string final = dir + "/" + std::string(kSampleName);
    c.plant(dir, final);
    // lchown changes the link itself, so in the second case the link belongs to the other user
    // while the victim still belongs to the first.
    ASSERT_EQ(::lchown(final.c_str(), kOther, kOther), 0);
    const std::set<std::string> before = listDir(dir);

    // The child reports only the path of the new record, or nothing on failure. The checks follow
    // in the parent, which as root can read the file despite its 0600 mode.
    const std::optional<std::string> path = runAs(kUser, [&] {
      auto written = publishIn(dir, sampleRecord());
      return written.ok() ? written.value().path() : std::string();
    });
    ASSERT_TRUE(path) << "the start-up must not fail";
    const std::string base = path->substr(dir.size() + 1);
    const std::string stem(kSampleName.substr(0, kSampleName.size() - 5));
    EXPECT_EQ(path->substr(0, dir.size() + 1), dir + "/");
    // The fresh name is the usual one without .json, then a dash, 16 more characters and the
    // suffix. For the sample that is 34 + 1 + 16 + 5 = 56.
    EXPECT_EQ(base.size(), stem.size() + 1 + 16 + 5) << base;
    EXPECT_EQ(base.rfind(stem + "-", 0), 0u) << base;
    EXPECT_TRUE(base.ends_with(".json")) << base;
    EXPECT_EQ(readFile(*path), kSampleText);
    struct stat st {};
    ASSERT_EQ(::lstat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    // Compares the whole mode, so the file type and the absence of set-id and sticky bits are
    // checked along with the permissions.
    EXPECT_EQ(st.st_mode, S_IFREG | 0600);

    // The other user's entry is as it was, and nothing else was left.
    ASSERT_EQ(::lstat(final.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    std::set<std::string> after = listDir(dir);
    // Taking the new record out of the listing must give back the earlier one exactly, which also
    // rules out a leftover temporary file.
    EXPECT_EQ(after.erase(base), 1u);
    EXPECT_EQ(after, before);
    // st still describes the planted entry here. For a link the content of the victim is checked,
    // since that is what writing through it would have changed.
    if (S_ISLNK(st.st_mode)) {
      EXPECT_EQ(readFile(dir + "/victim"), "victim");
    } else {
      EXPECT_EQ(readFile(final), "{}");
    }
  }
}

} // namespace
} // namespace kestal::control
