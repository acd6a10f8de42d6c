#include "relay_shim/main/child.hpp"

#include <gtest/gtest.h>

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

TEST(ChildProcess, KillSequenceEndsTheWholeGroup) {
  // Orphaned grandchildren come to this test process, so their end can be observed.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  support::Fd readEnd(fds[0]);
  support::Fd writeEnd(fds[1]);
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 30 & echo $!; wait"};
  spec.isolate = true;
  spec.expectedParent = ::getpid();
  spec.stdoutFd = writeEnd.get();
  auto pid = spawnChild(spec);
  ASSERT_TRUE(pid.ok());
  writeEnd.reset();
  auto child = ChildProcess::adopt(pid.value());
  ASSERT_TRUE(child.ok());

  char buf[32] = {};
  ASSERT_GT(::read(readEnd.get(), buf, sizeof buf - 1), 0);
  const pid_t grandchild = static_cast<pid_t>(std::atoi(buf));
  ASSERT_GT(grandchild, 0);
  auto running = child.value().tryWait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running.value().has_value());

  auto status = child.value().killSequence();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFSIGNALED(status.value()));
  EXPECT_EQ(WTERMSIG(status.value()), SIGKILL);

  int grandStatus = 0;
  ASSERT_EQ(::waitpid(grandchild, &grandStatus, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(grandStatus));
  EXPECT_EQ(WTERMSIG(grandStatus), SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ChildProcess, KillSequenceAfterExitKeepsTheExitStatus) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exit 3"};
  spec.isolate = true;
  spec.expectedParent = ::getpid();
  auto pid = spawnChild(spec);
  ASSERT_TRUE(pid.ok());
  auto child = ChildProcess::adopt(pid.value());
  ASSERT_TRUE(child.ok());
  pollfd pfd{child.value().pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the pidfd tells of the exit";
  auto exited = child.value().tryWait();
  ASSERT_TRUE(exited.ok());
  ASSERT_TRUE(exited.value().has_value());
  EXPECT_EQ(WEXITSTATUS(*exited.value()), 3);
  auto status = child.value().killSequence();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(status.value()));
  EXPECT_EQ(WEXITSTATUS(status.value()), 3);
}

} // namespace
} // namespace kestal::shim
