/*
 * Keeps count of the open control connections, lets callers wait for or make room among them, and
 * waits for their queued frames to be written. Adding a connection stores its progress, relay and
 * eviction callback under one key and hands back a registration, whose reset takes all of it out
 * again. The maps are guarded by the mutex, while waiters watch a separate census that is updated
 * after the mutex is released. Eviction callbacks and flush waits also run without the mutex.
 */
#include "tsgo_api/control/server/control_connections.hpp"

#include "support/sleep.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace kestal::control {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Pending {
  support::Watched<FlushProgress> progress;
  std::shared_ptr<const RelayPort> relay;
};

// One connection after the other: they all progress meanwhile, so the total is the slowest one.
asio::awaitable<void> waitFlushed(std::vector<Pending> pending) {
  for (const Pending &p : pending) {
    // The relay is asked anew at each check, so one that stops during the wait makes its fatal
    // frame count too.
    auto done = [relay = p.relay](const FlushProgress &progress) {
      return flushed(progress, relay->stopped());
    };
    auto outcome = co_await p.progress.waitUntil(done);
    // Closed: the connection ended, which flushed it. Cancelled: the budget is used up.
    if (!outcome.ok() && outcome.error() == support::WatchError::Cancelled) {
      co_return;
    }
  }
}

// Whichever side finishes first cancels the other: when the sleep wins, the pending wait reports
// Cancelled and the remaining connections are skipped.
asio::awaitable<void> flushWithin(std::vector<Pending> pending, std::chrono::milliseconds budget) {
  auto all = waitFlushed(std::move(pending));
  co_await (std::move(all) || support::sleepFor(budget));
}

} // namespace

bool flushed(const FlushProgress &progress, bool relayStopped) {
  if (progress.writerEnded) {
    return true;
  }
  // Equal counts are not enough once the relay has stopped: with 5 frames queued and 5 written,
  // the fatal frame may still be about to join the queue. The wait therefore goes on until that
  // frame is queued or the watcher has ended without it.
  const bool fatalSettled = !relayStopped || progress.fatalQueued || progress.watcherEnded;
  return fatalSettled && progress.written >= progress.queued;
}

// add() calls shared_from_this(), so an instance must be owned by a shared_ptr.
std::shared_ptr<ControlConnections> ControlConnections::create(asio::any_io_executor executor,
                                                               std::size_t memoryBudget) {
  return std::shared_ptr<ControlConnections>(
      new ControlConnections(std::move(executor), memoryBudget));
}

ControlConnections::Registration ControlConnections::add(support::Watched<FlushProgress> progress,
                                                         std::shared_ptr<const RelayPort> relay,
                                                         std::function<void()> evict) {
  std::uint64_t key;
  {
    std::lock_guard lock(mutex_);
    key = nextKey_++;
    entries_.emplace(key, Entry{std::move(progress), std::move(relay)});
    beforeHello_.emplace(key, std::move(evict));
  }
  census_.setter.update([](Census &c) {
    ++c.open;
    ++c.beforeHello;
    return true;
  });
  return Registration(shared_from_this(), key);
}

void ControlConnections::remove(std::uint64_t key) {
  (void)leaveBeforeHello(key);
  Entry removed;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      // A key already gone leaves the census alone, so a connection is subtracted from the open
      // count once.
      return;
    }
    removed = std::move(found->second);
    entries_.erase(found);
  }
  census_.setter.update([](Census &c) {
    --c.open;
    return true;
  });
  // `removed` lets go of the relay outside the lock.
}

// Whoever erases the entry gets the callback and lowers the count; a later call for the same key
// gets an empty function. Completing the hello, removal and eviction can thus meet on one key
// without counting it twice.
std::function<void()> ControlConnections::leaveBeforeHello(std::uint64_t key) {
  std::function<void()> evict;
  {
    std::lock_guard lock(mutex_);
    const auto found = beforeHello_.find(key);
    if (found == beforeHello_.end()) {
      return {};
    }
    evict = std::move(found->second);
    beforeHello_.erase(found);
  }
  census_.setter.update([](Census &c) {
    --c.beforeHello;
    return true;
  });
  return evict;
}

// The outcome of the wait is dropped and no place is reserved, so returning does not prove that
// there is room.
asio::awaitable<void> ControlConnections::roomFor(std::size_t maxOpen) {
  auto room = [maxOpen](const Census &c) { return c.open < maxOpen; };
  (void)co_await census_.watched.waitUntil(room);
}

void ControlConnections::makeRoomBeforeHello(std::size_t maxBeforeHello) {
  for (;;) {
    std::uint64_t oldest = 0;
    {
      std::lock_guard lock(mutex_);
      // Stops one below the limit, leaving a place for a newcomer: with a limit of 3 and 3
      // waiting, one is evicted and 2 remain. The empty check ends the loop when the limit is 0.
      if (beforeHello_.size() < maxBeforeHello || beforeHello_.empty()) {
        return;
      }
      oldest = beforeHello_.begin()->first;
    }
    // The callback is empty if the connection left between the two locks; the loop then simply
    // counts again.
    if (std::function<void()> evict = leaveBeforeHello(oldest)) {
      evict();
    }
  }
}

std::size_t ControlConnections::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

asio::awaitable<void> ControlConnections::flushAll(std::chrono::milliseconds budget) {
  // Copies taken under the lock let the waits run without it; connections added later are not
  // waited for.
  std::vector<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    pending.reserve(entries_.size());
    for (const auto &[key, entry] : entries_) {
      pending.push_back(Pending{entry.progress, entry.relay});
    }
  }
  // The race between the waits and the budget needs a strand; the caller may be anywhere.
  co_await asio::co_spawn(asio::make_strand(executor_), flushWithin(std::move(pending), budget),
                          asio::use_awaitable);
}

ControlConnections::Registration::Registration(Registration &&other) noexcept
    : registry_(std::move(other.registry_)), key_(other.key_) {}

ControlConnections::Registration &
ControlConnections::Registration::operator=(Registration &&other) noexcept {
  if (this != &other) {
    // Gives up the registration held so far before taking the other; without the self check this
    // would remove the connection being kept.
    reset();
    registry_ = std::move(other.registry_);
    key_ = other.key_;
  }
  return *this;
}

void ControlConnections::Registration::reset() {
  // Clearing the pointer first makes a second reset do nothing, and the local copy keeps the
  // registry alive during the removal.
  if (auto registry = std::exchange(registry_, nullptr)) {
    registry->remove(key_);
  }
}

// Discards the eviction callback without running it, so the connection can no longer be evicted
// but still counts as open.
void ControlConnections::Registration::helloCompleted() {
  if (registry_) {
    (void)registry_->leaveBeforeHello(key_);
  }
}

} // namespace kestal::control
