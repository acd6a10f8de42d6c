// The registry of open control connections, shared by the accept loop (each connection enters
// it when it starts and leaves it when it ends) and the main task, which calls flushAll() just
// before the process ends so that replies already queued, and the "kestal/fatal" each
// connection's watcher queues once the relay has stopped, reach the companions instead of being
// cut off by the exit.
//
// Each connection publishes its write progress as a watched value; flushAll() waits on those
// values under one budget for all connections together, never per connection, so a companion
// that stopped reading delays the end of the process by at most the budget.
//
// The registry also carries the memory budget that all control connections draw from for large
// frames and replies (see control_connection.hpp), and counts the connections open and those
// still before their hello, which the accept loop waits on to keep them under their caps.
//
// Threads: everything is safe from any thread; the table's lock is held for one insert, remove
// or copy. flushAll() may be awaited from any executor.
#pragma once

#include "support/memory_budget.hpp"
#include "support/watched.hpp"
#include "tsgo_api/relay/relay_port.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kestal::control {

using relay::InitializeWitness;
using relay::RelayPort;

// How far one connection got with its outbound frames.
struct FlushProgress {
  std::uint64_t queued = 0;  // frames handed to the outbound queue, counted as the send starts
  std::uint64_t written = 0; // frames the writer has written whole
  bool fatalQueued = false;  // the watcher's "kestal/fatal" is in the queue
  bool watcherEnded = false;
  bool writerEnded = false;
  std::uint64_t queuedBytes = 0;  // the bytes of the frames counted in `queued`
  std::uint64_t writtenBytes = 0; // and in `written`

  bool operator==(const FlushProgress &) const = default;
};

// What all control connections together may hold of large incoming frames, read and parsed: it
// admits one frame of the largest size at its full charge, with room for small ones beside it.
inline constexpr std::size_t kControlMemoryBudget = std::size_t{256} * 1024 * 1024;
// Connections served at once: more wait in the socket's listen backlog until one ends. Of those,
// how many may still be before their hello: a connection that comes when that many wait pushes
// out the one that has waited longest (a companion says hello right after it connects, so only
// a connection that would not say it anyway loses its place).
inline constexpr std::size_t kMaxControlConnections = 128;
inline constexpr std::size_t kMaxConnectionsBeforeHello = 16;

// How many connections are open, and how many of them have not completed their hello.
struct Census {
  std::size_t open = 0;
  std::size_t beforeHello = 0;
  bool operator==(const Census &) const = default;
};

class ControlConnections : public std::enable_shared_from_this<ControlConnections> {
public:
  // `executor` runs the waits of flushAll(); the workers' executor.
  [[nodiscard]] static std::shared_ptr<ControlConnections>
  create(asio::any_io_executor executor, std::size_t memoryBudget = kControlMemoryBudget);

  [[nodiscard]] const std::shared_ptr<support::MemoryBudget> &memoryBudget() const noexcept {
    return memory_;
  }

  // Keeps one connection in the registry while it lives.
  class Registration {
  public:
    Registration() = default;
    Registration(Registration &&other) noexcept;
    Registration &operator=(Registration &&other) noexcept;
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;
    ~Registration() { reset(); }
    void reset();
    // The connection's hello succeeded: it no longer counts as before its hello.
    void helloCompleted();

  private:
    friend class ControlConnections;
    Registration(std::shared_ptr<ControlConnections> registry, std::uint64_t key)
        : registry_(std::move(registry)), key_(key) {}

    std::shared_ptr<ControlConnections> registry_;
    std::uint64_t key_ = 0;
  };

  // `evict` closes the connection; it is called (on any thread) when the connection is pushed out
  // while still before its hello.
  [[nodiscard]] Registration add(support::Watched<FlushProgress> progress,
                                 std::shared_ptr<const RelayPort> relay,
                                 std::function<void()> evict = {});

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] Census census() const { return census_.watched.get(); }
  // Completes once fewer than `maxOpen` connections are open.
  [[nodiscard]] asio::awaitable<void> roomFor(std::size_t maxOpen);
  // Pushes out the connections that have waited longest for their hello until fewer than
  // `maxBeforeHello` wait.
  void makeRoomBeforeHello(std::size_t maxBeforeHello);

  // Completes once every connection open at the call has written all it queued, including its
  // "kestal/fatal" when the relay has stopped, or has ended; or when `budget` has passed,
  // whichever comes first.
  [[nodiscard]] asio::awaitable<void> flushAll(std::chrono::milliseconds budget);

private:
  struct Entry {
    support::Watched<FlushProgress> progress;
    std::shared_ptr<const RelayPort> relay;
  };

  ControlConnections(asio::any_io_executor executor, std::size_t memoryBudget)
      : executor_(std::move(executor)),
        memory_(std::make_shared<support::MemoryBudget>(memoryBudget)),
        census_(support::makeWatched(Census{})) {}
  void remove(std::uint64_t key);
  // Ends `key`'s time before its hello, if it is still there; its evict function, when pushed out.
  std::function<void()> leaveBeforeHello(std::uint64_t key);

  const asio::any_io_executor executor_;
  const std::shared_ptr<support::MemoryBudget> memory_;
  mutable std::mutex mutex_;
  std::uint64_t nextKey_ = 0;              // GUARDED_BY(mutex_)
  std::map<std::uint64_t, Entry> entries_; // GUARDED_BY(mutex_)
  // The connections before their hello, oldest first, with what closes each.
  std::map<std::uint64_t, std::function<void()>> beforeHello_; // GUARDED_BY(mutex_)
  support::WatchedPair<Census> census_;
};

// Whether a connection with this progress has nothing left to write: its writer ended, or it
// wrote everything queued and, once the relay has stopped, its watcher is done with the fatal.
[[nodiscard]] bool flushed(const FlushProgress &progress, bool relayStopped);

} // namespace kestal::control
