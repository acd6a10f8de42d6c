// RelayPort: everything the control side may ask of the relay, and the only way it reaches tsgo.
// The relay's implementation is RelayHandle; tests and the fuzz target plug in a scripted relay,
// so the whole control server can be driven without tsgo. Every write into tsgo's input passes
// the write gate, except the feature requests, which can only name a FeatureMethod.
//
// Every operation runs in the caller's task, is safe from any thread and strand, has no time
// limit of its own (except the carrier-sync barrier) and may be abandoned through per-operation
// cancellation (a lost `||` race) without leaving anything behind. A connection keeps its port
// alive for as long as it runs.
#pragma once

#include "support/result.hpp"
#include "tsgo_api/control/protocol/feature_methods.hpp"
#include "tsgo_api/control/protocol/records.hpp"
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"
#include "tsgo_api/relay/documents.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestal::relay {

using control::protocol::FeatureMethod;
using control::protocol::featureMethodName;
using control::protocol::InitializeWitness;

class RelayPort {
public:
  virtual ~RelayPort() = default;

  // The feature method under a shim id; the answer's result.
  [[nodiscard]] virtual asio::awaitable<framing::Result<nlohmann::json>>
  featureRequest(FeatureMethod method, nlohmann::json params) const = 0;
  // "custom/initializeAPISession" with params {}; the answer's result.
  [[nodiscard]] virtual asio::awaitable<framing::Result<nlohmann::json>>
  apiSessionRequest() const = 0;

  // Who owns which carrier: every carrier operation claims its document here first.
  [[nodiscard]] virtual Documents &documents() const = 0;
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

} // namespace kestal::relay
