// A fixed number of bytes that tasks on any strands draw from before they allocate, so that what
// they hold together never passes the capacity. A task that finds too little free waits until
// others give bytes back.
//
// A wait takes all it asks for at once or nothing, and a waiting task holds none of the budget
// for that request, so waiters never keep each other from going on: as long as holders give
// back what they took, every request that fits the capacity is granted in the end. There is no
// queue order: a small request may pass a large one that waits.
//
// Threads: everything is safe from any thread; waits sit on their own executor and honour
// per-operation cancellation.
#pragma once

#include "support/watched.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>

#include <cstddef>
#include <memory>
#include <utility>

namespace kestal::support {

class MemoryBudget {
public:
  explicit MemoryBudget(std::size_t capacity)
      : capacity_(capacity), available_(makeWatched(capacity)) {}
  MemoryBudget(const MemoryBudget &) = delete;
  MemoryBudget &operator=(const MemoryBudget &) = delete;

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::size_t available() const { return available_.watched.get(); }

  // Takes `bytes` if that many are free now; otherwise takes nothing.
  [[nodiscard]] bool tryTake(std::size_t bytes) {
    bool taken = false;
    available_.setter.update([bytes, &taken](std::size_t &free) {
      taken = free >= bytes;
      if (taken) {
        free -= bytes;
      }
      return taken && bytes != 0;
    });
    return taken;
  }

  // Waits until `bytes` are free and takes them. False at once when `bytes` is more than the
  // capacity, and false when the wait is cancelled; then nothing is taken.
  [[nodiscard]] asio::awaitable<bool> take(std::size_t bytes) {
    if (bytes > capacity_) {
      co_return false;
    }
    for (;;) {
      const std::uint64_t seen = available_.watched.snapshot().version;
      if (tryTake(bytes)) {
        co_return true;
      }
      const WatchChange change = co_await available_.watched.changedSince(seen);
      if (change != WatchChange::Changed) {
        co_return false;
      }
    }
  }

  void give(std::size_t bytes) {
    available_.setter.update([bytes](std::size_t &free) {
      free += bytes;
      return bytes != 0;
    });
  }

private:
  const std::size_t capacity_;
  WatchedPair<std::size_t> available_;
};

// Bytes taken from a budget, given back when the lease is reset or dropped.
class BudgetLease {
public:
  BudgetLease() = default;
  BudgetLease(BudgetLease &&other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetLease &operator=(BudgetLease &&other) noexcept {
    if (this != &other) {
      reset();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  BudgetLease(const BudgetLease &) = delete;
  BudgetLease &operator=(const BudgetLease &) = delete;
  ~BudgetLease() { reset(); }

  // Waits for `bytes` of `budget`; an empty lease when they can never be had (more than the
  // capacity) or the wait was cancelled.
  [[nodiscard]] static asio::awaitable<BudgetLease> take(std::shared_ptr<MemoryBudget> budget,
                                                         std::size_t bytes) {
    MemoryBudget &from = *budget;
    const bool taken = co_await from.take(bytes);
    if (!taken) {
      co_return BudgetLease{};
    }
    co_return BudgetLease(std::move(budget), bytes);
  }

  // Adds `bytes` if the budget has them free now; false leaves the lease as it was.
  [[nodiscard]] bool tryGrow(std::size_t bytes) {
    if (!budget_ || !budget_->tryTake(bytes)) {
      return false;
    }
    bytes_ += bytes;
    return true;
  }

  // Moves `bytes` (at most what this lease holds) into a lease of their own.
  [[nodiscard]] BudgetLease split(std::size_t bytes) {
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    return BudgetLease(budget_, bytes);
  }

  [[nodiscard]] bool holds() const noexcept { return budget_ != nullptr; }
  [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }

  void reset() {
    if (budget_) {
      budget_->give(std::exchange(bytes_, 0));
      budget_.reset();
    }
  }

private:
  BudgetLease(std::shared_ptr<MemoryBudget> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}

  std::shared_ptr<MemoryBudget> budget_;
  std::size_t bytes_ = 0;
};

} // namespace kestal::support
