// The relay's cost as an editor sees it. lsp_bench plays the editor over pipes against an instant
// language server reached four ways: directly, through a raw byte pump (the floor any relay
// could reach), through kestal-relay-shim, and optionally through a Node middleware built on
// vscode-jsonrpc. For each it measures round-trip latency, throughput with requests in flight
// and the peak RSS of the process it started; the shim also runs with carriers open and in front
// of a server that stops reading. Rows run interleaved over several rounds; medians are printed,
// with a line per performance target saying whether it was met. A missed target is reported,
// never turned into a failing exit status; a row that cannot run is.
#include "support/fd.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// POSIX leaves it to the program to declare this. Child's constructor walks it to pass our
// environment on, leaving out the variables that Launch::env replaces.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using kestal::support::Fd;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
// Size of the one read buffer that pumpUntil reuses. A 1.4 MB answer therefore needs at least six
// reads.
constexpr std::size_t kReadSize = 256 * 1024;
// The instant server writes {"jsonrpc":"2.0","id": first, which is 22 bytes, so 74 of the 96 are
// left for the id and the comma that ends it. idToken returns an empty token when that end falls
// outside the head.
constexpr std::size_t kHeadBytes = 96; // enough of a body to find the id the servers put first
// Goes to the shim as --session-key and into the advertisement's file name that openCarriers waits
// for, so both have to use this constant.
constexpr std::string_view kSessionKey = "b";
// Bounds one round trip and one control reply. The throughput phase answers for many requests at
// once and sets its own limit of 120 s.
constexpr std::chrono::seconds kAnswerPatience{30};
constexpr std::chrono::seconds kExitPatience{5};
// Also limits the wait after the final SIGKILL in stopReading. The ending text there spells out "3
// s", so the two change together.
constexpr std::chrono::seconds kTermPatience{3};
// The Node middleware is some ten times slower than the rest; a quarter of the requests keeps a
// full run short and still gives it 25 samples at 1.4 MB.
constexpr int kJsShare = 4;

// Raised when a row cannot be measured. Runner catches this type, adds the row's name and the
// child's standard error and throws it again, and main turns it into exit status 1. Exceptions of
// other types reach main without that context.
struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double microsSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// Time left as a poll timeout. The cast truncates, so 0.4 ms left would become 0 and make the
// caller spin; adding one turns it into 1. A deadline 5 ms past gives -4, clamped to 0. Results
// stop at 60 s, so a caller with a later deadline has to loop and look at the clock itself, as
// pumpUntil does.
int millisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

// --- options -----------------------------------------------------------------------------------

struct SizeCounts {
  // Told to the server through BENCH_ANSWER_BYTES and used by find() to pair rows for comparison,
  // so no two sizes may share a value.
  std::size_t bytes;
  std::string label;
  int latencyRequests;
  int throughputRequests;
};

// Runner keeps a reference to this object, so run() settles each field, including the resolved
// node path, before it creates the Runner. The defaults are repeated in the usage text and have to
// be changed there too.
struct Options {
  int rounds = 5;
  int warmup = 20;
  int window = 8;
  std::optional<int> latencyRequests;    // overrides the per-size defaults
  std::optional<int> throughputRequests; // likewise
  // Each entry adds one row at the largest size, and one more per --compare build. An empty list
  // drops the carrier rows.
  std::vector<int> carriers = {1000, 100000};
  std::size_t stopFrameBytes = kMiB;
  std::size_t stopLimitBytes = 256 * kMiB;
  int stopStallMs = 1500;
  std::string server;
  std::string pump;
  std::string shim = KESTAL_SHIM_PATH;
  std::string jsMiddleware = KESTAL_JS_MIDDLEWARE_DIR;
  std::string node = "node";
  std::string only; // runs only the rows whose "name size" contains this
  // Other builds of the shim run as rows of their own at every size: name and path.
  std::vector<std::pair<std::string, std::string>> compare;
};

// Sequential round trips and total requests per answer size; about 10 s of one round in all.
std::vector<SizeCounts> defaultSizes() {
  // The largest size has to stay last, because run() takes back() for the carrier rows.
  // printReport judges sizes below 1,000,000 bytes by added latency and larger ones by whole
  // latency and throughput.
  return {
      {200, "200 B", 2000, 20000}, {20'000, "20 KB", 1000, 8000}, {1'400'000, "1.4 MB", 100, 200}};
}

void usage() {
  std::fprintf(
      stderr,
      "usage: lsp_bench [options]\n"
      "  --rounds R               interleaved rounds, medians reported (5)\n"
      "  --warmup N               round trips before the timed ones (20)\n"
      "  --latency-requests N     timed sequential round trips per row (per size: 2000/1000/100)\n"
      "  --throughput-requests M  requests per throughput run (per size: 20000/8000/200)\n"
      "  --window W               requests kept in flight for throughput (8)\n"
      "  --carriers K[,K...]      carrier counts for the 1.4 MB shim rows (1000,100000)\n"
      "  --stop-frame-kb N        frame size offered to a server that stopped reading (1024)\n"
      "  --stop-limit-mb N        most offered to it (256)\n"
      "  --stop-stall-ms N        how long writes must stay blocked (1500)\n"
      "  --only TEXT              only the rows whose name and size contain TEXT\n"
      "  --compare NAME=PATH      also run the shim built at PATH, as rows named NAME (with\n"
      "                           carriers too, beside this shim's carrier rows)\n"
      "  --shim PATH  --server PATH  --pump PATH  --js-middleware DIR  --node PATH\n");
}

// Zero passes despite the name; callers that need at least one wrap the result in std::max.
int positive(const std::string &flag, const char *text) {
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // A leftover character, as in "12x", leaves `end` short of the terminator and is refused.
  // Overflow needs no errno check: strtol then returns LONG_MAX or LONG_MIN, and both fall outside
  // the range. The upper bound also fits an int, so the cast below loses nothing.
  if (*end != '\0' || value < 0 || value > 100'000'000) {
    throw BenchError(flag + " wants a non-negative number, not " + text);
  }
  return static_cast<int>(value);
}

std::vector<int> numberList(const std::string &flag, const std::string &text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Empty items are skipped: "1000,,5" gives 1000 and 5, and a lone comma gives an empty list.
    if (!item.empty()) {
      out.push_back(positive(flag, item.c_str()));
    }
  }
  return out;
}

// Asks /proc for the running binary's own path, so the server and the pump are found beside it
// from whatever directory the benchmark is started. Falls back to the current directory if the
// link cannot be read.
std::string selfDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

Options parseOptions(int argc, char **argv) {
  Options o;
  o.server = selfDir() + "/instant_server";
  o.pump = selfDir() + "/byte_pump";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      usage();
      std::exit(0);
    }
    // Past --help every option takes a value, so a last argument standing alone is either unknown
    // or incomplete; the message covers both.
    if (i + 1 >= argc) {
      usage();
      throw BenchError("unknown or incomplete option " + flag);
    }
    const char *value = argv[++i];
    if (flag == "--rounds") {
      // Zero rounds would leave no samples to take a median of, so at least one is run. The
      // request counts and the window get the same floor.
      o.rounds = std::max(1, positive(flag, value));
    } else if (flag == "--warmup") {
      o.warmup = positive(flag, value);
    } else if (flag == "--latency-requests") {
      o.latencyRequests = std::max(1, positive(flag, value));
    } else if (flag == "--throughput-requests") {
      o.throughputRequests = std::max(1, positive(flag, value));
    } else if (flag == "--window") {
      o.window = std::max(1, positive(flag, value));
    } else if (flag == "--carriers") {
      o.carriers = numberList(flag, value);
    } else if (flag == "--stop-frame-kb") {
      o.stopFrameBytes = std::max<std::size_t>(1, positive(flag, value)) * 1024;
    } else if (flag == "--stop-limit-mb") {
      o.stopLimitBytes = std::max<std::size_t>(1, positive(flag, value)) * kMiB;
    } else if (flag == "--stop-stall-ms") {
      o.stopStallMs = positive(flag, value);
    } else if (flag == "--shim") {
      o.shim = value;
    } else if (flag == "--server") {
      o.server = value;
    } else if (flag == "--pump") {
      o.pump = value;
    } else if (flag == "--js-middleware") {
      o.jsMiddleware = value;
    } else if (flag == "--node") {
      o.node = value;
    } else if (flag == "--only") {
      o.only = value;
    } else if (flag == "--compare") {
      const std::string text = value;
      // Splits at the first '=', so the path may hold more of them: old=/opt/a=b gives the name
      // "old" and the path "/opt/a=b". An empty name or path is refused. The option can be
      // repeated, and each use adds its own rows.
      const std::size_t eq = text.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
        throw BenchError("--compare wants NAME=PATH, not " + text);
      }
      o.compare.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    } else {
      usage();
      throw BenchError("unknown option " + flag);
    }
  }
  return o;
}

// --- cleanup on every exit path ------------------------------------------------------------------

// What a fatal signal must not leave behind: our processes and the temporary directory. A
// dedicated thread takes the signals, so the cleanup runs as ordinary code.
class Leftovers {
public:
  // A function-local static, whose initialisation C++ makes thread-safe: both the main thread and
  // the signal thread come here.
  static Leftovers &get() {
    static Leftovers instance;
    return instance;
  }
  // Called as soon as a process is known, and paired with remove() once it has been dealt with.
  // What is still listed when a signal arrives gets killed.
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.insert(pid);
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.erase(pid);
  }
  void setDir(std::string dir) {
    std::lock_guard lock(mutex_);
    dir_ = std::move(dir);
  }
  // Keeps the mutex until the process is gone, so the main thread can neither register nor drop a
  // process meanwhile; it blocks in add(), remove() or setDir() if it tries.
  [[noreturn]] void abandon(int signo) {
    std::lock_guard lock(mutex_);
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
    }
    // Reaps them, and the servers orphaned by their deaths (we are their subreaper).
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    // waitpid gives a pid for each process reaped, 0 while some are still running, and -1 once
    // none are left, which ends the loop. The deadline bounds the wait if one does not die.
    while (::waitpid(-1, nullptr, WNOHANG) >= 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::error_code ec;
    // Comes after the processes have been killed and waited for, so that they do not write new
    // files into the directory while it is being removed.
    if (!dir_.empty()) {
      fs::remove_all(dir_, ec);
    }
    // _exit skips destructors and static teardown, which must not run while the main thread is
    // still using those objects. That is why the directory is removed by hand above. The status
    // follows the shell's convention: SIGINT, signal 2, gives 130.
    std::fprintf(stderr, "lsp_bench: stopped by signal %d\n", signo);
    ::_exit(128 + signo);
  }

private:
  std::mutex mutex_;
  std::set<pid_t> pids_;
  std::string dir_;
};

// Has to run before any other thread or child is created. Threads inherit the signal mask, so
// blocking here first ensures that the four signals stay pending until sigwait takes them and do
// not kill the process at once.
void watchSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&set, s);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The set is captured by value because the detached thread outlives this function's frame.
  std::thread([set] {
    int signo = 0;
    // sigwait returns an error number on failure, and then no signal has been taken; it is simply
    // asked again.
    while (::sigwait(&set, &signo) != 0) {
    }
    Leftovers::get().abandon(signo);
  }).detach();
}

// Owns the directory that holds each run's standard error file and control directory. run()
// creates it before the Runner, and each Child lives inside one Runner call, so the children are
// gone before the directory is removed.
class TempDir {
public:
  TempDir() {
    std::string pattern = "/tmp/lspb-XXXXXX"; // short: control socket paths must stay small
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw BenchError(std::string("mkdtemp: ") + std::strerror(errno));
    }
    // mkdtemp has replaced the X's inside `pattern` by now, so this is the real path and not the
    // template.
    path_ = pattern;
    Leftovers::get().setDir(path_);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir() {
    // The directory is removed before Leftovers forgets it, so a signal in between still finds it
    // registered. The error_code overload keeps the destructor from throwing.
    std::error_code ec;
    fs::remove_all(path_, ec);
    Leftovers::get().setDir({});
  }
  [[nodiscard]] const std::string &path() const { return path_; }

private:
  std::string path_;
};

// --- processes -----------------------------------------------------------------------------------

Fd pidfdOpen(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// A pidfd turns readable when its process has ended, even before it is reaped. With a timeout of 0
// this merely asks. A poll that fails or is interrupted counts as not ended.
bool pidfdExited(const Fd &pidfd, int timeoutMs) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

// The flag belongs to the open file description, and the two ends of a pipe have separate ones.
// Making our end non-blocking therefore leaves the child's standard input and output blocking.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Takes the raw status from waitpid, not an exit code: 768 reads as "exit 3" and 9 as "signal
// KILL". A raw status of 0 means a normal exit with code 0, so comparing with 0 also catches death
// by signal.
std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return std::string("signal ") + ::sigabbrev_np(WTERMSIG(status));
  }
  return "status " + std::to_string(status);
}

struct Launch {
  // The first entry must be a path, since execve does not search PATH. This is why
  // nodeForMiddleware resolves a bare "node" beforehand.
  std::vector<std::string> argv;
  std::map<std::string, std::string> env; // added to ours
  std::string stderrPath;
};

// A process with pipes on its standard input and output (ours non-blocking), killed and reaped
// however the run ends.
class Child {
public:
  // All strings and pointer arrays are built before the fork, because the child may not allocate
  // memory between fork and exec. Every failure up to and including the fork itself is thrown here
  // in the parent, before there is a process to clean up.
  explicit Child(const Launch &launch) {
    std::vector<std::string> envText;
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::size_t eq = entry.find('=');
      // An inherited variable that the launch also sets is left out, so the new environment has no
      // second entry for that name and the launch's value is the one found.
      if (eq == std::string_view::npos || !launch.env.contains(std::string(entry.substr(0, eq)))) {
        envText.emplace_back(entry);
      }
    }
    for (const auto &[name, value] : launch.env) {
      envText.push_back(name + "=" + value);
    }
    std::vector<char *> argv;
    std::vector<char *> envp;
    for (const std::string &a : launch.argv) {
      argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    // The pointers are taken once envText is complete. Growing the vector later could move its
    // strings and leave the pointers collected so far dangling.
    for (const std::string &e : envText) {
      envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);

    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps these descriptors out of every program started later. A stray copy of a
    // write end would keep its reader from ever seeing end of input. The dup2 calls in the child
    // make copies without the flag, so 0, 1 and 2 survive the exec.
    if (::pipe2(toChild, O_CLOEXEC) != 0) {
      throw BenchError(std::string("pipe: ") + std::strerror(errno));
    }
    // The child's ends sit in locals, not members, because the parent must not keep them: with a
    // write end of the output pipe still open here, out_ would not report end of file when the
    // child exits.
    Fd toChildRead(toChild[0]);
    in_.reset(toChild[1]);
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      throw BenchError(std::string("pipe: ") + std::strerror(errno));
    }
    out_.reset(fromChild[0]);
    Fd fromChildWrite(fromChild[1]);
    Fd err(::open(launch.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!err.valid()) {
      throw BenchError("cannot create " + launch.stderrPath);
    }

    // Taken before the fork so that the child can compare it with getppid().
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      throw BenchError(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
      // Between fork and exec: async-signal-safe calls only.
      sigset_t none;
      // The blocked signals and the ignored SIGPIPE set up by main would survive execve. Without
      // this reset the started program would not react to the SIGTERM that stopReading sends it.
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal requested above covers a parent that dies from now on. If it died before
      // that request, the child has a different parent already and has to leave by itself.
      if (::getppid() != parent) {
        ::_exit(127);
      }
      ::dup2(toChildRead.get(), STDIN_FILENO);
      ::dup2(fromChildWrite.get(), STDOUT_FILENO);
      ::dup2(err.get(), STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // From here on a fatal signal kills this process too. A failed execve shows up later as exit
    // status 127, and the first round trip fails because the pipes are closed.
    Leftovers::get().add(pid_);
    pidfd_ = pidfdOpen(pid_);
    setNonBlocking(in_.get());
    setNonBlocking(out_.get());
    stderrPath_ = launch.stderrPath;
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  // Runs on the error paths as well, while an exception unwinds. An unreaped child keeps its pid
  // reserved, so the kill cannot reach an unrelated process. SIGKILL cannot be ignored, which lets
  // reap() wait without a limit.
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int in() const { return in_.get(); }
  [[nodiscard]] int out() const { return out_.get(); }
  // This is how the child learns that the session is over: its standard input reaches end of file.
  void closeIn() { in_.reset(); }
  void closeOut() { out_.reset(); }
  [[nodiscard]] std::optional<int> status() const { return status_; }

  // Waits for the end until the deadline, discarding whatever it still writes; its status.
  std::optional<int> waitExit(Clock::time_point deadline) {
    char sink[65536];
    while (!status_) {
      pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {out_.get(), POLLIN, 0}};
      // The output is watched as well as the exit, because a child blocked on a full pipe would
      // not get to its end. Once the output has closed only the pidfd is polled.
      const int n = ::poll(p, out_.valid() ? 2 : 1, millisLeft(deadline));
      if (p[0].revents != 0) {
        reap();
        break;
      }
      // At end of file the descriptor is dropped, since poll would otherwise report the hang-up at
      // once on every pass and turn the loop into a spin.
      if (n > 0 && p[1].revents != 0 && ::read(out_.get(), sink, sizeof sink) <= 0) {
        out_.reset();
      }
      if (Clock::now() >= deadline) {
        break;
      }
    }
    return status_;
  }

  void signal(int signo) const {
    // After reaping, the pid may belong to some other process, so nothing is sent any more.
    if (!status_) {
      ::kill(pid_, signo);
    }
  }

  // The child's standard error, for a failure report.
  [[nodiscard]] std::string stderrTail() const {
    // Read from the file, not from a pipe, so it works while the child is running and after it has
    // ended. Only the last 2000 bytes are kept.
    std::ifstream f(stderrPath_);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  // The one process this one started (a pump's or shim's server), if any.
  [[nodiscard]] std::optional<pid_t> onlyChild() const {
    std::vector<pid_t> found;
    std::error_code ec;
    // The kernel lists children under the thread that created them, so every thread's file has to
    // be read. Finding none or several gives nullopt. Callers ask after the initialize exchange,
    // when the server has had reason to start.
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream f(task.path() / "children");
      pid_t p = 0;
      while (f >> p) {
        found.push_back(p);
      }
    }
    return found.size() == 1 ? std::optional<pid_t>(found.front()) : std::nullopt;
  }

private:
  // Setting status_ is what tells the destructor, signal() and waitExit() that pid_ is no longer
  // ours, so it must not happen before waitpid has succeeded.
  void reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    Leftovers::get().remove(pid_);
  }

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd in_;
  Fd out_;
  // The raw wait status. Empty means the process has not been reaped, though it may already have
  // ended.
  std::optional<int> status_;
  std::string stderrPath_;
};

// A grandchild we may have to end ourselves: we are a subreaper, so if its parent died first it
// is ours to reap.
class Grandchild {
public:
  // The pidfd is opened while the process runs and keeps naming that very process, even if its
  // number is later given to another. The kill in end() goes through it for that reason.
  explicit Grandchild(pid_t pid) : pid_(pid), pidfd_(pidfdOpen(pid)) { Leftovers::get().add(pid); }
  Grandchild(const Grandchild &) = delete;
  Grandchild &operator=(const Grandchild &) = delete;
  ~Grandchild() { end(); }

  // Kills it unless it has ended within `graceMs`; reaps it when it became ours.
  void end(int graceMs = 0) {
    // A second call does nothing, which allows measure() to end the server explicitly and the
    // destructor to run afterwards.
    if (!pidfd_.valid()) {
      return;
    }
    if (!pidfdExited(pidfd_, graceMs)) {
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
      // The kill takes effect a moment later. Waiting for it gives the non-blocking waitpid below
      // something to collect.
      pidfdExited(pidfd_, 2000);
    }
    // The status is not used. If the process still has its own parent, waitpid fails because it is
    // not our child, and that result is ignored too.
    int status = 0;
    ::waitpid(pid_, &status, WNOHANG);
    pidfd_.reset();
    Leftovers::get().remove(pid_);
  }

private:
  pid_t pid_;
  Fd pidfd_;
};

// The kernel's high-water mark of resident memory, in KiB: "VmHWM: 20480 kB" gives 20.0. An ended
// process no longer has the line, so callers read it before they close the child's input.
double vmHwmMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  throw BenchError("no VmHWM for pid " + std::to_string(pid));
}

// Context switches of all of a process's threads so far, voluntary or not: each is a thread going
// to sleep or being put off the CPU, so per round trip they count the wake-ups a relay costs.
double contextSwitches(pid_t pid) {
  // Sums over the threads alive at this moment. measure() takes the difference of two readings, so
  // threads that come or go in between shift the figure.
  double total = 0;
  std::error_code ec;
  for (const fs::directory_entry &task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      // Both names are matched at the start of the line. A plain search for the first would also
      // hit inside "nonvoluntary_ctxt_switches:".
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
    }
  }
  return total;
}

// --- the editor's side ---------------------------------------------------------------------------

// Frames off a byte stream without keeping their bodies: only the first bytes (where the id is)
// and the length.
class FrameCounter {
public:
  // All state lives in members, so the input may be cut anywhere, even inside a header, and one
  // call may complete several frames. The view given to `onFrame` points into head_, which the
  // next frame overwrites, so it must not be kept.
  template <class OnFrame> void feed(const char *p, std::size_t n, OnFrame &&onFrame) {
    while (n > 0) {
      if (!inBody_) {
        // Headers are a few dozen bytes; a byte at a time is fine.
        header_ += *p++;
        --n;
        if (header_.size() >= 4 && header_.compare(header_.size() - 4, 4, "\r\n\r\n") == 0) {
          remaining_ = contentLength();
          length_ = remaining_;
          header_.clear();
          head_.clear();
          inBody_ = true;
        } else if (header_.size() > 4096) {
          throw BenchError("frame header too long");
        }
      } else {
        const std::size_t take = std::min(n, remaining_);
        // Of a 1.4 MB body only the first 96 bytes are copied; the rest is just counted down. This
        // keeps the benchmark's own work per answer small beside what it measures.
        if (head_.size() < kHeadBytes) {
          head_.append(p, std::min(take, kHeadBytes - head_.size()));
        }
        p += take;
        n -= take;
        remaining_ -= take;
      }
      // Stands outside the branches so that a body of length 0 is reported right after its header,
      // without waiting for another byte.
      if (inBody_ && remaining_ == 0) {
        inBody_ = false;
        onFrame(std::string_view(head_), length_);
      }
    }
  }

private:
  std::size_t contentLength() const {
    const std::size_t at = header_.find("Content-Length:");
    if (at == std::string::npos) {
      throw BenchError("frame without Content-Length: " + header_);
    }
    // 15 is the length of "Content-Length:". strtoull skips the blank after it and stops at the
    // carriage return.
    return std::strtoull(header_.c_str() + at + 15, nullptr, 10);
  }

  std::string header_;
  std::string head_;
  bool inBody_ = false;
  // Counts down as the body arrives, while length_ keeps the full size for the callback.
  std::size_t remaining_ = 0;
  std::size_t length_ = 0;
};

// The raw id token near the start of a body: `7` or `"r7"`.
std::string_view idToken(std::string_view head) {
  const std::size_t at = head.find(R"("id":)");
  if (at == std::string_view::npos) {
    return {};
  }
  std::string_view rest = head.substr(at + 5);
  // The token ends at the first comma or brace: from "id":"r7","result" it yields "r7" with its
  // quotes, the same form that idFor produces. The search above expects no blank between the key
  // and its colon.
  const std::size_t end = rest.find_first_of(",}");
  return end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
}

std::string frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Alternating kinds of id, so that the servers and relays echo both as they came.
std::string idFor(long n) {
  // Gives raw JSON, ready to be spliced into a request: 4 stays 4, and 7 becomes "r7" with its
  // quotes included. Answers are compared in the same raw form, so an id that came back with its
  // type changed counts as a mismatch.
  return n % 2 == 0 ? std::to_string(n) : "\"r" + std::to_string(n) + "\"";
}

std::string completionRequest(const std::string &id) {
  return frame(R"({"jsonrpc":"2.0","id":)" + id +
               R"(,"method":"textDocument/completion","params":{"textDocument":)"
               R"({"uri":"file:///bench/main.ts"},"position":{"line":0,"character":0}}})");
}

// One thread plays both sides of the conversation. Writes that do not fit the pipe are queued, and
// pumpUntil reads and writes in the same loop, so a full pipe in one direction cannot block the
// other. The Child must outlive the Editor.
class Editor {
public:
  explicit Editor(Child &child) : child_(child) {}

  // Does not block: it writes what the pipe takes and leaves the rest in out_, which moves on with
  // the next send() or pumpUntil().
  void send(std::string bytes) {
    out_ += bytes;
    flush();
  }

  // Runs the pipes until `done()` holds; every answer goes to `onAnswer(id, bodyBytes)`.
  void pumpUntil(const std::function<bool()> &done, Clock::time_point deadline,
                 const std::function<void(std::string_view, std::size_t)> &onAnswer) {
    // Kept between calls, so a round trip does not pay for allocating and clearing 256 KiB within
    // its timing.
    static thread_local std::vector<char> buffer(kReadSize);
    // The condition is tested between reads, so every frame completed by one read is delivered
    // before the loop can end.
    while (!done()) {
      pollfd p[2] = {{child_.out(), POLLIN, 0}, {child_.in(), POLLOUT, 0}};
      // Room in the pipe is asked about only while bytes are waiting. An idle pipe is writable all
      // the time and would make poll return at once.
      const int count = out_.empty() ? 1 : 2;
      const int n = ::poll(p, count, millisLeft(deadline));
      if (n < 0 && errno != EINTR) {
        throw BenchError(std::string("poll: ") + std::strerror(errno));
      }
      // A timeout alone is not proof of lateness: millisLeft caps one wait at 60 s, while the
      // throughput phase allows 120 s.
      if (n == 0 && Clock::now() >= deadline) {
        throw BenchError("no answer in time");
      }
      if (count == 2 && p[1].revents != 0) {
        flush();
      }
      if (p[0].revents != 0) {
        const ssize_t got = ::read(child_.out(), buffer.data(), buffer.size());
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          throw BenchError("the server's output ended");
        }
        if (got > 0) {
          frames_.feed(
              buffer.data(), static_cast<std::size_t>(got),
              [&](std::string_view head, std::size_t length) { onAnswer(idToken(head), length); });
          flush();
        }
      }
    }
  }

  // One request and its answer.
  void roundTrip(const std::string &id, const std::string &request) {
    bool answered = false;
    send(request);
    // Nothing else is in flight here, so the next frame must carry exactly this id. An answer left
    // over from an earlier request is an error.
    pumpUntil([&] { return answered; }, Clock::now() + kAnswerPatience,
              [&](std::string_view got, std::size_t) {
                if (got != id) {
                  throw BenchError("answer for id " + std::string(got) + ", expected " + id);
                }
                answered = true;
              });
  }

private:
  void flush() {
    while (!out_.empty()) {
      const ssize_t n = ::write(child_.in(), out_.data(), out_.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        // The pipe is full. The remainder stays queued, and pumpUntil calls again when there is
        // room.
        if (errno == EAGAIN) {
          return;
        }
        throw BenchError(std::string("write to the server: ") + std::strerror(errno));
      }
      // A write may take just part of the queue. Removing exactly that many bytes keeps the frames
      // whole and in order.
      out_.erase(0, static_cast<std::size_t>(n));
    }
  }

  Child &child_;
  std::string out_;
  FrameCounter frames_;
};

// --- the companion's side ------------------------------------------------------------------------

class Companion {
public:
  explicit Companion(const std::string &endpoint) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs a terminating zero as well, hence >= and not >. Linux has 108 bytes here, so
    // the longest usable path is 107.
    if (endpoint.size() >= sizeof addr.sun_path) {
      throw BenchError("control endpoint path too long: " + endpoint);
    }
    std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size() + 1);
    sock_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock_.valid() ||
        ::connect(sock_.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
      throw BenchError("connect " + endpoint + ": " + std::strerror(errno));
    }
  }

  void send(int id, std::string_view method, const Json &params) {
    const std::string bytes =
        frame(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // The socket is blocking and may take only part of the bytes, hence the loop. MSG_NOSIGNAL
      // turns a closed peer into an error return.
      const ssize_t n = ::send(sock_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        throw BenchError(std::string("control send: ") + std::strerror(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next reply, which must answer `id`.
  Json reply(int id, std::string_view method) {
    // With exceptions switched off, malformed text yields a discarded value, which fails the
    // is_object test. Replies have to come in the order of the requests. A missing id reads as -1,
    // which no request uses, since ids count up from 1.
    Json reply = Json::parse(nextBody(Clock::now() + kAnswerPatience), nullptr, false);
    if (!reply.is_object() || reply.value("id", -1) != id) {
      throw BenchError(std::string(method) + ": unexpected reply " + reply.dump());
    }
    return reply;
  }

  // For use when no earlier reply is outstanding, because reply() accepts just the very next
  // frame.
  Json call(int id, std::string_view method, const Json &params) {
    send(id, method, params);
    return reply(id, method);
  }

private:
  std::string nextBody(Clock::time_point deadline) {
    for (;;) {
      const std::size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = buffer_.find("Content-Length:");
        // A match beyond the end of this header would belong to the body or to a later frame.
        if (at == std::string::npos || at > end) {
          throw BenchError("control frame without Content-Length");
        }
        const std::size_t length = std::strtoull(buffer_.c_str() + at + 15, nullptr, 10);
        // Pipelined replies can arrive together, so one body is cut off the front and the rest
        // stays in buffer_ for the next call. If the body is incomplete, more is read and the
        // header is looked at again.
        if (buffer_.size() >= end + 4 + length) {
          std::string body = buffer_.substr(end + 4, length);
          buffer_.erase(0, end + 4 + length);
          return body;
        }
      }
      pollfd p{sock_.get(), POLLIN, 0};
      // Here a timeout is final, with no second look at the clock. That works because the 30 s
      // deadline lies below millisLeft's cap of 60 s.
      if (::poll(&p, 1, millisLeft(deadline)) <= 0) {
        throw BenchError("no control reply in time");
      }
      char chunk[65536];
      const ssize_t n = ::recv(sock_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        throw BenchError("the shim closed the control connection");
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Fd sock_;
  std::string buffer_;
};

std::optional<Json> readAdvertisement(const std::string &path) {
  std::ifstream f(path);
  if (!f) {
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Json j = Json::parse(text, nullptr, false);
  // A file that is missing or only half written gives nullopt, so openCarriers can simply try
  // again. Both fields are needed: the endpoint to connect to and the nonce for the hello.
  if (!j.is_object() || !j.contains("endpoint") || !j["endpoint"].is_string() ||
      !j.contains("nonce") || !j["nonce"].is_string()) {
    return std::nullopt;
  }
  return j;
}

// Says hello as a companion and opens `count` carriers; the connection stays open.
std::unique_ptr<Companion> openCarriers(const std::string &controlDir, pid_t shim, int count) {
  // The name contains the shim's own pid, so `shim` must be the process we started and not the
  // server behind it.
  const std::string path = controlDir + "/kestal-relay-shim-" + std::string(kSessionKey) + "-" +
                           std::to_string(shim) + ".json";
  std::optional<Json> ad;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!(ad = readAdvertisement(path))) {
    if (Clock::now() >= deadline) {
      throw BenchError("no advertisement at " + path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto companion = std::make_unique<Companion>((*ad)["endpoint"].get<std::string>());
  // The hello takes id 1 and leaves `id` at 2, so carrier i uses id 2 + i. Sending and reading
  // compute it the same way.
  int id = 1;
  const Json hello = companion->call(
      id++, "kestal/hello", {{"client", "lsp-bench"}, {"nonce", (*ad)["nonce"]}, {"protocol", 2}});
  if (!hello.contains("result")) {
    throw BenchError("kestal/hello refused: " + hello.dump());
  }
  // Pipelined in windows, so that a hundred thousand carriers open in seconds.
  constexpr int kWindow = 64;
  // Each window is sent whole and all its replies are read before the next one starts. This bounds
  // the unread replies, which matters because send() blocks. For 1000 carriers that makes 15
  // windows of 64 and a last one of 40.
  for (int first = 0; first < count; first += kWindow) {
    const int last = std::min(count, first + kWindow);
    for (int i = first; i < last; ++i) {
      companion->send(id + i, "kestal/carrierDidOpenSynced",
                      {{"uri", "file:///bench/carrier_" + std::to_string(i) + ".ts"},
                       {"languageId", "typescript"},
                       {"version", 1},
                       {"text", "export const carrier" + std::to_string(i) + " = " +
                                    std::to_string(i) + ";\n"}});
    }
    for (int i = first; i < last; ++i) {
      const Json opened = companion->reply(id + i, "kestal/carrierDidOpenSynced");
      // The comparison is exact: a result with any further field counts as a failure.
      if (!opened.contains("result") || opened["result"] != Json{{"ok", true}}) {
        throw BenchError("carrier " + std::to_string(i) + " not opened: " + opened.dump());
      }
    }
  }
  // The caller has to hold on to this for as long as the row is measured; measure() lets go of it
  // after reading the peak memory.
  return companion;
}

// --- rows ----------------------------------------------------------------------------------------

enum class Via { Direct, Pump, FramePump, Shim, Js };

// The report finds rows by route, size, carrier count and an empty `shim`. The name serves for
// display and for --only.
struct RowSpec {
  std::string name;
  Via via;
  SizeCounts size;
  int carriers = 0;
  std::string shim = {}; // another build of the shim to run instead of --shim's
};

// run() rebuilds this from medians with positional braces, so a new or moved field has to be added
// to that list in the same place.
struct Sample {
  double p50us = 0;
  double p99us = 0;
  // Millions of bytes of answer bodies per second, without the headers; not MiB.
  double mbps = 0;
  double msgps = 0;
  double rssMiB = 0;
  double setupSeconds = 0;    // opening the row's carriers
  double switchesPerTrip = 0; // of the process the editor started, over the timed round trips
};

// `offeredMiB` counts whole frames once they are built, `acceptedMiB` the bytes the pipe took, so
// the two differ by less than one frame.
struct StopSample {
  double acceptedMiB = 0;
  double offeredMiB = 0;
  double rssMiB = 0;
  bool stalled = false;
  std::string ending;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  // Nearest rank, without interpolation. For 25 samples p50 has rank ceil(12.5) = 13, and p99 has
  // rank ceil(24.75) = 25, which is the slowest one. The clamp keeps the index valid at both ends.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count averages the two middle values: 1, 2, 3, 10 gives 2.5.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Starts a fresh process for every sample, so that peak memory and open carriers do not carry over
// from one row to the next. It holds references to the options and the temporary directory, which
// both have to outlive it.
class Runner {
public:
  Runner(const Options &options, const TempDir &tmp) : o_(options), tmp_(tmp) {}

  Sample run(const RowSpec &row) {
    // The counter goes up before launch(), which uses the same number for the standard error file.
    // No two runs share a control directory or an error file.
    const std::string controlDir = tmp_.path() + "/c" + std::to_string(++runs_);
    Child child(launch(row, controlDir, {}));
    // The child is created outside the try block so that its standard error can still be read in
    // the handler. Its destructor kills it when the new exception leaves.
    try {
      return measure(row, child, controlDir);
    } catch (const BenchError &e) {
      throw BenchError(row.name + " " + row.size.label + ": " + e.what() +
                       "\n--- its standard error:\n" + child.stderrTail());
    }
  }

  StopSample runStopReading() {
    const std::string controlDir = tmp_.path() + "/c" + std::to_string(++runs_);
    // The two zeros are request counts, which stopReading() does not use; it sends frames by size
    // and time instead.
    const RowSpec row{"shim", Via::Shim, {200, "", 0, 0}};
    Child child(launch(row, controlDir, {{"BENCH_STOP_READING", "1"}}));
    try {
      return stopReading(child);
    } catch (const BenchError &e) {
      throw BenchError(std::string("stops-reading: ") + e.what() + "\n--- its standard error:\n" +
                       child.stderrTail());
    }
  }

private:
  Launch launch(const RowSpec &row, const std::string &controlDir,
                std::map<std::string, std::string> env) {
    Launch l;
    l.env = std::move(env);
    l.env["BENCH_ANSWER_BYTES"] = std::to_string(row.size.bytes);
    // Points programs that honour TMPDIR at the directory that is removed at the end.
    l.env["TMPDIR"] = tmp_.path();
    l.stderrPath = tmp_.path() + "/stderr-" + std::to_string(runs_);
    switch (row.via) {
    case Via::Direct:
      l.argv = {o_.server, "--lsp", "--stdio"};
      break;
    case Via::Pump:
      l.argv = {o_.pump, "--", o_.server, "--lsp", "--stdio"};
      break;
    case Via::FramePump:
      l.argv = {o_.pump, "--whole-frames", "--", o_.server, "--lsp", "--stdio"};
      break;
    case Via::Js:
      l.argv = {o_.node, o_.jsMiddleware + "/middleware.js", o_.server, "--lsp", "--stdio"};
      break;
    case Via::Shim:
      // The session key must match the one in openCarriers' file name, and the control directory
      // must be the one measure() hands to it.
      l.argv = {row.shim.empty() ? o_.shim : row.shim,
                "--real-tsgo",
                o_.server,
                "--control-dir",
                controlDir,
                "--session-key",
                std::string(kSessionKey),
                "--",
                "--lsp",
                "--stdio"};
      break;
    }
    return l;
  }

  void initialize(Editor &editor) {
    // The literal 0 in the body has to match the "0" that the answer is checked against. Later ids
    // start at 1.
    editor.roundTrip("0",
                     frame(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                           R"({"processId":null,"rootUri":"file:///bench","capabilities":{}}})"));
    // A notification has no id and the server sends nothing back, so there is no answer to wait
    // for.
    editor.send(frame(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  }

  Sample measure(const RowSpec &row, Child &child, const std::string &controlDir) {
    Editor editor(child);
    initialize(editor);
    std::optional<Grandchild> server;
    // On the direct route the child is the server itself. On the others the server is a
    // grandchild, which has to be tracked apart in case its parent dies first.
    if (row.via != Via::Direct) {
      const std::optional<pid_t> pid = child.onlyChild();
      if (!pid) {
        throw BenchError("cannot find the server process");
      }
      server.emplace(*pid);
    }
    std::unique_ptr<Companion> companion;
    const auto setup = Clock::now();
    if (row.carriers > 0) {
      companion = openCarriers(controlDir, child.pid(), row.carriers);
    }

    Sample s;
    s.setupSeconds = microsSince(setup, Clock::now()) / 1e6;
    const int share = row.via == Via::Js ? kJsShare : 1;
    // The share applies to a count from the command line too, so --latency-requests 2 would give 0
    // for the js row without the floor of one.
    const int latency = std::max(1, o_.latencyRequests.value_or(row.size.latencyRequests) / share);
    std::vector<double> rtts;
    rtts.reserve(static_cast<std::size_t>(latency));
    long nextId = 1;
    double switchesBefore = 0;
    for (int i = 0; i < o_.warmup + latency; ++i) {
      // Reached even without warm-up, since at least one timed trip follows. Starting here leaves
      // the warm-up and the opening of carriers out of the switch count.
      if (i == o_.warmup) {
        switchesBefore = contextSwitches(child.pid());
      }
      const std::string id = idFor(nextId++);
      // Built before the clock starts, so that putting the text together is not timed.
      const std::string request = completionRequest(id);
      const auto start = Clock::now();
      editor.roundTrip(id, request);
      if (i >= o_.warmup) {
        rtts.push_back(microsSince(start, Clock::now()));
      }
    }
    s.switchesPerTrip = (contextSwitches(child.pid()) - switchesBefore) / latency;
    s.p50us = percentile(rtts, 0.50);
    s.p99us = percentile(rtts, 0.99);

    const int total =
        std::max(1, o_.throughputRequests.value_or(row.size.throughputRequests) / share);
    int sent = 0;
    int answered = 0;
    std::size_t bodyBytes = 0;
    // The transparent comparison lets find() take the string_view from the answer without making a
    // string for each lookup.
    std::set<std::string, std::less<>> inFlight;
    auto sendOne = [&] {
      std::string id = idFor(nextId++);
      // Sending before registering the id is fine, because send() does not read: no answer can be
      // handled until the insert is done.
      editor.send(completionRequest(id));
      inFlight.insert(std::move(id));
      ++sent;
    };
    const auto start = Clock::now();
    // Fills the window once. After that each answer releases one new request, so the number in
    // flight stays constant until all have been sent. With 3 requests and a window of 8, just 3 go
    // out here.
    while (sent < total && sent < o_.window) {
      sendOne();
    }
    editor.pumpUntil([&] { return answered == total; }, Clock::now() + std::chrono::seconds(120),
                     [&](std::string_view id, std::size_t length) {
                       const auto it = inFlight.find(id);
                       if (it == inFlight.end()) {
                         throw BenchError("answer for an id not asked: " + std::string(id));
                       }
                       // Erasing the id means that a second answer for it fails the lookup above.
                       inFlight.erase(it);
                       ++answered;
                       bodyBytes += length;
                       if (sent < total) {
                         // Called from inside feed(), which is no problem because sending writes
                         // and does not read, so feed() is not entered again.
                         sendOne();
                       }
                     });
    const double seconds = microsSince(start, Clock::now()) / 1e6;
    // For example, 200 answers of 1.4 MB in 0.5 s are 280 MB, which gives 560 MB/s and 400
    // messages per second.
    s.mbps = static_cast<double>(bodyBytes) / 1e6 / seconds;
    s.msgps = total / seconds;
    // Read while the process is still alive. The peak covers the whole run, with the opening of
    // carriers and the warm-up included.
    s.rssMiB = vmHwmMiB(child.pid());

    // The control connection goes first, then the input. From here the process has to end by
    // itself, with status 0 and within kExitPatience, or the row fails.
    companion.reset();
    child.closeIn();
    const std::optional<int> status = child.waitExit(Clock::now() + kExitPatience);
    if (!status) {
      throw BenchError("still running " + std::to_string(kExitPatience.count()) +
                       " s after its input ended");
    }
    if (*status != 0) {
      throw BenchError("ended with " + describeStatus(*status));
    }
    if (server) {
      // The server gets a second to finish after its parent. Having to kill it does not fail the
      // row.
      server->end(1000);
    }
    return s;
  }

  // Offers large frames to a server that stopped reading, until the writes stay blocked or the
  // limit is reached; how much the shim took in and how much memory that cost it.
  StopSample stopReading(Child &child) {
    Editor editor(child);
    initialize(editor);
    const std::optional<pid_t> pid = child.onlyChild();
    if (!pid) {
      throw BenchError("cannot find the server process");
    }
    Grandchild server(*pid);

    // One request whose params carry a filler string, the same bytes every time but its id.
    const std::string filler(o_.stopFrameBytes > 200 ? o_.stopFrameBytes - 200 : 1, 'x');
    StopSample s;
    std::size_t accepted = 0;
    std::size_t offered = 0;
    std::string pending;
    std::size_t written = 0; // of `pending`
    auto lastProgress = Clock::now();
    const auto stall = std::chrono::milliseconds(o_.stopStallMs);
    char sink[65536];
    for (long id = 1;;) {
      // Both sides start at 0, so the first pass builds the first frame. The limit is checked
      // between frames, which means a frame once begun is offered in full.
      if (written == pending.size()) {
        if (offered >= o_.stopLimitBytes) {
          break;
        }
        pending = frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                        R"(,"method":"bench/large","params":{"filler":")" + filler + "\"}}");
        offered += pending.size();
        written = 0;
      }
      const ssize_t n = ::write(child.in(), pending.data() + written, pending.size() - written);
      if (n > 0) {
        accepted += static_cast<std::size_t>(n);
        written += static_cast<std::size_t>(n);
        // The stall is timed from the last accepted byte, so a shim that takes data slowly but
        // steadily does not count as stalled.
        lastProgress = Clock::now();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        throw BenchError(std::string("write: ") + std::strerror(errno));
      }
      if (Clock::now() - lastProgress >= stall) {
        s.stalled = true;
        break;
      }
      // Waits for room in the pipe or for output, at most until the stall would be complete. The
      // output is read and thrown away, so that the shim cannot get stuck on it and pass for one
      // that holds back writes.
      pollfd p[2] = {{child.in(), POLLOUT, 0}, {child.out(), POLLIN, 0}};
      ::poll(p, 2, millisLeft(lastProgress + stall));
      if (p[1].revents != 0 && ::read(child.out(), sink, sizeof sink) == 0) {
        throw BenchError("the shim's output ended");
      }
    }
    s.acceptedMiB = static_cast<double>(accepted) / kMiB;
    s.offeredMiB = static_cast<double>(offered) / kMiB;
    // Taken before the input is closed, while the memory line still exists in /proc.
    s.rssMiB = vmHwmMiB(child.pid());

    // How it ends with its server still not reading: end of input first, then SIGTERM.
    child.closeIn();
    const auto closed = Clock::now();
    // An exit within 500 ms counts as reacting to end of input. SIGTERM is sent only after that,
    // and SIGKILL only after another kTermPatience, so the text tells which step ended it.
    if (auto status = child.waitExit(closed + std::chrono::milliseconds(500))) {
      s.ending = "ended at end of input (" + describeStatus(*status) + ")";
    } else {
      child.signal(SIGTERM);
      const auto termed = Clock::now();
      if (auto st = child.waitExit(termed + kTermPatience)) {
        s.ending = "ended " +
                   std::to_string(static_cast<int>(microsSince(termed, Clock::now()) / 1000)) +
                   " ms after SIGTERM (" + describeStatus(*st) + ")";
      } else {
        child.signal(SIGKILL);
        child.waitExit(Clock::now() + kTermPatience);
        s.ending = "still running 3 s after SIGTERM; killed";
      }
    }
    server.end(500);
    return s;
  }

  const Options &o_;
  const TempDir &tmp_;
  // Shared by run() and runStopReading(), which keeps their file names apart.
  int runs_ = 0;
};

// --- report --------------------------------------------------------------------------------------

std::size_t displayWidth(std::string_view s) {
  std::size_t w = 0;
  for (const char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and take no column of their own. "p50 µs" is
    // 7 bytes long but counts as 6.
    w += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return w;
}

std::string cell(std::string_view s, std::size_t width, bool left = false) {
  const std::size_t w = displayWidth(s);
  // A text wider than its column is kept whole and shifts the rest of the line. printf's own field
  // widths count bytes, which would misalign the headings that contain µ.
  const std::string pad(width > w ? width - w : 0, ' ');
  return left ? std::string(s) + pad : pad + std::string(s);
}

std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// The medians are taken field by field, so the latency and throughput shown in one row may come
// from different rounds.
struct Summary {
  RowSpec spec;
  Sample median;
};

// Looks for an exact match and passes over --compare builds, so they are not taken for the
// reference shim. Gives nullptr when --only has removed the row. The pointer leads into `rows`,
// which must not change while it is in use.
const Summary *find(const std::vector<Summary> &rows, Via via, std::size_t bytes, int carriers) {
  for (const Summary &r : rows) {
    if (r.spec.via == via && r.spec.size.bytes == bytes && r.spec.carriers == carriers &&
        r.spec.shim.empty()) {
      return &r;
    }
  }
  return nullptr;
}

// Frame sizes offered by the stops-reading row: whole MiB or KiB.
std::string sizeLabel(std::size_t bytes) {
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB"
                           : std::to_string(bytes / 1024) + " KiB";
}

std::string metWord(bool met) { return met ? "met" : "NOT MET"; }

void printReport(const std::vector<Summary> &rows, const std::optional<StopSample> &stop,
                 const Options &o) {
  // The order counts: each row's cells follow it by position, and the stops-reading row puts its
  // memory figure at index 10.
  const std::vector<std::pair<std::string, std::size_t>> header = {
      {"row", 18}, {"size", 7},  {"p50 µs", 9},  {"p99 µs", 9}, {"+p50 µs", 9}, {"+p50/pump", 10},
      {"MB/s", 9}, {"msg/s", 9}, {"/direct", 8}, {"/pump", 7},  {"RSS MB", 7},  {"sw/rt", 6}};
  std::string line;
  for (std::size_t i = 0; i < header.size(); ++i) {
    line += cell(header[i].first, header[i].second, i == 0) + (i + 1 < header.size() ? " " : "");
  }
  std::printf("%s\n%s\n", line.c_str(), std::string(displayWidth(line), '-').c_str());
  for (const Summary &r : rows) {
    const Summary *direct = find(rows, Via::Direct, r.spec.size.bytes, 0);
    const Summary *pump = find(rows, Via::Pump, r.spec.size.bytes, 0);
    const Sample &m = r.median;
    std::string added = "-";
    std::string addedRatio = "-";
    std::string toDirect = "-";
    std::string toPump = "-";
    if (direct != nullptr && r.spec.via != Via::Direct) {
      // What the route adds on top of a direct connection. With p50 at 50 direct, 80 through the
      // pump and 95 through the shim, the shim adds 45 and the pump 30, so the ratio is 1.50.
      const double a = m.p50us - direct->median.p50us;
      added = fixed(a, 1);
      if (pump != nullptr && r.spec.via != Via::Pump) {
        const double pa = pump->median.p50us - direct->median.p50us;
        // Noise can make the pump come out no slower than the direct route, and a ratio to that
        // would mean nothing.
        addedRatio = pa > 0 ? fixed(a / pa, 2) : "n/a";
      }
      toDirect = fixed(m.mbps / direct->median.mbps, 2);
    }
    // The pump has no ratio to itself, and the direct route does not pass through a relay, so both
    // keep the dash.
    if (pump != nullptr && r.spec.via != Via::Pump && r.spec.via != Via::Direct) {
      toPump = fixed(m.mbps / pump->median.mbps, 2);
    }
    const std::vector<std::string> cells = {r.spec.name,
                                            r.spec.size.label,
                                            fixed(m.p50us, 1),
                                            fixed(m.p99us, 1),
                                            added,
                                            addedRatio,
                                            fixed(m.mbps, 1),
                                            fixed(m.msgps, 0),
                                            toDirect,
                                            toPump,
                                            fixed(m.rssMiB, 1),
                                            fixed(m.switchesPerTrip, 1)};
    line.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      line += cell(cells[i], header[i].second, i == 0) + (i + 1 < cells.size() ? " " : "");
    }
    std::printf("%s\n", line.c_str());
  }
  if (stop) {
    // Only its size and RSS columns have figures.
    std::vector<std::string> cells(header.size(), "-");
    cells[0] = "shim stops-reading";
    cells[1] = sizeLabel(o.stopFrameBytes);
    // Index 10 is the RSS column of the header above.
    cells[10] = fixed(stop->rssMiB, 1);
    line.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      line += cell(cells[i], header[i].second, i == 0) + (i + 1 < cells.size() ? " " : "");
    }
    std::printf("%s\n", line.c_str());
    std::printf(
        "  stops-reading: %.1f MiB of %.1f MiB offered were accepted before %s; the shim %s\n",
        stop->acceptedMiB, stop->offeredMiB,
        stop->stalled
            ? ("writes stayed blocked for " + std::to_string(o.stopStallMs) + " ms").c_str()
            : "the limit was reached",
        stop->ending.c_str());
  }

  if (std::any_of(rows.begin(), rows.end(),
                  [](const Summary &r) { return r.spec.via == Via::Js; })) {
    std::printf("  js middleware rows ran 1/%d of the requests of the others\n", kJsShare);
  }
  std::printf("\ntargets (medians over %d rounds):\n", o.rounds);
  for (const SizeCounts &size : defaultSizes()) {
    const Summary *direct = find(rows, Via::Direct, size.bytes, 0);
    const Summary *pump = find(rows, Via::Pump, size.bytes, 0);
    const Summary *shim = find(rows, Via::Shim, size.bytes, 0);
    // A target needs all three rows. When --only has removed one of them, the size is passed over
    // without a verdict.
    if (direct == nullptr || pump == nullptr || shim == nullptr) {
      continue;
    }
    if (size.bytes < 1'000'000) {
      const double sa = shim->median.p50us - direct->median.p50us;
      const double pa = pump->median.p50us - direct->median.p50us;
      // With the pump adding 30 µs the shim may add up to 45. Comparing products keeps the verdict
      // itself free of a division.
      const bool addedMet = sa <= 1.5 * pa;
      const bool tailMet = shim->median.p99us <= 1.5 * pump->median.p99us;
      std::printf("  %-6s shim added p50 %.1f µs = %.2f × pump added p50 %.1f µs (≤ 1.5 ×): %s; "
                  "shim p99 %.1f µs = %.2f × pump p99 %.1f µs (≤ 1.5 ×): %s\n",
                  size.label.c_str(), sa, sa / pa, pa, metWord(addedMet).c_str(),
                  shim->median.p99us, shim->median.p99us / pump->median.p99us, pump->median.p99us,
                  metWord(tailMet).c_str());
    } else {
      // At this size the whole round trip is compared, not the part added to the direct route as
      // for the small sizes.
      const double latRatio = shim->median.p50us / pump->median.p50us;
      const double tputRatio = shim->median.mbps / pump->median.mbps;
      std::printf("  %-6s shim p50 %.1f µs = %.2f × pump p50 %.1f µs (≤ 1.25 ×): %s; "
                  "shim %.1f MB/s = %.2f × pump %.1f MB/s (≥ 0.75 ×): %s\n",
                  size.label.c_str(), shim->median.p50us, latRatio, pump->median.p50us,
                  metWord(latRatio <= 1.25).c_str(), shim->median.mbps, tputRatio,
                  pump->median.mbps, metWord(tputRatio >= 0.75).c_str());
      if (const Summary *js = find(rows, Via::Js, size.bytes, 0)) {
        const double faster = js->median.p50us / shim->median.p50us;
        std::printf("  %-6s js middleware p50 %.1f µs = %.1f × shim p50 (≥ 8 ×): %s\n",
                    size.label.c_str(), js->median.p50us, faster, metWord(faster >= 8).c_str());
      }
      for (const int k : o.carriers) {
        const Summary *c = find(rows, Via::Shim, size.bytes, k);
        if (c == nullptr) {
          continue;
        }
        // Up to a thousand carriers must cost next to nothing; beyond, the figure is stated.
        const double ratio = c->median.p50us / shim->median.p50us;
        const std::string verdict =
            k <= 1000 ? "(≤ 1.15 ×): " + metWord(ratio <= 1.15) : std::string("(stated)");
        std::printf("  %-6s %d carriers: p50 %.1f µs = %.2f × no-carrier p50 %.1f µs %s; "
                    "throughput %.2f × no-carrier; opening them took %.1f s\n",
                    size.label.c_str(), k, c->median.p50us, ratio, shim->median.p50us,
                    verdict.c_str(), c->median.mbps / shim->median.mbps, c->median.setupSeconds);
      }
    }
  }
  // What holding whole frames costs by itself, without reading them: the part of the gap to the
  // pump that no relay which validates each message before passing it on can close.
  for (const SizeCounts &size : defaultSizes()) {
    const Summary *direct = find(rows, Via::Direct, size.bytes, 0);
    const Summary *pump = find(rows, Via::Pump, size.bytes, 0);
    const Summary *framePump = find(rows, Via::FramePump, size.bytes, 0);
    const Summary *shim = find(rows, Via::Shim, size.bytes, 0);
    if (direct == nullptr || pump == nullptr || framePump == nullptr || shim == nullptr) {
      continue;
    }
    const double pa = pump->median.p50us - direct->median.p50us;
    const double fa = framePump->median.p50us - direct->median.p50us;
    const double sa = shim->median.p50us - direct->median.p50us;
    std::printf("  %-6s frame pump (whole frames, no parsing): added p50 %.1f µs = %.2f × pump's; "
                "p50 %.2f × pump's; %.2f × pump's MB/s; shim added p50 = %.2f × frame pump's\n",
                size.label.c_str(), fa, fa / pa, framePump->median.p50us / pump->median.p50us,
                framePump->median.mbps / pump->median.mbps, sa / fa);
  }
  // Other builds: their cost beside this shim's, at each size and number of carriers.
  for (const Summary &r : rows) {
    const Summary *direct = find(rows, Via::Direct, r.spec.size.bytes, 0);
    // Looked up with the row's own number of carriers, so a build with carriers open is set
    // against this shim under the same load.
    const Summary *shim = find(rows, Via::Shim, r.spec.size.bytes, r.spec.carriers);
    if (r.spec.shim.empty() || direct == nullptr || shim == nullptr) {
      continue;
    }
    const double added = r.median.p50us - direct->median.p50us;
    const double shimAdded = shim->median.p50us - direct->median.p50us;
    std::printf("  %-6s %s: added p50 %.1f µs = %.2f × shim's %.1f µs; p99 %.2f × shim's; "
                "throughput %.2f × shim's\n",
                r.spec.size.label.c_str(), r.spec.name.c_str(), added, added / shimAdded, shimAdded,
                r.median.p99us / shim->median.p99us, r.median.mbps / shim->median.mbps);
  }
  // Memory: three times the largest message in flight plus 16 MiB, per shim row. Many thousands
  // of carriers hold their keys besides (some 100 bytes each): that figure is stated.
  bool rssMet = true;
  std::string worst;
  double worstShare = -1;
  for (const Summary &r : rows) {
    if (r.spec.via != Via::Shim) {
      continue;
    }
    if (r.spec.carriers > 1000) {
      std::printf("  RSS    %s open: %.1f MiB (stated)\n", r.spec.name.c_str(), r.median.rssMiB);
      continue;
    }
    // For 1.4 MB answers this is 3 × 1.34 + 16 = 20.0 MiB. For 200 B it is practically the fixed
    // 16 MiB.
    const double bound = 3.0 * static_cast<double>(r.spec.size.bytes) / kMiB + 16.0;
    rssMet = rssMet && r.median.rssMiB <= bound;
    // The closest row is the one that uses the largest share of its own bound, since the bounds
    // differ by size. Starting at -1 lets the first row in. --compare builds take part as well,
    // because their route is Via::Shim.
    if (r.median.rssMiB / bound > worstShare) {
      worstShare = r.median.rssMiB / bound;
      worst = r.spec.name + " " + r.spec.size.label + ": " + fixed(r.median.rssMiB, 1) +
              " MiB of " + fixed(bound, 1) + " MiB allowed";
    }
  }
  // Stays empty when no shim row with at most 1000 carriers was run, and then there is nothing to
  // judge.
  if (!worst.empty()) {
    std::printf("  RSS    shim ≤ 3 × largest message + 16 MiB on every row (closest: %s): %s\n",
                worst.c_str(), metWord(rssMet).c_str());
  }
  if (stop) {
    const double bound = 3.0 * static_cast<double>(o.stopFrameBytes) / kMiB + 16.0;
    // Low memory is not enough: if the limit was reached without the writes ever staying blocked,
    // the target counts as missed. With the default 1 MiB frames the bound is 19 MiB.
    const bool bounded = stop->rssMiB <= bound && stop->stalled;
    const std::string held =
        stop->stalled ? "writes held back after " + fixed(stop->acceptedMiB, 1) + " MiB accepted"
                      : "writes never held back (" + fixed(stop->acceptedMiB, 1) +
                            " MiB accepted, all that was offered)";
    std::printf("  RSS    stops-reading: %.1f MiB ≤ %.1f MiB, %s: %s\n", stop->rssMiB, bound,
                held.c_str(), metWord(bounded).c_str());
  }
}

// Node's full path when it and the middleware's installed module are there: the js row runs.
std::optional<std::string> nodeForMiddleware(const Options &o) {
  if (o.jsMiddleware.empty() ||
      !fs::exists(o.jsMiddleware + "/node_modules/vscode-jsonrpc/package.json")) {
    return std::nullopt;
  }
  // A name with a slash is taken as a path and not searched for, as a shell would do.
  if (o.node.find('/') != std::string::npos) {
    return ::access(o.node.c_str(), X_OK) == 0 ? std::optional<std::string>(o.node) : std::nullopt;
  }
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // The first executable match wins. Empty PATH entries are passed over.
    if (!dir.empty() && ::access((dir + "/" + o.node).c_str(), X_OK) == 0) {
      return dir + "/" + o.node;
    }
  }
  return std::nullopt;
}

int run(int argc, char **argv) {
  Options o = parseOptions(argc, argv);
  // Checked before the first row, so that a wrong path fails at once and not some minutes into the
  // run.
  std::vector<const std::string *> programs = {&o.server, &o.pump, &o.shim};
  for (const auto &compared : o.compare) {
    programs.push_back(&compared.second);
  }
  for (const std::string *path : programs) {
    if (::access(path->c_str(), X_OK) != 0) {
      throw BenchError("not an executable: " + *path);
    }
  }
  const std::optional<std::string> node = nodeForMiddleware(o);
  const bool js = node.has_value();
  if (js) {
    // Replaced by the full path before the Runner refers to the options, since the launch uses it
    // directly as the program to execute.
    o.node = *node;
  }

  std::vector<RowSpec> specs;
  for (const SizeCounts &size : defaultSizes()) {
    specs.push_back({"direct", Via::Direct, size});
    specs.push_back({"pump", Via::Pump, size});
    specs.push_back({"frame pump", Via::FramePump, size});
    specs.push_back({"shim", Via::Shim, size});
    if (js) {
      specs.push_back({"js middleware", Via::Js, size});
    }
  }
  // Carrier rows run at the largest size alone, and printReport sets them against the plain shim
  // row of that size.
  for (const int k : o.carriers) {
    specs.push_back(
        {"shim+" + std::to_string(k) + " carriers", Via::Shim, defaultSizes().back(), k});
  }
  for (const auto &[name, path] : o.compare) {
    for (const SizeCounts &size : defaultSizes()) {
      // These use the shim's route with their own path, which is what keeps them out of find().
      specs.push_back({name, Via::Shim, size, 0, path});
    }
    for (const int k : o.carriers) {
      specs.push_back({name + "+" + std::to_string(k) + " carriers", Via::Shim,
                       defaultSizes().back(), k, path});
    }
  }

  std::erase_if(specs, [&](const RowSpec &r) {
    // Plain substring search on name and size: "shim" also keeps "shim+1000 carriers 1.4 MB", and
    // "pump" also keeps "frame pump". Without --only the needle is empty, which matches every row.
    return (r.name + " " + r.size.label).find(o.only) == std::string::npos;
  });
  // This row is not in `specs`, so it gets the same test on its own.
  const bool stopRow = std::string("shim stops-reading").find(o.only) != std::string::npos;

  TempDir tmp;
  Runner runner(o, tmp);
  // samples[i] belongs to specs[i], so `specs` must not be reordered or filtered from here on.
  std::vector<std::vector<Sample>> samples(specs.size());
  std::vector<StopSample> stops;
  std::fprintf(stderr, "lsp_bench: %zu rows%s, %d rounds%s\n", specs.size(),
               stopRow ? " + stops-reading" : "", o.rounds,
               js ? "" : " (no js middleware row: node or its module is missing)");
  for (int round = 0; round < o.rounds; ++round) {
    const auto start = Clock::now();
    // Every round runs each row once, so a change in the machine's load falls on all rows and not
    // on whichever happened to run then.
    for (std::size_t i = 0; i < specs.size(); ++i) {
      samples[i].push_back(runner.run(specs[i]));
    }
    if (stopRow) {
      stops.push_back(runner.runStopReading());
    }
    std::fprintf(stderr, "lsp_bench: round %d of %d done in %.1f s\n", round + 1, o.rounds,
                 microsSince(start, Clock::now()) / 1e6);
  }

  std::vector<Summary> rows;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // Takes a pointer to a member, so one lambda can compute the median of any field over the
    // rounds.
    auto pick = [&](double Sample::*field) {
      std::vector<double> v;
      for (const Sample &s : samples[i]) {
        v.push_back(s.*field);
      }
      return median(v);
    };
    rows.push_back(
        {specs[i],
         {pick(&Sample::p50us), pick(&Sample::p99us), pick(&Sample::mbps), pick(&Sample::msgps),
          pick(&Sample::rssMiB), pick(&Sample::setupSeconds), pick(&Sample::switchesPerTrip)}});
  }
  // The stops-reading round with the median RSS stands for all.
  std::sort(stops.begin(), stops.end(),
            [](const StopSample &a, const StopSample &b) { return a.rssMiB < b.rssMiB; });
  std::optional<StopSample> stop;
  if (!stops.empty()) {
    // One complete sample is kept, not a median per field, so its figures and its ending text
    // belong to the same round. Five rounds give index 2; four also give index 2, the upper of the
    // middle two.
    stop = stops[stops.size() / 2];
  }
  printReport(rows, stop, o);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Whatever the shim or the pump leave behind becomes ours to reap.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Comes before run() so that no child exists yet while the signals could still end the process
  // without cleanup.
  watchSignals();
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    // By now unwinding has killed the children and removed the directory. Flushing first puts any
    // report text already printed ahead of the error message.
    std::fflush(stdout);
    std::fprintf(stderr, "lsp_bench: %s\n", e.what());
    return 1;
  }
}
