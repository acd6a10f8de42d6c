/*
 * Checks a byte budget that grants a request whole or not at all, and the leases that hold granted
 * bytes and give them back when reset or destroyed. The first test calls tryTake and give
 * directly, where the caller must return exactly what it took. The others cover waiting: a wait
 * ends once enough is given back, is refused at once above the capacity, and takes nothing when
 * cancelled. The last runs contending takers on a thread pool.
 */
#include "support/memory_budget.hpp"

#include "async_probe.hpp"
#include "support/sleep.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace kestal::support {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::launch;
using testing::Probe;
using testing::runReady;
using testing::runUntil;

TEST(MemoryBudget, TakesAllOrNothingAndCountsWhatIsGivenBack) {
  struct Case {
    std::string_view name;
    std::vector<std::size_t> held; // taken one after the other before the request
    std::size_t request;
    bool granted;
    std::size_t availableAfter;
  };
  // With two times 30 held, 40 are left: a request for 40 leaves 0, while 41 is refused and the 40
  // stay available.
  const Case cases[] = {
      {"fits an empty budget", {}, 60, true, 40},   {"the whole capacity", {}, 100, true, 0},
      {"fits what is left", {30, 30}, 40, true, 0}, {"one byte short", {30, 30}, 41, false, 40},
      {"nothing asked", {100}, 0, true, 0},         {"over the capacity", {}, 101, false, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(100);
    for (std::size_t bytes : c.held) {
      ASSERT_TRUE(budget.tryTake(bytes));
    }
    EXPECT_EQ(budget.tryTake(c.request), c.granted);
    EXPECT_EQ(budget.available(), c.availableAfter);
    // Gives back only what was granted: 30 + 30 + 40 in the third row, but just 30 + 30 in the
    // fourth, where the request failed.
    std::size_t given = c.granted ? c.request : 0;
    for (std::size_t bytes : c.held) {
      given += bytes;
    }
    budget.give(given);
    EXPECT_EQ(budget.available(), 100u);
  }
}

TEST(MemoryBudget, AWaitEndsWhenEnoughIsGivenBackAndNeverForMoreThanTheCapacity) {
  asio::io_context context;
  auto budget = std::make_shared<MemoryBudget>(100);
  BudgetLease held;
  Probe<BudgetLease> first = launch(context, BudgetLease::take(budget, 70));
  runReady(context);
  ASSERT_TRUE(first->has_value());
  // Moves the lease out of the probe, so that held alone decides when the 70 bytes go back.
  held = std::move(**first);
  EXPECT_EQ(held.bytes(), 70u);

  Probe<BudgetLease> waiting = launch(context, BudgetLease::take(budget, 50));
  Probe<BudgetLease> impossible = launch(context, BudgetLease::take(budget, 101));
  runReady(context);
  ASSERT_TRUE(impossible->has_value()) << "more than the capacity is refused at once";
  EXPECT_FALSE((*impossible)->holds());
  EXPECT_FALSE(waiting->has_value()) << "only 30 are free";

  // Takes the last 30 free bytes although the waiting request for 50 came earlier; after that not
  // even one more byte can be had.
  ASSERT_TRUE(held.tryGrow(30));
  EXPECT_FALSE(held.tryGrow(1));
  held.reset(); // all 100 back
  runReady(context);
  ASSERT_TRUE(waiting->has_value());
  EXPECT_EQ((*waiting)->bytes(), 50u);
  EXPECT_EQ(budget->available(), 50u);
  waiting->reset(); // dropping the lease gives its bytes back
  EXPECT_EQ(budget->available(), 100u);
}

TEST(MemoryBudget, ACancelledWaitTakesNothing) {
  asio::io_context context;
  auto budget = std::make_shared<MemoryBudget>(10);
  // Taken without a lease, so these bytes must be given back by hand below.
  ASSERT_TRUE(budget->tryTake(10));
  auto race = [](std::shared_ptr<MemoryBudget> b) -> asio::awaitable<bool> {
    auto outcome = co_await (b->take(5) || sleepFor(10ms));
    // True only if the take finished first and was also granted; a timeout gives false.
    co_return outcome.index() == 0 && std::get<0>(outcome);
  };
  Probe<bool> raced = launch(context, race(budget));
  runUntil(context, [&] { return raced->has_value(); });
  EXPECT_FALSE(**raced);
  // Were the cancelled wait still in line, it would take 5 of these bytes and leave 5 available,
  // not 10.
  budget->give(10);
  EXPECT_EQ(budget->available(), 10u);
}

// Many tasks on several threads each want more than half the budget: they can only go one at a
// time, and every one of them gets its turn.
TEST(MemoryBudget, ContendingTakersAllFinishWithoutDeadlock) {
  constexpr int kTakers = 16;
  constexpr int kRounds = 20;
  asio::thread_pool pool(4);
  auto budget = std::make_shared<MemoryBudget>(100);
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<int> done{0};
  // Captures the test's locals by reference, so the lambda and the locals must outlive the
  // coroutines; pool.join() below sees to that.
  auto taker = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      BudgetLease lease = co_await BudgetLease::take(budget, 60);
      EXPECT_TRUE(lease.holds());
      const int now = ++inside;
      int seen = mostInside.load();
      // Raises the recorded maximum. A failed exchange reloads seen, so the loop ends when the
      // stored value is at least now.
      while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
      }
      // Sleeps while holding the lease, which gives other takers time to pile up behind it.
      co_await sleepFor(100us);
      // Must come before the lease ends with the round; otherwise the next taker could get in
      // while this one still counts, and the maximum could reach 2.
      --inside;
    }
    ++done;
  };
  for (int i = 0; i < kTakers; ++i) {
    asio::co_spawn(asio::make_strand(pool), taker(), asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), kTakers);
  // Two leases of 60 would need 120 of the 100 bytes, so no two takers may ever be inside
  // together.
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_EQ(budget->available(), 100u);
}

} // namespace
} // namespace kestal::support
