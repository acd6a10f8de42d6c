/*
 * Raises real signals in the test process and lets an io_context deliver them to SignalListeners.
 * Deliveries are recorded while the context runs; poll then takes them one at a time, and pending
 * lets a coroutine wait for one.
 */
#include "relay_shim/main/signal_listeners.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <csignal>

namespace kestal::shim {
namespace {

// Raised as QUIT, TERM, INT but taken as INT, TERM, QUIT; each delivery is handed out once.
TEST(SignalListeners, DeliveriesAreTakenInListenerOrderNotArrivalOrder) {
  asio::io_context ctx;
  auto listeners = SignalListeners::install(ctx);
  ASSERT_TRUE(listeners.ok()) << listeners.error();
  SignalListeners &l = *listeners.value();
  EXPECT_EQ(l.poll(), std::nullopt);

  ::raise(SIGQUIT);
  ::raise(SIGTERM);
  ::raise(SIGINT);
  ctx.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(l.poll(), SIGINT);
  EXPECT_EQ(l.poll(), SIGTERM);
  EXPECT_EQ(l.poll(), SIGQUIT);
  EXPECT_EQ(l.poll(), std::nullopt);
}

TEST(SignalListeners, PendingWakesOnADelivery) {
  asio::io_context ctx;
  auto listeners = SignalListeners::install(ctx);
  ASSERT_TRUE(listeners.ok());
  SignalListeners &l = *listeners.value();
  bool woke = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await l.pending();
        woke = true;
      },
      asio::detached);
  // Starts the coroutine and lets it suspend. The run ends by timeout with the wait outstanding,
  // so the context is not stopped and can run again without restart().
  ctx.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  ::raise(SIGHUP);
  ctx.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(woke);
  // Waking does not consume the delivery; poll still returns it.
  EXPECT_EQ(l.poll(), SIGHUP);
}

} // namespace
} // namespace kestal::shim
