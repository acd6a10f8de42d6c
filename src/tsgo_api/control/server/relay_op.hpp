// Helpers the control methods share: the bound on a relay operation and the texts of the
// replies that report a relay operation's failure. Called from the request loop's strand (the
// timeout race needs one).
#pragma once

#include "support/sleep.hpp"
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

namespace kestal::control {

// A bounded relay operation's result, and whether the bound ran out (the result is then the
// Timeout error).
template <class T> struct BoundedResult {
  framing::Result<T> result;
  bool timedOut = false;
};

// The Timeout error of a relay operation that ran out of `timeout`.
[[nodiscard]] framing::TsgoError relayOpTimeoutError(std::chrono::milliseconds timeout);

// Runs `op` for at most `timeout`; past it the operation is abandoned, which removes whatever it
// left in the relay.
template <class T>
asio::awaitable<BoundedResult<T>> withinRelayOpTimeout(asio::awaitable<framing::Result<T>> op,
                                                       std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(op) || support::sleepFor(timeout));
  if (winner.index() == 1) {
    co_return BoundedResult<T>{framing::Err{relayOpTimeoutError(timeout)}, true};
  }
  co_return BoundedResult<T>{std::get<0>(std::move(winner)), false};
}

// -32014 "{label} failed: {debug form of the error}".
[[nodiscard]] support::Err<ControlError> operationFailed(std::string_view label,
                                                         const framing::TsgoError &error);

// -32013 with a method's params prefix before the decoding text.
[[nodiscard]] support::Err<ControlError> malformedParams(std::string_view prefix,
                                                         std::string_view text);

// {"ok": true}
[[nodiscard]] nlohmann::json okResult();

} // namespace kestal::control
