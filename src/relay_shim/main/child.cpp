#include "relay_shim/main/child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace kestal::shim {
namespace {

constexpr std::string_view kDefaultPath = "/bin:/usr/bin";
// Between sweeps for orphans that a SIGKILL has not ended yet.
constexpr std::chrono::milliseconds kOrphanNap{2};

// The wait status that waitpid would report for what waitid saw.
int waitStatusOf(const siginfo_t &info) {
  switch (info.si_code) {
  case CLD_EXITED:
    return W_EXITCODE(info.si_status, 0);
  case CLD_KILLED:
    return info.si_status;
  case CLD_DUMPED:
    return info.si_status | WCOREFLAG;
  default:
    return W_STOPCODE(info.si_status);
  }
}

// The parent's pid from /proc/<pid>/stat, or -1. The command name in parentheses may hold any
// byte, so the fields are read after its last ')'.
pid_t parentOf(const char *pid) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) {
    return -1;
  }
  buf[n] = '\0';
  const char *close = std::strrchr(buf, ')');
  char state = 0;
  int ppid = -1;
  if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) {
    return -1;
  }
  return ppid;
}

// This process's children as /proc lists them, exited ones not yet reaped included.
std::vector<pid_t> childrenOfSelf() {
  std::vector<pid_t> out;
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) {
    return out;
  }
  const pid_t self = ::getpid();
  while (const dirent *entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
      continue;
    }
    if (parentOf(entry->d_name) == self) {
      out.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
  }
  ::closedir(proc);
  return out;
}

// Everything below runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void childSide(const ChildSpec &spec, const char *file, char *const *argv,
                            char *const *envp, int errorPipe) {
  if (spec.isolate) {
    if (::setsid() < 0 && ::setpgid(0, 0) < 0) {
      ::_exit(kChildSetupFailed);
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) {
      ::_exit(kChildSetupFailed);
    }
    // The parent may have died before the death signal was armed.
    if (::getppid() != spec.expectedParent) {
      ::_exit(kChildSetupFailed);
    }
  }
  if (spec.stdinFd >= 0 && ::dup2(spec.stdinFd, STDIN_FILENO) < 0) {
    ::_exit(kChildSetupFailed);
  }
  if (spec.stdoutFd >= 0 && ::dup2(spec.stdoutFd, STDOUT_FILENO) < 0) {
    ::_exit(kChildSetupFailed);
  }
  // Whatever the shim has open (sockets of companions, the editor's other pipes) is not tsgo's:
  // close-on-exec for all of it at once; a kernel without close_range leaves it as it was.
  if (spec.closeOtherDescriptors) {
    (void)::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  }
  // An ignored disposition and a blocked mask survive exec; tsgo gets the defaults. The
  // parent's handlers are reset too while signals are still blocked, so that a signal meant
  // for the child before exec cannot run a handler that reports to the parent.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) {
      ::sigaction(signo, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(file, argv, envp);
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(errorPipe, &err, sizeof err);
  ::_exit(kChildSetupFailed);
}

} // namespace

support::Result<std::string, int> resolveProgram(std::string_view program,
                                                 std::string_view pathList) {
  if (program.find('/') != std::string_view::npos) {
    return std::string(program);
  }
  if (program.empty()) {
    return support::Err{ENOENT};
  }
  int err = ENOENT;
  std::size_t start = 0;
  while (start <= pathList.size()) {
    std::size_t end = pathList.find(':', start);
    if (end == std::string_view::npos) {
      end = pathList.size();
    }
    std::string dir(pathList.substr(start, end - start));
    std::string candidate = dir.empty() ? std::string(program) : dir + "/" + std::string(program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        return dir.empty() ? "./" + candidate : candidate;
      }
      err = EACCES;
    }
    start = end + 1;
  }
  return support::Err{err};
}

support::Result<pid_t, int> spawnChild(const ChildSpec &spec) {
  const char *pathEnv = std::getenv("PATH");
  auto resolved = resolveProgram(spec.program, pathEnv != nullptr ? pathEnv : kDefaultPath);
  if (!resolved.ok()) {
    return support::Err{resolved.error()};
  }
  // Built before the fork: the child may not allocate.
  std::vector<char *> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char *>(spec.program.c_str()));
  for (const std::string &arg : spec.args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  // The shim's environment with `spec.environment` laid over it, by name.
  std::vector<char *> envp;
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = nameOf(*entry);
    const bool replaced =
        std::any_of(spec.environment.begin(), spec.environment.end(),
                    [&](const std::string &added) { return nameOf(added) == name; });
    if (!replaced) {
      envp.push_back(*entry);
    }
  }
  for (const std::string &added : spec.environment) {
    envp.push_back(const_cast<char *>(added.c_str()));
  }
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    return support::Err{errno};
  }
  support::Fd readEnd(fds[0]);
  support::Fd writeEnd(fds[1]);

  // Signals stay blocked across the fork so that the child runs no inherited handler.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  const int forkErr = errno;
  if (pid == 0) {
    childSide(spec, resolved.value().c_str(), argv.data(), envp.data(), writeEnd.get());
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    return support::Err{forkErr};
  }
  writeEnd.reset();
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    (void)waitChild(pid);
    return support::Err{childErr};
  }
  return pid; // the pipe closed on exec
}

support::Result<int, int> waitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) {
      return status;
    }
    if (errno != EINTR) {
      return support::Err{errno};
    }
  }
}

int becomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : errno; }

void killOrphans(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(-1, &status, WNOHANG);
    } while (got > 0 || (got < 0 && errno == EINTR));
    if (got < 0) {
      return; // ECHILD: nothing left
    }
    // Each listed child is ours and unreaped, so its pid cannot have been reused meanwhile.
    for (const pid_t pid : childrenOfSelf()) {
      ::kill(pid, SIGKILL);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(kOrphanNap);
  }
}

} // namespace kestal::shim

namespace kestal::shim {

support::Result<ChildProcess, int> ChildProcess::adopt(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return support::Err{errno};
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ChildProcess(pid, support::Fd(fd));
}

support::Result<std::optional<int>, int> ChildProcess::tryWait() {
  if (exited_) {
    return exited_;
  }
  siginfo_t info{};
  int got;
  do {
    // WNOWAIT: the zombie keeps the child's id, and with it the group's, out of reuse.
    got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return support::Err{errno};
  }
  if (info.si_pid == 0) {
    return std::optional<int>();
  }
  exited_ = waitStatusOf(info);
  return exited_;
}

support::Result<int, int> ChildProcess::killSequence() {
  if (reaped_) {
    return *exited_;
  }
  // Unreaped, the child's id still names its group, whatever became of the child itself; what
  // it started there goes too, before the child's id is released by reaping it.
  ::killpg(pid_, SIGKILL);
  if (!exited_) {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  }
  auto status = waitChild(pid_);
  if (status.ok()) {
    reaped_ = true;
    exited_ = status.value();
  }
  return status;
}

} // namespace kestal::shim
