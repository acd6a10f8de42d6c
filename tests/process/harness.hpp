// Process-test harness: starts a binary with an exact argv and environment and pipes on its three
// standard streams, reads and writes through them against deadlines, reports how the process
// ended, and inspects and cleans up the process table.
//
// Nothing here sleeps to order events: every wait polls the pipes and a pidfd until a condition
// holds or a deadline passes, and callers assert on the result. The test process makes itself a
// child subreaper, so processes orphaned by a test (a shim's child, a grandchild) are reparented
// to it and can be watched, waited for and reaped. Not thread-safe; one test thread drives it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kestal::proctest {

using Clock = std::chrono::steady_clock;

// Generous bound for anything a test waits for; reaching it means the behaviour did not happen.
inline constexpr std::chrono::milliseconds kPatience{10000};

class Deadline {
public:
  static Deadline in(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }
  static Deadline patient() { return in(kPatience); }
  [[nodiscard]] bool passed() const { return Clock::now() >= at_; }
  // Milliseconds left, rounded up, for poll(2).
  [[nodiscard]] int pollTimeout() const;

private:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  Clock::time_point at_;
};

// Polls `done` until it holds or the deadline passes (short naps between looks); returns whether
// it held. For conditions that no file descriptor signals, such as a file appearing.
[[nodiscard]] bool pollUntil(const std::function<bool()> &done, Deadline deadline);

// How a process ended.
struct WaitStatus {
  bool signaled = false;
  int code = 0;   // exit status when !signaled
  int signal = 0; // terminating signal when signaled

  static WaitStatus exited(int code) { return {false, code, 0}; }
  static WaitStatus killedBy(int sig) { return {true, 0, sig}; }
  static WaitStatus fromWaitStatus(int raw);

  friend bool operator==(const WaitStatus &, const WaitStatus &) = default;
};
std::ostream &operator<<(std::ostream &os, const WaitStatus &status);

// An environment built by the test. `base()` holds only what the harness itself needs the child
// to have (sanitizer settings so that a deliberate SIGSEGV or SIGABRT stays a plain signal).
class Env {
public:
  static Env base();
  static Env empty() { return Env(); }
  Env &set(std::string name, std::string value);
  Env &unset(const std::string &name);
  [[nodiscard]] std::vector<std::string> entries() const;

private:
  std::map<std::string, std::string> vars_;
};

enum class StdoutTarget {
  Pipe,       // read by the harness
  ClosedPipe, // a pipe whose reading end is already closed: writes fail with EPIPE
  DevFull,    // /dev/full: writes fail with ENOSPC
};

struct Launch {
  explicit Launch(std::string program_, std::vector<std::string> args_ = {}, Env env_ = Env::base())
      : program(std::move(program_)), args(std::move(args_)), env(std::move(env_)) {}

  std::string program;              // executed as given, no PATH search
  std::vector<std::string> args;    // argv[1...]
  std::optional<std::string> argv0; // defaults to `program`
  Env env;
  std::string cwd; // empty: the test's own
  StdoutTarget stdoutTarget = StdoutTarget::Pipe;
  // A new process group led by the child, so that one killpg at the end also ends whatever it
  // started in its own group.
  bool ownProcessGroup = true;
};

// A started process. Dropping it kills the process (and its group when it leads one) if it has
// not been reaped yet.
class Process {
public:
  // Error: a description of what failed (pipe, fork or exec).
  static std::optional<Process> start(const Launch &launch, std::string *error = nullptr);

  Process(Process &&other) noexcept;
  Process &operator=(Process &&) = delete;
  Process(const Process &) = delete;
  ~Process();

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes all bytes to stdin, draining stdout and stderr meanwhile. False when the write fails
  // (the reading end is closed) or the deadline passes first.
  bool writeStdin(std::string_view bytes, Deadline deadline = Deadline::patient());
  void closeStdin();
  // Closes the harness's reading end of stdout, so that the process's next write fails.
  void closeStdout();

  bool sendSignal(int sig) const;

  // Reads until `done` holds for the collected output or the deadline passes.
  bool waitStdout(const std::function<bool(const std::string &)> &done,
                  Deadline deadline = Deadline::patient());
  bool waitStderr(const std::function<bool(const std::string &)> &done,
                  Deadline deadline = Deadline::patient());
  // Takes the next Content-Length frame (raw bytes) off stdout.
  std::optional<std::string> readFrame(Deadline deadline = Deadline::patient());
  // Polls `done` (short naps between looks) while keeping the pipes drained, for conditions that
  // no pipe signals, such as a file appearing. Gives up at the deadline, or as soon as the process
  // has ended with `done` still false.
  bool waitUntil(const std::function<bool()> &done, Deadline deadline = Deadline::patient());
  // Reads until both output pipes reach end of file (every writer has closed them).
  bool readToEof(Deadline deadline = Deadline::patient());

  // Waits for the process to end and reaps it, then takes whatever output is already in the
  // pipes. Empty when the deadline passes first.
  std::optional<WaitStatus> wait(Deadline deadline = Deadline::patient());
  [[nodiscard]] const std::optional<WaitStatus> &status() const { return status_; }

  // Output collected so far (stdout minus frames taken by readFrame).
  [[nodiscard]] const std::string &stdoutText() const { return out_; }
  [[nodiscard]] const std::string &stderrText() const { return err_; }

private:
  Process() = default;
  bool pumpUntil(const std::function<bool()> &done, Deadline deadline);
  void pumpOnce(int timeoutMs);
  void drainNow();
  void reapIfExited();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool ownGroup_ = false;
  std::string pendingIn_;
  bool stdinFailed_ = false;
  std::string out_;
  std::string err_;
  std::optional<WaitStatus> status_;
};

// A client of a Unix-domain stream socket (the shim's control socket), framed like the pipes.
class SocketClient {
public:
  // Error: the connect failure.
  static std::optional<SocketClient> connect(const std::string &path, std::string *error = nullptr);

  SocketClient(SocketClient &&other) noexcept;
  SocketClient &operator=(SocketClient &&) = delete;
  SocketClient(const SocketClient &) = delete;
  ~SocketClient();

  // False when the peer is gone or the deadline passes first.
  bool send(std::string_view bytes, Deadline deadline = Deadline::patient());
  // Takes the next Content-Length frame (raw bytes) off what the peer sent.
  std::optional<std::string> readFrame(Deadline deadline = Deadline::patient());
  // Reads until the peer closes its side. False when the deadline passes first.
  bool waitClosed(Deadline deadline = Deadline::patient());
  // Closes the client's writing side only (the peer reads end of input).
  void shutdownWrite();
  // Received bytes not yet taken as frames.
  [[nodiscard]] const std::string &received() const { return in_; }

private:
  explicit SocketClient(int fd) : fd_(fd) {}
  // One poll for readability and a read; false once the peer has closed or failed.
  bool readSome(Deadline deadline);

  int fd_ = -1;
  bool eof_ = false;
  std::string in_;
};

// The process's own view of itself, from /proc/<pid>/stat.
struct ProcStat {
  char state = '?'; // R, S, D, Z, T, ...
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
};
[[nodiscard]] std::optional<ProcStat> readProcStat(pid_t pid);
// True while the process exists and has not exited (a zombie counts as ended).
[[nodiscard]] bool isRunning(pid_t pid);
// Pids of the running processes whose parent is `parent`.
[[nodiscard]] std::vector<pid_t> childrenOf(pid_t parent);

// Processes a test learned about (a shim's child, a grandchild) that must not outlive the test.
// Tracking takes a pidfd, so a recycled pid can never be hit. At the end every tracked process
// still running gets SIGKILL, and those reparented to the test process are reaped.
class Leftovers {
public:
  Leftovers() = default;
  Leftovers(const Leftovers &) = delete;
  Leftovers &operator=(const Leftovers &) = delete;
  ~Leftovers();

  // False if the process is already gone (fully reaped).
  bool track(pid_t pid);
  // Waits until the tracked process has exited. False when the deadline passes first.
  bool waitGone(pid_t pid, Deadline deadline = Deadline::patient());
  // Once a tracked process has exited and been reparented to the test process: how it ended.
  std::optional<WaitStatus> reap(pid_t pid, Deadline deadline = Deadline::patient());

private:
  struct Tracked {
    pid_t pid;
    int pidfd;
    bool reaped;
  };
  Tracked *find(pid_t pid);
  std::vector<Tracked> tracked_;
};

// Reaps zombies that were reparented to the test process and belong to no live Process.
void reapStrays();

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
public:
  TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir();
  [[nodiscard]] const std::string &path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const;

private:
  std::string path_;
};

[[nodiscard]] std::optional<std::string> readFile(const std::string &path);
[[nodiscard]] bool fileExists(const std::string &path);
// Names in a directory (without "." and ".."), sorted; empty when it cannot be read.
[[nodiscard]] std::vector<std::string> listDir(const std::string &path);
bool writeFile(const std::string &path, std::string_view content, mode_t mode = 0644);

// The pid in the first line "<label> <pid>" of `text` ("ready 123" from the fake tsgo).
[[nodiscard]] std::optional<pid_t> pidAfter(std::string_view text, std::string_view label);
// The value of the line "<key> <value>" in a fake tsgo ids file.
[[nodiscard]] std::optional<std::string> idsValue(std::string_view ids, std::string_view key);

} // namespace kestal::proctest
