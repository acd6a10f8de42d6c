// The carrier methods: open, change and close documents that the companion, not the editor,
// keeps in tsgo. The two synced methods answer only once tsgo has caught up (the relay's
// carrier-sync barrier). The relay's documents table records what this connection opened, so
// that the end of the connection can close it, and so that a connection changes and closes only
// its own carriers: never the editor's documents or another live companion's carriers. Each
// operation claims its document before its frame is queued and lets go once it is queued, so
// an editor that opens the same file meanwhile comes after it.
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
  case relay::CarrierRefusal::QueryOrFragment:
    return " has a query or fragment";
  case relay::CarrierRefusal::DotSegment:
    return " has a \".\" or \"..\" segment";
  case relay::CarrierRefusal::EmptySegment:
    return " has an empty segment";
  case relay::CarrierRefusal::NoFileName:
    return " names no file";
  case relay::CarrierRefusal::EditorDocument:
    return " is a document the editor has open";
  case relay::CarrierRefusal::OtherConnection:
    return " is a carrier of another connection";
  case relay::CarrierRefusal::NotOwn:
    return " is not a carrier opened on this connection";
  case relay::CarrierRefusal::RelayFull:
    return " would pass the relay's limit on carrier documents";
  }
  return " cannot be a carrier";
}

support::Err<ControlError> refused(std::string_view uri, relay::CarrierRefusal refusal) {
  return malformedParams(kCarrierParamsPrefix,
                         "uri " + quotedUri(uri) + std::string(refusalText(refusal)));
}

} // namespace

asio::awaitable<MethodResult> ControlConnection::carrierDidOpenSynced(json params) {
  auto decoded = decodeParams<CarrierDidOpenSyncedParams>(std::move(params));
  if (!decoded.ok()) {
    co_return malformedParams(kCarrierParamsPrefix, decoded.error());
  }
  CarrierDidOpenSyncedParams open = std::move(decoded).value();
  relay::Documents &documents = relay->documents();
  if (!documents.owns(*owner, open.uri) && documents.carrierCount(*owner) >= carrierLimit) {
    co_return malformedParams(kCarrierParamsPrefix,
                              "this connection has " +
                                  std::to_string(documents.carrierCount(*owner)) +
                                  " carriers open, the most it may");
  }
  auto claim = documents.claim(relay::Documents::Intent::Open, open.uri, owner);
  if (!claim.ok()) {
    co_return refused(open.uri, claim.error());
  }
  auto opened =
      co_await withinRelayOpTimeout(relay->carrierDidOpen(open.uri, std::move(open.languageId),
                                                          open.version, std::move(open.text)),
                                    relayOpTimeout);
  // A didOpen that timed out may still reach tsgo, so the carrier stays this connection's and is
  // closed at disconnect all the same; one that failed outright never did.
  if (!opened.result.ok()) {
    if (!opened.timedOut) {
      claim.value().openFailed();
    }
    co_return operationFailed(kDidOpenLabel, opened.result.error());
  }
  claim.value().release();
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
  auto claim = relay->documents().claim(relay::Documents::Intent::Change, change.uri, owner);
  if (!claim.ok()) {
    co_return refused(change.uri, claim.error());
  }
  auto changed = co_await withinRelayOpTimeout(
      relay->carrierDidChange(change.uri, change.version, std::move(change.text)), relayOpTimeout);
  claim.value().release();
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
  auto claim = relay->documents().claim(relay::Documents::Intent::Close, close.uri, owner);
  if (!claim.ok()) {
    co_return refused(close.uri, claim.error());
  }
  auto closed = co_await withinRelayOpTimeout(relay->carrierDidClose(close.uri), relayOpTimeout);
  if (!closed.result.ok()) {
    co_return operationFailed(kDidCloseLabel, closed.result.error());
  }
  claim.value().closed();
  co_return okResult();
}

} // namespace kestal::control
