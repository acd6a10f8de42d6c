#include "relay_shim/main/shim_outcome.hpp"

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace kestal::shim {

ShimOutcome outcomeFromWaitStatus(int status) {
  // The low seven bits are the terminating signal: 0 for a normal exit, 0x7f for a stop report.
  const int signo = status & 0x7f;
  if (signo >= 1 && signo <= 126) {
    return ShimOutcome::signal(signo);
  }
  if (signo == 0) {
    return ShimOutcome::exit((status >> 8) & 0xff);
  }
  return ShimOutcome::exit(1);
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
