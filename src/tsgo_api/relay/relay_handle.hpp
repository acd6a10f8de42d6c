// RelayHandle: the relay's RelayPort. Injects the control side's notifications and requests into
// tsgo's input under the shim's own ids, manages carrier documents, and watches the relay's
// state. Cheap to copy; every operation runs in the caller's task and is safe from any thread and
// strand. Operations have no time limit of their own (except the carrier-sync barrier): callers
// bound them, and abandoning one (cancellation, a lost `||` race) leaves nothing behind.
#pragma once

#include "support/result.hpp"
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"
#include "tsgo_api/relay/relay_port.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestal::relay {

using framing::Result;
using framing::TsgoError;
using support::Unit;

class Relay;

// How long the carrier-sync barrier waits for tsgo's answer.
inline constexpr std::chrono::milliseconds kCarrierSyncBound{10000};

class RelayHandle final : public RelayPort {
public:
  explicit RelayHandle(std::shared_ptr<Relay> relay) : relay_(std::move(relay)) {}

  asio::awaitable<Result<nlohmann::json>> featureRequest(FeatureMethod method,
                                                         nlohmann::json params) const override;
  asio::awaitable<Result<nlohmann::json>> apiSessionRequest() const override;

  Documents &documents() const override;
  asio::awaitable<Result<Unit>> carrierDidOpen(std::string uri, std::string languageId,
                                               std::int64_t version,
                                               std::string text) const override;
  asio::awaitable<Result<Unit>> carrierDidChange(std::string uri, std::int64_t version,
                                                 std::string text) const override;
  asio::awaitable<Result<Unit>> carrierDidClose(std::string uri) const override;
  // Waits (at most 10 s) until tsgo has answered a diagnostic request for `uri`.
  asio::awaitable<Result<Unit>> carrierSyncBarrier(std::string uri) const override;
  // The same with another bound (tests use milliseconds).
  asio::awaitable<Result<Unit>> carrierSyncBarrier(std::string uri,
                                                   std::chrono::milliseconds bound) const;

  [[nodiscard]] bool stopped() const override;
  // Completes when `stopped` is true or can no longer change.
  asio::awaitable<void> waitStopped() const override;

  [[nodiscard]] std::optional<InitializeWitness> witness() const override;
  // The witness once published, or nullopt when the serve loop ended without one.
  asio::awaitable<std::optional<InitializeWitness>> waitWitness() const override;

private:
  // Raw writes for the relay's own tests, which reach them through this seam only.
  friend struct RelayHandleTestSeam;

  asio::awaitable<Result<Unit>> notify(std::string method, nlohmann::json params) const;
  asio::awaitable<Result<nlohmann::json>> request(std::string method, nlohmann::json params) const;
  // Through the write gate, as a writer other than the carrier operations.
  asio::awaitable<Result<Unit>> notifyGated(std::string method, nlohmann::json params) const;
  asio::awaitable<Result<nlohmann::json>> requestGated(std::string method,
                                                       nlohmann::json params) const;

  std::shared_ptr<Relay> relay_;
};

} // namespace kestal::relay
