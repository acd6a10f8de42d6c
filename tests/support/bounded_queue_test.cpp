/*
 * Exercises a bounded queue whose copyable producer handles feed one consumer: waiting when full,
 * delivery in order, the end of the stream, closing, and operations cancelled by a timeout. Sends
 * and receives are launched as probes on an io_context, and they make no progress until runReady
 * or runUntil drives it, so the order of launches and drives sets up each state. The probes are
 * then compared as short texts, where "pending" means still suspended. tryReceive needs no driving
 * and looks at the queue directly.
 */
#include "support/bounded_queue.hpp"

#include "async_probe.hpp"
#include "support/sleep.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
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

using SendProbe = Probe<Result<Unit, QueueError>>;
using ReceiveProbe = Probe<Result<int, QueueError>>;

// Races a send against a timer. The || operator cancels the loser and gives a variant: index 0
// holds the send's Result, index 1 means the timer came first. A send that ends in an error also
// wins, so this can return "Closed" as well as "ok". The producer comes by value, so the coroutine
// keeps a handle of its own while it waits.
asio::awaitable<std::string> sendOrTimeout(QueueProducer<int> producer, int value,
                                           std::chrono::milliseconds timeout) {
  auto winner = co_await (producer.send(value) || sleepFor(timeout));
  if (winner.index() == 1)
    co_return "timeout";
  co_return describe(std::get<0>(winner));
}

// Same race for a receive. The consumer is passed by pointer and stays with the caller, who must
// keep it alive until the race has ended.
asio::awaitable<std::string> receiveOrTimeout(const QueueConsumer<int> *consumer,
                                              std::chrono::milliseconds timeout) {
  auto winner = co_await (consumer->receive() || sleepFor(timeout));
  if (winner.index() == 1)
    co_return "timeout";
  co_return describe(std::get<0>(winner));
}

// Puts a space after each text, the last one too, so expected strings must end in a space.
std::string pendingOrDone(const std::vector<SendProbe> &sends) {
  std::string out;
  for (const auto &s : sends)
    out += describe(s) + " ";
  return out;
}

TEST(BoundedQueue, FullQueueSuspendsTheNextSenderUntilTheConsumerTakesOne) {
  struct Case {
    std::string_view name;
    std::size_t capacity;
    std::size_t completedWhileFull;
  };
  const Case cases[] = {
      {"write queue toward tsgo", 256, 256},
      {"connection outbound queue", 64, 64},
      {"single slot", 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto queue = makeBoundedQueue<int>(context.get_executor(), c.capacity);
    std::vector<SendProbe> sends;
    // The inclusive bound launches one send more than fits: capacity 64 gives values 0 to 64,
    // which is 65 sends, and the last one has to wait.
    for (std::size_t i = 0; i <= c.capacity; ++i)
      sends.push_back(launch(context, queue.producer.send(static_cast<int>(i))));
    runReady(context);

    std::size_t completed = 0;
    for (const auto &s : sends)
      completed += s->has_value() ? 1 : 0;
    EXPECT_EQ(completed, c.completedWhileFull);
    EXPECT_EQ(describe(sends.back()), "pending");

    // Taking an item frees the slot at once, but the waiting sender's coroutine resumes only when
    // the context is driven again, hence the runReady before its probe is read.
    EXPECT_EQ(describe(queue.consumer.tryReceive()), "value 0");
    runReady(context);
    EXPECT_EQ(describe(sends.back()), "ok");

    // Everything else arrives in the order it was sent, the waiting sender's item last.
    for (std::size_t i = 1; i <= c.capacity; ++i) {
      auto item = queue.consumer.tryReceive();
      ASSERT_TRUE(item.ok());
      EXPECT_EQ(item.value(), static_cast<int>(i));
    }
    // The drained queue reports Empty and not Ended, because queue.producer is still alive.
    EXPECT_EQ(describe(queue.consumer.tryReceive()), "Empty");
  }
}

TEST(BoundedQueue, ConsumerSeesTheEndOnlyAfterDrainingWhatWasQueued) {
  struct Case {
    std::string_view name;
    std::size_t capacity;
    int items;
    bool parkConsumerFirst;
    // Its length also sets how many receives are made. A second "Ended" checks that the end is
    // reported again on a further receive.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"consumer parked on an empty queue wakes", 4, 0, true, {"Ended", "Ended"}},
      {"full buffer drains first",
       3,
       3,
       false,
       {"value 0", "value 1", "value 2", "Ended", "Ended"}},
      {"part-full buffer drains first", 8, 2, false, {"value 0", "value 1", "Ended"}},
      {"send still waiting for room is delivered",
       1,
       3,
       false,
       {"value 0", "value 1", "value 2", "Ended"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto queue = makeBoundedQueue<int>(context.get_executor(), c.capacity);
    std::vector<SendProbe> sends;
    for (int i = 0; i < c.items; ++i)
      sends.push_back(launch(context, queue.producer.send(i)));
    std::vector<ReceiveProbe> receives;
    // Launched before the producer is reset, so this receive is already waiting when the end comes
    // and has to be woken by it.
    if (c.parkConsumerFirst)
      receives.push_back(launch(context, queue.consumer.receive()));
    runReady(context);

    // The sends hold producer counts of their own while they wait.
    queue.producer.reset();
    runReady(context);
    // Receives run one at a time until there are as many as wanted texts; a parked one counts as
    // the first. With capacity 1 and three items, each receive makes room for the next waiting
    // send, giving 0, 1, 2 and then Ended.
    while (receives.size() < c.want.size()) {
      receives.push_back(launch(context, queue.consumer.receive()));
      runReady(context);
    }

    std::vector<std::string> got;
    for (const auto &r : receives)
      got.push_back(describe(r));
    EXPECT_EQ(got, c.want);
    for (const auto &s : sends)
      EXPECT_EQ(describe(s), "ok");
  }
}

TEST(BoundedQueue, EndWaitsForTheLastOfSeveralProducers) {
  asio::io_context context;
  auto queue = makeBoundedQueue<int>(context.get_executor(), 8);
  QueueProducer<int> second = queue.producer;
  QueueProducer<int> third = second;
  // The probes of these sends are dropped; the coroutines still run, and the values received below
  // prove it.
  launch(context, queue.producer.send(1));
  launch(context, second.send(2));
  launch(context, third.send(3));
  runReady(context);
  queue.producer.reset();
  second.reset();

  EXPECT_EQ(describe(queue.consumer.tryReceive()), "value 1");
  EXPECT_EQ(describe(queue.consumer.tryReceive()), "value 2");
  EXPECT_EQ(describe(queue.consumer.tryReceive()), "value 3");
  // Two of three handles are gone, yet the drained queue is Empty and not Ended, since third still
  // counts as a producer.
  EXPECT_EQ(describe(queue.consumer.tryReceive()), "Empty");
  auto parked = launch(context, queue.consumer.receive());
  runReady(context);
  EXPECT_EQ(describe(parked), "pending");

  // Assigning an empty handle lets go of the last producer, just as reset() does, and must wake
  // the parked receive.
  third = QueueProducer<int>{};
  runReady(context);
  EXPECT_EQ(describe(parked), "Ended");
  EXPECT_EQ(describe(queue.consumer.tryReceive()), "Ended");
}

TEST(BoundedQueue, SendCountsAsAProducerUntilItCompletes) {
  asio::io_context context;
  auto queue = makeBoundedQueue<int>(context.get_executor(), 4);
  // The operation is made, then its handle goes, and only then does it start.
  auto send = queue.producer.send(5);
  // No handle is left now, only the operation that has not started. If that did not count as a
  // producer, first would get "Ended" below instead of staying pending.
  queue.producer.reset();
  auto first = launch(context, queue.consumer.receive());
  runReady(context);
  EXPECT_EQ(describe(first), "pending");

  auto sent = launch(context, std::move(send));
  runReady(context);
  // The finished send has given up its count and no producer remains, so this receive finds the
  // end.
  auto second = launch(context, queue.consumer.receive());
  runReady(context);
  EXPECT_EQ(describe(sent), "ok");
  EXPECT_EQ(describe(first), "value 5");
  EXPECT_EQ(describe(second), "Ended");
}

TEST(BoundedQueue, ClosingFailsWaitingSendersAndEveryLaterSend) {
  struct Case {
    std::string_view name;
    bool destroyConsumer;
  };
  const Case cases[] = {
      {"consumer closes", false},
      {"consumer goes away", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto queue = makeBoundedQueue<int>(context.get_executor(), 2);
    std::vector<SendProbe> sends;
    for (int i = 0; i < 5; ++i)
      sends.push_back(launch(context, queue.producer.send(i)));
    runReady(context);
    // Capacity 2 takes values 0 and 1; the other three sends wait for room.
    EXPECT_EQ(pendingOrDone(sends), "ok ok pending pending pending ");

    if (c.destroyConsumer)
      queue.consumer = QueueConsumer<int>{};
    else
      queue.consumer.close();
    runReady(context);
    // Sends that had completed stay "ok" although nobody received their items; only the waiting
    // ones fail.
    EXPECT_EQ(pendingOrDone(sends), "ok ok Closed Closed Closed ");

    auto late = launch(context, queue.producer.send(9));
    runReady(context);
    EXPECT_EQ(describe(late), "Closed");
    // In the other case the handle was replaced by an empty one, so there is no consumer left to
    // ask.
    if (!c.destroyConsumer) {
      // Values 0 and 1 were accepted but never taken, and the consumer still gets Closed: its own
      // close discards what was queued.
      EXPECT_EQ(describe(queue.consumer.tryReceive()), "Closed");
      auto receive = launch(context, queue.consumer.receive());
      runReady(context);
      EXPECT_EQ(describe(receive), "Closed");
    }
  }
}

TEST(BoundedQueue, OperationsThatLoseARaceLeaveTheQueueWorking) {
  asio::io_context context;
  auto queue = makeBoundedQueue<int>(context.get_executor(), 1);

  // A send waiting for room gives up; its item must not appear later.
  launch(context, queue.producer.send(0));
  // Launched after send(0), which takes the only slot, so this send has to wait until its timer
  // fires.
  auto sendRace = launch(context, sendOrTimeout(queue.producer, 1, 5ms));
  runUntil(context, [&] { return sendRace->has_value(); });
  EXPECT_EQ(describe(sendRace), "timeout");
  // Taking value 0 frees the slot. Were the abandoned send still in line, its value 1 would now
  // move in and the next call would not report Empty.
  EXPECT_EQ(describe(queue.consumer.tryReceive()), "value 0");
  EXPECT_EQ(describe(queue.consumer.tryReceive()), "Empty");

  // A receive on the empty queue gives up; the queue still carries items in order.
  auto receiveRace = launch(context, receiveOrTimeout(&queue.consumer, 5ms));
  runUntil(context, [&] { return receiveRace->has_value(); });
  EXPECT_EQ(describe(receiveRace), "timeout");
  // Value 2 fills the slot and 3 waits for room. The receives are driven one after the other, so
  // the single consumer never has two of them waiting at once.
  auto second = launch(context, queue.producer.send(2));
  auto third = launch(context, queue.producer.send(3));
  auto got2 = launch(context, queue.consumer.receive());
  runReady(context);
  auto got3 = launch(context, queue.consumer.receive());
  runReady(context);
  EXPECT_EQ(describe(got2), "value 2");
  EXPECT_EQ(describe(got3), "value 3");
  EXPECT_EQ(describe(second), "ok");
  EXPECT_EQ(describe(third), "ok");

  // And the end still arrives after a cancelled receive.
  queue.producer.reset();
  auto end = launch(context, queue.consumer.receive());
  runReady(context);
  EXPECT_EQ(describe(end), "Ended");
}

TEST(BoundedQueue, SendWinsARaceWhenThereIsRoom) {
  asio::io_context context;
  auto queue = makeBoundedQueue<int>(context.get_executor(), 4);
  // The long timeout cannot decide this race. The test ends promptly only because the winning send
  // cancels the timer.
  auto race = launch(context, sendOrTimeout(queue.producer, 5, 60'000ms));
  runUntil(context, [&] { return race->has_value(); });
  EXPECT_EQ(describe(race), "ok");
  EXPECT_EQ(describe(queue.consumer.tryReceive()), "value 5");
}

} // namespace
} // namespace kestal::support
