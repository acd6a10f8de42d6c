/*
 * Starts programs through spawnWith() and collects how they end. runCaptured() reads the child's
 * two output pipes until both end or the limit passes, then reaps it; a SpawnedChild leaves its
 * pipe ends to the caller and is reaped by finish(), which the destructor calls if nobody has. The
 * child leads its own process group, which is why the kills use a negative pid. After a spawn the
 * parent closes its copies of the child's pipe ends, because a reader sees the end of a pipe only
 * when no writer is left.
 */
#include "relay_ctl/main/process_runner.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace kestal::relay_ctl {

namespace {

using Clock = std::chrono::steady_clock;

// The array points into `program` and `args`, so both must outlive the spawn call; the closing
// null marks its end.
std::vector<char *> argvOf(const std::string &program, std::vector<std::string> &args) {
  std::vector<char *> argv{const_cast<char *>(program.c_str())};
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  return argv;
}

// Spawns with the given descriptors as standard streams, in a process group of its own so that
// one kill ends whatever it starts, with the default SIGPIPE (ours is ignored, which exec keeps).
int spawnWith(pid_t &pid, const std::string &program, std::vector<std::string> args, int in,
              int out, int err, const std::vector<int> &closeInChild) {
  // The callers open their pipes close-on-exec. dup2 clears that flag on the copies, so the child
  // keeps them only as its standard streams.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  for (const int fd : closeInChild) {
    ::posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char *> argv = argvOf(program, args);
  // posix_spawn returns the error number itself instead of setting errno.
  const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return result;
}

int waitStatus(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return raw;
}

} // namespace

Captured runCaptured(const std::string &program, const std::vector<std::string> &args,
                     std::chrono::milliseconds limit) {
  Captured c;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    c.spawnError = errno;
    return c;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    c.spawnError = errno;
    ::close(out[0]);
    ::close(out[1]);
    return c;
  }
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  c.spawnError = spawnWith(pid, program, args, devNull, out[1], err[1], {});
  ::close(devNull);
  ::close(out[1]);
  ::close(err[1]);
  if (c.spawnError != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return c;
  }
  const auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&c.out, &c.err};
  int open = 2;
  while (open > 0) {
    // Worked out anew each round, so steady output cannot stretch the limit: 1200 ms into a limit
    // of 5000, poll waits at most 3800.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      c.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        char chunk[4096];
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) {
          sinks[i]->append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // poll skips a negative descriptor, so an ended pipe does not wake the loop again;
          // out[0] and err[0] still hold the numbers to close.
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  const int raw = waitStatus(pid);
  if (WIFEXITED(raw)) {
    c.exitCode = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    c.signal = WTERMSIG(raw);
  }
  return c;
}

std::optional<SpawnedChild> SpawnedChild::spawn(const std::string &program,
                                                const std::vector<std::string> &args, int *error) {
  int in[2];
  int out[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    *error = errno;
    return std::nullopt;
  }
  SpawnedChild child;
  *error = spawnWith(child.pid_, program, args, in[0], out[1], err[1], {});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  if (*error != 0) {
    // There is no process to wait for, so the destructor must only close the pipes.
    child.reaped_ = true;
    return std::nullopt;
  }
  return child;
}

// The source is left reaped, with pid and descriptors at -1, so its destructor neither kills the
// child nor closes pipes that now belong to the new object.
SpawnedChild::SpawnedChild(SpawnedChild &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

SpawnedChild::~SpawnedChild() {
  if (pid_ > 0 && !reaped_) {
    (void)finish(std::chrono::milliseconds(0));
  }
  for (const int fd : {in_, out_, err_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void SpawnedChild::closeStdin() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

int SpawnedChild::finish(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int raw = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    // With WNOHANG, 0 means the child is still running; its pid means it has ended and `raw` is
    // filled in.
    if (got == pid_ || (got < 0 && errno != EINTR)) {
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      raw = waitStatus(pid_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the pid may be given to another process, so the destructor must not signal it.
  reaped_ = true;
  return raw;
}

} // namespace kestal::relay_ctl
