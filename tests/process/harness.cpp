/*
 * Starts child processes with fork and execve and moves their stdin, stdout and stderr through one
 * poll loop. Process::start hands back a Process whose waiting methods loop over pumpOnce, which
 * writes queued input, reaps the child once its pidfd is readable and collects output into strings
 * that frames are then cut from. SocketClient runs a similar loop over one socket. Pids of live
 * Process objects sit in a shared set, so that reapStrays, which scans /proc for zombie children,
 * leaves their exit status alone. Leftovers follows other processes through pidfds, and the
 * remaining helpers handle files and simple key-value text.
 */
#include "process/harness.hpp"

#include "fake_tsgo/frames.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace kestal::proctest {
namespace {

// Pause between looks in pollUntil, and the cap on each poll in Process::waitUntil.
constexpr std::chrono::milliseconds kNap{2};

// Pids started by a live Process; reapStrays leaves them to their owner.
std::set<pid_t> &ownedPids() {
  // start() inserts a pid; reapIfExited() or the destructor erases it once the child has been
  // waited for.
  static std::set<pid_t> pids;
  return pids;
}

// The descriptor becomes readable when the process exits and keeps naming that same process even
// if the pid number is reused. Returns -1 with errno set on failure.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Resetting to -1 makes a second close harmless. The rest of the code reads -1 as "this end is
// closed".
void closeFd(int &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// drainNow() and the socket code read until EAGAIN; on a blocking descriptor they would hang past
// their deadlines.
void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Once per test process: orphans of the processes under test come to us, and a write to a child
// that closed its stdin fails instead of killing the test.
void prepareTestProcess() {
  static const bool done = [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// waitid() has already split the status: si_status is the exit code for CLD_EXITED and the signal
// number for the other two, so the W* macros must not be applied to it.
std::optional<WaitStatus> fromSiginfo(const siginfo_t &info) {
  switch (info.si_code) {
  case CLD_EXITED:
    return WaitStatus::exited(info.si_status);
  case CLD_KILLED:
  case CLD_DUMPED:
    return WaitStatus::killedBy(info.si_status);
  default:
    return std::nullopt;
  }
}

// The timeout is worked out anew each round, so an interrupted poll does not extend the deadline.
// A deadline that has already passed still gets one poll with timeout 0, so a descriptor that is
// ready by then counts.
bool waitReadable(int fd, Deadline deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, deadline.pollTimeout());
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno != EINTR) {
      return false;
    }
    if (deadline.passed()) {
      return false;
    }
  }
}

void nap() {
  timespec t{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kNap).count()};
  ::nanosleep(&t, nullptr);
}

// A snapshot only: a listed process may be gone before the caller looks at it, so callers must
// cope with readProcStat() returning nothing.
std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  DIR *dir = ::opendir("/proc");
  if (dir == nullptr) {
    return pids;
  }
  while (const dirent *entry = ::readdir(dir)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps names that are numbers throughout: "123" passes, while "self" parses as 0 and is
    // dropped.
    if (pid > 0 && *end == '\0') {
      pids.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(dir);
  return pids;
}

} // namespace

// Rounding up matters: with 0.4 ms left this gives 1, where rounding down would give 0 and make
// the callers' loops spin until the deadline.
int Deadline::pollTimeout() const {
  const auto left = at_ - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The condition is tested before the deadline, so it gets at least one look even when the deadline
// has already passed.
bool pollUntil(const std::function<bool()> &done, Deadline deadline) {
  for (;;) {
    if (done()) {
      return true;
    }
    if (deadline.passed()) {
      return false;
    }
    nap();
  }
}

// The signal case comes first because WEXITSTATUS means something only after a normal exit. A
// child ended by SIGKILL gives killedBy(9); one that called _exit(3) gives exited(3).
WaitStatus WaitStatus::fromWaitStatus(int raw) {
  if (WIFSIGNALED(raw)) {
    return killedBy(WTERMSIG(raw));
  }
  return exited(WEXITSTATUS(raw));
}

std::ostream &operator<<(std::ostream &os, const WaitStatus &status) {
  if (status.signaled) {
    return os << "killed by signal " << status.signal << " (" << ::strsignal(status.signal) << ")";
  }
  return os << "exited with " << status.code;
}

Env Env::base() {
  // A sanitizer's own SEGV/abort handler would turn a deliberate death by signal into a report and
  // an exit status; the tests want the plain signal.
  constexpr const char *kNoSignalHandlers =
      "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0";
  Env env;
  env.set("ASAN_OPTIONS", kNoSignalHandlers);
  env.set("UBSAN_OPTIONS", kNoSignalHandlers);
  // TSan also sleeps a second at every exit by default, which only slows the tests down.
  env.set("TSAN_OPTIONS", std::string(kNoSignalHandlers) + ":atexit_sleep_ms=0");
  return env;
}

Env &Env::set(std::string name, std::string value) {
  vars_[std::move(name)] = std::move(value);
  return *this;
}

Env &Env::unset(const std::string &name) {
  vars_.erase(name);
  return *this;
}

// The map keeps names unique and sorted, so equal environments give the same list in the same
// order.
std::vector<std::string> Env::entries() const {
  std::vector<std::string> out;
  for (const auto &[name, value] : vars_) {
    out.push_back(name + "=" + value);
  }
  return out;
}

// Forks and execs the program, and returns only once the exec is known to have worked or failed. A
// failed exec is therefore reported here with its errno and not as a process that exited with 127.
std::optional<Process> Process::start(const Launch &launch, std::string *error) {
  prepareTestProcess();
  auto failed = [&](std::string what) -> std::optional<Process> {
    if (error != nullptr) {
      *error = what;
    }
    return std::nullopt;
  };

  // The strings own the bytes that argv points to, so pointers are taken only after the last
  // insertion; growth of the vector could move them. All of this is built before fork because
  // allocating in the child is not async-signal-safe.
  std::vector<std::string> argvStore;
  argvStore.push_back(launch.argv0.value_or(launch.program));
  argvStore.insert(argvStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char *> argv;
  for (std::string &a : argvStore) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStore = launch.env.entries();
  std::vector<char *> envp;
  for (std::string &e : envStore) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  // Close-on-exec keeps these descriptors out of the new program, apart from the copies dup2 makes
  // on 0, 1 and 2, which lose the flag. On execErr it also serves as the success signal, since a
  // working exec closes the child's writing end. out starts at -1 because DevFull has no reading
  // end.
  int in[2], out[2] = {-1, -1}, err[2], execErr[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(execErr, O_CLOEXEC) != 0) {
    return failed(std::string("pipe: ") + std::strerror(errno));
  }
  switch (launch.stdoutTarget) {
  case StdoutTarget::Pipe:
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return failed(std::string("pipe: ") + std::strerror(errno));
    }
    break;
  case StdoutTarget::ClosedPipe:
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return failed(std::string("pipe: ") + std::strerror(errno));
    }
    // Closed before the fork, so no reader exists by the time the child first writes.
    closeFd(out[0]);
    break;
  case StdoutTarget::DevFull:
    out[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (out[1] < 0) {
      return failed(std::string("open /dev/full: ") + std::strerror(errno));
    }
    break;
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    return failed(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to execve.
    if (launch.ownProcessGroup) {
      ::setpgid(0, 0);
    }
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // A test program killed from outside (a ctest timeout) must not leave its shims running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // execve resets handled signals but keeps ignored ones ignored. Without this loop the child
    // would inherit the SIGPIPE setting from prepareTestProcess(). SIGKILL and SIGSTOP cannot be
    // changed.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) {
        ::sigaction(sig, &dfl, nullptr);
      }
    }
    // The signal mask also survives execve, so a signal blocked in the test would stay blocked in
    // the child.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A failed chdir skips the exec and falls through to the same errno report. A relative program
    // path is resolved after the chdir, so against cwd.
    if (launch.cwd.empty() || ::chdir(launch.cwd.c_str()) == 0) {
      ::execve(launch.program.c_str(), argv.data(), envp.data());
    }
    const int e = errno;
    [[maybe_unused]] const ssize_t n = ::write(execErr[1], &e, sizeof e);
    ::_exit(127);
  }
  if (launch.ownProcessGroup) {
    ::setpgid(pid, pid); // closes the window before the child's own call; may fail after exec
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(execErr[1]);
  int childErrno = 0;
  // Blocks until the child execs (end of file, n is 0) or sends its errno (n is the size of an
  // int). The parent's own writing end has to be closed first, or end of file would never come.
  ssize_t n;
  do {
    n = ::read(execErr[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(execErr[0]);
  // The child is reaped here because no Process will exist to do it.
  if (n == sizeof childErrno) {
    int raw;
    ::waitpid(pid, &raw, 0);
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    return failed("exec " + launch.program + ": " + std::strerror(childErrno));
  }

  Process p;
  p.pid_ = pid;
  // The child has not been waited for yet, so its pid cannot have been reused and the pidfd surely
  // refers to it.
  p.pidfd_ = pidfdOpen(pid);
  p.stdin_ = in[1];
  p.stdout_ = out[0];
  p.stderr_ = err[0];
  p.ownGroup_ = launch.ownProcessGroup;
  // Affects the harness's ends only. The two ends of a pipe have separate status flags, so the
  // child still sees ordinary blocking streams.
  for (int fd : {p.stdin_, p.stdout_, p.stderr_}) {
    if (fd >= 0) {
      setNonBlocking(fd);
    }
  }
  ownedPids().insert(pid);
  return std::optional<Process>(std::move(p));
}

// The source is left with pid and descriptors at -1, so its destructor kills and closes nothing.
// start() relies on this when it moves its local object into the result.
Process::Process(Process &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_(std::exchange(other.stdin_, -1)), stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)), ownGroup_(other.ownGroup_),
      pendingIn_(std::move(other.pendingIn_)), stdinFailed_(other.stdinFailed_),
      out_(std::move(other.out_)), err_(std::move(other.err_)), status_(std::move(other.status_)) {}

// Signals are sent only while the child is unreaped, since afterwards the pid might belong to
// another process. The group is killed before the wait for the same reason: the unreaped leader
// keeps the group id from being reused.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    if (ownGroup_) {
      ::kill(-pid_, SIGKILL);
    }
    ::kill(pid_, SIGKILL);
    int raw;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (pid_ > 0) {
    ownedPids().erase(pid_);
  }
  closeFd(pidfd_);
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
  // Killed group members whose parent was this process may have been reparented to the test and
  // become zombies; this collects those that have exited by now.
  if (pid_ > 0) {
    reapStrays();
  }
}

// Returns false at once if stdin is closed or has failed. Bytes still queued at the deadline stay
// in pendingIn_ and go out during later pumps.
bool Process::writeStdin(std::string_view bytes, Deadline deadline) {
  if (stdin_ < 0 || stdinFailed_) {
    return false;
  }
  pendingIn_.append(bytes);
  // A failed write also empties the queue, which ends the pump as if all was sent, so the flag has
  // to be checked as well.
  return pumpUntil([&] { return pendingIn_.empty(); }, deadline) && !stdinFailed_;
}

// Drops bytes that are still queued; they do not reach the child.
void Process::closeStdin() {
  pendingIn_.clear();
  closeFd(stdin_);
}

void Process::closeStdout() { closeFd(stdout_); }

// After reaping, the pid may name a different process, so nothing is sent. An exited but unreaped
// child still counts as a target.
bool Process::sendSignal(int sig) const { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

bool Process::waitStdout(const std::function<bool(const std::string &)> &done, Deadline deadline) {
  return pumpUntil([&] { return done(out_); }, deadline);
}

bool Process::waitStderr(const std::function<bool(const std::string &)> &done, Deadline deadline) {
  return pumpUntil([&] { return done(err_); }, deadline);
}

// Each pass tries the bytes already in out_ before polling, so frames that arrived together come
// out one per call. A malformed frame stops the wait early and gives an empty result, as running
// out of time does.
std::optional<std::string> Process::readFrame(Deadline deadline) {
  std::optional<std::string> frame;
  bool malformed = false;
  pumpUntil(
      [&] {
        testframes::RawFrame f;
        switch (testframes::takeFrame(out_, f)) {
        case testframes::Take::Frame:
          frame = std::move(f.raw);
          return true;
        case testframes::Take::Malformed:
          malformed = true;
          return true;
        case testframes::Take::NeedMore:
          return false;
        }
        return false;
      },
      deadline);
  return malformed ? std::nullopt : frame;
}

bool Process::waitUntil(const std::function<bool()> &done, Deadline deadline) {
  for (;;) {
    if (done()) {
      return true;
    }
    if (deadline.passed()) {
      return false;
    }
    // The process has ended, so take what is left in the pipes and look one last time, in case its
    // final output or action made the condition true.
    if (status_) {
      drainNow();
      return done();
    }
    // The condition has no descriptor to wake the poll, so each round is cut to at most 2 ms.
    pumpOnce(std::min(deadline.pollTimeout(), static_cast<int>(kNap.count())));
  }
}

// A descendant that inherited a pipe keeps it open after the process itself has exited, so this
// can outlast wait(). An end the harness has closed counts as finished.
bool Process::readToEof(Deadline deadline) {
  return pumpUntil([&] { return stdout_ < 0 && stderr_ < 0; }, deadline);
}

// Does not wait for end of file, because a surviving descendant could hold the pipes open
// indefinitely. A repeated call returns the stored status.
std::optional<WaitStatus> Process::wait(Deadline deadline) {
  pumpUntil([&] { return status_.has_value(); }, deadline);
  if (status_) {
    drainNow();
  }
  return status_;
}

bool Process::pumpUntil(const std::function<bool()> &done, Deadline deadline) {
  for (;;) {
    if (done()) {
      return true;
    }
    // With no descriptor left to watch, nothing can change the condition any more, so give up now
    // and don't sit out the deadline.
    const bool canProgress = (stdin_ >= 0 && !pendingIn_.empty()) || stdout_ >= 0 || stderr_ >= 0 ||
                             (pidfd_ >= 0 && !status_);
    if (deadline.passed() || !canProgress) {
      return false;
    }
    pumpOnce(deadline.pollTimeout());
  }
}

// One round of poll and transfer. Only a ready stdin or pidfd is acted on inside the loop; both
// outputs are drained afterwards whichever descriptor woke the poll.
void Process::pumpOnce(int timeoutMs) {
  pollfd fds[4];
  int count = 0;
  auto add = [&](int fd, short events) {
    if (fd >= 0) {
      fds[count++] = pollfd{fd, events, 0};
    }
  };
  // Polled only while bytes are queued: a pipe with free space is always writable and would make
  // every poll return immediately.
  add(pendingIn_.empty() ? -1 : stdin_, POLLOUT);
  add(stdout_, POLLIN);
  add(stderr_, POLLIN);
  add(status_ ? -1 : pidfd_, POLLIN);
  const int n = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
  // Timeout or interruption; the calling loop checks its deadline and decides whether to go on.
  if (n <= 0) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    const int fd = fds[i].fd;
    if (fd == stdin_) {
      const ssize_t w = ::write(stdin_, pendingIn_.data(), pendingIn_.size());
      if (w > 0) {
        // A pipe may accept only part of the data. The rest stays at the front for the next round,
        // so the outputs are drained in between and the two sides cannot block each other.
        pendingIn_.erase(0, static_cast<std::size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        stdinFailed_ = true;
        pendingIn_.clear();
      }
    } else if (fd == pidfd_) {
      reapIfExited();
    }
  }
  // Output is read after the exit check so that nothing written before the exit is left behind.
  drainNow();
}

// Reads both outputs until they are empty for now (EAGAIN) or finished. The pairs hold pointers so
// that closeFd() sets the member itself to -1, which ends the inner loop; EINTR simply reads
// again.
void Process::drainNow() {
  char buf[65536];
  for (auto [fd, text] : {std::pair{&stdout_, &out_}, std::pair{&stderr_, &err_}}) {
    while (*fd >= 0) {
      const ssize_t r = ::read(*fd, buf, sizeof buf);
      if (r > 0) {
        text->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        closeFd(*fd);
      } else if (errno == EAGAIN) {
        break;
      }
    }
  }
}

// From here on the pid is no longer ours: setting status_ stops later signals and waits, and
// closing the pidfd takes it out of the poll set, where it would stay readable.
void Process::reapIfExited() {
  int raw;
  if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = WaitStatus::fromWaitStatus(raw);
    closeFd(pidfd_);
    ownedPids().erase(pid_);
  }
}

std::optional<SocketClient> SocketClient::connect(const std::string &path, std::string *error) {
  prepareTestProcess();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, to leave room for the terminating zero that the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) {
    if (error != nullptr) {
      *error = "socket path too long: " + path;
    }
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    if (error != nullptr) {
      *error = "connect " + path + ": " + std::strerror(errno);
    }
    if (fd >= 0) {
      ::close(fd);
    }
    return std::nullopt;
  }
  // Set only after connect(), which therefore completes or fails within the call and never reports
  // EINPROGRESS.
  setNonBlocking(fd);
  return std::optional<SocketClient>(SocketClient(fd));
}

SocketClient::SocketClient(SocketClient &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), eof_(other.eof_), in_(std::move(other.in_)) {}

SocketClient::~SocketClient() { closeFd(fd_); }

// Sends piece by piece, waiting for room when the socket buffer is full. On a false result part of
// the data may already have gone out.
bool SocketClient::send(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w < 0 && errno != EAGAIN) {
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, deadline.pollTimeout()) <= 0 && deadline.passed()) {
      return false;
    }
  }
  return bytes.empty();
}

// True means "keep going", not that bytes arrived: when nothing is ready it waits once and leaves
// the reading to the next call. A read error sets eof_ just as a closed peer does.
bool SocketClient::readSome(Deadline deadline) {
  if (fd_ < 0 || eof_) {
    return false;
  }
  char buf[65536];
  const ssize_t r = ::read(fd_, buf, sizeof buf);
  if (r > 0) {
    in_.append(buf, static_cast<std::size_t>(r));
    return true;
  }
  if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
    eof_ = true;
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, deadline.pollTimeout());
  return true;
}

// Buffered bytes are tried before the deadline is checked, so a complete frame already received is
// returned even if time is up.
std::optional<std::string> SocketClient::readFrame(Deadline deadline) {
  for (;;) {
    testframes::RawFrame f;
    switch (testframes::takeFrame(in_, f)) {
    case testframes::Take::Frame:
      return std::move(f.raw);
    case testframes::Take::Malformed:
      return std::nullopt;
    case testframes::Take::NeedMore:
      break;
    }
    if (deadline.passed() || !readSome(deadline)) {
      return std::nullopt;
    }
  }
}

// Whatever arrives meanwhile is kept in in_ and can still be taken with readFrame().
bool SocketClient::waitClosed(Deadline deadline) {
  while (readSome(deadline)) {
    if (deadline.passed()) {
      return false;
    }
  }
  return eof_;
}

void SocketClient::shutdownWrite() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
  }
}

std::optional<ProcStat> readProcStat(pid_t pid) {
  const std::optional<std::string> text = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) {
    return std::nullopt;
  }
  // The command name sits in parentheses and may itself contain spaces and parentheses.
  const std::size_t close = text->rfind(')');
  // Skips ") " to reach the state letter. In "42 (a) b) S 1 42 42" the last parenthesis is at
  // index 8, so parsing starts at 10 with "S 1 42 42".
  if (close == std::string::npos || close + 2 >= text->size()) {
    return std::nullopt;
  }
  ProcStat st;
  int ppid = 0, pgid = 0, sid = 0;
  if (std::sscanf(text->c_str() + close + 2, "%c %d %d %d", &st.state, &ppid, &pgid, &sid) != 4) {
    return std::nullopt;
  }
  st.ppid = ppid;
  st.pgid = pgid;
  st.sid = sid;
  return st;
}

bool isRunning(pid_t pid) {
  const std::optional<ProcStat> st = readProcStat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// Scans all of /proc; processes that vanish during the scan are skipped.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const pid_t pid : allPids()) {
    const std::optional<ProcStat> st = readProcStat(pid);
    if (st && st->ppid == parent && st->state != 'Z' && st->state != 'X') {
      out.push_back(pid);
    }
  }
  return out;
}

void reapStrays() {
  const pid_t self = ::getpid();
  for (const pid_t pid : allPids()) {
    const std::optional<ProcStat> st = readProcStat(pid);
    // Waiting for an owned pid here would consume the status its Process needs. Pids held by
    // Leftovers are not exempt, so a status wanted from Leftovers::reap() has to be fetched before
    // this runs.
    if (st && st->ppid == self && st->state == 'Z' && ownedPids().count(pid) == 0) {
      int raw;
      ::waitpid(pid, &raw, WNOHANG);
    }
  }
}

Leftovers::~Leftovers() {
  for (Tracked &t : tracked_) {
    if (!t.reaped) {
      pidfdSendSignal(t.pidfd, SIGKILL);
      // SIGKILL takes effect asynchronously; without this wait the WNOHANG call below could find
      // the process still running and leave a zombie.
      waitReadable(t.pidfd, Deadline::patient());
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(t.pidfd), &info, WEXITED | WNOHANG);
    }
    ::close(t.pidfd);
  }
  reapStrays();
}

// Tracking a pid twice keeps the first pidfd and succeeds.
bool Leftovers::track(pid_t pid) {
  if (find(pid) != nullptr) {
    return true;
  }
  const int fd = pidfdOpen(pid);
  if (fd < 0) {
    return false;
  }
  tracked_.push_back(Tracked{pid, fd, false});
  return true;
}

// The pointer goes into the vector, so it is valid only until the next track() adds an entry.
Leftovers::Tracked *Leftovers::find(pid_t pid) {
  for (Tracked &t : tracked_) {
    if (t.pid == pid) {
      return &t;
    }
  }
  return nullptr;
}

// A pidfd is readable as soon as the process exits, even while it is a zombie that another parent
// has yet to reap. An untracked pid gives false.
bool Leftovers::waitGone(pid_t pid, Deadline deadline) {
  Tracked *t = find(pid);
  return t != nullptr && (t->reaped || waitReadable(t->pidfd, deadline));
}

// The status can be fetched once: later calls for the same pid return nothing, as does a pid that
// is not tracked.
std::optional<WaitStatus> Leftovers::reap(pid_t pid, Deadline deadline) {
  Tracked *t = find(pid);
  if (t == nullptr || t->reaped || !waitGone(pid, deadline)) {
    return std::nullopt;
  }
  std::optional<WaitStatus> status;
  // Until its parent ends, an exited process is not ours to reap (ECHILD): keep looking.
  (void)pollUntil(
      [&] {
        // Zeroed on every look because waitid() with WNOHANG also returns 0 when there is nothing
        // to collect; si_pid staying 0 tells that case apart.
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(t->pidfd), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid != 0) {
          status = fromSiginfo(info);
          t->reaped = true;
          return true;
        }
        return false;
      },
      deadline);
  return status;
}

// mkdtemp fills in the X's in place. If it fails, path_ stays empty and the destructor removes
// nothing.
TempDir::TempDir() {
  char pattern[] = "/tmp/kestal-proc-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) {
    path_ = pattern;
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::string TempDir::file(std::string_view name) const {
  std::string out = path_;
  out += '/';
  out += name;
  return out;
}

// Reads until end of file and does not ask for the size first, since files in /proc report a size
// of 0.
std::optional<std::string> readFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool fileExists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  // readdir returns names in no particular order; sorting lets callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

bool writeFile(const std::string &path, std::string_view content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  bool ok = true;
  while (!content.empty()) {
    const ssize_t w = ::write(fd, content.data(), content.size());
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      ok = false;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(w));
  }
  ::close(fd);
  // open() applies the umask and ignores the mode for an existing file. With umask 022, a mode of
  // 0666 would be created as 0644; chmod sets it exactly.
  return ok && ::chmod(path.c_str(), mode) == 0;
}

std::optional<std::string> idsValue(std::string_view ids, std::string_view key) {
  std::size_t pos = 0;
  while (pos < ids.size()) {
    std::size_t end = ids.find('\n', pos);
    if (end == std::string_view::npos) {
      end = ids.size();
    }
    const std::string_view line = ids.substr(pos, end - pos);
    // The space must follow the key directly: for key "pid", "pid 12" gives "12" but "pidfd 3"
    // does not match. The first matching line wins, and the last line needs no newline.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
      return std::string(line.substr(key.size() + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<pid_t> pidAfter(std::string_view text, std::string_view label) {
  const std::optional<std::string> value = idsValue(text, label);
  if (!value || value->empty()) {
    return std::nullopt;
  }
  char *end = nullptr;
  const long pid = std::strtol(value->c_str(), &end, 10);
  // The whole value must be a positive number: "ready 123" gives 123, while "ready 123x" and
  // "ready 0" give nothing.
  if (*end != '\0' || pid <= 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

} // namespace kestal::proctest
