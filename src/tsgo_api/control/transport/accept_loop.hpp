// The accept loop: owns the bound control endpoint after start-up and hands every accepted
// connection to a control connection of its own, on a strand of its own, without waiting for
// it or keeping it. It holds no lock, reads nothing and sets no limit on the number of
// connections.
//
// The loop ends on the first accept failure, or when its task is aborted at shutdown; either
// way the endpoint is closed (socket unlinked, private directory removed if this process made
// it). Connections already handed off keep running, each with its own relay port.
#pragma once

#include "support/task.hpp"
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/control_connections.hpp"
#include "tsgo_api/control/transport/control_endpoint.hpp"
#include "tsgo_api/relay/relay_port.hpp"

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestal::control {

// What every connection starts with.
struct AcceptLoopConfig {
  std::string nonce;
  std::shared_ptr<const RelayPort> relay;
  std::uint64_t editorSessionGeneration = 0;
  std::uint64_t wirePin = 0;
  std::uint32_t pid = 0;
  ConnectionLimits limits{};
  std::shared_ptr<trace::TrafficTrace> trace; // null: no trace
};

// "ctl-{pid}-{n}": the session id of the connection accepted n-th (from 0) by this process.
[[nodiscard]] std::string controlSessionId(std::uint32_t pid, std::size_t n);

// Starts the loop on a strand over `workers`. Abort the returned task and join it to close the
// endpoint; the endpoint's listener must belong to `workers`' I/O context.
[[nodiscard]] support::Task startAcceptLoop(asio::any_io_executor workers, ControlEndpoint endpoint,
                                            AcceptLoopConfig config,
                                            std::shared_ptr<ControlConnections> registry);

} // namespace kestal::control
