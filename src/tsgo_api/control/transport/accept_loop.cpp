#include "tsgo_api/control/transport/accept_loop.hpp"

#include "support/sleep.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kestal::control {
namespace {

enum class AcceptFailure { Scarce, Gone, Fatal };

AcceptFailure classify(const asio::error_code &ec) {
  if (ec.category() != asio::system_category()) {
    return ec == asio::error::connection_aborted ? AcceptFailure::Gone : AcceptFailure::Fatal;
  }
  switch (ec.value()) {
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
    return AcceptFailure::Scarce;
  case ECONNABORTED:
  case EPROTO:
  case EINTR:
    return AcceptFailure::Gone;
  default:
    return AcceptFailure::Fatal;
  }
}

// g++ 12 at -O1 and above may inline Asio's coroutine frame allocation here and then take the
// frame's class operator delete for a mismatch with the global operator new that the frame's
// recycling allocator falls back to; both sides are Asio's own matched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> acceptLoop(ControlEndpoint endpoint, std::shared_ptr<AcceptTarget> target,
                                 AcceptBackoff backoff) {
  std::size_t counter = 0;
  std::chrono::milliseconds pause = backoff.first;
  for (;;) {
    co_await target->roomForOneMore();
    auto accepted = co_await endpoint.accept(target->executorForNext());
    if (!accepted.ok()) {
      const AcceptFailure failure = classify(accepted.error());
      if (failure == AcceptFailure::Fatal) {
        break; // ends the loop unreported; the endpoint goes below
      }
      if (failure == AcceptFailure::Scarce) {
        // The pending connection stays in the backlog and the listener stays readable, so
        // trying again at once would only spin.
        co_await support::sleepFor(pause);
        pause = std::min(pause * 2, backoff.longest);
      }
      continue;
    }
    pause = backoff.first;
    target->accepted(std::move(accepted).value(), counter++);
  }
  // An abort skips this; the endpoint's destructor then does the same.
  endpoint.close();
}
#pragma GCC diagnostic pop

} // namespace

support::Task startAcceptLoop(asio::any_io_executor executor, ControlEndpoint endpoint,
                              std::shared_ptr<AcceptTarget> target, AcceptBackoff backoff) {
  return support::spawnTask(std::move(executor),
                            acceptLoop(std::move(endpoint), std::move(target), backoff));
}

} // namespace kestal::control
