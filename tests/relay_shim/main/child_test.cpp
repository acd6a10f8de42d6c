#include "relay_shim/main/child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace kestal::shim {
namespace {

namespace fs = std::filesystem;

class ResolveProgram : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestal-child-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "c" / "tool"); // a directory named like the program
    makeFile(root_ / "a" / "plain", 0644);
    makeFile(root_ / "b" / "plain", 0755);
    makeFile(root_ / "b" / "tool", 0755);
    makeFile(root_ / "a" / "locked", 0644);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void makeFile(const fs::path &p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  std::string dir(const char *name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(ResolveProgram, SearchesPathLikeExec) {
  struct Case {
    std::string_view name;
    std::string program;
    std::string pathList;
    std::string want; // empty when an error is expected
    int wantErr;
  };
  const std::string a = dir("a"), b = dir("b"), c = dir("c");
  const Case cases[] = {
      {"slash means no search", "./x/y", a, "./x/y", 0},
      {"absolute path kept", "/no/such", a, "/no/such", 0},
      {"first executable match wins", "plain", a + ":" + b, b + "/plain", 0},
      {"directory with the name is skipped", "tool", c + ":" + b, b + "/tool", 0},
      {"not found", "missing", a + ":" + b, "", ENOENT},
      {"found but not executable", "locked", a + ":" + b, "", EACCES},
      {"empty name", "", a, "", ENOENT},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.name);
    auto got = resolveProgram(cs.program, cs.pathList);
    if (cs.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), cs.wantErr);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), cs.want);
    }
  }
}

TEST(SpawnChild, ReportsExecFailureAsErrno) {
  ChildSpec spec;
  spec.program = "/dev/null"; // exists, not executable
  auto got = spawnChild(spec);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), EACCES);
}

TEST(SpawnChild, IsolatedChildLeadsItsOwnSessionAndGetsArguments) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  // Exits 0 only if it leads its session and got the arguments in order.
  spec.args = {"-c", R"sh(test "$(cut -d' ' -f6 /proc/$$/stat)" = "$$" && test "$0 $1" = "x y")sh",
               "x", "y"};
  spec.isolate = true;
  spec.expectedParent = ::getpid();
  auto pid = spawnChild(spec);
  ASSERT_TRUE(pid.ok()) << pid.error();
  auto status = waitChild(pid.value());
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(status.value()));
  EXPECT_EQ(WEXITSTATUS(status.value()), 0);
}

TEST(SpawnChild, IsolatedChildGivesUpWhenItsParentChanged) {
  ChildSpec spec;
  spec.program = "/bin/true";
  spec.isolate = true;
  spec.expectedParent = 1; // never our pid: as if the shim died before the child armed
  auto pid = spawnChild(spec);
  ASSERT_TRUE(pid.ok());
  auto status = waitChild(pid.value());
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(WIFEXITED(status.value()));
  EXPECT_EQ(WEXITSTATUS(status.value()), kChildSetupFailed);
}

} // namespace
} // namespace kestal::shim

namespace kestal::shim {
namespace {

// The process state letter from /proc/<pid>/stat ('Z' for a zombie), or 0 once it is gone.
char procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Runs `script` under /bin/sh with stdout on a pipe; the pids it prints, one per line.
struct ShellRun {
  pid_t pid = -1;
  std::vector<pid_t> printed;
};
ShellRun runShell(const std::string &script, bool isolate, std::size_t lines) {
  ShellRun run;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  support::Fd readEnd(fds[0]);
  support::Fd writeEnd(fds[1]);
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.isolate = isolate;
  spec.expectedParent = ::getpid();
  spec.stdoutFd = writeEnd.get();
  auto pid = spawnChild(spec);
  EXPECT_TRUE(pid.ok());
  run.pid = pid.ok() ? pid.value() : -1;
  writeEnd.reset();
  std::string text;
  char buf[64];
  while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    run.printed.push_back(static_cast<pid_t>(std::atoi(text.c_str() + at)));
  }
  EXPECT_EQ(run.printed.size(), lines) << text;
  return run;
}

TEST(ChildProcess, KillSequenceEndsTheWholeGroupWhetherOrNotTheChildHasExited) {
  // Orphaned grandchildren come to this test process, so their end can be observed.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    std::string_view name;
    std::string script; // prints the grandchild's pid
    bool exitsFirst;    // the child ends on its own before the kill sequence
    int wantStatus;
  };
  const Case cases[] = {
      {"running child", "sleep 30 >/dev/null & echo $!; wait", false, SIGKILL},
      // Its group outlives it; the exit status stays the child's own.
      {"child that has exited", "sleep 30 >/dev/null & echo $!; exit 3", true, W_EXITCODE(3, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ShellRun run = runShell(c.script, true, 1);
    ASSERT_EQ(run.printed.size(), 1u);
    const pid_t grandchild = run.printed[0];
    auto child = ChildProcess::adopt(run.pid);
    ASSERT_TRUE(child.ok());
    if (c.exitsFirst) {
      pollfd pfd{child.value().pidfd(), POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the pidfd tells of the exit";
    }
    auto seen = child.value().tryWait();
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen.value(), c.exitsFirst ? std::optional<int>(c.wantStatus) : std::nullopt);
    // Seen, not reaped: the zombie keeps the group's id from reuse.
    const char childState = procState(run.pid);
    EXPECT_TRUE(c.exitsFirst ? childState == 'Z' : childState != 0 && childState != 'Z')
        << childState;
    EXPECT_NE(procState(grandchild), 'Z');
    EXPECT_NE(procState(grandchild), 0);

    auto status = child.value().killSequence();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value(), c.wantStatus);
    EXPECT_EQ(procState(run.pid), 0) << "reaped";
    auto again = child.value().killSequence();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), c.wantStatus);

    int grandStatus = 0;
    ASSERT_EQ(::waitpid(grandchild, &grandStatus, 0), grandchild);
    EXPECT_TRUE(WIFSIGNALED(grandStatus));
    EXPECT_EQ(WTERMSIG(grandStatus), SIGKILL);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ChildProcess, KillOrphansEndsEveryChildAndWhatEachDeathHandsDown) {
  ASSERT_EQ(becomeSubreaper(), 0);
  // The shell leaves two sleepers in sessions of their own, one of them the child of a middle
  // shell that is orphaned too: its death hands the sleeper down only after the first sweep.
  const ShellRun run = runShell("setsid sleep 30 >/dev/null & echo $!; "
                                "(setsid sleep 30 >/dev/null & echo $!; wait) & echo $!; exit 0",
                                false, 3);
  ASSERT_EQ(run.printed.size(), 3u);
  ASSERT_TRUE(waitChild(run.pid).ok());
  for (const pid_t pid : run.printed) {
    EXPECT_NE(procState(pid), 0) << pid;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  killOrphans(deadline);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "returned once none were left";
  for (const pid_t pid : run.printed) {
    EXPECT_EQ(procState(pid), 0) << pid << " ended and reaped";
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
} // namespace kestal::shim
