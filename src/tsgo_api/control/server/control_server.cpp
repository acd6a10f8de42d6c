/*
 * Turns each accepted socket into a running control connection. executorForNext() makes a strand
 * and remembers it, and accepted() spends it on the connection built around the socket that
 * follows. The two caps act at different points: roomForOneMore() waits for a place, while
 * accepted() pushes out connections still waiting for their hello.
 */
#include "tsgo_api/control/server/control_server.hpp"

#include <asio/strand.hpp>

#include <utility>

namespace kestal::control {

std::string controlSessionId(std::uint32_t pid, std::size_t n) {
  return "ctl-" + std::to_string(pid) + "-" + std::to_string(n);
}

asio::awaitable<void> ControlServer::roomForOneMore() {
  co_await registry_->roomFor(config_.maxConnections);
}

asio::any_io_executor ControlServer::executorForNext() {
  next_.emplace(asio::make_strand(workers_));
  return *next_;
}

void ControlServer::accepted(ControlEndpoint::Socket socket, std::size_t number) {
  // The remembered strand serves one connection only, hence the reset; without one, a new strand
  // is made.
  ControlStrand strand = next_ ? *next_ : asio::make_strand(workers_);
  next_.reset();
  // The newcomer starts before its hello.
  registry_->makeRoomBeforeHello(config_.maxBeforeHello);
  ControlConnection connection(config_.nonce, controlSessionId(config_.pid, number), config_.relay,
                               config_.editorSessionGeneration, config_.wirePin, config_.limits);
  connection.traceAs(config_.trace, number);
  (void)startControlConnection(std::move(strand), std::move(socket), std::move(connection),
                               registry_);
}

support::Task startControlServer(asio::any_io_executor workers, ControlEndpoint endpoint,
                                 ControlServerConfig config,
                                 std::shared_ptr<ControlConnections> registry) {
  // `workers` is copied here because the accept loop takes it by move below.
  auto server = std::make_shared<ControlServer>(workers, std::move(config), std::move(registry));
  return startAcceptLoop(std::move(workers), std::move(endpoint), std::move(server));
}

} // namespace kestal::control
