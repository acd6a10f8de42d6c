#include "tsgo_api/relay/blocking_io.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestal::relay {

namespace {

// One blocking call in flight. Whichever comes first, the pool thread's outcome or the waiter's
// cancellation, takes the handler and completes it on the waiter's executor; the other finds
// nothing left to do.
template <class Handler, class Outcome> class BlockingCall {
public:
  using Slot = asio::associated_cancellation_slot_t<Handler>;
  using Executor =
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                         asio::execution::outstanding_work.tracked))>;

  explicit BlockingCall(Handler handler)
      : slot_(asio::get_associated_cancellation_slot(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  Slot slot() const { return slot_; }

  void complete(std::optional<Outcome> outcome) {
    std::optional<Handler> handler;
    std::optional<Executor> work;
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        // Handlers are move-constructible only.
        handler.emplace(std::move(*handler_));
        handler_.reset();
        work.emplace(std::move(*work_));
        work_.reset();
      }
    }
    if (!handler)
      return;
    // Posted, never run inline: complete() may be called from inside the slot's own handler,
    // which clear() destroys, and the slot may only be touched on the waiter's executor.
    asio::post(*work, [handler = std::move(*handler), slot = slot_,
                       outcome = std::move(outcome)]() mutable {
      slot.clear();
      std::move(handler)(std::move(outcome));
    });
  }

private:
  const Slot slot_;
  std::mutex mutex_;
  std::optional<Executor> work_;   // GUARDED_BY(mutex_); keeps the waiter's event loop running
  std::optional<Handler> handler_; // GUARDED_BY(mutex_)
};

// Makes a call for `handler` whose cancellation completes it with nullopt. Weak: once the call
// is gone (completed, or its job dropped unrun) a late cancellation finds nothing.
template <class Outcome, class Handler> auto makeCancellableCall(Handler handler) {
  using Call = BlockingCall<Handler, Outcome>;
  auto call = std::make_shared<Call>(std::move(handler));
  if (auto slot = call->slot(); slot.is_connected())
    slot.assign([weak = std::weak_ptr<Call>(call)](asio::cancellation_type) {
      if (auto call = weak.lock())
        call->complete(std::nullopt);
    });
  return call;
}

// Runs `work()` on `pool` and completes with its outcome, or with nullopt when cancelled first.
template <class Work>
asio::awaitable<std::optional<std::invoke_result_t<Work &>>> offload(asio::thread_pool &pool,
                                                                     Work work) {
  using Outcome = std::invoke_result_t<Work &>;
  auto initiate = [&pool](auto handler, Work work) {
    auto call = makeCancellableCall<Outcome>(std::move(handler));
    asio::post(pool, [call, work = std::move(work)]() mutable { call->complete(work()); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<Outcome>)>(
      std::move(initiate), asio::use_awaitable, std::move(work));
}

// Waits until `fd` is ready for `events`; for descriptors the editor left non-blocking.
void awaitReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

ChunkRead blockingRead(int fd) {
  std::string scratch(kReadChunkSize, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, scratch.data(), kReadChunkSize);
    if (n >= 0) {
      scratch.resize(static_cast<std::size_t>(n));
      return ChunkRead{std::move(scratch), 0};
    }
    const int error = errno;
    if (error == EINTR)
      continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      awaitReady(fd, POLLIN);
      continue;
    }
    return ChunkRead{{}, error};
  }
}

// Writes what `fd` takes without blocking: the bytes written, or -errno of a failure. A
// descriptor that cannot promise not to block (EOPNOTSUPP), or is full, takes nothing here.
ssize_t writeWithoutWaiting(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    iovec part{const_cast<char *>(bytes.data() + done), bytes.size() - done};
    const ssize_t n = ::pwritev2(fd, &part, 1, -1, RWF_NOWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EOPNOTSUPP || errno == EINVAL)
      break; // the pool's blocking write carries on, and reports what it finds
    return -errno;
  }
  return static_cast<ssize_t>(done);
}

int blockingWriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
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
      awaitReady(fd, POLLOUT);
      continue;
    }
    return error;
  }
  return 0;
}

} // namespace

// The state between the reading thread and the consumer. `ready` holds at most one chunk; the
// reading thread waits for room before storing the next.
struct ChunkReader::Shared {
  std::mutex mutex;
  std::condition_variable room;
  std::optional<ChunkRead> ready;                       // GUARDED_BY(mutex)
  std::function<void(std::optional<ChunkRead>)> waiter; // GUARDED_BY(mutex)
  std::optional<ChunkRead> last;                        // GUARDED_BY(mutex); the end
  bool stopped = false;                                 // GUARDED_BY(mutex)

  // What is there for the consumer now: the waiting chunk, or after the end the end again.
  // Called with the mutex held; taking the chunk makes room for the reading thread.
  std::optional<ChunkRead> takeLocked() {
    if (ready)
      return std::exchange(ready, std::nullopt);
    return last;
  }

  void readLoop(int fd) {
    for (;;) {
      ChunkRead chunk = blockingRead(fd);
      const bool end = chunk.error != 0 || chunk.bytes.empty();
      std::function<void(std::optional<ChunkRead>)> deliver;
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [this] { return !ready || stopped; });
        if (stopped)
          return;
        if (end)
          last = chunk;
        if (waiter)
          deliver = std::exchange(waiter, nullptr);
        else
          ready = std::move(chunk);
      }
      if (deliver)
        deliver(std::move(chunk));
      if (end)
        return;
    }
  }
};

std::unique_ptr<ChunkReader> ChunkReader::start(asio::thread_pool &pool, int fd) {
  auto shared = std::make_shared<Shared>();
  asio::post(pool, [shared, fd] { shared->readLoop(fd); });
  return std::unique_ptr<ChunkReader>(new ChunkReader(std::move(shared)));
}

ChunkReader::~ChunkReader() { stop(); }

void ChunkReader::stop() {
  std::function<void(std::optional<ChunkRead>)> dropped; // its handler dies outside the lock
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    dropped = std::exchange(shared_->waiter, nullptr);
  }
  shared_->room.notify_all();
}

asio::awaitable<std::optional<ChunkRead>> ChunkReader::next() {
  // Without suspending when a chunk is there already: the common case under load.
  std::optional<ChunkRead> now;
  {
    std::lock_guard lock(shared_->mutex);
    now = shared_->takeLocked();
  }
  if (now) {
    shared_->room.notify_one();
    co_return now;
  }
  auto initiate = [shared = shared_](auto handler) {
    auto call = makeCancellableCall<ChunkRead>(std::move(handler));
    std::optional<ChunkRead> arrived;
    {
      std::lock_guard lock(shared->mutex);
      // The chunk may have come since next() looked.
      arrived = shared->takeLocked();
      if (!arrived)
        shared->waiter = [call](std::optional<ChunkRead> chunk) {
          call->complete(std::move(chunk));
        };
    }
    if (arrived) {
      shared->room.notify_one();
      call->complete(std::move(arrived));
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<ChunkRead>)>(std::move(initiate),
                                                                          asio::use_awaitable);
}

asio::awaitable<std::optional<int>> writeAll(asio::thread_pool &pool, int fd, std::string bytes) {
  const ssize_t done = writeWithoutWaiting(fd, bytes);
  if (done < 0)
    co_return static_cast<int>(-done);
  if (static_cast<std::size_t>(done) == bytes.size())
    co_return 0;
  auto work = [fd, bytes = std::move(bytes), done] {
    return blockingWriteAll(fd, std::string_view(bytes).substr(static_cast<std::size_t>(done)));
  };
  co_return co_await offload(pool, std::move(work));
}

} // namespace kestal::relay
