// The carrier methods: open, change and close documents that the companion, not the editor,
// keeps in tsgo. The two synced methods answer only once tsgo has caught up (the relay's
// carrier-sync barrier). `openCarriers` records what this connection opened, so that the end of
// the connection can close it, and so that a connection changes and closes only its own carriers:
// never the editor's documents or another companion's carriers.
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/params.hpp"
#include "tsgo_api/control/server/relay_op.hpp"

#include "support/quoted.hpp"

#include <string>
#include <utility>

namespace kestal::control {
namespace {

using nlohmann::json;

constexpr std::string_view kCarrierParamsPrefix = "carrier params: ";
constexpr std::string_view kDidOpenLabel = "carrier didOpen";
constexpr std::string_view kDidOpenSyncedLabel = "carrier didOpenSynced";
constexpr std::string_view kDidChangeSyncedLabel = "carrier didChangeSynced";
constexpr std::string_view kDidCloseLabel = "carrier didClose";

std::string quotedUri(std::string_view uri) {
  std::string text;
  support::appendQuoted(text, uri);
  return text;
}

std::string_view refusalText(relay::CarrierRefusal refusal) {
  switch (refusal) {
  case relay::CarrierRefusal::EmptyKey:
    return " names no file";
  case relay::CarrierRefusal::EditorDocument:
    return " is a document the editor has open";
  case relay::CarrierRefusal::RelayFull:
    return " would pass the relay's limit on carrier documents";
  }
  return " cannot be a carrier";
}

support::Err<ControlError> notOwnCarrier(std::string_view uri) {
  return malformedParams(kCarrierParamsPrefix,
                         "uri " + quotedUri(uri) + " is not a carrier opened on this connection");
}

} // namespace

asio::awaitable<MethodResult> ControlConnection::carrierDidOpenSynced(json params) {
  auto decoded = decodeParams<CarrierDidOpenSyncedParams>(std::move(params));
  if (!decoded.ok()) {
    co_return malformedParams(kCarrierParamsPrefix, decoded.error());
  }
  CarrierDidOpenSyncedParams open = std::move(decoded).value();
  if (!openCarriers.contains(open.uri)) {
    if (openCarriers.size() >= carrierLimit) {
      co_return malformedParams(kCarrierParamsPrefix, "this connection has " +
                                                          std::to_string(openCarriers.size()) +
                                                          " carriers open, the most it may");
    }
    if (const auto refusal = relay->carrierRefusal(open.uri)) {
      co_return malformedParams(kCarrierParamsPrefix,
                                "uri " + quotedUri(open.uri) + std::string(refusalText(*refusal)));
    }
  }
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
  if (!openCarriers.contains(change.uri)) {
    co_return notOwnCarrier(change.uri);
  }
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
  if (!openCarriers.contains(close.uri)) {
    co_return notOwnCarrier(close.uri);
  }
  auto closed = co_await withinRelayOpTimeout(relay->carrierDidClose(close.uri), relayOpTimeout);
  if (!closed.result.ok()) {
    co_return operationFailed(kDidCloseLabel, closed.result.error());
  }
  openCarriers.erase(close.uri);
  co_return okResult();
}

} // namespace kestal::control
