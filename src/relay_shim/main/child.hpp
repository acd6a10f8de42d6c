// Starting the real tsgo as a child process and waiting for it. Only the main task calls these,
// on the main thread: the parent-death signal of an isolated child is tied to the thread that
// forked it, and that thread lives until the process ends.
#pragma once

#include "support/fd.hpp"
#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestal::shim {

struct ChildSpec {
  std::string program;           // the configured path; without a slash it is looked up in PATH
  std::vector<std::string> args; // after the program's own name slot, which carries `program`
  bool isolate = false;          // own session (or group), SIGKILL when the parent dies
  pid_t expectedParent = 0;      // with isolate: the child gives up if its parent changed
  int stdinFd = -1;              // when set, becomes the child's standard input
  int stdoutFd = -1;             // when set, becomes the child's standard output
};

// Exit status of a child that could not isolate itself before running the program.
inline constexpr int kChildSetupFailed = 127;

// Finds what exec would run for `program`: itself when it has a slash, else the first
// executable regular file of that name in `pathList` (colon separated; empty entries mean the
// working directory). Fails with ENOENT, or EACCES when only non-executable matches exist.
[[nodiscard]] support::Result<std::string, int> resolveProgram(std::string_view program,
                                                               std::string_view pathList);

// Forks and executes; an exec failure comes back as its errno (the child has been reaped).
[[nodiscard]] support::Result<pid_t, int> spawnChild(const ChildSpec &spec);

// Blocks until the child has exited and been reaped; returns its wait status or errno.
[[nodiscard]] support::Result<int, int> waitChild(pid_t pid);

// A running child as supervision holds it. The pidfd tells of its exit without polling and lets
// signals reach exactly this child even after its pid could have been reused.
class ChildProcess {
public:
  // Takes charge of `pid`, a child of this process that has not been waited for.
  [[nodiscard]] static support::Result<ChildProcess, int> adopt(pid_t pid);

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Becomes readable once the child has exited.
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }

  // The wait status once the child has exited (reaping it), nullopt while it runs, or errno.
  [[nodiscard]] support::Result<std::optional<int>, int> tryWait();

  // SIGKILL to the child's process group unless the child was reaped, SIGKILL to the child,
  // then a blocking wait: the wait status, or errno.
  [[nodiscard]] support::Result<int, int> killSequence();

private:
  ChildProcess(pid_t pid, support::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  support::Fd pidfd_;
  std::optional<int> status_; // set once reaped
};

} // namespace kestal::shim
