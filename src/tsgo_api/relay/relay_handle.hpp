// What the control side may do with the relay: inject notifications and requests into tsgo's
// input under the shim's own ids, manage carrier documents, and watch the relay's state. Cheap to
// copy; every operation runs in the caller's task and is safe from any thread and strand.
// Operations have no time limit of their own (except the carrier-sync barrier): callers bound
// them, and abandoning one (cancellation, a lost `||` race) leaves nothing behind.
#pragma once

#include "support/result.hpp"
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"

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

struct InitializeWitness {
  nlohmann::json observedInitializeId;
  std::optional<std::string> rootUri;
  std::optional<nlohmann::json> workspaceFolders; // present-but-null is kept apart from absent
  std::optional<std::string> serverInfoVersion;
  friend bool operator==(const InitializeWitness &, const InitializeWitness &) = default;
};

class Relay;

// How long the carrier-sync barrier waits for tsgo's answer.
inline constexpr std::chrono::milliseconds kCarrierSyncBound{10000};

class RelayHandle {
public:
  explicit RelayHandle(std::shared_ptr<Relay> relay) : relay_(std::move(relay)) {}

  asio::awaitable<Result<Unit>> notify(std::string method, nlohmann::json params) const;
  asio::awaitable<Result<nlohmann::json>> request(std::string method, nlohmann::json params) const;
  asio::awaitable<Result<Unit>> notifyGated(std::string method, nlohmann::json params) const;
  asio::awaitable<Result<nlohmann::json>> requestGated(std::string method,
                                                       nlohmann::json params) const;
  // `method` is one of the feature methods the control side admits; not gated.
  asio::awaitable<Result<nlohmann::json>> featureRequest(std::string method,
                                                         nlohmann::json params) const;
  // "custom/initializeAPISession" with params {}; the caller reads the result.
  asio::awaitable<Result<nlohmann::json>> apiSessionRequest() const;

  asio::awaitable<Result<Unit>> carrierDidOpen(std::string uri, std::string languageId,
                                               std::int64_t version, std::string text) const;
  asio::awaitable<Result<Unit>> carrierDidChange(std::string uri, std::int64_t version,
                                                 std::string text) const;
  asio::awaitable<Result<Unit>> carrierDidClose(std::string uri) const;
  // Waits (at most 10 s) until tsgo has answered a diagnostic request for `uri`.
  asio::awaitable<Result<Unit>> carrierSyncBarrier(std::string uri) const;
  // The same with another bound (tests use milliseconds).
  asio::awaitable<Result<Unit>> carrierSyncBarrier(std::string uri,
                                                   std::chrono::milliseconds bound) const;

  [[nodiscard]] bool stopped() const;
  // Completes when `stopped` is true or can no longer change.
  asio::awaitable<void> waitStopped() const;

  [[nodiscard]] std::optional<InitializeWitness> witness() const;
  // The witness once published, or nullopt when the serve loop ended without one.
  asio::awaitable<std::optional<InitializeWitness>> waitWitness() const;

private:
  std::shared_ptr<Relay> relay_;
};

} // namespace kestal::relay
