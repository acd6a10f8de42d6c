// A value that tasks on other strands can wait on: the relay's `stopped` flag, the initialize
// witness, a task's end.
//
// `makeWatched(initial)` returns a setter and a reader. Setters are counted like queue producers;
// when the last one is gone the value is closed: it keeps its last value, but can no longer
// change, and every waiter wakes to see that. Each change (a set to a different value, or an
// update that reports a change) bumps a version number and wakes every waiter.
//
// Threads: everything is safe from any thread. Setters and readers may be copied and destroyed
// anywhere; waiters may sit on any number of executors at once, each woken on its own executor.
// An update function runs under the value's lock: it must be short and must not touch this
// value again. Waiting honours per-operation cancellation, so a wait can lose a `||` race.
//
// Each wait parks on a one-slot concurrent channel of its own; a change try_sends a wake-up to
// every parked waiter outside the lock. A wake-up that finds the slot full is merged with the one
// already there: the waiter rereads the value anyway.
#pragma once

#include "support/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kestal::support {

enum class WatchError {
  Closed,    // every setter is gone and the value did not satisfy the wait
  Cancelled, // the wait itself was cancelled
};

enum class WatchChange {
  Changed,   // the version moved on
  Closed,    // no change, and none can come any more
  Cancelled, // the wait itself was cancelled
};

template <class T> struct WatchedSnapshot {
  T value;
  std::uint64_t version;
  bool closed;
};

template <class T> class Watched;
template <class T> class WatchedSetter;

namespace detail {

template <class T> class WatchedState {
public:
  // The bool carries nothing: in 1.22 a channel of plain void(error_code) does not compile
  // (its traits specialisations are ambiguous).
  using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  explicit WatchedState(T initial) : value_(std::move(initial)) {}

  void addSetter() {
    std::lock_guard lock(mutex_);
    ++setters_;
  }

  void dropSetter() {
    std::vector<std::shared_ptr<Wakeup>> toWake;
    {
      std::lock_guard lock(mutex_);
      assert(setters_ > 0);
      if (--setters_ > 0)
        return;
      closed_ = true;
      toWake = waiters_;
    }
    wake(toWake);
  }

  // f(T&) -> bool: whether it changed the value.
  template <class F> bool update(F &&f) {
    std::vector<std::shared_ptr<Wakeup>> toWake;
    {
      std::lock_guard lock(mutex_);
      if (!std::forward<F>(f)(value_))
        return false;
      ++version_;
      toWake = waiters_;
    }
    wake(toWake);
    return true;
  }

  WatchedSnapshot<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return WatchedSnapshot<T>{value_, version_, closed_};
  }

  // Parks `wakeup` unless the version already moved past `since` or the value is closed.
  bool park(std::uint64_t since, const std::shared_ptr<Wakeup> &wakeup) {
    std::lock_guard lock(mutex_);
    if (version_ != since || closed_)
      return false;
    waiters_.push_back(wakeup);
    return true;
  }

  void unpark(const std::shared_ptr<Wakeup> &wakeup) {
    std::lock_guard lock(mutex_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), wakeup), waiters_.end());
  }

  WatchChange changeSince(std::uint64_t since) const {
    std::lock_guard lock(mutex_);
    if (version_ != since)
      return WatchChange::Changed;
    return closed_ ? WatchChange::Closed : WatchChange::Cancelled;
  }

private:
  static void wake(const std::vector<std::shared_ptr<Wakeup>> &toWake) {
    for (const auto &w : toWake)
      w->try_send(asio::error_code{}, true);
  }

  mutable std::mutex mutex_;
  T value_;                                      // GUARDED_BY(mutex_)
  std::uint64_t version_ = 0;                    // GUARDED_BY(mutex_)
  std::size_t setters_ = 0;                      // GUARDED_BY(mutex_)
  bool closed_ = false;                          // GUARDED_BY(mutex_)
  std::vector<std::shared_ptr<Wakeup>> waiters_; // GUARDED_BY(mutex_)
};

} // namespace detail

template <class T> struct WatchedPair {
  WatchedSetter<T> setter;
  Watched<T> watched;
};

template <class T> WatchedPair<T> makeWatched(T initial) {
  auto state = std::make_shared<detail::WatchedState<T>>(std::move(initial));
  return WatchedPair<T>{WatchedSetter<T>(state), Watched<T>(state)};
}

// The reading side; cheap to copy.
template <class T> class Watched {
public:
  Watched() = default;

  T get() const { return snapshot().value; }
  WatchedSnapshot<T> snapshot() const {
    assert(state_);
    return state_->snapshot();
  }
  bool closed() const { return snapshot().closed; }

  // Completes once the version differs from `since` (at once if it already does), or the value
  // is closed, or the wait is cancelled.
  asio::awaitable<WatchChange> changedSince(std::uint64_t since) const {
    assert(state_);
    return changedSinceOn(state_, since);
  }

  // Completes with the value once pred(value) holds (at once if it already does). Fails with
  // Closed when the last setter is gone and the final value does not satisfy pred.
  template <class Pred> asio::awaitable<Result<T, WatchError>> waitUntil(Pred pred) const {
    assert(state_);
    return waitUntilOn(state_, std::move(pred));
  }

private:
  friend WatchedPair<T> makeWatched<T>(T);
  friend class WatchedSetter<T>;
  explicit Watched(std::shared_ptr<detail::WatchedState<T>> state) : state_(std::move(state)) {}

  using Wakeup = typename detail::WatchedState<T>::Wakeup;

  static asio::awaitable<WatchChange> changedSinceOn(std::shared_ptr<detail::WatchedState<T>> state,
                                                     std::uint64_t since) {
    auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
    if (!state->park(since, wakeup))
      co_return state->changeSince(since);
    // Leaves the list however this frame ends, including destruction without resumption.
    struct Unpark {
      detail::WatchedState<T> &state;
      const std::shared_ptr<Wakeup> &wakeup;
      ~Unpark() { state.unpark(wakeup); }
    } unpark{*state, wakeup};
    auto [ec, unused] =
        co_await wakeup->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec)
      co_return WatchChange::Cancelled;
    co_return state->changeSince(since);
  }

  template <class Pred>
  static asio::awaitable<Result<T, WatchError>>
  waitUntilOn(std::shared_ptr<detail::WatchedState<T>> state, Pred pred) {
    for (;;) {
      WatchedSnapshot<T> now = state->snapshot();
      if (pred(std::as_const(now.value)))
        co_return std::move(now.value);
      if (now.closed)
        co_return Err{WatchError::Closed};
      // A cancellation that arrived just as the wake-up completed leaves the state cancelled;
      // awaiting again would throw, so stop here instead.
      asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none)
        co_return Err{WatchError::Cancelled};
      if (co_await changedSinceOn(state, now.version) == WatchChange::Cancelled)
        co_return Err{WatchError::Cancelled};
    }
  }

  std::shared_ptr<detail::WatchedState<T>> state_;
};

// The writing side. Copying adds a setter; destroying or reset() removes one.
template <class T> class WatchedSetter {
public:
  WatchedSetter() = default;
  WatchedSetter(const WatchedSetter &other) : state_(other.state_) {
    if (state_)
      state_->addSetter();
  }
  WatchedSetter(WatchedSetter &&other) noexcept : state_(std::move(other.state_)) {}
  WatchedSetter &operator=(WatchedSetter other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchedSetter() { reset(); }

  void reset() {
    if (auto state = std::exchange(state_, nullptr))
      state->dropSetter();
  }
  explicit operator bool() const { return state_ != nullptr; }

  // Stores `value`; waiters wake only if it differs from the current one (when T has ==).
  bool set(T value) const {
    return update([&value](T &current) {
      if constexpr (std::equality_comparable<T>) {
        if (current == value)
          return false;
      }
      current = std::move(value);
      return true;
    });
  }

  // Runs f(T&) -> bool under the lock; a true result counts as a change and wakes waiters.
  template <class F> bool update(F &&f) const {
    assert(state_);
    return state_->update(std::forward<F>(f));
  }

  T get() const {
    assert(state_);
    return state_->snapshot().value;
  }

  // A reader of the same value.
  Watched<T> watched() const {
    assert(state_);
    return Watched<T>(state_);
  }

private:
  friend WatchedPair<T> makeWatched<T>(T);
  explicit WatchedSetter(std::shared_ptr<detail::WatchedState<T>> state)
      : state_(std::move(state)) {
    state_->addSetter();
  }

  std::shared_ptr<detail::WatchedState<T>> state_;
};

} // namespace kestal::support
