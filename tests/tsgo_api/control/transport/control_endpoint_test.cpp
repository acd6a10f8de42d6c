/*
 * Runs ControlEndpoint::bind against real directories and sockets in a temporary tree, checking
 * the exact refusal text, the layouts it accepts and what closing removes. A refusal row arranges
 * its directory and returns a socket path; expectRefusals binds that path, compares the message
 * and runs the row's check for leftovers. Errors that are hard to provoke on a real file system
 * come from testing::failNext, which has to be armed before the bind it should hit. The umask and
 * the armed faults outlive a single call, so the fixture resets both.
 */
#include "tsgo_api/control/transport/control_endpoint.hpp"

#include "support/fd.hpp"
#include "syscall_faults.hpp"

#include <gtest/gtest.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <span>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kestal::control {

// The listener of a bound endpoint, which only its tests look at.
struct ControlEndpointTestSeam {
  // Returns a reference into the endpoint, so it must not be used after that endpoint is closed,
  // moved from or destroyed.
  static ControlEndpoint::Acceptor &acceptor(ControlEndpoint &endpoint) {
    return endpoint.acceptor_;
  }
};

namespace {

namespace fs = std::filesystem;
using framing::TsgoError;

// A uid that is neither root nor, in CI, the user running the tests.
constexpr uid_t kOtherUid = 65534;

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: an empty one matches at every position and the
// loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The directory above must exist and the path itself must not. A failed assertion leaves only this
// helper, not the calling test, which then carries on with whatever is there.
void makeDir(const std::string &path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; // exact bits, whatever the umask
}

void makeFile(const std::string &path) {
  // O_EXCL makes the helper fail if the name is already taken, so a row cannot silently reuse
  // something left by an earlier step.
  support::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(::write(fd.get(), "keep", 4), 4);
}

// The path must be shorter than sun_path, as its length is not checked here. Zero initialisation
// supplies the terminating NUL, which is why callers can pass the size of the whole struct as the
// address length.
sockaddr_un unixAddress(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Leaves a socket file behind, as a crashed earlier run would.
void makeStaleSocket(const std::string &path) {
  // Closing a bound Unix socket does not unlink its file, so the name stays when this descriptor
  // goes out of scope. The socket never listens, so a connect to the leftover is refused.
  support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = unixAddress(path);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0) << path;
}

// True only while a listener stands behind the path. The kernel completes the connection as soon
// as it is queued, so the check needs no accept and no running io_context.
bool connects(const std::string &path) {
  support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = unixAddress(path);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
}

// Looks at the name itself and not at what it points to, so a dangling symlink counts as existing.
bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns type and permission bits together, without following a symlink. Callers mask with 07777
// or compare with a full value such as S_IFDIR | 0700. If the lstat fails, the test is marked
// failed and the result is 0.
mode_t lmode(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// One refusal: `arrange` prepares the row's directory and returns the socket path to bind; in
// `want`, {D} stands for that directory and {E} for the effective uid.
struct Refusal {
  std::string_view name;
  // Runs directly before the bind, so it is also the place to arm a fault for that row.
  std::function<std::string(const std::string &dir)> arrange;
  std::string want;
  // Runs after the message has been compared and looks at what the refused bind left on disk. Rows
  // that have nothing more to check leave it null.
  std::function<void(const std::string &dir)> verify = nullptr;
};

// Comes after the ancestor's reason, which is either "(a symlink)" or "(mode ..., owner uid ...)"
// with its parenthesis already closed by the row.
const std::string kUnsafeAncestorTail =
    ": every directory above the control dir must be a real directory (no symlink) owned by you "
    "or root, with no group/other write bits unless sticky. Otherwise another local user could "
    "swap it and redirect the control dir.";

// Directory iteration has no defined order, so the names are sorted before they are compared. A
// directory that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> listDir(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Starts with the closing parenthesis, so a row has to end its own part with the bare owner, as in
// "(mode 0o777, owner uid {E}".
const std::string kUnsafeControlDirTail =
    "): it must be a dir you own with no group/other write bits, or a sticky dir (like the "
    "system temp dir) owned by you or root. A group/other-writable non-sticky dir — or a "
    "sticky dir owned by another non-root user — lets another local user swap the control "
    "socket's private parent.";

class ControlEndpointTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The umask belongs to the whole process. It is set to a known value here and the previous one
    // is kept for TearDown, so that other tests see no change.
    oldUmask_ = ::umask(022);
    char tmpl[] = "/tmp/kce-XXXXXX";
    // mkdtemp writes the chosen name into the array, which therefore has to be writable. The
    // resulting root is only 15 bytes long, which leaves room for the rows' subdirectories within
    // the 100-byte limit on socket paths.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Comes first because a fault that was armed but not used up could otherwise hit the removal
    // below or the next test. This also covers a test that stopped early at a failed assertion.
    testing::clearFaults();
    std::error_code ec;
    fs::remove_all(root_, ec);
    ::umask(oldUmask_);
  }

  // A fresh directory for one table row.
  std::string caseDir(std::size_t index) {
    // The index becomes the directory name, so one test must not use the same index twice: makeDir
    // fails on an existing path. Mode 0755 makes the directory acceptable both as an ancestor and
    // as a control directory.
    std::string dir = root_ + "/" + std::to_string(index);
    makeDir(dir, 0755);
    return dir;
  }

  support::Result<ControlEndpoint, TsgoError> bind(std::string path) {
    return ControlEndpoint::bind(io_.get_executor(), std::move(path));
  }

  // Binds each row's path in a directory of its own and expects a Transport error with exactly the
  // row's text. The first row that binds successfully ends the loop, so the rows after it are not
  // tried.
  void expectRefusals(std::span<const Refusal> cases) {
    const std::string euid = std::to_string(::geteuid());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Refusal &c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string dir = caseDir(i);
      auto bound = bind(c.arrange(dir));
      ASSERT_FALSE(bound.ok());
      EXPECT_EQ(bound.error().kind(), TsgoError::Kind::Transport);
      // With row 3 in /tmp/kce-AbCdEf, "{D}/f/c" becomes "/tmp/kce-AbCdEf/3/f/c". Both marks are
      // filled in at run time because the directory name and the uid differ from run to run.
      EXPECT_EQ(bound.error().text(), replaceAll(replaceAll(c.want, "{D}", dir), "{E}", euid));
      if (c.verify) {
        c.verify(dir);
      }
      // A fault the bind did not reach must not carry over to the next row.
      testing::clearFaults();
    }
  }

  // Only lends its executor to the endpoints and is never run. As a fixture member it outlives the
  // endpoints, which are locals of the test bodies.
  asio::io_context io_;
  std::string root_;
  mode_t oldUmask_ = 0;
};

TEST_F(ControlEndpointTest, RefusesWithTheExactMessage) {
  // With the leading slash this makes a path of 101 bytes, one more than allowed. The accepted
  // counterpart with exactly 100 bytes is in BindsPrivatelyInAcceptedLayouts.
  const std::string hundred(100, 'x');
  const std::string &m6Tail = kUnsafeControlDirTail;
  // Builds a layout that passes the directory checks, so that the bind gets as far as the socket
  // path and the row tests what it finds there.
  const auto privateParent = [](const std::string &d) {
    makeDir(d + "/c", 0755);
    makeDir(d + "/c/kr", 0700);
    return d + "/c/kr/s.sock";
  };
  const auto stays = [](std::string rel) {
    // Captures the relative path by value, because the returned check runs long after the
    // parameter is gone. The path has to begin with a slash, as it is appended directly to the
    // row's directory.
    return [rel](const std::string &d) { EXPECT_TRUE(exists(d + rel)) << rel; };
  };
  const Refusal cases[] = {
      {"path of 101 bytes", [&](const std::string &) { return "/" + hundred; },
       "control unix socket path \"/" + hundred +
           "\" is 101 bytes, over the 100-byte sockaddr_un budget; use a shorter --control-dir "
           "(or TMPDIR)"},
      {"empty path has no parent", [](const std::string &) { return std::string(); },
       "control unix socket \"\" has no parent directory"},
      {"root has no parent", [](const std::string &) { return std::string("/"); },
       "control unix socket \"/\" has no parent directory"},
      {"control dir below a regular file",
       [](const std::string &d) {
         makeFile(d + "/f");
         return d + "/f/c/kr/s.sock";
       },
       "stat control dir \"{D}/f/c\" failed: Not a directory (os error 20)"},
      {"control dir cannot be opened",
       [](const std::string &d) {
         // The injected error gives the same result for every user, whereas root would be able to
         // open a directory whose mode denies access.
         testing::failNext(testing::Call::Openat, d + "/c", EACCES);
         return d + "/c/kr/s.sock";
       },
       "stat control dir \"{D}/c\" failed: Permission denied (os error 13)"},
      {"control dir is a symlink to a good dir",
       [](const std::string &d) {
         // The link's target would pass as a control directory by itself, so only the link can be
         // the ground for refusal. The check at the end of the row shows that nothing was created
         // through it.
         makeDir(d + "/real", 0700);
         EXPECT_EQ(::symlink((d + "/real").c_str(), (d + "/c").c_str()), 0);
         return d + "/c/kr/s.sock";
       },
       "control dir \"{D}/c\" is a symlink; refusing to bind through it (a swappable symlinked "
       "control dir could redirect the control socket to an unchecked target). Pass a real "
       "directory as --control-dir.",
       [](const std::string &d) { EXPECT_FALSE(exists(d + "/real/kr")); }},
      {"control dir is a regular file",
       [](const std::string &d) {
         makeFile(d + "/c");
         return d + "/c/kr/s.sock";
       },
       "create control dir \"{D}/c\" failed: File exists (os error 17)", stays("/c")},
      {"control dir below a dangling symlink",
       [](const std::string &d) {
         // The link is refused instead of its missing target being created, which the row's check
         // confirms by looking for that target.
         EXPECT_EQ(::symlink((d + "/nowhere").c_str(), (d + "/dangling").c_str()), 0);
         return d + "/dangling/c/kr/s.sock";
       },
       "control dir \"{D}/dangling/c\" has an unsafe ancestor \"{D}/dangling\" (a symlink)" +
           kUnsafeAncestorTail,
       [](const std::string &d) { EXPECT_FALSE(exists(d + "/nowhere")); }},
      {"link planted in an ancestor",
       [](const std::string &d) {
         makeDir(d + "/real", 0755);
         // The relative target resolves against the link's own directory, so "l" leads to the
         // "real" beside it.
         EXPECT_EQ(::symlink("real", (d + "/l").c_str()), 0);
         return d + "/l/c/kr/s.sock";
       },
       "control dir \"{D}/l/c\" has an unsafe ancestor \"{D}/l\" (a symlink)" + kUnsafeAncestorTail,
       [](const std::string &d) { EXPECT_EQ(listDir(d + "/real"), std::vector<std::string>{}); }},
      {"ancestor writable by everyone",
       [](const std::string &d) {
         makeDir(d + "/w", 0777);
         return d + "/w/c/kr/s.sock";
       },
       "control dir \"{D}/w/c\" has an unsafe ancestor \"{D}/w\" (mode 0o777, owner uid {E})" +
           kUnsafeAncestorTail,
       [](const std::string &d) { EXPECT_FALSE(exists(d + "/w/c")); }},
      {"own control dir writable by everyone",
       [](const std::string &d) {
         makeDir(d + "/c", 0777);
         return d + "/c/kr/s.sock";
       },
       "control dir \"{D}/c\" is unsafe (mode 0o777, owner uid {E}" + m6Tail,
       [](const std::string &d) { EXPECT_FALSE(exists(d + "/c/kr")); }},
      {"own control dir writable by the group",
       [](const std::string &d) {
         makeDir(d + "/c", 0770);
         return d + "/c/kr/s.sock";
       },
       "control dir \"{D}/c\" is unsafe (mode 0o770, owner uid {E}" + m6Tail},
      {"nowhere to create the private parent",
       [](const std::string &) { return std::string("ctl.sock"); },
       "create private control socket parent \"\" failed: No such file or directory (os error 2)"},
      {"private parent cannot be examined",
       [](const std::string &d) {
         // The control directory does not exist yet. The bind creates it first and only then
         // examines the private parent, so the fault is met at the second step.
         testing::failNext(testing::Call::Openat, d + "/c/kr", EIO);
         return d + "/c/kr/s.sock";
       },
       "stat control socket parent \"{D}/c/kr\" failed: Input/output error (os error 5)"},
      {"private parent is a symlink to a private dir",
       [](const std::string &d) {
         makeDir(d + "/c", 0755);
         makeDir(d + "/c/real", 0700);
         EXPECT_EQ(::symlink("real", (d + "/c/kr").c_str()), 0);
         return d + "/c/kr/s.sock";
       },
       "control socket parent \"{D}/c/kr\" is not a real directory (a symlink or non-directory)",
       [](const std::string &d) { EXPECT_FALSE(exists(d + "/c/real/s.sock")); }},
      {"private parent is a regular file",
       [](const std::string &d) {
         makeDir(d + "/c", 0755);
         makeFile(d + "/c/kr");
         return d + "/c/kr/s.sock";
       },
       "control socket parent \"{D}/c/kr\" is not a real directory (a symlink or non-directory)"},
      {"private parent readable by the group",
       [](const std::string &d) {
         makeDir(d + "/c", 0755);
         makeDir(d + "/c/kr", 0750);
         return d + "/c/kr/s.sock";
       },
       "control socket parent \"{D}/c/kr\" is not private 0o700 (mode 0o750 is not "
       "owner-rwx-only)"},
      {"private parent message shows the high bits",
       [](const std::string &d) {
         makeDir(d + "/c", 0755);
         // Refused because of the group bits 050, not the setgid bit: a parent with 02700 is
         // accepted in BindsPrivatelyInAcceptedLayouts. The message still prints the full mode.
         makeDir(d + "/c/kr", 02750);
         return d + "/c/kr/s.sock";
       },
       "control socket parent \"{D}/c/kr\" is not private 0o700 (mode 0o2750 is not "
       "owner-rwx-only)"},
      {"socket path cannot be examined",
       [&](const std::string &d) {
         const std::string s = privateParent(d);
         // Armed after privateParent has built the layout, so that the fault is left for the bind.
         testing::failNext(testing::Call::Fstatat, s, EACCES);
         return s;
       },
       "stat stale control socket \"{D}/c/kr/s.sock\" failed: Permission denied (os error 13)"},
      {"socket path with an embedded NUL",
       [&](const std::string &d) {
         privateParent(d);
         // The length 14 counts the NUL: seven bytes for "/c/kr/s", one for the NUL and six for
         // "x.sock". Without it the string would end at the NUL and the row would bind a valid
         // path.
         return d + std::string("/c/kr/s\0x.sock", 14);
       },
       "stat stale control socket \"{D}/c/kr/s\\0x.sock\" failed: Invalid argument (os error 22)"},
      {"stale socket cannot be removed",
       [&](const std::string &d) {
         const std::string s = privateParent(d);
         makeStaleSocket(s);
         // The leftover is a genuine stale socket that the bind would normally replace. With the
         // unlink failing, the bind has to report that and leave the file where it is.
         testing::failNext(testing::Call::Unlinkat, s, EPERM);
         return s;
       },
       "remove stale control socket \"{D}/c/kr/s.sock\" failed: Operation not permitted (os "
       "error 1)",
       stays("/c/kr/s.sock")},
      {"regular file at the socket path",
       [&](const std::string &d) {
         const std::string s = privateParent(d);
         makeFile(s);
         return s;
       },
       "control endpoint \"{D}/c/kr/s.sock\" already exists and is not a socket (FileType { "
       "is_file: true, is_dir: false, is_symlink: false, .. }); refusing to remove it",
       stays("/c/kr/s.sock")},
      {"directory at the socket path",
       [&](const std::string &d) {
         const std::string s = privateParent(d);
         makeDir(s, 0700);
         return s;
       },
       "control endpoint \"{D}/c/kr/s.sock\" already exists and is not a socket (FileType { "
       "is_file: false, is_dir: true, is_symlink: false, .. }); refusing to remove it",
       stays("/c/kr/s.sock")},
      {"symlink to a socket at the socket path",
       [&](const std::string &d) {
         const std::string s = privateParent(d);
         makeStaleSocket(d + "/c/kr/other.sock");
         // The link leads to a real stale socket, which shows that the type is taken from the link
         // itself and not from its target.
         EXPECT_EQ(::symlink("other.sock", s.c_str()), 0);
         return s;
       },
       "control endpoint \"{D}/c/kr/s.sock\" already exists and is not a socket (FileType { "
       "is_file: false, is_dir: false, is_symlink: true, .. }); refusing to remove it",
       [](const std::string &d) {
         // Neither the link nor the socket behind it may have been removed.
         EXPECT_TRUE(S_ISLNK(lmode(d + "/c/kr/s.sock")));
         EXPECT_TRUE(S_ISSOCK(lmode(d + "/c/kr/other.sock")));
       }},
      {"fifo at the socket path",
       [&](const std::string &d) {
         const std::string s = privateParent(d);
         // A fifo is none of the three types the message lists, so all its flags read false. It
         // must be refused like the others and not be mistaken for a removable socket.
         EXPECT_EQ(::mkfifo(s.c_str(), 0600), 0);
         return s;
       },
       "control endpoint \"{D}/c/kr/s.sock\" already exists and is not a socket (FileType { "
       "is_file: false, is_dir: false, is_symlink: false, .. }); refusing to remove it",
       stays("/c/kr/s.sock")},
      {"socket mode cannot be restricted",
       [](const std::string &d) {
         // The socket file exists by the time its mode is set, so this failure comes late and the
         // bind has to take the file away again.
         testing::failNext(testing::Call::Fchmodat, d + "/c/kr/s.sock", EPERM);
         return d + "/c/kr/s.sock";
       },
       "set control socket \"{D}/c/kr/s.sock\" permissions to 0o600 failed: Operation not "
       "permitted (os error 1)",
       [](const std::string &d) {
         EXPECT_FALSE(exists(d + "/c/kr/s.sock"));
         EXPECT_FALSE(connects(d + "/c/kr/s.sock"));
         EXPECT_TRUE(exists(d + "/c/kr")); // left for the next start to reuse
       }},
  };
  expectRefusals(cases);
}

TEST_F(ControlEndpointTest, RefusesDirectoriesOfOtherUsers) {
  // Without root the chown calls in the rows would fail and the directories would still belong to
  // the user running the test.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a directory to another uid takes root; ControlDirRule covers the "
                    "owner rule without it";
  }
  const Refusal cases[] = {
      {"sticky control dir of another non-root user",
       [](const std::string &d) {
         // The same mode is accepted when the user owns the directory, so the owner alone causes
         // this refusal.
         makeDir(d + "/c", 01777);
         EXPECT_EQ(::chown((d + "/c").c_str(), kOtherUid, kOtherUid), 0);
         return d + "/c/kr/s.sock";
       },
       "control dir \"{D}/c\" is unsafe (mode 0o1777, owner uid 65534" + kUnsafeControlDirTail,
       [](const std::string &d) { EXPECT_FALSE(exists(d + "/c/kr")); }},
      {"private control dir of another user",
       [](const std::string &d) {
         // Mode 0755 has no write bits for others, yet the owner can change the directory at will,
         // so a harmless mode does not make up for a foreign owner.
         makeDir(d + "/c", 0755);
         EXPECT_EQ(::chown((d + "/c").c_str(), kOtherUid, kOtherUid), 0);
         return d + "/c/kr/s.sock";
       },
       "control dir \"{D}/c\" is unsafe (mode 0o755, owner uid 65534" + kUnsafeControlDirTail},
      {"ancestor owned by another user",
       [](const std::string &d) {
         makeDir(d + "/o", 0755);
         EXPECT_EQ(::chown((d + "/o").c_str(), kOtherUid, kOtherUid), 0);
         return d + "/o/c/kr/s.sock";
       },
       "control dir \"{D}/o/c\" has an unsafe ancestor \"{D}/o\" (mode 0o755, owner uid 65534)" +
           kUnsafeAncestorTail,
       [](const std::string &d) { EXPECT_FALSE(exists(d + "/o/c")); }},
      // A shared sticky folder two levels above: another user's link in between would lead
      // the shim into a folder that user controls.
      {"another user's link in a shared sticky folder",
       [](const std::string &d) {
         makeDir(d + "/shared", 01777);
         makeDir(d + "/shared/theirs", 0777);
         EXPECT_EQ(::chown((d + "/shared/theirs").c_str(), kOtherUid, kOtherUid), 0);
         EXPECT_EQ(::symlink("theirs", (d + "/shared/x").c_str()), 0);
         // lchown changes the link itself; chown would follow it and change "theirs" a second
         // time.
         EXPECT_EQ(::lchown((d + "/shared/x").c_str(), kOtherUid, kOtherUid), 0);
         return d + "/shared/x/ctl/kr/s.sock";
       },
       "control dir \"{D}/shared/x/ctl\" has an unsafe ancestor \"{D}/shared/x\" (a symlink)" +
           kUnsafeAncestorTail,
       [](const std::string &d) {
         EXPECT_EQ(listDir(d + "/shared/theirs"), std::vector<std::string>{});
       }},
      {"another user's folder in a shared sticky folder",
       [](const std::string &d) {
         makeDir(d + "/shared", 01777);
         // Sticky helps an ancestor only when root or the user owns it. The outer "shared" passes
         // with the same mode, while "y" fails on its owner.
         makeDir(d + "/shared/y", 01777);
         EXPECT_EQ(::chown((d + "/shared/y").c_str(), kOtherUid, kOtherUid), 0);
         return d + "/shared/y/ctl/kr/s.sock";
       },
       "control dir \"{D}/shared/y/ctl\" has an unsafe ancestor \"{D}/shared/y\" (mode 0o1777, "
       "owner uid 65534)" +
           kUnsafeAncestorTail},
      {"private parent made by another user",
       [](const std::string &d) {
         makeDir(d + "/c", 0755);
         // The mode is exactly what a private parent needs, so the row reaches the owner check and
         // fails there.
         makeDir(d + "/c/kr", 0700);
         EXPECT_EQ(::chown((d + "/c/kr").c_str(), kOtherUid, kOtherUid), 0);
         return d + "/c/kr/s.sock";
       },
       "control socket parent \"{D}/c/kr\" is owned by uid 65534 not the current euid {E} (a "
       "possible pre-create by another user)",
       [](const std::string &d) { EXPECT_FALSE(exists(d + "/c/kr/s.sock")); }},
  };
  expectRefusals(cases);
}

TEST_F(ControlEndpointTest, RefusesWhenNoSocketCanBeCreated) {
  const std::string dir = caseDir(0);
  const std::string path = dir + "/c/kr/s.sock";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // A low limit keeps the number of descriptors to be filled small. The hard limit is left as it
  // is, so the old soft limit can be restored afterwards.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<support::Fd> hog;
  for (;;) {
    // Each duplicate takes the lowest free number, so the loop ends once no descriptor below the
    // limit is left.
    support::Fd fd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) {
      break;
    }
    hog.push_back(std::move(fd));
  }
  // The checks walk the directories through descriptors and keep two of them (the control
  // directory and the private one); with exactly those free, the socket is what cannot be had.
  hog.resize(hog.size() - 2);
  auto bound = bind(path);
  // Descriptors and limit are restored before the assertions, because a failing one leaves the
  // test at once and would keep the whole process short of descriptors.
  hog.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().text(),
            "bind control unix socket \"" + path + "\" failed: Too many open files (os error 24)");
  EXPECT_FALSE(exists(path));
  // The directories were made before the socket failed, and the private parent stays in place
  // although no endpoint exists.
  EXPECT_TRUE(exists(dir + "/c/kr"));
}

TEST_F(ControlEndpointTest, BindsPrivatelyInAcceptedLayouts) {
  struct Case {
    std::string_view name;
    std::function<std::string(const std::string &dir)> arrange; // returns the socket path
    // Whether the bind itself makes the private parent. This decides both what created_parent()
    // returns and whether closing removes the directory.
    bool createsParent;
    std::function<void(const std::string &dir)> verify = nullptr;
  };
  // The row that uses /tmp as its control directory works outside the fixture's root, so the
  // process id keeps its name apart from other running test processes. Its parent is removed by
  // close() and not by TearDown.
  const std::string unique = std::to_string(::getpid());
  const Case cases[] = {
      {"missing control dir is created with its ancestors",
       [](const std::string &d) { return d + "/a/b/c/kr/s.sock"; }, true,
       [](const std::string &d) {
         EXPECT_EQ(lmode(d + "/a") & 07777, 0700u);
         EXPECT_EQ(lmode(d + "/a/b/c") & 07777, 0700u);
       }},
      {"own sticky control dir writable by everyone",
       [](const std::string &d) {
         makeDir(d + "/c", 01777);
         return d + "/c/kr/s.sock";
       },
       true},
      {"system temporary directory as control dir",
       [&](const std::string &) { return "/tmp/kce-" + unique + "-tmpdir/s.sock"; }, true},
      {"private parent from an earlier run is reused",
       [](const std::string &d) {
         makeDir(d + "/c", 0755);
         makeDir(d + "/c/kr", 0700);
         return d + "/c/kr/s.sock";
       },
       false},
      {"only the low nine bits of the private parent count",
       [](const std::string &d) {
         makeDir(d + "/c", 0755);
         // The setgid bit lies above the nine permission bits, so 02700 still counts as private.
         // For the same reason the parent's mode is masked with 0777 below, while the socket's is
         // masked with 07777.
         makeDir(d + "/c/kr", 02700);
         return d + "/c/kr/s.sock";
       },
       false},
      {"stale socket is replaced",
       [](const std::string &d) {
         makeDir(d + "/c", 0755);
         makeDir(d + "/c/kr", 0700);
         makeStaleSocket(d + "/c/kr/s.sock");
         return d + "/c/kr/s.sock";
       },
       false},
      {"path of exactly 100 bytes",
       [](const std::string &d) {
         const std::string prefix = d + "/c/kr/";
         // Fills the file name up to the limit. In a directory such as /tmp/kce-AbCdEf/6 the
         // prefix has 23 bytes, so 77 letters follow.
         return prefix + std::string(100 - prefix.size(), 's');
       },
       true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = caseDir(i);
    const std::string path = c.arrange(dir);
    // The private parent is everything before the last slash.
    const std::string parent = path.substr(0, path.rfind('/'));
    auto bound = bind(path);
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    ControlEndpoint &endpoint = bound.value();
    EXPECT_EQ(endpoint.path(), path);
    EXPECT_EQ(endpoint.created_parent(), c.createsParent ? std::optional(parent) : std::nullopt);
    EXPECT_TRUE(S_ISSOCK(lmode(path)));
    EXPECT_EQ(lmode(path) & 07777, 0600u);
    EXPECT_TRUE(S_ISDIR(lmode(parent)));
    EXPECT_EQ(lmode(parent) & 0777, 0700u);
    EXPECT_TRUE(connects(path));
    if (c.verify) {
      c.verify(dir);
    }
    endpoint.close();
    EXPECT_FALSE(exists(path));
    // The socket is gone in every row, but a parent that was there before the bind has to survive.
    EXPECT_EQ(exists(parent), !c.createsParent);
  }
}

TEST_F(ControlEndpointTest, ListenerIsNonBlockingCloseOnExecAndAccepts) {
  const std::string path = caseDir(0) + "/c/kr/s.sock";
  auto bound = bind(path);
  ASSERT_TRUE(bound.ok()) << bound.error().text();
  ControlEndpoint &endpoint = bound.value();
  // The raw descriptor allows the kernel's own flags to be checked, and stays owned by the
  // acceptor.
  const int fd = ControlEndpointTestSeam::acceptor(endpoint).native_handle();
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int listening = 0;
  socklen_t len = sizeof listening;
  // SO_ACCEPTCONN reads 1 once listen has been called on the socket; a socket that is merely bound
  // reads 0.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
  EXPECT_EQ(listening, 1);

  support::Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = unixAddress(path);
  // Connecting before accepting works in one thread because the connection waits in the listener's
  // queue, where the accept below finds it at once.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  asio::error_code ec;
  auto peer = ControlEndpointTestSeam::acceptor(endpoint).accept(ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(::write(client.get(), "hi", 2), 2);
  char buf[2] = {};
  // asio::read returns only when the buffer is full or an error occurs, so 2 means both bytes
  // arrived.
  EXPECT_EQ(asio::read(peer, asio::buffer(buf), ec), 2u);
  EXPECT_EQ(std::string_view(buf, 2), "hi");
}

TEST_F(ControlEndpointTest, ClosingRemovesOnlyWhatBindCreated) {
  struct Case {
    std::string_view name;
    bool parentExists;
    bool strayFile; // someone else's file in the private parent by the time of closing
    bool parentRemains;
  };
  const Case cases[] = {
      {"created parent goes with the socket", false, false, false},
      {"parent from an earlier run stays", true, false, true},
      {"created parent holding another file stays", false, true, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = caseDir(i);
    // Here the row's own directory is the control directory and "kr" the private parent.
    const std::string parent = dir + "/kr";
    if (c.parentExists) {
      makeDir(parent, 0700);
    }
    {
      auto bound = bind(parent + "/s.sock");
      ASSERT_TRUE(bound.ok()) << bound.error().text();
      if (c.strayFile) {
        // Written after the bind, so the parent counts as created by the endpoint but is no longer
        // empty when it closes. The endpoint must then leave it together with the stray file.
        makeFile(parent + "/stray");
      }
      ControlEndpoint owner = std::move(bound.value()); // the moved-from one must not clean up
      // An explicit close on the moved-from endpoint has to do nothing as well. The connect below
      // proves that the new owner's socket is still there and listening.
      bound.value().close();
      EXPECT_TRUE(connects(parent + "/s.sock"));
    } // destruction closes
    EXPECT_FALSE(exists(parent + "/s.sock"));
    EXPECT_EQ(exists(parent), c.parentRemains);
    EXPECT_EQ(exists(parent + "/stray"), c.strayFile);
  }
}

TEST_F(ControlEndpointTest, MoveAssignmentClosesTheReplacedEndpoint) {
  const std::string dir = caseDir(0);
  auto first = bind(dir + "/a/s.sock");
  auto second = bind(dir + "/b/s.sock");
  ASSERT_TRUE(first.ok() && second.ok());
  // The target already owns "/a". It has to remove that socket and directory before taking over
  // "/b", or nobody would be left to clean them up.
  first.value() = std::move(second.value());
  EXPECT_FALSE(exists(dir + "/a"));
  EXPECT_TRUE(connects(dir + "/b/s.sock"));
  EXPECT_FALSE(second.value().isOpen());
  EXPECT_TRUE(first.value().isOpen());
  EXPECT_EQ(first.value().path(), dir + "/b/s.sock");
  first.value().close();
  first.value().close(); // a second close does nothing
  EXPECT_FALSE(exists(dir + "/b"));
}

TEST_F(ControlEndpointTest, FailedBindLeavesTheParentForTheNextStart) {
  const std::string path = caseDir(0) + "/c/kr/s.sock";
  // The first bind creates the private parent and then fails at the socket's mode. The second
  // finds that directory, reuses it and so does not report it as created, which means closing will
  // not remove it.
  testing::failNext(testing::Call::Fchmodat, path, EPERM);
  ASSERT_FALSE(bind(path).ok());
  auto again = bind(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again.value().created_parent(), std::nullopt);
}

TEST_F(ControlEndpointTest, ControlDirectoryCheckStandsAlone) {
  const std::string dir = caseDir(0);
  // The link points back to the row's own directory, which would be accepted if named directly.
  // Its name ends in a byte that is not valid UTF-8, which the message has to show as \xFF.
  ASSERT_EQ(::symlink((dir).c_str(), (dir + "/l\xff").c_str()), 0);
  struct Case {
    std::string_view name;
    std::string controlDir;
    std::string want; // empty when accepted
  };
  const Case cases[] = {
      {"missing dir is created", dir + "/new/ctl", ""},
      {"link with a non-UTF-8 name is refused", dir + "/l\xff",
       "control dir \"" + dir +
           "/l\\xFF\" is a symlink; refusing to bind through it (a swappable symlinked control "
           "dir could redirect the control socket to an unchecked target). Pass a real "
           "directory as --control-dir."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the directory step by itself, with no socket path and no private parent involved.
    auto checked = openControlDirectory(c.controlDir);
    if (c.want.empty()) {
      ASSERT_TRUE(checked.ok()) << checked.error().text();
      EXPECT_TRUE(S_ISDIR(lmode(c.controlDir)));
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().kind(), TsgoError::Kind::Transport);
      EXPECT_EQ(checked.error().text(), c.want);
    }
  }
}

// Under umask 002 a control directory made 0o775 would fail the shim's own rule on every start.
TEST_F(ControlEndpointTest, CreatesPrivateDirectoriesWhateverTheUmask) {
  // A directory requested with 0777 would come out as 0775 under 002 and as 0777 under 0. The
  // result must be 0700 under each of these values.
  const mode_t umasks[] = {002, 0, 077};
  for (std::size_t i = 0; i < std::size(umasks); ++i) {
    SCOPED_TRACE(umasks[i]);
    const std::string dir = caseDir(i);
    ::umask(umasks[i]);
    // Only the bind runs under the row's umask. The usual 022 is back before the assertions, so a
    // failing one does not leave the changed value behind.
    auto bound = bind(dir + "/a/ctl/kr/s.sock");
    ::umask(022);
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    // Compares the whole mode without a mask, so an extra setgid or sticky bit would fail the test
    // too.
    EXPECT_EQ(lmode(dir + "/a"), S_IFDIR | 0700);
    EXPECT_EQ(lmode(dir + "/a/ctl"), S_IFDIR | 0700);
    EXPECT_EQ(lmode(dir + "/a/ctl/kr"), S_IFDIR | 0700);
    EXPECT_EQ(lmode(dir + "/a/ctl/kr/s.sock"), S_IFSOCK | 0600);
  }
}

} // namespace
} // namespace kestal::control
