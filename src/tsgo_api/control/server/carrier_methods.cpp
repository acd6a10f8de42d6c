// The carrier methods: open, change and close documents that the companion, not the editor,
// keeps in tsgo. The two synced methods answer only once tsgo has caught up (the relay's
// carrier-sync barrier). `openCarriers` records what this connection opened, so that the end of
// the connection can close it.
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/params.hpp"
#include "tsgo_api/control/server/relay_op.hpp"

#include <utility>

namespace kestal::control {
namespace {

using nlohmann::json;

constexpr std::string_view kCarrierParamsPrefix = "carrier params: ";
constexpr std::string_view kDidOpenLabel = "carrier didOpen";
constexpr std::string_view kDidOpenSyncedLabel = "carrier didOpenSynced";
constexpr std::string_view kDidChangeSyncedLabel = "carrier didChangeSynced";
constexpr std::string_view kDidCloseLabel = "carrier didClose";

} // namespace

asio::awaitable<MethodResult> ControlConnection::carrierDidOpenSynced(json params) {
  auto decoded = decodeParams<CarrierDidOpenSyncedParams>(std::move(params));
  if (!decoded.ok()) {
    co_return malformedParams(kCarrierParamsPrefix, decoded.error());
  }
  CarrierDidOpenSyncedParams open = std::move(decoded).value();
  auto opened =
      co_await withinRelayOpTimeout(relay->carrierDidOpen(open.uri, std::move(open.languageId),
                                                          open.version, std::move(open.text)),
                                    relayOpTimeout);
  // A didOpen that timed out may still reach tsgo, so the uri is closed at disconnect all the
  // same; one that failed outright never did.
  if (opened.timedOut) {
    openCarriers.insert(open.uri);
  }
  if (!opened.result.ok()) {
    co_return operationFailed(kDidOpenLabel, opened.result.error());
  }
  openCarriers.insert(open.uri);
  auto synced = co_await relay->carrierSyncBarrier(open.uri);
  if (!synced.ok()) {
    co_return operationFailed(kDidOpenSyncedLabel, synced.error());
  }
  co_return okResult();
}

asio::awaitable<MethodResult> ControlConnection::carrierDidChangeSynced(json params) {
  auto decoded = decodeParams<CarrierDidChangeSyncedParams>(std::move(params));
  if (!decoded.ok()) {
    co_return malformedParams(kCarrierParamsPrefix, decoded.error());
  }
  CarrierDidChangeSyncedParams change = std::move(decoded).value();
  auto changed = co_await withinRelayOpTimeout(
      relay->carrierDidChange(change.uri, change.version, std::move(change.text)), relayOpTimeout);
  if (!changed.result.ok()) {
    co_return operationFailed(kDidChangeSyncedLabel, changed.result.error());
  }
  auto synced = co_await relay->carrierSyncBarrier(change.uri);
  if (!synced.ok()) {
    co_return operationFailed(kDidChangeSyncedLabel, synced.error());
  }
  co_return okResult();
}

asio::awaitable<MethodResult> ControlConnection::carrierDidClose(json params) {
  auto decoded = decodeParams<CarrierDidCloseParams>(std::move(params));
  if (!decoded.ok()) {
    co_return malformedParams(kCarrierParamsPrefix, decoded.error());
  }
  CarrierDidCloseParams close = std::move(decoded).value();
  auto closed = co_await withinRelayOpTimeout(relay->carrierDidClose(close.uri), relayOpTimeout);
  if (!closed.result.ok()) {
    co_return operationFailed(kDidCloseLabel, closed.result.error());
  }
  openCarriers.erase(close.uri);
  co_return okResult();
}

} // namespace kestal::control
