// Bounded first-in-first-out queue with many producers and one consumer.
//
// A full queue suspends senders: that is the backpressure between a fast producer and a slow
// writer. Producer handles are counted. When the last one is gone the consumer still receives
// everything already queued and only then sees `QueueError::Ended`. The consumer end can close
// the queue (closing also happens when the consumer handle is destroyed): buffered items are
// dropped, senders waiting for room fail with `Closed`, and so does every later send.
//
// Threads: a `QueueProducer` (and copies of it) may be used and destroyed on any thread or
// strand; the `QueueConsumer` belongs to one task at a time, but `close()` may be called from any
// thread. `send()` and `receive()` honour per-operation cancellation, so both can lose a `||`
// race; a send cancelled that way queued nothing.
//
// Cancel receive() only to end the consumer. If an item arrives in the same instant, `||` keeps
// the other side's result and the item is lost; and in Asio 1.22 a cancelled receive leaves the
// channel unbuffered (each later send then waits for the consumer), which is slower but still
// correct.
//
// Built on asio::experimental::concurrent_channel, whose 1.22 close() leaves senders that wait
// for room suspended forever, and whose cancel() after close() completes such senders as if
// they had succeeded. So every channel operation starts under this queue's own mutex, and closing
// cancels the waiting senders before closing the channel, inside that mutex, so no sender can
// slip in between. The end of the producers reaches a parked consumer as a sentinel (error eof)
// and any later receive through the producer count.
#pragma once

#include "support/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestal::support {

enum class QueueError {
  Closed,    // the consumer closed the queue or is gone
  Ended,     // every producer is gone and everything queued was received
  Empty,     // tryReceive only: nothing queued right now
  Cancelled, // the operation itself was cancelled (abort, or it lost a `||` race)
};

template <class T> class QueueProducer;
template <class T> class QueueConsumer;

namespace detail {

template <class T> class QueueState {
public:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

  QueueState(const asio::any_io_executor &executor, std::size_t capacity)
      : channel_(executor, capacity) {}

  void addProducer() {
    std::lock_guard lock(mutex_);
    ++producers_;
  }

  void dropProducer() {
    std::lock_guard lock(mutex_);
    assert(producers_ > 0);
    // Wakes a consumer parked on the empty queue. When none is parked the sentinel waits in the
    // buffer, or is refused (see startReceive); either way the next receive reports the end.
    // Only an empty buffer gets it, so it can never overtake a real item.
    if (--producers_ == 0 && !closed_ && !channel_.ready())
      channel_.try_send(asio::error::eof, T{});
  }

  void close() {
    std::lock_guard lock(mutex_);
    if (closed_)
      return;
    closed_ = true;
    // While the channel is still open, cancel() tells waiting senders from waiting receivers;
    // after close() it would complete waiting senders as successful.
    channel_.cancel();
    channel_.close();
  }

  bool isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  Result<T, QueueError> tryReceive() {
    std::lock_guard lock(mutex_);
    if (closed_)
      return Err{QueueError::Closed};
    std::optional<Result<T, QueueError>> got;
    channel_.try_receive([&got](asio::error_code ec, T value) {
      if (ec)
        got.emplace(Err{QueueError::Ended});
      else
        got.emplace(std::move(value));
    });
    if (got)
      return std::move(*got);
    return Err{producers_ == 0 ? QueueError::Ended : QueueError::Empty};
  }

  template <class Handler> void startSend(Handler &&handler, T &&value) {
    std::lock_guard lock(mutex_);
    // A closed channel completes the send with channel_closed.
    channel_.async_send(asio::error_code{}, std::move(value), std::forward<Handler>(handler));
  }

  template <class Handler> void startReceive(Handler &&handler) {
    std::unique_lock lock(mutex_);
    if (producers_ == 0 && !closed_ && !channel_.ready()) {
      lock.unlock();
      // Completed here rather than by a sentinel: after a cancelled receive the channel may
      // refuse try_send even though its buffer is empty.
      auto executor = asio::get_associated_executor(handler, channel_.get_executor());
      asio::post(executor, [handler = std::forward<Handler>(handler)]() mutable {
        std::move(handler)(asio::error_code(asio::error::eof), T{});
      });
      return;
    }
    channel_.async_receive(std::forward<Handler>(handler));
  }

  QueueError errorFor(asio::error_code ec) const {
    if (ec == asio::error::eof)
      return QueueError::Ended;
    // Closing cancels what waits, so a cancelled operation on a closed queue reports Closed.
    if (ec == asio::experimental::error::channel_closed || isClosed())
      return QueueError::Closed;
    return QueueError::Cancelled;
  }

private:
  mutable std::mutex mutex_;
  std::size_t producers_ = 0; // GUARDED_BY(mutex_)
  bool closed_ = false;       // GUARDED_BY(mutex_)
  Channel channel_;           // operations started under mutex_
};

constexpr auto kTupleAwaitable = asio::experimental::as_tuple(asio::use_awaitable);

} // namespace detail

template <class T> struct BoundedQueue {
  QueueProducer<T> producer;
  QueueConsumer<T> consumer;
};

// Makes a queue holding at most `capacity` items (at least 1), with one producer handle (copy
// it for more) and the consumer.
template <class T>
BoundedQueue<T> makeBoundedQueue(const asio::any_io_executor &executor, std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::QueueState<T>>(executor, capacity);
  return BoundedQueue<T>{QueueProducer<T>(state), QueueConsumer<T>(state)};
}

// A counted producing end. Copying adds a producer; destroying or reset() removes one.
template <class T> class QueueProducer {
public:
  QueueProducer() = default;
  QueueProducer(const QueueProducer &other) : state_(other.state_) {
    if (state_)
      state_->addProducer();
  }
  QueueProducer(QueueProducer &&other) noexcept : state_(std::move(other.state_)) {}
  QueueProducer &operator=(QueueProducer other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueProducer() { reset(); }

  void reset() {
    if (auto state = std::exchange(state_, nullptr))
      state->dropProducer();
  }
  explicit operator bool() const { return state_ != nullptr; }

  // Queues `value`, waiting while the queue is full. Fails with Closed or Cancelled; the item
  // is queued only on success. The operation holds its own producer count, so this handle may
  // go away while it waits.
  asio::awaitable<Result<Unit, QueueError>> send(T value) const {
    assert(state_);
    return sendOn(*this, std::move(value));
  }

private:
  friend BoundedQueue<T> makeBoundedQueue<T>(const asio::any_io_executor &, std::size_t);
  explicit QueueProducer(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    state_->addProducer();
  }

  static asio::awaitable<Result<Unit, QueueError>> sendOn(QueueProducer self, T value) {
    auto state = self.state_;
    // Named, not a temporary: g++ 12 destroys a capturing lambda temporary of a co_await
    // expression twice.
    auto initiate = [state](auto handler, T item) {
      state->startSend(std::move(handler), std::move(item));
    };
    auto [ec] =
        co_await asio::async_initiate<decltype(detail::kTupleAwaitable), void(asio::error_code)>(
            std::move(initiate), detail::kTupleAwaitable, std::move(value));
    if (ec)
      co_return Err{state->errorFor(ec)};
    co_return Unit{};
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// The single consuming end. Destroying it closes the queue.
template <class T> class QueueConsumer {
public:
  QueueConsumer() = default;
  QueueConsumer(QueueConsumer &&) noexcept = default;
  QueueConsumer &operator=(QueueConsumer &&other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueConsumer() { close(); }

  // Takes the next item, waiting while the queue is empty. Fails with Ended (every producer
  // gone, nothing left), Closed, or Cancelled.
  asio::awaitable<Result<T, QueueError>> receive() const {
    assert(state_);
    return receiveOn(state_);
  }

  // Takes the next item if one is queued: Empty, Ended or Closed otherwise.
  Result<T, QueueError> tryReceive() const {
    assert(state_);
    return state_->tryReceive();
  }

  // Refuses all further sends and fails those waiting for room. Any thread; idempotent.
  void close() const {
    if (state_)
      state_->close();
  }

private:
  friend BoundedQueue<T> makeBoundedQueue<T>(const asio::any_io_executor &, std::size_t);
  explicit QueueConsumer(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  static asio::awaitable<Result<T, QueueError>>
  receiveOn(std::shared_ptr<detail::QueueState<T>> state) {
    auto initiate = [state](auto handler) { state->startReceive(std::move(handler)); };
    auto [ec, value] =
        co_await asio::async_initiate<decltype(detail::kTupleAwaitable), void(asio::error_code, T)>(
            std::move(initiate), detail::kTupleAwaitable);
    if (ec)
      co_return Err{state->errorFor(ec)};
    co_return std::move(value);
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

} // namespace kestal::support
