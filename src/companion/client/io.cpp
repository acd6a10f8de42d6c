/*
 * Blocks on and sets up the client's socket within a caller's deadline. connectUnix hands over a
 * non-blocking descriptor, checkPeer compares the process behind it with the expected one, and
 * waitFd does the blocking that the descriptor itself does not. Deadlines are points on a steady
 * clock, so retries and interrupted waits draw on one budget instead of starting anew.
 */
#include "companion/client/io.hpp"

#include "support/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kestal::relay_client::io {

Result<void> waitFd(int fd, short events, Clock::time_point deadline, const Canceller *canceller) {
  for (;;) {
    if (canceller != nullptr && canceller->cancelled()) {
      return Error(Errc::Cancelled, "cancelled");
    }
    // Rounded up, so that poll never wakes before the deadline and gives up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // One last look, so that a ready descriptor wins over a deadline reached meanwhile.
      pollfd now{fd, events, 0};
      if (::poll(&now, 1, 0) > 0) {
        return {};
      }
      return Error(Errc::Timeout, "timed out waiting for the shim");
    }
    pollfd fds[2] = {{fd, events, 0}, {canceller ? canceller->fd() : -1, POLLIN, 0}};
    // The cap of 60000 ms keeps the cast to int in range. When it cuts a longer wait short, n is 0
    // and the loop computes what is left.
    const int n =
        ::poll(fds, canceller ? 2 : 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error(Errc::Io, "poll: " + support::osErrorText(errno));
    }
    // If the canceller alone woke poll, the loop returns to its cancelled() check. Non-zero
    // revents includes POLLERR and POLLHUP, so a broken socket counts as ready and the caller's
    // next read or write meets the error.
    if (n > 0 && fds[0].revents != 0) {
      return {};
    }
  }
}

int connectUnix(const std::string &path, support::Fd &out, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, since the zeroed array must keep one byte for the terminating
  // NUL.
  if (path.size() >= sizeof(addr.sun_path)) {
    return ENAMETOOLONG;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (;;) {
    support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      return errno;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0) {
      out = std::move(fd);
      return 0;
    }
    // Saved before another call can overwrite errno.
    const int err = errno;
    // A Unix socket whose backlog is full says EAGAIN instead of queueing the connect.
    if (err != EAGAIN || Clock::now() >= deadline) {
      return err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<void> checkPeer(int fd, pid_t pid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies these credentials; the peer does not send them itself.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error(Errc::Io, "SO_PEERCRED: " + support::osErrorText(errno));
  }
  if (cred.uid != ::geteuid()) {
    return Error(Errc::Untrusted, "the socket's peer runs as uid " + std::to_string(cred.uid) +
                                      ", not as this user");
  }
  if (cred.pid != pid) {
    return Error(Errc::Untrusted, "the socket's peer is pid " + std::to_string(cred.pid) +
                                      ", not the advertised pid " + std::to_string(pid));
  }
  return {};
}

} // namespace kestal::relay_client::io
