// The tables the relay's tasks and every RelayHandle share: the shim's own requests waiting for
// tsgo, the editor's requests still open, the documents (who owns what tsgo has open, and the
// carrier keys egress hides; documents.hpp), the editor's initialize and the request-id counter.
//
// Each table has its own mutex, held for one lookup, insert or remove and never across a
// co_await; the documents' mutex is also held for one whole egress decision, which reads the
// carrier keys and folders in place rather than a copy (documents.hpp). No code path holds two
// of them. Whatever a table hands out (a reply slot to fill or to drop) is used by the caller
// after the lock is released.
#pragma once

#include "support/one_shot.hpp"
#include "tsgo_api/relay/documents.hpp"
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
  const std::shared_ptr<Documents> documents = Documents::create();
  InitializeObservationSlot initializeObservation;
  // Null unless tracing; set before the tasks start and never changed.
  std::shared_ptr<trace::TrafficTrace> trace;

  // The trace to record in, if any; a constant null in a build without trace support.
  trace::TrafficTrace *tracer() const { return trace::kTraceSupport ? trace.get() : nullptr; }
};

} // namespace kestal::relay
