/*
 * Checks a shared value with a version number that several readers can wait on, and how those
 * waits end. A setter changes the value, each real change raises the version and wakes the
 * waiters, and the loss of the last setter closes it. Where a wait must be suspended first, the
 * tests run the io_context before they change the value, so the order of waiting and changing is
 * theirs to choose.
 */
#include "support/watched.hpp"

#include "async_probe.hpp"
#include "support/sleep.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

TEST(Watched, EveryWaiterOnEveryExecutorWakesOnAChangeOrWhenTheLastSetterGoes) {
  struct Case {
    std::string_view name;
    std::function<void(WatchedSetter<int> &first, WatchedSetter<int> &second)> act;
    std::string want;
    std::uint64_t wantVersion;
    bool wantClosed;
  };
  // The initial value is 0, so set(0) is no change and leaves the version at 0. For update the
  // lambda's return value decides, and two changes made before the waiters run again give version
  // 2 but a single Changed result.
  const Case cases[] = {
      {"set to a new value", [](auto &s, auto &) { s.set(1); }, "Changed", 1, false},
      {"set to the same value", [](auto &s, auto &) { s.set(0); }, "pending", 0, false},
      {"update reporting a change",
       [](auto &s, auto &) { s.update([](int &v) { return ++v, true; }); }, "Changed", 1, false},
      {"update reporting none", [](auto &s, auto &) { s.update([](int &) { return false; }); },
       "pending", 0, false},
      {"two changes count twice",
       [](auto &s, auto &t) {
         s.set(1);
         t.set(2);
       },
       "Changed", 2, false},
      {"one of two setters goes", [](auto &s, auto &) { s.reset(); }, "pending", 0, false},
      {"both setters go",
       [](auto &s, auto &t) {
         s.reset();
         t.reset();
       },
       "Closed", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto [first, watched] = makeWatched(0);
    // A copy counts as a further setter of the same value, so closing takes the reset of both.
    WatchedSetter<int> second = first;
    std::vector<Probe<WatchChange>> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.push_back(launch(asio::make_strand(context), watched.changedSince(0)));
    // Brings all three waits to their suspension; without it they would first look at the value
    // after the change and never have to be woken.
    runReady(context);
    c.act(first, second);
    runReady(context);
    for (const auto &w : waiters)
      EXPECT_EQ(describe(w), c.want);
    EXPECT_EQ(watched.snapshot().version, c.wantVersion);
    EXPECT_EQ(watched.closed(), c.wantClosed);
  }
}

TEST(Watched, WaitUntilReturnsTheFirstValueThatSatisfiesOrClosed) {
  struct Case {
    std::string_view name;
    int initial;
    std::vector<int> sets;
    bool dropSetter;
    bool waitAfterwards;
    std::string want;
  };
  const Case cases[] = {
      {"already satisfied", 5, {}, false, false, "value 5"},
      {"satisfied after a few changes", 0, {1, 2, 3, 8}, false, false, "value 3"},
      {"a later value is not reported", 0, {9, 4}, false, false, "value 9"},
      {"never satisfied", 0, {1, 2}, false, false, "pending"},
      {"setters gone while unsatisfied", 0, {1}, true, false, "Closed"},
      {"closed before the wait, unsatisfied", 0, {2}, true, true, "Closed"},
      {"closed before the wait, satisfied", 0, {4}, true, true, "value 4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto [setter, watched] = makeWatched(c.initial);
    auto atLeastThree = [](int v) { return v >= 3; };
    Probe<Result<int, WatchError>> waiter;
    if (!c.waitAfterwards)
      waiter = launch(context, watched.waitUntil(atLeastThree));
    runReady(context);
    // The context runs after each set so that the waiter can look at each value in turn. With 1,
    // 2, 3, 8 it stops at 3; with 9, 4 it has finished on 9 before the 4 is stored.
    for (int v : c.sets) {
      setter.set(v);
      runReady(context);
    }
    if (c.dropSetter)
      setter.reset();
    // After closing, the stored value is still tested first: 4 satisfies the predicate and is
    // returned, 2 does not and gives Closed.
    if (c.waitAfterwards)
      waiter = launch(context, watched.waitUntil(atLeastThree));
    runReady(context);
    EXPECT_EQ(describe(waiter), c.want);
  }
}

asio::awaitable<std::string> waitOrTimeout(Watched<bool> watched,
                                           std::chrono::milliseconds timeout) {
  auto isTrue = [](bool v) { return v; };
  auto winner = co_await (watched.waitUntil(isTrue) || sleepFor(timeout));
  if (winner.index() == 1)
    co_return "timeout";
  co_return describe(std::get<0>(winner));
}

TEST(Watched, WaitThatLosesARaceLeavesNoWaiterBehind) {
  asio::io_context context;
  auto [setter, watched] = makeWatched(false);
  auto race = launch(context, waitOrTimeout(watched, 5ms));
  runUntil(context, [&] { return race->has_value(); });
  EXPECT_EQ(describe(race), "timeout");

  // A change after the abandoned wait must not touch it, and later waits still work.
  setter.set(true);
  auto later = launch(context, waitOrTimeout(watched, 60'000ms));
  runUntil(context, [&] { return later->has_value(); });
  // describe prints the bool as a number, so true reads "value 1".
  EXPECT_EQ(describe(later), "value 1");
}

TEST(Watched, UpdateCanStoreOnlyTheFirstValue) {
  asio::io_context context;
  auto [setter, watched] = makeWatched(std::optional<int>{});
  auto present = [](const std::optional<int> &v) { return v.has_value(); };
  auto waiter = launch(context, watched.waitUntil(present));
  auto storeIfAbsent = [&setter](int value) {
    // The check and the store are made in one update call, not as a get followed by a set, and the
    // returned bool is passed on to the caller.
    return setter.update([value](std::optional<int> &current) {
      if (current)
        return false;
      current = value;
      return true;
    });
  };
  EXPECT_TRUE(storeIfAbsent(7));
  EXPECT_FALSE(storeIfAbsent(9));
  runReady(context);
  ASSERT_TRUE(waiter->has_value());
  ASSERT_TRUE((*waiter)->ok());
  EXPECT_EQ((*waiter)->value(), std::optional<int>(7));
  EXPECT_EQ(watched.get(), std::optional<int>(7));
  // The refused second store did not raise the version.
  EXPECT_EQ(watched.snapshot().version, 1u);
}

} // namespace
} // namespace kestal::support
