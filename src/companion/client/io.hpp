// Small POSIX pieces the client shares: deadlines, waiting on a descriptor with cancellation,
// connecting to a Unix socket and checking who is on its other end.
#pragma once

#include "kestal/relay_client/error.hpp"
#include "kestal/relay_client/session.hpp"
#include "support/fd.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestal::relay_client::io {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` (poll flags), the deadline passes (Timeout) or the
// canceller fires (Cancelled).
[[nodiscard]] Result<void> waitFd(int fd, short events, Clock::time_point deadline,
                                  const Canceller *canceller);

// Connects a non-blocking stream socket to `path`; 0 or the errno of the failure. A full backlog
// (EAGAIN) is retried until the deadline.
[[nodiscard]] int connectUnix(const std::string &path, support::Fd &out,
                              Clock::time_point deadline);

// The socket's peer must run as this user with the given pid.
[[nodiscard]] Result<void> checkPeer(int fd, pid_t pid);

} // namespace kestal::relay_client::io
