#include "tsgo_api/control/transport/accept_loop.hpp"

#include <asio/strand.hpp>

#include <utility>

namespace kestal::control {
namespace {

// g++ 12 at -O1 and above may inline Asio's coroutine frame allocation here and then take the
// frame's class operator delete for a mismatch with the global operator new that the frame's
// recycling allocator falls back to; both sides are Asio's own matched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> acceptLoop(asio::any_io_executor workers, ControlEndpoint endpoint,
                                 AcceptLoopConfig config,
                                 std::shared_ptr<ControlConnections> registry) {
  std::size_t counter = 0;
  for (;;) {
    ControlStrand strand = asio::make_strand(workers);
    auto accepted = co_await endpoint.accept(strand);
    if (!accepted.ok()) {
      break; // ends the loop unreported; the endpoint goes below
    }
    const std::size_t n = counter++;
    ControlConnection connection(config.nonce, controlSessionId(config.pid, n), config.relay,
                                 config.editorSessionGeneration, config.wirePin, config.limits);
    connection.traceAs(config.trace, n);
    (void)startControlConnection(strand, std::move(accepted).value(), std::move(connection),
                                 registry);
  }
  // An abort skips this; the endpoint's destructor then does the same.
  endpoint.close();
}
#pragma GCC diagnostic pop

} // namespace

std::string controlSessionId(std::uint32_t pid, std::size_t n) {
  return "ctl-" + std::to_string(pid) + "-" + std::to_string(n);
}

support::Task startAcceptLoop(asio::any_io_executor workers, ControlEndpoint endpoint,
                              AcceptLoopConfig config,
                              std::shared_ptr<ControlConnections> registry) {
  asio::any_io_executor loopExecutor = workers;
  return support::spawnTask(loopExecutor, acceptLoop(std::move(workers), std::move(endpoint),
                                                     std::move(config), std::move(registry)));
}

} // namespace kestal::control
