// How the shim ends: with an exit code, or by a signal, mirroring what happened to tsgo or to
// the shim itself.
#pragma once

namespace kestal::shim {

struct ShimOutcome {
  enum class Kind { Exit, Signal };
  Kind kind;
  int value; // exit code or signal number

  static ShimOutcome exit(int code) { return {Kind::Exit, code}; }
  static ShimOutcome signal(int signo) { return {Kind::Signal, signo}; }
  friend bool operator==(const ShimOutcome &, const ShimOutcome &) = default;
};

// A child's wait status as the shim's outcome: death by signal 1..126 is that signal, a normal
// exit is its code, anything else (a stop report, say) is exit 1.
[[nodiscard]] ShimOutcome outcomeFromWaitStatus(int status);

// Exit: through the normal exit path, so buffered output is flushed. Signal: die by it with its
// default action; if that does not end the process, leave at once with 128 + N, unflushed.
[[noreturn]] void endProcess(ShimOutcome outcome);

} // namespace kestal::shim
