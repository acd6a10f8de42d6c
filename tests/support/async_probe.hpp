// Test helpers for the async support layer: start a coroutine, keep its outcome, and render
// outcomes as short texts that tables can spell out literally.
#pragma once

#include "support/bounded_queue.hpp"
#include "support/one_shot.hpp"
#include "support/result.hpp"
#include "support/watched.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

namespace kestal::support::testing {

// The outcome of a launched coroutine; empty while it still runs.
template <class T> using Probe = std::shared_ptr<std::optional<T>>;

// co_spawn needs a default-constructible result, which Result is not.
template <class T> asio::awaitable<std::optional<T>> asOptional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

template <class T> Probe<T> launch(const asio::any_io_executor &executor, asio::awaitable<T> op) {
  auto probe = std::make_shared<std::optional<T>>();
  asio::co_spawn(executor, asOptional(std::move(op)),
                 [probe](std::exception_ptr error, std::optional<T> value) {
                   if (error) {
                     ADD_FAILURE() << "an exception escaped a coroutine";
                     return;
                   }
                   *probe = std::move(value);
                 });
  return probe;
}

template <class T> Probe<T> launch(asio::io_context &context, asio::awaitable<T> op) {
  return launch(asio::any_io_executor(context.get_executor()), std::move(op));
}

// Runs handlers until `done()` holds; blocks only while a timer is due.
template <class Done> void runUntil(asio::io_context &context, Done done) {
  context.restart();
  while (!done() && context.run_one() > 0) {
  }
}

// Runs every handler that is ready, and those they make ready, without waiting for timers.
inline void runReady(asio::io_context &context) {
  context.restart();
  context.poll();
}

inline std::string name(QueueError e) {
  switch (e) {
  case QueueError::Closed:
    return "Closed";
  case QueueError::Ended:
    return "Ended";
  case QueueError::Empty:
    return "Empty";
  case QueueError::Cancelled:
    return "Cancelled";
  }
  return "?";
}

inline std::string name(WatchError e) { return e == WatchError::Closed ? "Closed" : "Cancelled"; }

inline std::string name(WatchChange c) {
  switch (c) {
  case WatchChange::Changed:
    return "Changed";
  case WatchChange::Closed:
    return "Closed";
  case WatchChange::Cancelled:
    return "Cancelled";
  }
  return "?";
}

inline std::string name(OneShotError e) {
  switch (e) {
  case OneShotError::Closed:
    return "Closed";
  case OneShotError::Empty:
    return "Empty";
  case OneShotError::Cancelled:
    return "Cancelled";
  }
  return "?";
}

// "value 7", "ok" for a Unit, or the error's name.
template <class T, class E> std::string describe(const Result<T, E> &result) {
  if (!result.ok())
    return name(result.error());
  if constexpr (std::is_same_v<T, Unit>) {
    return "ok";
  } else {
    std::ostringstream out;
    out << "value " << result.value();
    return out.str();
  }
}

// describe() of a probe's outcome, or "pending".
template <class T> std::string describe(const Probe<T> &probe) {
  if (!probe->has_value())
    return "pending";
  if constexpr (std::is_same_v<T, WatchChange>)
    return name(**probe);
  else if constexpr (std::is_same_v<T, std::string>)
    return **probe;
  else
    return describe(**probe);
}

} // namespace kestal::support::testing
