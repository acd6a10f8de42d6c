// api-session [-- CMD ARGS...]: has tsgo open an API session and keeps the control connection
// open for as long as the pipe is used, since the shim removes the pipe when the connection
// that asked for it ends. With a command: runs it with the pipe's path in
// KESTAL_RELAY_API_PIPE and ends with its status. Without: prints the path and holds until
// standard input ends or SIGINT/SIGTERM arrives.
#include "relay_ctl/main/commands.hpp"
#include "relay_ctl/main/interrupts.hpp"

#include "support/os_error.hpp"

#include <cerrno>
#include <csignal>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kestal::relay_ctl {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kPipeVariable = "KESTAL_RELAY_API_PIPE";
// What a shell answers for a command it cannot find or cannot run.
constexpr int kCannotFind = 127;
constexpr int kCannotRun = 126;

int holdUntilInputEnds(const Context &ctx, rc::Session &s) {
  constexpr std::string_view kGone = "; the API pipe is gone";
  for (;;) {
    pollfd fds[3] = {
        {STDIN_FILENO, POLLIN, 0}, {s.pollFd(), POLLIN, 0}, {ctx.canceller->fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ctx.out.fail(kFailure, "poll: " + support::osErrorText(errno));
    }
    if (fds[2].revents != 0) {
      return kOk; // SIGINT or SIGTERM: the user is done with the pipe
    }
    if (fds[1].revents != 0) {
      rc::Result<std::optional<rc::Notification>> n =
          s.nextNotification(std::chrono::milliseconds(0));
      if (!n) {
        return ctx.out.fail(kFailure, n.error().message() + std::string(kGone));
      }
      if (n.value() && n.value()->isFatal()) {
        return ctx.out.fail(kFailure, "the relay stopped" + std::string(kGone));
      }
    }
    if (fds[0].revents != 0) {
      char chunk[4096];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        return kOk;
      }
    }
  }
}

int runCommand(const Context &ctx, const std::vector<std::string> &command,
               const std::string &pipe) {
  std::vector<std::string> env;
  const std::string prefix = std::string(kPipeVariable) + "=";
  for (char **e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) {
      env.emplace_back(*e);
    }
  }
  env.push_back(prefix + pipe);
  std::vector<char *> envp;
  for (std::string &e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = command;
  std::vector<char *> argv;
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  // The command gets the default SIGPIPE back: an ignored disposition would survive exec.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) {
    return ctx.out.fail(err == ENOENT ? kCannotFind : kCannotRun,
                        "cannot run " + command.front() + ": " + support::osErrorText(err));
  }

  // Wait on a pidfd beside the canceller, so that a signal is passed on as soon as it comes.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool forwarded = false;
  while (pidfd >= 0) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {ctx.canceller->fd(), POLLIN, 0}};
    const int n = ::poll(fds, forwarded ? 1 : 2, -1);
    if (n < 0 && errno != EINTR) {
      break;
    }
    if (n > 0 && fds[0].revents != 0) {
      break;
    }
    if (n > 0 && !forwarded && fds[1].revents != 0) {
      ::kill(pid, lastInterrupt() != 0 ? lastInterrupt() : SIGTERM);
      forwarded = true;
    }
  }
  if (pidfd >= 0) {
    ::close(pidfd);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) {
      return ctx.out.fail(kFailure, "waitpid: " + support::osErrorText(errno));
    }
  }
  if (WIFSIGNALED(raw)) {
    return 128 + WTERMSIG(raw); // as a shell reports it
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : kFailure;
}

int runApiSession(const Context &ctx, const std::vector<std::string> &command) {
  rc::Result<rc::Session> s = ctx.connect();
  if (!s) {
    return ctx.fail(s.error());
  }
  rc::Result<rc::ApiSession> api = s->initializeApiSession();
  if (!api) {
    return ctx.fail(api.error());
  }
  if (!command.empty()) {
    return runCommand(ctx, command, api->socketPath);
  }
  ctx.out.result(
      {{"handleKind", api->handleKind}, {"socketPath", api->socketPath}, {"wirePin", api->wirePin}},
      api->socketPath + "\n");
  return holdUntilInputEnds(ctx, s.value());
}

} // namespace

void addApiSessionCommand(CLI::App &app, Context &ctx) {
  auto command = std::make_shared<std::vector<std::string>>();
  CLI::App *api = app.add_subcommand(
      "api-session", "Open tsgo's API pipe and keep it open: run a command with its path in "
                     "KESTAL_RELAY_API_PIPE, or print the path and hold until standard input "
                     "ends");
  api->add_option("COMMAND", *command,
                  "After --: the command to run, ending with its status; the pipe lives as long "
                  "as it runs");
  api->callback([&ctx, command] { ctx.status = runApiSession(ctx, *command); });
}

} // namespace kestal::relay_ctl
