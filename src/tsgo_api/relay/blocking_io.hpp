// The editor's standard input and output, served by blocking read() and write() calls on the
// blocking thread pool, so they work whatever they are: pipes, sockets, ttys or regular files
// (epoll refuses regular files). A non-blocking descriptor inherited from the editor is waited
// for with poll() on the same pool thread.
//
// Each call owns its bytes and completes on the awaiting coroutine's executor. Waiting honours
// cancellation: the caller resumes at once with nullopt while the pool thread finishes its call
// on its own and discards the outcome (bytes read by then are lost, bytes being written may
// still go out). Only an aborted task should rely on that, never a `||` race. The caller's
// executor counts as busy only while the caller waits, so a call stuck in read() after an abort
// does not keep the event loop running; it does keep one pool thread until the read returns.
#pragma once

// Standard headers before Asio's: Asio picks its aligned allocator from a libstdc++ macro, and a
// translation unit that reaches Asio first picks differently from the others (operator delete on
// memory from aligned_alloc, which ASan reports).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

namespace kestal::relay {

inline constexpr std::size_t kReadChunkSize = 8192;

struct ChunkRead {
  std::string bytes; // empty at end of input
  int error = 0;     // errno of a failed read; bytes is empty then
};

// A stream read by one pool thread that stays ahead of its consumer by at most two chunks: after
// handing a chunk over, the thread goes straight back into read() rather than waiting to be
// posted the next read, which would cost a thread wake-up per message. The thread stops after
// end of input or a failed read, or once stop() was called and its current read returns.
class ChunkReader {
public:
  static std::unique_ptr<ChunkReader> start(asio::thread_pool &pool, int fd);
  ~ChunkReader();

  // The next chunk (empty bytes at end of input, or an error, and then the same again forever);
  // nullopt when the wait was cancelled. One caller at a time.
  asio::awaitable<std::optional<ChunkRead>> next();
  void stop();

  struct Shared;

private:
  explicit ChunkReader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Writes every byte, retrying partial writes. Returns 0 or the errno of the failure (EIO for a
// write that accepted nothing). What the descriptor takes at once without blocking is written on
// the calling thread (RWF_NOWAIT, which pipes and sockets honour and other files refuse); only
// the rest goes to the pool, so a reader keeping up costs no thread hop.
asio::awaitable<std::optional<int>> writeAll(asio::thread_pool &pool, int fd, std::string bytes);

} // namespace kestal::relay
