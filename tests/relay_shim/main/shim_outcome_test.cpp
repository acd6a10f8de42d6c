/*
 * Checks both directions between a wait status and a ShimOutcome. The first test feeds raw status
 * words to outcomeFromWaitStatus; the second lets endProcess end a forked child and reads back the
 * status that the kernel reports for it.
 */
#include "relay_shim/main/shim_outcome.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace kestal::shim {
namespace {

TEST(WaitStatusMapping, MapsExitsSignalsAndEverythingElse) {
  struct Case {
    std::string_view name;
    int status;
    ShimOutcome want;
  };
  // On Linux the exit code sits in bits 8 to 15 and the ending signal in the low seven bits, with
  // 0x80 as the core dump flag. So 0x0300 is exit 3, and 11 | 0x80 is still signal 11. Low bits of
  // 0x7f mark a stop and 0xffff a continue; neither is an end, and both map to exit 1.
  const Case cases[] = {
      {"exit 0", 0x0000, ShimOutcome::exit(0)},
      {"exit 3", 0x0300, ShimOutcome::exit(3)},
      {"exit 255", 0xff00, ShimOutcome::exit(255)},
      {"SIGHUP", 1, ShimOutcome::signal(1)},
      {"SIGSEGV", 11, ShimOutcome::signal(11)},
      {"SIGSEGV with core dump bit", 11 | 0x80, ShimOutcome::signal(11)},
      {"SIGKILL", 9, ShimOutcome::signal(9)},
      {"signal 126", 126, ShimOutcome::signal(126)},
      {"stop report", 0x137f, ShimOutcome::exit(1)},
      {"continue report", 0xffff, ShimOutcome::exit(1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeFromWaitStatus(c.status), c.want);
  }
}

// endProcess never returns, so it runs in a forked child and the parent reads the wait status.
int statusOfChildEndingWith(ShimOutcome outcome, void (*before)() = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Runs in the child only, so the changed signal handling and mask do not leak into the test
    // process.
    if (before != nullptr) {
      before();
    }
    endProcess(outcome);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(EndProcess, ExitsWithCodeOrDiesBySignal) {
  struct Case {
    std::string_view name;
    ShimOutcome outcome;
    void (*before)();
    bool signaled;
    // The signal number if signaled is true, otherwise the exit code.
    int value;
  };
  // The default action of SIGCHLD and SIGCONT does not end a process, so endProcess cannot die by
  // them and exits instead. With SIGCHLD as 17 that gives 128 + 17 = 145.
  const Case cases[] = {
      {"exit code", ShimOutcome::exit(42), nullptr, false, 42},
      {"SIGTERM", ShimOutcome::signal(SIGTERM), nullptr, true, SIGTERM},
      {"SIGTERM although ignored and blocked", ShimOutcome::signal(SIGTERM),
       [] {
         // Ignoring would discard the signal and blocking would leave it pending, so the child
         // dies by SIGTERM only if endProcess undoes both.
         std::signal(SIGTERM, SIG_IGN);
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGTERM);
         sigprocmask(SIG_BLOCK, &set, nullptr);
       },
       true, SIGTERM},
      {"SIGHUP despite a handler", ShimOutcome::signal(SIGHUP),
       [] { std::signal(SIGHUP, [](int) {}); }, true, SIGHUP},
      {"default-ignored signal falls back to 128+N", ShimOutcome::signal(SIGCHLD), nullptr, false,
       128 + SIGCHLD},
      {"SIGCONT falls back to 128+N", ShimOutcome::signal(SIGCONT), nullptr, false, 128 + SIGCONT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int status = statusOfChildEndingWith(c.outcome, c.before);
    if (c.signaled) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.value);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.value);
    }
  }
}

} // namespace
} // namespace kestal::shim
