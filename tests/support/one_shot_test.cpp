/*
 * Checks a channel that carries at most one value from a sender to a receiver, and what each side
 * sees when the other goes away. Each test builds its own io_context, starts coroutines with
 * launch, and drives them with runReady or runUntil, so the order of sends, drops and waits is set
 * by the test. Outcomes are turned into text by describe, which lets a value, an error and a wait
 * that has not ended be compared in the same way.
 */
#include "support/one_shot.hpp"

#include "async_probe.hpp"
#include "support/sleep.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::support {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::describe;
using testing::launch;
using testing::Probe;
using testing::runReady;
using testing::runUntil;

enum class Step { Send, DropSender, Receive };

TEST(OneShot, ReceiverGetsTheValueOrClosedWhenTheSenderGoesWithoutOne) {
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    std::string want;
  };
  const Case cases[] = {
      {"sent before the wait", {Step::Send, Step::Receive}, "value 7"},
      {"sent during the wait", {Step::Receive, Step::Send}, "value 7"},
      {"sender dropped during the wait", {Step::Receive, Step::DropSender}, "Closed"},
      {"sender dropped before the wait", {Step::DropSender, Step::Receive}, "Closed"},
      {"sender dropped after sending", {Step::Send, Step::DropSender, Step::Receive}, "value 7"},
      {"second send ignored", {Step::Send, Step::Send, Step::Receive}, "value 7"},
      {"still waiting", {Step::Receive}, "pending"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto [sender, receiver] = makeOneShot<int>(context.get_executor());
    Probe<Result<int, OneShotError>> outcome;
    // Counts up so that two sends carry different values: with Send, Send, Receive the calls pass
    // 7 and then 8, and the wanted "value 7" shows that the second did not replace the first.
    int next = 7;
    for (Step step : c.steps) {
      switch (step) {
      case Step::Send:
        sender.send(next++);
        break;
      case Step::DropSender:
        // Assigning an empty sender gives up the old one, which is how the receiver learns that no
        // value will come.
        sender = OneShotSender<int>{};
        break;
      case Step::Receive:
        // The receiver waits on a strand of its own, as a control connection would.
        outcome = launch(asio::make_strand(context), receiver.receive());
        break;
      }
      // Running the context after each step makes the order real: in Receive, Send the receive is
      // already suspended when the value arrives.
      runReady(context);
    }
    EXPECT_EQ(describe(outcome), c.want);
  }
}

TEST(OneShot, TryReceiveTellsEmptyFromClosed) {
  struct Case {
    std::string_view name;
    bool send;
    bool dropSender;
    std::string want;
  };
  const Case cases[] = {
      {"nothing yet", false, false, "Empty"},
      {"value sent", true, false, "value 3"},
      {"sender gone without a value", false, true, "Closed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto [sender, receiver] = makeOneShot<int>(context.get_executor());
    if (c.send)
      sender.send(3);
    if (c.dropSender)
      sender = OneShotSender<int>{};
    EXPECT_EQ(describe(receiver.tryReceive()), c.want);
  }
}

TEST(OneShot, ReceiveAfterTheValueWasTakenIsClosed) {
  asio::io_context context;
  auto [sender, receiver] = makeOneShot<int>(context.get_executor());
  sender.send(1);
  auto first = launch(context, receiver.receive());
  runReady(context);
  auto second = launch(context, receiver.receive());
  runReady(context);
  EXPECT_EQ(describe(first), "value 1");
  EXPECT_EQ(describe(second), "Closed");
}

asio::awaitable<std::string> receiveOrTimeout(OneShotReceiver<int> receiver,
                                              std::chrono::milliseconds timeout) {
  // The || operator cancels the branch that loses and waits for it to finish; index 0 is the
  // receive and index 1 the sleep. The receiver is a by-value parameter, so it is destroyed with
  // this coroutine, which leaves the sender without a peer.
  auto winner = co_await (receiver.receive() || sleepFor(timeout));
  if (winner.index() == 1)
    co_return "timeout";
  co_return describe(std::get<0>(winner));
}

TEST(OneShot, AbandonedReceiverMakesALateSendHarmless) {
  struct Case {
    std::string_view name;
    bool dropSenderInstead;
  };
  const Case cases[] = {
      {"late value", false},
      {"late drop of the sender", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto [sender, receiver] = makeOneShot<int>(context.get_executor());
    auto race = launch(context, receiveOrTimeout(std::move(receiver), 5ms));
    runUntil(context, [&] { return race->has_value(); });
    EXPECT_EQ(describe(race), "timeout");

    if (c.dropSenderInstead)
      sender = OneShotSender<int>{};
    else
      sender.send(4);
    EXPECT_FALSE(sender);
    // Nothing may be left to run: no handler was queued for the gone receiver.
    context.restart();
    // A context that has run out of work is stopped, and poll would then return 0 without looking
    // at its queue; the restart above gives this check its meaning.
    EXPECT_EQ(context.poll(), 0u);
  }
}

TEST(OneShot, ReceiveWinsARaceWhenTheValueComes) {
  asio::io_context context;
  auto [sender, receiver] = makeOneShot<int>(context.get_executor());
  auto race = launch(context, receiveOrTimeout(std::move(receiver), 60'000ms));
  runReady(context);
  sender.send(11);
  runUntil(context, [&] { return race->has_value(); });
  EXPECT_EQ(describe(race), "value 11");
}

} // namespace
} // namespace kestal::support
