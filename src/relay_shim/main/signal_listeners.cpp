/*
 * Turns signal deliveries into one counter per signal, which the main task waits on with pending
 * and drains with poll. The counters and the timer have no lock, so handlers and callers must
 * share the context's one thread.
 */
#include "relay_shim/main/signal_listeners.hpp"

#include "support/os_error.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>

namespace kestal::shim {

static_assert(SignalListeners::kSignals[0] == SIGINT && SignalListeners::kSignals[1] == SIGTERM &&
              SignalListeners::kSignals[2] == SIGHUP && SignalListeners::kSignals[3] == SIGQUIT);

SignalListeners::SignalListeners(asio::io_context &ctx)
    : wake_(ctx, asio::steady_timer::time_point::max()) {}

support::Result<std::unique_ptr<SignalListeners>, std::string>
SignalListeners::install(asio::io_context &ctx) {
  // On failure the early return destroys this object, and the sets already filled give up their
  // signals.
  std::unique_ptr<SignalListeners> listeners(new SignalListeners(ctx));
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    auto &set = listeners->sets_[i].emplace(ctx);
    asio::error_code ec;
    set.add(kSignals[i], ec);
    if (ec) {
      return support::Err{"install signal handler for signal " + std::to_string(kSignals[i]) +
                          ": " + support::osErrorText(ec.value())};
    }
    listeners->listen(i);
  }
  return listeners;
}

void SignalListeners::listen(std::size_t index) {
  sets_[index]->async_wait([this, index](const asio::error_code &ec, int) {
    if (ec) {
      return; // cancelled: the listeners are being destroyed
    }
    // Count first, then wake, so a resumed pending finds the counter raised. A wait reports one
    // delivery, hence the new listen.
    ++counts_[index];
    wake_.cancel();
    listen(index);
  });
}

// After one SIGINT and two SIGTERM, successive calls give 2, 15, 15, then nothing.
std::optional<int> SignalListeners::poll() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (counts_[i] > 0) {
      --counts_[i];
      return kSignals[i];
    }
  }
  return std::nullopt;
}

asio::awaitable<void> SignalListeners::pending() {
  while (counts_ == std::array<unsigned, 4>{}) {
    auto [ec] = co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec; // cancelled by a delivery, or by the caller
    // Both kinds of cancellation end the timer wait alike; only this state tells the caller's
    // apart, and then pending returns possibly without a delivery.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
}

} // namespace kestal::shim
