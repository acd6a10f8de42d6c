// Many tasks on four threads racing the support primitives against each other and against
// timers; meant to run under ThreadSanitizer as well. Outcomes may vary from run to run, so the
// checks are invariants: nothing lost, nothing duplicated, nothing out of order per producer,
// every outcome one of the allowed ones, every task ended.
#include "support/bounded_queue.hpp"
#include "support/one_shot.hpp"
#include "support/sleep.hpp"
#include "support/task.hpp"
#include "support/watched.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace kestal::support {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Used both as the number of running threads and as the concurrency hint of each io_context.
constexpr int kThreads = 4;

// run() returns once the context is out of work, so tasks must be spawned before this is called.
// Joining the threads also makes their plain writes visible to the checks that follow.
void runOnThreads(asio::io_context &context) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&context] { context.run(); });
  for (auto &t : threads)
    t.join();
}

// Hops through the executor a few times so that tasks interleave differently.
asio::awaitable<void> hop(int times) {
  for (int i = 0; i < times; ++i)
    co_await asio::post(asio::use_awaitable);
}

struct Item {
  int producer = 0;
  int sequence = 0;
};

// Holds its own producer handle, released when the coroutine ends. Sequences run from 0 to count -
// 1; with 2000 items it hops 21 times, at 0, 97 and so on up to 1940.
asio::awaitable<void> produce(QueueProducer<Item> producer, int id, int count) {
  for (int i = 0; i < count; ++i) {
    auto sent = co_await producer.send(Item{id, i});
    EXPECT_TRUE(sent.ok());
    if (i % 97 == 0)
      co_await hop(1);
  }
}

// Plain fields suffice: only the one consumer coroutine writes them, and the test reads them after
// the threads are joined.
struct ConsumerLog {
  // The sequence expected next, indexed by producer id. It must be sized before consume starts, as
  // at() throws on an id out of range.
  std::vector<int> nextSequence;
  int received = 0;
  bool outOfOrder = false;
  bool ended = false;
};

asio::awaitable<void> consume(QueueConsumer<Item> consumer, std::shared_ptr<ConsumerLog> log) {
  for (;;) {
    auto item = co_await consumer.receive();
    if (!item.ok()) {
      log->ended = item.error() == QueueError::Ended;
      co_return;
    }
    int &next = log->nextSequence.at(item.value().producer);
    // A gap or a repeat sets the flag, and it stays set. Order is checked per producer only, since
    // items of different producers may interleave freely.
    log->outOfOrder |= item.value().sequence != next;
    next = item.value().sequence + 1;
    ++log->received;
  }
}

// Eight producers with 2000 items each make the 16000 expected below. The 64 slots are far fewer,
// so producers can meet a full queue.
TEST(ConcurrencyStress, ManyProducersOnOwnStrandsFeedOneConsumerThroughASmallQueue) {
  constexpr int kProducers = 8;
  constexpr int kItems = 2000;
  asio::io_context context(kThreads);
  auto queue = makeBoundedQueue<Item>(context.get_executor(), 64);
  auto log = std::make_shared<ConsumerLog>();
  log->nextSequence.assign(kProducers, 0);
  Task consumer = spawnTask(context.get_executor(), consume(std::move(queue.consumer), log));
  for (int p = 0; p < kProducers; ++p)
    spawnTask(context.get_executor(), produce(queue.producer, p, kItems));
  // Drops the test's own handle, so that the end comes when the last produce task finishes. With
  // it still alive the consumer would not see Ended.
  queue.producer.reset();
  runOnThreads(context);

  EXPECT_TRUE(consumer.finished());
  EXPECT_TRUE(log->ended);
  EXPECT_FALSE(log->outOfOrder);
  EXPECT_EQ(log->received, 16000);
}

// Atomic because tasks on several threads count into it at the same time.
struct RaceTally {
  std::atomic<int> values{0};
  std::atomic<int> closed{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> wrong{0};
};

// With drop set, the sender is destroyed unsent along with the coroutine, which the receiver sees
// as Closed.
asio::awaitable<void> replyLater(OneShotSender<int> sender, int value, int hops, bool drop) {
  co_await hop(hops);
  if (!drop)
    sender.send(value);
}

// Adds to exactly one counter per request, which is what lets the test check the sum. A wrong
// value and an unexpected error both go to wrong.
asio::awaitable<void> awaitReply(OneShotReceiver<int> receiver, int expected,
                                 std::chrono::milliseconds timeout,
                                 std::shared_ptr<RaceTally> tally) {
  auto winner = co_await (receiver.receive() || sleepFor(timeout));
  if (winner.index() == 1) {
    ++tally->timeouts;
    co_return;
  }
  const auto &reply = std::get<0>(winner);
  if (reply.ok())
    ++(reply.value() == expected ? tally->values : tally->wrong);
  else if (reply.error() == OneShotError::Closed)
    ++tally->closed;
  else
    ++tally->wrong;
}

TEST(ConcurrencyStress, OneShotRepliesRaceTimeoutsAcrossThreads) {
  constexpr int kRequests = 600;
  asio::io_context context(kThreads);
  auto tally = std::make_shared<RaceTally>();
  int dropped = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto [sender, receiver] = makeOneShot<int>(context.get_executor());
    // Every fifth request is dropped, 120 of 600. Timeouts cycle through 0, 1 and 2 ms and hops
    // through 0 to 3, so replies and timers finish in varying order.
    bool drop = i % 5 == 0;
    dropped += drop ? 1 : 0;
    spawnTask(context.get_executor(),
              awaitReply(std::move(receiver), i, std::chrono::milliseconds(i % 3), tally));
    spawnTask(context.get_executor(), replyLater(std::move(sender), i, i % 4, drop));
  }
  runOnThreads(context);

  EXPECT_EQ(tally->wrong.load(), 0);
  EXPECT_EQ(tally->values + tally->closed + tally->timeouts, kRequests);
  // Upper bounds only, as a timer may beat any reply or drop: at most 120 closed and 480 values.
  EXPECT_LE(tally->closed.load(), dropped);
  EXPECT_LE(tally->values.load(), kRequests - dropped);
}

asio::awaitable<void> bump(WatchedSetter<int> setter, int times) {
  for (int i = 0; i < times; ++i) {
    // The comma expression increments v and then returns true from the callback.
    setter.update([](int &v) { return ++v, true; });
    if (i % 50 == 0)
      co_await hop(1);
  }
}

// Waits with >= but counts only an exact match, so total has to be the final value; a smaller one
// could be passed before the waiter looks.
asio::awaitable<void> awaitTotal(Watched<int> watched, int total,
                                 std::shared_ptr<std::atomic<int>> seen) {
  auto reached = [total](int v) { return v >= total; };
  auto outcome = co_await watched.waitUntil(reached);
  if (outcome.ok() && outcome.value() == total)
    ++*seen;
}

asio::awaitable<void> countChanges(Watched<int> watched,
                                   std::shared_ptr<std::atomic<int>> closedSeen) {
  std::uint64_t version = 0;
  for (;;) {
    auto change = co_await watched.changedSince(version);
    if (change == WatchChange::Closed) {
      ++*closedSeen;
      co_return;
    }
    // Takes the version from a fresh snapshot, so changes made since the wake are folded in and do
    // not cause a wake each.
    version = watched.snapshot().version;
  }
}

TEST(ConcurrencyStress, WatchedValueChangedFromManyThreadsWakesEveryWaiter) {
  constexpr int kSetters = 4;
  constexpr int kBumps = 500;
  constexpr int kWaiters = 6;
  asio::io_context context(kThreads);
  auto pair = makeWatched(0);
  auto reachedTotal = std::make_shared<std::atomic<int>>(0);
  auto sawClose = std::make_shared<std::atomic<int>>(0);
  for (int w = 0; w < kWaiters; ++w) {
    // The 2000 is kSetters times kBumps, 4 times 500, and has to change with them.
    spawnTask(context.get_executor(), awaitTotal(pair.watched, 2000, reachedTotal));
    spawnTask(context.get_executor(), countChanges(pair.watched, sawClose));
  }
  for (int s = 0; s < kSetters; ++s)
    spawnTask(context.get_executor(), bump(pair.setter, kBumps));
  // The remaining setters belong to the bump tasks, so the value closes when the last of those
  // ends and countChanges can return.
  pair.setter.reset();
  runOnThreads(context);

  EXPECT_EQ(pair.watched.get(), 2000);
  EXPECT_EQ(reachedTotal->load(), kWaiters);
  EXPECT_EQ(sawClose->load(), kWaiters);
}

asio::awaitable<void> waitForever(QueueConsumer<int> consumer) {
  (void)co_await consumer.receive();
}

asio::awaitable<void> abortAndJoin(std::vector<Task> tasks,
                                   std::shared_ptr<std::atomic<int>> joined) {
  // Aborts the whole batch before joining any of it, so the aborts are not held back by waiting
  // for a task to end.
  for (auto &t : tasks)
    t.abort();
  for (auto &t : tasks)
    if (co_await t.join())
      ++*joined;
}

TEST(ConcurrencyStress, TasksAbortedFromOtherThreadsAllEnd) {
  constexpr int kTasks = 64;
  constexpr int kAborters = 4;
  asio::io_context context(kThreads);
  // Holding the producers keeps the queues open. Otherwise each receive would see the end and its
  // task would finish without being aborted.
  std::vector<QueueProducer<int>> keepOpen;
  std::vector<std::vector<Task>> batches(kAborters);
  std::vector<Task> all;
  for (int i = 0; i < kTasks; ++i) {
    auto queue = makeBoundedQueue<int>(context.get_executor(), 1);
    keepOpen.push_back(std::move(queue.producer));
    Task t = spawnTask(context.get_executor(), waitForever(std::move(queue.consumer)));
    // Deals the 64 tasks out in four batches of 16. The copy in all refers to the same task and is
    // used for the final check.
    batches[i % kAborters].push_back(t);
    all.push_back(t);
  }
  auto joined = std::make_shared<std::atomic<int>>(0);
  for (auto &batch : batches)
    spawnTask(context.get_executor(), abortAndJoin(std::move(batch), joined));
  runOnThreads(context);

  EXPECT_EQ(joined->load(), kTasks);
  for (const Task &t : all)
    EXPECT_TRUE(t.finished());
}

} // namespace
} // namespace kestal::support
