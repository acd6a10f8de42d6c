#include "relay_ctl/main/interrupts.hpp"

#include <csignal>

namespace kestal::relay_ctl {

namespace {

const relay_client::Canceller *gCanceller = nullptr;
volatile std::sig_atomic_t gLast = 0;

extern "C" void onInterrupt(int sig) {
  gLast = sig;
  if (gCanceller != nullptr) {
    gCanceller->cancel(); // async-signal-safe: one write to an eventfd
  }
}

} // namespace

void installInterrupts(const relay_client::Canceller &canceller) {
  gCanceller = &canceller;
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  // No SA_RESTART: a blocking call returns EINTR and its loop looks at the canceller.
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int lastInterrupt() { return gLast; }

} // namespace kestal::relay_ctl
