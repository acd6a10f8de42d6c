// Blocking reads and writes for the relay's two loops, each of which owns a thread of the
// blocking pool: the EditorPump reads the editor's input and the ServeLoop reads tsgo's output
// and writes the editor's. A thread that blocks in the call itself costs no hand-off between
// threads, which is most of what a relay of small messages spends; the calls work whatever the
// editor's descriptors are (pipes, sockets, ttys or regular files, which epoll refuses) and never
// change their flags, which the editor may share.
//
// Every wait is interruptible by a StopSignal, except a write to a descriptor that cannot promise
// not to block (a regular file or a tty), which the kernel finishes on its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <sys/types.h>

namespace kestal::relay {

// Set once; wakes every wait on it. Any thread. A thread blocked in a read is woken by a signal
// whose handler does nothing (installed for the whole process on first use, without SA_RESTART,
// so the read fails with EINTR); trigger() repeats it until every such reader has left, since one
// may take the signal just before it enters the read.
class StopSignal {
public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;

  void trigger() noexcept;
  [[nodiscard]] bool triggered() const noexcept {
    return triggered_.load(std::memory_order_acquire);
  }
  // Readable once triggered; -1 when none could be made (the waits then poll the flag).
  [[nodiscard]] int fd() const noexcept { return fd_; }

  // Around a blocking read on the calling thread: enterRead() is false once triggered, and then
  // the thread must not read.
  [[nodiscard]] bool enterRead() const;
  void leaveRead() const;

private:
  int fd_;
  std::atomic<bool> triggered_{false};
  mutable std::mutex mutex_;
  mutable std::vector<pthread_t> readers_; // GUARDED_BY(mutex_)
};

// What a read of the relay's loops came to: bytes (0 at end of input), or the errno of a failed
// read, or ECANCELED once `stop` was triggered.
struct ReadOutcome {
  std::size_t bytes = 0;
  int error = 0;
};

// Reads at least one byte into `room`, waiting until some are there: a blocking read, as a pump's,
// without a poll() first (which cost a system call per message). Where the wake signal could not
// be installed, the read waits in poll() instead.
ReadOutcome readSome(int fd, std::span<char> room, const StopSignal &stop);

// How a descriptor is written, looked up once: pipes and sockets with RWF_NOWAIT (whatever their
// own mode, which stays as it is) and poll() while full, anything else plainly.
enum class WriteMode { NoWait, Plain };
[[nodiscard]] WriteMode writeModeOf(int fd);

// Writes every byte, retrying partial writes and waiting while the descriptor is full. Returns 0,
// or the errno of the failure (EIO for a write that accepted nothing), or ECANCELED once `stop`
// was triggered while waiting.
int writeAll(int fd, std::string_view bytes, WriteMode mode, const StopSignal &stop);

} // namespace kestal::relay
