// What a control connection asks of the relay. Every effect a control method has on tsgo goes
// through this interface; the shim's implementation forwards to a relay::RelayHandle, and tests
// or the fuzz target plug in a scripted relay, so the whole server can be driven without tsgo.
//
// Implementations follow the RelayHandle's contract: every operation runs in the caller's task,
// is safe from any thread and strand, has no time limit of its own (except the carrier-sync
// barrier) and may be abandoned through per-operation cancellation (a lost `||` race) without
// leaving anything behind. The connection keeps the port alive for as long as it runs.
#pragma once

#include "support/result.hpp"
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"
#include "tsgo_api/relay/relay_handle.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestal::control {

using relay::InitializeWitness;

class RelayPort {
public:
  virtual ~RelayPort() = default;

  // One of the feature methods, sent under a shim id without the write gate.
  [[nodiscard]] virtual asio::awaitable<framing::Result<nlohmann::json>>
  featureRequest(std::string method, nlohmann::json params) const = 0;
  // "custom/initializeAPISession" with params {}, through the write gate; the answer's result.
  [[nodiscard]] virtual asio::awaitable<framing::Result<nlohmann::json>>
  apiSessionRequest() const = 0;

  [[nodiscard]] virtual asio::awaitable<framing::Result<support::Unit>>
  carrierDidOpen(std::string uri, std::string languageId, std::int64_t version,
                 std::string text) const = 0;
  [[nodiscard]] virtual asio::awaitable<framing::Result<support::Unit>>
  carrierDidChange(std::string uri, std::int64_t version, std::string text) const = 0;
  [[nodiscard]] virtual asio::awaitable<framing::Result<support::Unit>>
  carrierDidClose(std::string uri) const = 0;
  // Completes once tsgo has taken in what was injected for `uri`; bounded by itself.
  [[nodiscard]] virtual asio::awaitable<framing::Result<support::Unit>>
  carrierSyncBarrier(std::string uri) const = 0;

  [[nodiscard]] virtual bool stopped() const = 0;
  // Completes when the relay has stopped or can no longer stop (its pumps are gone).
  [[nodiscard]] virtual asio::awaitable<void> waitStopped() const = 0;

  [[nodiscard]] virtual std::optional<InitializeWitness> witness() const = 0;
  // The witness once recorded, or nullopt when the relay ended without one.
  [[nodiscard]] virtual asio::awaitable<std::optional<InitializeWitness>> waitWitness() const = 0;
};

// The port over the running relay; holds the handle (and so the relay) for as long as it lives.
[[nodiscard]] std::shared_ptr<const RelayPort> relayPortOf(relay::RelayHandle handle);

} // namespace kestal::control
