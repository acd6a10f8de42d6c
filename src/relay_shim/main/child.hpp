// Starting the real tsgo as a child process and waiting for it. Only the main task calls these,
// on the main thread: the parent-death signal of an isolated child is tied to the thread that
// forked it, and that thread lives until the process ends.
#pragma once

#include "support/fd.hpp"
#include "support/result.hpp"

#include <chrono>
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
  // "NAME=value" entries that the child's environment gets beside (or in place of) the shim's.
  std::vector<std::string> environment;
  // Descriptors above the standard three do not reach the program (the shim's own).
  bool closeOtherDescriptors = false;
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

// Makes this process the reaper of its orphaned descendants: whatever tsgo starts and leaves
// behind, in its process group or not, becomes a child of the shim when its own parent ends, so
// that the shim can still find and end it. Returns 0 or the errno.
[[nodiscard]] int becomeSubreaper();

// Ends every remaining child of this process: SIGKILL to each one found running, then reaps,
// over and over, since each death hands its own children down to this process. Returns once
// there are no children left, or at `deadline` if one cannot be ended in time (a process stuck
// in an uninterruptible wait keeps its SIGKILL pending and dies later without us). Call it only
// after the supervised child was reaped: it waits for any child.
void killOrphans(std::chrono::steady_clock::time_point deadline);

// A running child as supervision holds it. The pidfd tells of its exit without polling and lets
// signals reach exactly this child even after its pid could have been reused.
class ChildProcess {
public:
  // Takes charge of `pid`, a child of this process that has not been waited for.
  [[nodiscard]] static support::Result<ChildProcess, int> adopt(pid_t pid);

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Becomes readable once the child has exited.
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }

  // The wait status once the child has exited, nullopt while it runs, or errno. The child is
  // left unreaped: while it is a zombie its id cannot be reused, so the kill sequence can still
  // address its process group, which may outlive it.
  [[nodiscard]] support::Result<std::optional<int>, int> tryWait();

  // SIGKILL to the child's process group, SIGKILL to the child unless it has exited, then a
  // blocking wait that reaps it: the wait status (its own, if it had exited first), or errno.
  [[nodiscard]] support::Result<int, int> killSequence();

private:
  ChildProcess(pid_t pid, support::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  support::Fd pidfd_;
  std::optional<int> exited_; // the wait status, once seen
  bool reaped_ = false;
};

} // namespace kestal::shim
