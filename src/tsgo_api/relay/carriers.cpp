// Carrier documents: opened, changed and closed in tsgo by the control side, never seen by the
// editor. An opened URI's key is hidden before its didOpen is queued (the control side's claim
// did it already), so the ServeLoop hides tsgo's first word about it; a closed carrier stays
// hidden until the editor opens a document of its key.
#include "tsgo_api/jsonrpc/framing/lsp_methods.hpp"
#include "tsgo_api/relay/relay.hpp"
#include "tsgo_api/relay/relay_handle.hpp"
#include "tsgo_api/relay/shim_request.hpp"

#include "support/sleep.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <string_view>
#include <utility>
#include <variant>

namespace kestal::relay {

using framing::Err;
using nlohmann::json;

namespace {

using namespace asio::experimental::awaitable_operators;
using framing::kDiagnosticMethod;
using framing::kDidChangeMethod;
using framing::kDidCloseMethod;
using framing::kDidOpenMethod;

constexpr auto kCarrierOperation = egress::WriteGate::Writer::CarrierOperation;

json textDocumentParams(json textDocument) {
  json params = json::object();
  params["textDocument"] = std::move(textDocument);
  return params;
}

json uriOnly(std::string uri) {
  json textDocument = json::object();
  textDocument["uri"] = std::move(uri);
  return textDocument;
}

asio::awaitable<Result<Unit>> didOpenOn(std::shared_ptr<Relay> relay, std::string uri,
                                        std::string languageId, std::int64_t version,
                                        std::string text) {
  relay->state().documents->rememberKey(uri);
  json textDocument = json::object();
  textDocument["languageId"] = std::move(languageId);
  textDocument["text"] = std::move(text);
  textDocument["uri"] = std::move(uri);
  textDocument["version"] = version;
  co_return co_await sendGatedShimNotification(std::move(relay), std::string(kDidOpenMethod),
                                               textDocumentParams(std::move(textDocument)),
                                               kCarrierOperation);
}

asio::awaitable<Result<Unit>> didCloseOn(std::shared_ptr<Relay> relay, std::string uri) {
  co_return co_await sendGatedShimNotification(std::move(relay), std::string(kDidCloseMethod),
                                               textDocumentParams(uriOnly(std::move(uri))),
                                               kCarrierOperation);
}

asio::awaitable<Result<Unit>> barrierOn(std::shared_ptr<Relay> relay, std::string uri,
                                        std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto untilDeadline = [deadline] {
    return support::sleepFor(deadline - std::chrono::steady_clock::now());
  };
  auto timedOut = [&uri, bound] {
    return TsgoError::timeout("carrier-sync barrier for " + uri + " exceeded " +
                              std::to_string(bound.count()) + "ms");
  };
  // A queue full past the deadline counts as no answer.
  auto issued =
      co_await (sendGatedShimRequest(relay, std::string(kDiagnosticMethod),
                                     textDocumentParams(uriOnly(uri)), kCarrierOperation) ||
                untilDeadline());
  if (issued.index() == 1)
    co_return Err{timedOut()};
  auto &call = std::get<0>(issued);
  if (!call.ok())
    co_return Err{std::move(call).error()};
  if (co_await wasCancelled())
    co_return Err{TsgoError::closed()};

  auto answered = co_await (call.value().reply.receive() || untilDeadline());
  if (answered.index() == 0) {
    // Any answer will do, an error answer too: tsgo has taken in what came before.
    if (std::get<0>(answered).ok()) {
      call.value().entry.settled();
      co_return Unit{};
    }
    // Closed, or the barrier itself was cancelled: the entry goes with `call`.
    co_return Err{TsgoError::closed()};
  }
  // The deadline passed. The request is looked at first: an answer that arrived meanwhile wins.
  if (call.value().entry.abandon() == PendingRequests::Removal::Removed)
    co_return Err{timedOut()};
  if (relay->state().pendingRequests.closed())
    co_return Err{TsgoError::closed()};
  co_return Unit{};
}

} // namespace

Documents &RelayHandle::documents() const { return *relay_->state().documents; }

asio::awaitable<Result<Unit>> RelayHandle::carrierDidOpen(std::string uri, std::string languageId,
                                                          std::int64_t version,
                                                          std::string text) const {
  return didOpenOn(relay_, std::move(uri), std::move(languageId), version, std::move(text));
}

asio::awaitable<Result<Unit>> RelayHandle::carrierDidChange(std::string uri, std::int64_t version,
                                                            std::string text) const {
  json change = json::object();
  change["text"] = std::move(text);
  json textDocument = uriOnly(std::move(uri));
  textDocument["version"] = version;
  json params = json::object();
  params["contentChanges"] = json::array({std::move(change)});
  params["textDocument"] = std::move(textDocument);
  return sendGatedShimNotification(relay_, std::string(kDidChangeMethod), std::move(params),
                                   kCarrierOperation);
}

asio::awaitable<Result<Unit>> RelayHandle::carrierDidClose(std::string uri) const {
  return didCloseOn(relay_, std::move(uri));
}

asio::awaitable<Result<Unit>> RelayHandle::carrierSyncBarrier(std::string uri) const {
  return barrierOn(relay_, std::move(uri), kCarrierSyncBound);
}

asio::awaitable<Result<Unit>>
RelayHandle::carrierSyncBarrier(std::string uri, std::chrono::milliseconds bound) const {
  return barrierOn(relay_, std::move(uri), bound);
}

} // namespace kestal::relay
