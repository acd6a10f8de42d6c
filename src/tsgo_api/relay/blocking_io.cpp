#include "tsgo_api/relay/blocking_io.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestal::relay {

namespace {

// Without an eventfd the stop flag is looked at this often.
constexpr int kStopPollMillis = 50;

// Waits until `fd` reports `events` (or an error or hang-up, which the next call reports); false
// once `stop` was triggered.
bool awaitReady(int fd, short events, const StopSignal &stop) {
  pollfd entries[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
  const nfds_t count = stop.fd() >= 0 ? 2 : 1;
  const int timeout = stop.fd() >= 0 ? -1 : kStopPollMillis;
  for (;;) {
    if (stop.triggered())
      return false;
    const int n = ::poll(entries, count, timeout);
    if (n < 0 && errno == EINTR)
      continue;
    if (stop.triggered())
      return false;
    if (n < 0 || entries[0].revents != 0)
      return true;
  }
}

} // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0)
    ::close(fd_);
}

void StopSignal::trigger() noexcept {
  if (triggered_.exchange(true, std::memory_order_acq_rel))
    return;
  if (fd_ >= 0) {
    const eventfd_t one = 1;
    // Nobody reads it back: the descriptor stays readable for every later wait.
    const int written = ::eventfd_write(fd_, one);
    (void)written;
  }
}

ReadOutcome readSome(int fd, std::span<char> room, const StopSignal &stop) {
  for (;;) {
    // Waiting first: a blocking read could not be interrupted.
    if (!awaitReady(fd, POLLIN, stop))
      return ReadOutcome{0, ECANCELED};
    const ssize_t n = ::read(fd, room.data(), room.size());
    if (n >= 0)
      return ReadOutcome{static_cast<std::size_t>(n), 0};
    const int error = errno;
    if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK)
      return ReadOutcome{0, error};
  }
}

WriteMode writeModeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    return WriteMode::NoWait;
  return WriteMode::Plain;
}

int writeAll(int fd, std::string_view bytes, WriteMode mode, const StopSignal &stop) {
  while (!bytes.empty()) {
    ssize_t n;
    if (mode == WriteMode::NoWait) {
      iovec part{const_cast<char *>(bytes.data()), bytes.size()};
      n = ::pwritev2(fd, &part, 1, -1, RWF_NOWAIT);
    } else {
      n = ::write(fd, bytes.data(), bytes.size());
    }
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0)
      return EIO;
    const int error = errno;
    if (error == EINTR)
      continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (!awaitReady(fd, POLLOUT, stop))
        return ECANCELED;
      continue;
    }
    if (mode == WriteMode::NoWait && (error == EOPNOTSUPP || error == EINVAL)) {
      mode = WriteMode::Plain; // a kernel without RWF_NOWAIT for this descriptor
      continue;
    }
    return error;
  }
  return 0;
}

} // namespace kestal::relay
