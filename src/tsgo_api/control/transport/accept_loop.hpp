// The accept loop: owns the bound control endpoint after start-up and hands every accepted
// connection to its AcceptTarget (the control server), numbered from 0 in the order accepted,
// without waiting for it or keeping it. It holds no lock and reads nothing; it asks the target
// for room before each accept, so the target's caps hold connections back in the listen backlog.
//
// An accept that fails for lack of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) is
// retried after a pause that doubles up to one second: the endpoint, its socket file and the
// advertisement stay valid, and clients waiting in the backlog are served once descriptors are
// free again. A connection that went away before it was accepted is skipped. Any other failure
// ends the loop, as does aborting its task at shutdown; either way the endpoint is closed
// (socket unlinked, private directory removed if this process made it). Connections already
// handed off keep running.
#pragma once

#include "support/task.hpp"
#include "tsgo_api/control/transport/control_endpoint.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace kestal::control {

// Where accepted connections go. Called from the loop's task only, one call at a time.
class AcceptTarget {
public:
  virtual ~AcceptTarget() = default;
  // Completes once one more connection may be accepted.
  [[nodiscard]] virtual asio::awaitable<void> roomForOneMore() = 0;
  // The executor the next accepted socket is registered with.
  [[nodiscard]] virtual asio::any_io_executor executorForNext() = 0;
  // Takes the connection accepted `number`-th (from 0), registered with executorForNext().
  virtual void accepted(ControlEndpoint::Socket socket, std::size_t number) = 0;
};

// How long the loop pauses after an accept that failed for lack of resources: the first pause,
// doubled after each further failure, up to the longest.
struct AcceptBackoff {
  std::chrono::milliseconds first{10};
  std::chrono::milliseconds longest{1000};
};

// Starts the loop on a strand over `executor`. Abort the returned task and join it to close the
// endpoint; the endpoint's listener must belong to `executor`'s I/O context.
[[nodiscard]] support::Task startAcceptLoop(asio::any_io_executor executor,
                                            ControlEndpoint endpoint,
                                            std::shared_ptr<AcceptTarget> target,
                                            AcceptBackoff backoff = {});

} // namespace kestal::control
