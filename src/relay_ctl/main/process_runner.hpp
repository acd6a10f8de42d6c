// Running other programs for `doctor`: a probe whose output is captured within a time limit, and
// a child whose three standard streams stay connected to pipes (the editor stand-in's shim).
// Main thread; a SpawnedChild's pipes may then be read by one other thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestal::relay_ctl {

struct Captured {
  int spawnError = 0; // errno of a failed start; then nothing else is set
  bool timedOut = false;
  std::optional<int> exitCode{};
  int signal = 0; // when ended by a signal
  std::string out{};
  std::string err{};
};

// Runs `program` (a path, no PATH search) with standard input from /dev/null and its output
// captured; killed when `limit` passes.
[[nodiscard]] Captured runCaptured(const std::string &program, const std::vector<std::string> &args,
                                   std::chrono::milliseconds limit);

class SpawnedChild {
public:
  // errno of a failed start as the error.
  [[nodiscard]] static std::optional<SpawnedChild>
  spawn(const std::string &program, const std::vector<std::string> &args, int *error);
  SpawnedChild(SpawnedChild &&other) noexcept;
  SpawnedChild &operator=(SpawnedChild &&) = delete;
  SpawnedChild(const SpawnedChild &) = delete;
  ~SpawnedChild(); // kills and reaps a child still running

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int stdinFd() const { return in_; }
  [[nodiscard]] int stdoutFd() const { return out_; }
  [[nodiscard]] int stderrFd() const { return err_; }
  void closeStdin();
  // Waits up to `limit` for the child to end, then SIGKILLs its group and reaps it; the wait
  // status.
  int finish(std::chrono::milliseconds limit);

private:
  SpawnedChild() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

} // namespace kestal::relay_ctl
