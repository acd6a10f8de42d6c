// FrameAdmission: what a control connection lets in from its socket, and what that may cost.
// Used by the connection's request loop alone, on its strand.
//
// - A frame is judged in the receive buffer it arrived in: its body is checked whole, but only
//   the id, the method and, for a method that reads them, the params become values, and the
//   frame's bytes go before the method runs.
// - Until the hello succeeds a frame may be no larger than the pre-hello cap, nothing but what
//   the hello or the -32012 refusal needs is parsed, and the hello must come within the hello
//   deadline.
// - A frame over kUnbudgetedFrameBytes is charged to the memory budget shared by all connections
//   as soon as its header announces it, before its body is read: a connection that finds the
//   budget spent stops reading until others give back. The charge is held until the request has
//   been handled, and the part of it its reply needs goes on with the reply.
// - A malformed or oversized frame, a frame no budget could hold, the end of the stream, a read
//   error and a missed hello deadline all end the connection, without a reply.
#pragma once

#include "support/memory_budget.hpp"
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace kestal::control {

class FrameAdmission {
public:
  FrameAdmission(std::shared_ptr<support::MemoryBudget> budget,
                 const ControlConnection &connection);

  // The next request as the connection's handle() takes it, or none when the connection ends.
  [[nodiscard]] asio::awaitable<std::optional<nlohmann::json>> next(ControlSocket &socket);

  // The charge for a reply of `bytes` that the request just handled produced: carved out of the
  // request's own charge when it had one, else taken from the budget (waiting for it), and
  // nothing for a small reply. An empty lease and false when the reply could never be charged.
  [[nodiscard]] asio::awaitable<std::optional<support::BudgetLease>> chargeReply(std::size_t bytes);

private:
  // Waits, without reading, until the budget grants the charge of a large frame whose header has
  // arrived. False when the charge is more than the whole budget.
  [[nodiscard]] asio::awaitable<bool> chargeLargeFrame();
  // Reads more bytes; false when the stream ended, failed or the hello deadline passed.
  [[nodiscard]] asio::awaitable<bool> readMore(ControlSocket &socket);
  // The id, method and (when read) params of a body; none when it is not one JSON value.
  [[nodiscard]] std::optional<nlohmann::json> decode(std::string_view body,
                                                     std::size_t &parsedBytes) const;

  const std::shared_ptr<support::MemoryBudget> budget_;
  const ControlConnection &connection_;
  const std::chrono::steady_clock::time_point helloDeadline_;
  framing::FrameReader reader_;
  support::BudgetLease lease_; // the charge of the frame in hand, if large
};

} // namespace kestal::control
