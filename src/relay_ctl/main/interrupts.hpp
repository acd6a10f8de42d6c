// SIGINT and SIGTERM during a command: the handler fires the canceller, which ends the call in
// progress, and remembers the signal, which api-session passes on to the command it runs.
// SIGPIPE is ignored, so a closed output fails a write instead of killing the process.
#pragma once

#include "kestal/relay_client/session.hpp"

namespace kestal::relay_ctl {

// Once, in main, before any command runs; `canceller` must live as long as the process.
void installInterrupts(const relay_client::Canceller &canceller);
// The last SIGINT or SIGTERM received, 0 before any.
[[nodiscard]] int lastInterrupt();

} // namespace kestal::relay_ctl
