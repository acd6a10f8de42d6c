#include "relay_shim/main/shim_outcome.hpp"

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace kestal::shim {

ShimOutcome outcomeFromWaitStatus(int status) {
  if (WIFEXITED(status)) {
    return ShimOutcome::exit(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return ShimOutcome::signal(WTERMSIG(status)); // 1 to 126; the core-dump bit is ignored
  }
  return ShimOutcome::exit(1); // a stop or continue report
}

void endProcess(ShimOutcome outcome) {
  if (outcome.kind == ShimOutcome::Kind::Exit) {
    std::exit(outcome.value);
  }
  const int signo = outcome.value;
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(signo, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  // Still alive: the default action ignores or stops the signal.
  ::_exit(128 + signo);
}

} // namespace kestal::shim
