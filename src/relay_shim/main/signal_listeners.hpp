// Listeners for SIGINT, SIGTERM, SIGHUP and SIGQUIT. Once installed these signals no longer end
// the shim by their default action; each delivery is only queued, and the main task decides.
// Everything here runs on the main thread's single-threaded context.
#pragma once

#include "support/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace kestal::shim {

class SignalListeners {
public:
  // The signals in the order they are installed and looked at.
  static constexpr std::array<int, 4> kSignals = {2 /*SIGINT*/, 15 /*SIGTERM*/, 1 /*SIGHUP*/,
                                                  3 /*SIGQUIT*/};

  // Installs the listeners in order; fails with "install signal handler for signal N: ...".
  [[nodiscard]] static support::Result<std::unique_ptr<SignalListeners>, std::string>
  install(asio::io_context &ctx);

  SignalListeners(const SignalListeners &) = delete;
  SignalListeners &operator=(const SignalListeners &) = delete;

  // The first signal, in listener order, with a delivery not yet taken; takes it.
  [[nodiscard]] std::optional<int> poll();

  // Completes once some delivery is pending (at once if one is); cancellable.
  asio::awaitable<void> pending();

private:
  explicit SignalListeners(asio::io_context &ctx);
  void listen(std::size_t index);

  std::array<std::optional<asio::signal_set>, 4> sets_;
  std::array<unsigned, 4> counts_{};
  asio::steady_timer wake_; // a condition variable: safe because all users share one thread
};

} // namespace kestal::shim
