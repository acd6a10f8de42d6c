// One-shot reply slot: a sender delivers at most one value to a receiver.
//
// A sender destroyed without sending closes the slot, and the receiver gets `Closed` (so a
// table of pending replies fails every waiter just by being emptied). The receiver may give up
// at any time, typically by losing `co_await (receiver.receive() || sleepFor(t))`; a value sent
// afterwards is kept in the slot until both ends are gone and then dropped, and the sender
// never waits or fails because of it.
//
// Threads: the sender may send or be destroyed on any thread; the receiver belongs to one task,
// and its receive() honours per-operation cancellation. Built on a one-slot concurrent channel,
// so a send never waits: there is always room for the single value. T must be
// default-constructible (the channel makes one for its error completions).
#pragma once

#include "support/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace kestal::support {

enum class OneShotError {
  Closed,    // the sender went away without sending, or the value was already taken
  Empty,     // tryReceive only: nothing sent yet
  Cancelled, // the wait itself was cancelled
};

template <class T> class OneShotSender;
template <class T> class OneShotReceiver;

namespace detail {
template <class T>
using OneShotChannel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
} // namespace detail

template <class T> struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <class T> OneShot<T> makeOneShot(const asio::any_io_executor &executor) {
  auto channel = std::make_shared<detail::OneShotChannel<T>>(executor, 1);
  return OneShot<T>{OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}

template <class T> class OneShotSender {
public:
  OneShotSender() = default;
  OneShotSender(OneShotSender &&other) noexcept : channel_(std::move(other.channel_)) {}
  OneShotSender &operator=(OneShotSender &&other) noexcept {
    if (this != &other) {
      closeUnsent();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~OneShotSender() { closeUnsent(); }

  // Puts `value` in the slot and gives the slot up; never waits. Nothing tells whether anyone
  // still waits: a receiver that gave up simply never reads it. A second send is ignored.
  void send(T value) {
    if (auto channel = std::exchange(channel_, nullptr))
      channel->try_send(asio::error_code{}, std::move(value));
  }

  explicit operator bool() const { return channel_ != nullptr; }

private:
  friend OneShot<T> makeOneShot<T>(const asio::any_io_executor &);
  explicit OneShotSender(std::shared_ptr<detail::OneShotChannel<T>> channel)
      : channel_(std::move(channel)) {}

  void closeUnsent() {
    // close() would also drop a buffered value, which is why only an unsent slot is closed.
    if (auto channel = std::exchange(channel_, nullptr))
      channel->close();
  }

  std::shared_ptr<detail::OneShotChannel<T>> channel_;
};

template <class T> class OneShotReceiver {
public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver &&) noexcept = default;
  OneShotReceiver &operator=(OneShotReceiver &&) noexcept = default;

  // Completes with the value, or Closed when the sender went away without one, or Cancelled.
  // The wait takes the slot over: a second receive, after any outcome, fails with Closed.
  asio::awaitable<Result<T, OneShotError>> receive() {
    return receiveOn(std::exchange(channel_, nullptr));
  }

  // The value if it was sent already; Empty, or Closed, otherwise.
  Result<T, OneShotError> tryReceive() {
    if (!channel_)
      return Err{OneShotError::Closed};
    std::optional<Result<T, OneShotError>> got;
    channel_->try_receive([&got](asio::error_code ec, T value) {
      if (!ec)
        got.emplace(std::move(value));
    });
    if (got) {
      channel_ = nullptr;
      return std::move(*got);
    }
    return Err{channel_->is_open() ? OneShotError::Empty : OneShotError::Closed};
  }

private:
  friend OneShot<T> makeOneShot<T>(const asio::any_io_executor &);
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotChannel<T>> channel)
      : channel_(std::move(channel)) {}

  static asio::awaitable<Result<T, OneShotError>>
  receiveOn(std::shared_ptr<detail::OneShotChannel<T>> channel) {
    if (!channel)
      co_return Err{OneShotError::Closed};
    auto [ec, value] =
        co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_closed)
      co_return Err{OneShotError::Closed};
    if (ec)
      co_return Err{OneShotError::Cancelled};
    co_return std::move(value);
  }

  std::shared_ptr<detail::OneShotChannel<T>> channel_;
};

} // namespace kestal::support
