// TsgoWriteQueue: encoded frames on their way into tsgo's standard input, and the TsgoWriter
// role that writes them. Producers are the EditorPump, the ServeLoop (answers the shim gives
// tsgo) and every RelayHandle operation. Frames are written whole and in the order they were put,
// and nothing else is ever written to tsgo's input.
//
// The TsgoWriter is a role, not a thread: a producer that finds the queue idle writes its frame
// itself, on its own thread, without waiting (tsgo's input is non-blocking), and goes on with
// whatever other producers put meanwhile. Only when the pipe is full does the role pass to an
// asynchronous write on the workers, which carries on until the queue is empty. So an editor's
// frame reaches tsgo from the thread that read it, with no hand-off between threads.
//
// A producer waits while 256 frames wait behind the one being written; the EditorPump also waits
// while more than kTsgoBacklogBudget bytes are waiting or being written, since 256 frames alone
// do not bound the memory when frames are large. While tsgo does not read, the EditorPump thus
// stops reading the editor. The ServeLoop's answers to tsgo wait only past twice that many
// frames: the ServeLoop is what reads tsgo's output, and a tsgo that writes before it reads its
// input again would otherwise wait for it while it waits for tsgo.
//
// The queue closes for good when a write fails (including one that accepts nothing), at
// close() (the relay's shutdown), or once tsgo's input has ended behind the editor's last frame
// (endInput()); every later put then fails with Closed and tsgo's input is closed. When the last
// holder lets go, what is queued is still written.
//
// Threads: every member is safe from any thread.
#pragma once

#include "support/bounded_queue.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"
#include "support/watched.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kestal::relay {

inline constexpr std::size_t kTsgoWriteQueueCapacity = 256;
inline constexpr std::int64_t kTsgoBacklogBudget = std::int64_t{8} << 20;

class TsgoWriteQueue : public std::enable_shared_from_this<TsgoWriteQueue> {
  struct Private {};

public:
  using SendResult = support::Result<support::Unit, support::QueueError>;
  // What a producer waits for: room for a frame (Ignore), also the byte budget (Respect: the
  // editor's frames), or room among twice as many frames (Owed: the ServeLoop's answers).
  enum class Budget { Ignore, Respect, Owed };

  // Takes tsgo's standard input and makes it non-blocking; writes that have to wait for room in
  // the pipe run on `executor`.
  static std::shared_ptr<TsgoWriteQueue> create(const asio::any_io_executor &executor,
                                                support::Fd tsgoStdin);
  TsgoWriteQueue(Private, const asio::any_io_executor &executor, support::Fd tsgoStdin);
  TsgoWriteQueue(const TsgoWriteQueue &) = delete;
  TsgoWriteQueue &operator=(const TsgoWriteQueue &) = delete;

  // Puts `frame` (never empty) at the back, waiting for room. Closed once the queue is closed;
  // Cancelled when the wait itself was cancelled, and then nothing was queued.
  asio::awaitable<SendResult> send(std::string frame);
  // The same for a thread that may block in the wait (the EditorPump, the ServeLoop).
  SendResult sendWaiting(std::string frame, Budget budget);

  // tsgo's input ends once everything put before has been written; later puts fail.
  void endInput();
  // Drops what waits, fails waiting and later puts with Closed and closes tsgo's input.
  void close();

  // Bytes put and not yet written.
  [[nodiscard]] std::int64_t backlog() const;

private:
  enum class Admission { Queued, Writer, Closed, Full };

  Admission admitLocked(std::string &frame, Budget budget);
  // The writer role's loop: called with the lock held by the role's holder.
  void writeOut(std::unique_lock<std::mutex> lock);
  void onWritten(const asio::error_code &error, std::size_t written);
  // Moves the next waiting frame into current_; false when none waits or the end was reached.
  bool takeNextLocked();
  void closeLocked();
  void wakeProducersLocked();

  mutable std::mutex mutex_;
  std::deque<std::string> waiting_; // GUARDED_BY(mutex_); an empty item is the end of input
  std::int64_t backlog_ = 0;        // GUARDED_BY(mutex_)
  bool writing_ = false;            // GUARDED_BY(mutex_); the writer role is taken
  bool asyncWrite_ = false;         // GUARDED_BY(mutex_); the role waits in an async write
  bool closed_ = false;             // GUARDED_BY(mutex_)
  bool inputEnded_ = false;         // GUARDED_BY(mutex_); the end is queued or done
  int threadWaiters_ = 0;           // GUARDED_BY(mutex_)
  int asyncWaiters_ = 0;            // GUARDED_BY(mutex_)
  std::condition_variable room_;    // for threads waiting for room
  // Bumped when room appears or the queue closes, for coroutines waiting for room.
  support::WatchedSetter<std::uint64_t> roomChanges_;
  support::Watched<std::uint64_t> roomWatch_;

  // The role's holder alone touches these, and close() only while no write is under way.
  std::string current_;                      // the frame being written
  std::size_t written_ = 0;                  // of current_
  asio::posix::stream_descriptor tsgoStdin_; // operations under mutex_
};

} // namespace kestal::relay
