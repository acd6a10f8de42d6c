/*
 * Runs coroutine bodies as tasks and checks how they end: by themselves, by an abort, or by an
 * exception, which stops the program in builds with assertions. A task starts with spawnTask, is
 * told to stop with abort, and is waited for with join. The work happens when the io_context is
 * run, so each test does that before it looks at the result.
 */
#include "support/task.hpp"

#include "async_probe.hpp"
#include "support/bounded_queue.hpp"
#include "support/sleep.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestal::support {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::describe;
using testing::launch;
using testing::runReady;
using testing::runUntil;

// Waits for one item, like a writer draining its queue, and records how the wait ended.
asio::awaitable<void> receiveOnce(QueueConsumer<int> consumer, std::shared_ptr<std::string> seen) {
  *seen = describe(co_await consumer.receive());
}

TEST(Task, AbortEndsATaskBlockedInAQueueReceive) {
  struct Case {
    std::string_view name;
    bool runBeforeAbort;
    bool endQueueFirst;
    std::string wantSeen;
  };
  const Case cases[] = {
      {"aborted while it waits", true, false, "Cancelled"},
      {"aborted before it first ran", false, false, "Cancelled"},
      {"aborted after it ended by itself", true, true, "Ended"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto queue = makeBoundedQueue<int>(context.get_executor(), 4);
    auto seen = std::make_shared<std::string>("not run");
    Task task = spawnTask(context.get_executor(), receiveOnce(std::move(queue.consumer), seen));
    if (c.endQueueFirst)
      queue.producer.reset();
    if (c.runBeforeAbort) {
      runReady(context);
      // The task can have ended here only if the queue was ended first; otherwise it is suspended
      // in receive, which is the state the abort has to break.
      EXPECT_EQ(task.finished(), c.endQueueFirst);
    }

    task.abort();
    // Joined from a different strand than the task's own.
    auto joined = launch(asio::make_strand(context), task.join());
    runReady(context);
    // Even a task aborted before its first run replaces "not run": the body starts, and its first
    // await returns Cancelled.
    EXPECT_EQ(*seen, c.wantSeen);
    EXPECT_TRUE(task.finished());
    ASSERT_TRUE(joined->has_value());
    EXPECT_TRUE(**joined);
  }
}

asio::awaitable<void> sleepRounds(std::shared_ptr<int> rounds) {
  for (int i = 0; i < 3; ++i) {
    // An hour per round is far longer than the test, so a round can end only through the
    // cancellation.
    co_await sleepFor(3'600'000ms);
    ++*rounds;
  }
}

TEST(Task, BodyThatAwaitsAgainAfterAnAbortStillEnds) {
  asio::io_context context;
  auto rounds = std::make_shared<int>(0);
  Task task = spawnTask(asio::make_strand(context), sleepRounds(rounds));
  runReady(context);
  task.abort();
  runUntil(context, [&] { return task.finished(); });
  // The cancelled sleep returned and the loop went on once; its next await ended the task.
  EXPECT_EQ(*rounds, 1);
  EXPECT_TRUE(task.finished());
}

asio::awaitable<std::string> joinOrTimeout(Task task, std::chrono::milliseconds timeout) {
  auto winner = co_await (task.join() || sleepFor(timeout));
  co_return winner.index() == 1 ? "timeout" : "joined";
}

TEST(Task, JoinCanLoseARaceAndBeRepeated) {
  asio::io_context context;
  auto queue = makeBoundedQueue<int>(context.get_executor(), 4);
  auto seen = std::make_shared<std::string>();
  Task task = spawnTask(context.get_executor(), receiveOnce(std::move(queue.consumer), seen));
  auto first = launch(context, joinOrTimeout(task, 5ms));
  runUntil(context, [&] { return first->has_value(); });
  EXPECT_EQ(**first, "timeout");
  // Losing the race cancels the join, not the task, so the same task can be joined again below.
  EXPECT_FALSE(task.finished());

  launch(context, queue.producer.send(42));
  auto second = launch(context, joinOrTimeout(task, 60'000ms));
  runUntil(context, [&] { return second->has_value(); });
  EXPECT_EQ(**second, "joined");
  EXPECT_EQ(*seen, "value 42");
}

// Has no user when NDEBUG is set, because the death test then skips without naming it.
[[maybe_unused]] asio::awaitable<void> throwAfterAWait() {
  co_await sleepFor(0ms);
  throw std::runtime_error("bug");
}

TEST(TaskDeathTest, ExceptionEscapingABodyIsCaughtLoudly) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is an assertion";
#else
  // The threadsafe style runs the test binary anew for the child process instead of continuing
  // from a fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context context;
        spawnTask(context.get_executor(), throwAfterAWait());
        context.run();
      },
      "an exception escaped a task body");
#endif
}

} // namespace
} // namespace kestal::support
