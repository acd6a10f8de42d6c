// The tables the relay's tasks and every RelayHandle share: the shim's own requests waiting for
// tsgo, the editor's requests still open, the carrier keys, the editor's open documents, the
// editor's initialize and the request-id counter.
//
// Each table has its own mutex, held for one lookup, insert, remove or copy and never across a
// co_await; no code path holds two of them. Whatever a table hands out (a reply slot to fill or
// to drop, a copied set) is used by the caller after the lock is released.
#pragma once

#include "support/one_shot.hpp"
#include "tsgo_api/egress/carrier_key_set.hpp"
#include "tsgo_api/relay/initialize_witness.hpp"
#include "tsgo_api/trace/traffic_trace.hpp"

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestal::relay {

using ReplySender = support::OneShotSender<nlohmann::json>;

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// `pendingRequests`: shim request id (without quotes) → the slot its answer goes to. Closed for
// good when the ServeLoop ends or the relay shuts down: nobody would answer a later entry, so
// inserting fails instead of leaving a waiter that never wakes.
class PendingRequests {
public:
  enum class Removal { Removed, Gone };

  // False when the table is closed; the slot is then dropped (its receiver sees Closed).
  bool insert(std::string id, ReplySender slot);
  // The entry for an answer that just arrived, removed; none when nobody waits under that id.
  std::optional<ReplySender> take(std::string_view id);
  // For a caller that gives up: Gone when the entry was already taken (answered, or closed).
  Removal remove(std::string_view id);
  // Closes the table and empties it. Dropping the returned slots fails their waiters with Closed.
  std::vector<ReplySender> closeAndTakeAll();

  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ReplySender, TransparentHash, std::equal_to<>>
      entries_;         // GUARDED_BY(mutex_)
  bool closed_ = false; // GUARDED_BY(mutex_)
};

// `editorRequestMethods`: id key of an editor request still open → its method.
class EditorRequestMethods {
public:
  // Replaces an earlier entry under the same key.
  void insert(std::string idKey, std::string method);
  std::optional<std::string> take(std::string_view idKey);
  [[nodiscard]] std::optional<std::string> find(std::string_view idKey) const;
  [[nodiscard]] std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string, TransparentHash, std::equal_to<>>
      methods_; // GUARDED_BY(mutex_)
};

// Carrier keys a relay remembers at most: every carrier ever opened stays hidden, so the set
// only grows, and these bound what a companion can make the shim hold. A key already known
// costs nothing and is always admitted.
inline constexpr std::size_t kMaxCarrierKeys = 1'000'000;
inline constexpr std::size_t kMaxCarrierKeyBytes = std::size_t{128} * 1024 * 1024;

// `carrierKeys`: the carrier keys of every URI ever opened as a carrier. One set, grown in place
// as carriers open: the ServeLoop, its only reader, decides each message of tsgo's under the
// lock (a computation over the message, no I/O), so an open counts for the very next message
// and a decision never copies or rebuilds the set.
class CarrierKeys {
public:
  explicit CarrierKeys(std::size_t maxKeys = kMaxCarrierKeys,
                       std::size_t maxKeyBytes = kMaxCarrierKeyBytes)
      : maxKeys_(maxKeys), maxKeyBytes_(maxKeyBytes) {}

  void insert(std::string_view uri);
  // True when a new key of `uri` would pass the bound on keys or on their bytes.
  [[nodiscard]] bool fullFor(std::string_view uri) const;
  // True while no carrier was ever opened; read without the lock.
  [[nodiscard]] bool empty() const noexcept { return empty_.load(std::memory_order_acquire); }
  // `use` applied to the keys, under the lock.
  template <class Use> decltype(auto) read(Use &&use) const {
    std::lock_guard lock(mutex_);
    return std::forward<Use>(use)(std::as_const(keys_));
  }

private:
  mutable std::mutex mutex_;
  egress::CarrierKeySet keys_; // GUARDED_BY(mutex_)
  std::atomic<bool> empty_{true};
  std::size_t maxKeys_;
  std::size_t maxKeyBytes_;
};

// The documents the editor has open, by the URIs of its didOpen and didClose. Egress keeps log
// lines about the editor's own folders (a carrier's folder that holds one of these is not a
// mention).
class EditorDocuments {
public:
  void open(std::string uri);
  void close(std::string_view uri);
  [[nodiscard]] std::vector<std::string> copy() const;
  // True when one of the documents has the carrier key `key`.
  [[nodiscard]] bool hasKey(std::string_view key) const;

private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> uris_; // GUARDED_BY(mutex_)
};

// `initializeObservation`: the editor's latest initialize request.
class InitializeObservationSlot {
public:
  void record(InitializeObservation observation);
  [[nodiscard]] std::optional<InitializeObservation> copy() const;

private:
  mutable std::mutex mutex_;
  std::optional<InitializeObservation> observation_; // GUARDED_BY(mutex_)
};

struct RelayState {
  explicit RelayState(asio::any_io_executor workers) : executor(std::move(workers)) {}

  const asio::any_io_executor executor; // for reply slots
  PendingRequests pendingRequests;
  std::atomic<std::uint64_t> nextRequestId{0};
  EditorRequestMethods editorRequestMethods;
  CarrierKeys carrierKeys;
  EditorDocuments editorDocuments;
  InitializeObservationSlot initializeObservation;
  // Null unless tracing; set before the tasks start and never changed.
  std::shared_ptr<trace::TrafficTrace> trace;

  // The trace to record in, if any; a constant null in a build without trace support.
  trace::TrafficTrace *tracer() const { return trace::kTraceSupport ? trace.get() : nullptr; }
};

} // namespace kestal::relay
