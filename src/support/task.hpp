// A coroutine started on its own strand, with a handle to abort it and to wait for its end.
//
// spawnTask(executor, body) runs `body` on a strand: `executor` itself when it is an
// asio::strand, else a new strand over it. The body must own what it uses (take its parameters
// by value). Keeping the returned handle is optional: dropping it does not abort the task.
//
// abort() posts a terminal cancellation onto the task's strand, because a cancellation_signal
// may only be emitted where the task runs. The operation the body is waiting in then completes
// with an error (as a value: await with as_tuple). Should the body await again after that, Asio
// throws operation_aborted at that co_await, which ends the task too; that exception is the
// abort taking effect and is swallowed. Any other exception escaping a body is a bug (assert).
// A body that needs to await during cleanup after an abort turns that off first with
// `co_await asio::this_coro::throw_if_cancelled(false)` and `reset_cancellation_state()`.
//
// Threads: abort(), finished() and join() are safe from any thread (abort() while the task's
// io_context still exists); join() may be awaited from any executor, by any number of waiters,
// and is cancellable.
#pragma once

#include "support/watched.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include <atomic>
#include <cassert>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace kestal::support {

namespace detail {
template <class E> struct IsStrand : std::false_type {};
template <class E> struct IsStrand<asio::strand<E>> : std::true_type {};
} // namespace detail

class Task {
public:
  Task() = default;

  // Ends the task at its current or next co_await. Idempotent; harmless once it has finished.
  void abort() const {
    if (!state_)
      return;
    state_->abortRequested.store(true);
    asio::post(state_->executor, [state = state_] {
      if (!state->done.load())
        state->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Whether the body has returned (or ended by abort).
  bool finished() const { return state_ && state_->done.load(); }

  // Completes once the task has finished, or can no longer run because its executor was
  // destroyed first: true then. False when the join itself was cancelled.
  asio::awaitable<bool> join() const {
    assert(state_);
    return joinOn(state_->finished);
  }

  explicit operator bool() const { return state_ != nullptr; }

  template <class Executor> friend Task spawnTask(const Executor &, asio::awaitable<void>);

private:
  struct State {
    State(asio::any_io_executor strand, Watched<bool> finishedValue)
        : executor(std::move(strand)), finished(std::move(finishedValue)) {}

    const asio::any_io_executor executor; // the task's strand
    asio::cancellation_signal signal;     // emitted and connected only on `executor`
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> done{false};
    const Watched<bool> finished;
  };

  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static asio::awaitable<void> runBody(std::shared_ptr<State> state, asio::awaitable<void> body) {
    try {
      co_await std::move(body);
    } catch (const asio::system_error &e) {
      if (!(state->abortRequested.load() && e.code() == asio::error::operation_aborted))
        throw;
    }
  }

  static asio::awaitable<bool> joinOn(Watched<bool> finished) {
    auto isTrue = [](bool f) { return f; };
    auto outcome = co_await finished.waitUntil(isTrue);
    co_return outcome.ok() || outcome.error() == WatchError::Closed;
  }

  std::shared_ptr<State> state_;
};

template <class Executor> Task spawnTask(const Executor &executor, asio::awaitable<void> body) {
  asio::any_io_executor strand;
  if constexpr (detail::IsStrand<Executor>::value)
    strand = executor;
  else
    strand = asio::make_strand(executor);
  auto finished = makeWatched(false);
  auto state = std::make_shared<Task::State>(strand, std::move(finished.watched));
  // co_spawn connects the signal's slot and runs the body's first steps in the calling thread;
  // doing it on the strand keeps every touch of the signal there.
  asio::post(
      strand, [state, setter = std::move(finished.setter), body = std::move(body)]() mutable {
        asio::co_spawn(state->executor, Task::runBody(state, std::move(body)),
                       asio::bind_cancellation_slot(
                           state->signal.slot(),
                           [state, setter = std::move(setter)](std::exception_ptr error) mutable {
                             assert(!error && "an exception escaped a task body");
                             (void)error;
                             state->done.store(true);
                             setter.set(true);
                           }));
      });
  return Task(std::move(state));
}

} // namespace kestal::support
