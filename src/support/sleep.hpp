// Timer awaitable for the timeout pattern `co_await (op() || sleepFor(t))`.
//
// sleepFor never throws: when cancelled (the other side of `||` won, or the task was aborted)
// it simply returns early. Keeping it exception-free matters because `||` rethrows only when
// both sides throw, and an escaped exception would end the task that raced.
//
// Race only operations that honour per-operation cancellation (everything in support/ does),
// and only from a coroutine that runs on a strand: `||` emits the loser's cancellation from
// the winner's completion, which must not run concurrently with the loser.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace kestal::support {

// Completes after `duration` has passed, or earlier when cancelled. Returns true when the full
// duration elapsed.
inline asio::awaitable<bool> sleepFor(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

} // namespace kestal::support
