// The control server: what the accept loop hands each connection to. It numbers connections
// into their session ids ("ctl-<pid>-<n>"), gives each a strand and its ControlConnection, and
// keeps the census under its caps: the accept loop waits for room before it accepts.
//
// Threads: the accept loop's task calls it, one call at a time.
#pragma once

#include "support/task.hpp"
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/control_connections.hpp"
#include "tsgo_api/control/transport/accept_loop.hpp"
#include "tsgo_api/control/transport/control_endpoint.hpp"
#include "tsgo_api/relay/relay_port.hpp"

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestal::control {

// What every connection starts with.
struct ControlServerConfig {
  std::string nonce;
  std::shared_ptr<const RelayPort> relay;
  std::uint64_t editorSessionGeneration = 0;
  std::uint64_t wirePin = 0;
  std::uint32_t pid = 0;
  ConnectionLimits limits{};
  std::shared_ptr<trace::TrafficTrace> trace; // null: no trace
  std::size_t maxConnections = kMaxControlConnections;
  std::size_t maxBeforeHello = kMaxConnectionsBeforeHello;
};

// "ctl-{pid}-{n}": the session id of the connection accepted n-th (from 0) by this process.
[[nodiscard]] std::string controlSessionId(std::uint32_t pid, std::size_t n);

class ControlServer final : public AcceptTarget {
public:
  ControlServer(asio::any_io_executor workers, ControlServerConfig config,
                std::shared_ptr<ControlConnections> registry)
      : workers_(std::move(workers)), config_(std::move(config)), registry_(std::move(registry)) {}

  asio::awaitable<void> roomForOneMore() override;
  asio::any_io_executor executorForNext() override;
  void accepted(ControlEndpoint::Socket socket, std::size_t number) override;

private:
  asio::any_io_executor workers_;
  ControlServerConfig config_;
  std::shared_ptr<ControlConnections> registry_;
  std::optional<ControlStrand> next_; // the strand executorForNext() gave out
};

// The accept loop over `endpoint`, serving what it accepts with a ControlServer. Abort the
// returned task and join it to close the endpoint.
[[nodiscard]] support::Task startControlServer(asio::any_io_executor workers,
                                               ControlEndpoint endpoint, ControlServerConfig config,
                                               std::shared_ptr<ControlConnections> registry);

} // namespace kestal::control
