#include "tsgo_api/relay/blocking_io.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestal::relay {

namespace {

// Without an eventfd the stop flag is looked at this often.
constexpr int kStopPollMillis = 50;
// A reader that took the wake signal just before its read is woken again this often, for at most
// this many rounds; past that the stop no longer waits for it.
constexpr auto kWakeRetry = std::chrono::milliseconds(1);
constexpr int kWakeRounds = 200;

int wakeSignal() { return SIGRTMIN + 4; }

void ignoreWake(int) {}

bool wakeSignalInstalled() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = ignoreWake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the read must fail with EINTR
    return ::sigaction(wakeSignal(), &action, nullptr) == 0;
  }();
  return installed;
}

// The pool's threads may have been started with every signal blocked.
void unblockWakeSignal() {
  thread_local bool unblocked = false;
  if (unblocked)
    return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, wakeSignal());
  unblocked = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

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
  for (int round = 0; round < kWakeRounds; ++round) {
    {
      std::lock_guard lock(mutex_);
      if (readers_.empty())
        return;
      for (const pthread_t reader : readers_)
        (void)::pthread_kill(reader, wakeSignal());
    }
    std::this_thread::sleep_for(kWakeRetry);
  }
}

bool StopSignal::enterRead() const {
  std::lock_guard lock(mutex_);
  // Under the lock trigger() kicks under: a reader that gets in is either kicked or sees the flag.
  if (triggered())
    return false;
  readers_.push_back(::pthread_self());
  return true;
}

void StopSignal::leaveRead() const {
  std::lock_guard lock(mutex_);
  std::erase_if(readers_,
                [](pthread_t reader) { return ::pthread_equal(reader, ::pthread_self()); });
}

ReadOutcome readSome(int fd, std::span<char> room, const StopSignal &stop) {
  const bool wakeable = wakeSignalInstalled();
  if (wakeable)
    unblockWakeSignal();
  for (;;) {
    if (!wakeable && !awaitReady(fd, POLLIN, stop))
      return ReadOutcome{0, ECANCELED};
    if (wakeable && !stop.enterRead())
      return ReadOutcome{0, ECANCELED};
    const ssize_t n = ::read(fd, room.data(), room.size());
    const int error = errno;
    if (wakeable)
      stop.leaveRead();
    // What came with the stop is not passed on.
    if (stop.triggered())
      return ReadOutcome{0, ECANCELED};
    if (n >= 0)
      return ReadOutcome{static_cast<std::size_t>(n), 0};
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // A descriptor the editor left non-blocking.
      if (!awaitReady(fd, POLLIN, stop))
        return ReadOutcome{0, ECANCELED};
      continue;
    }
    if (error != EINTR)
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
