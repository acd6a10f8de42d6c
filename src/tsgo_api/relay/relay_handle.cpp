// RelayHandle: every write the control side makes into tsgo's input, and the only way to them.
// Each operation passes the write gate, takes a "kestal:" id when it is a request, enters a
// reply slot in `pendingRequests`, queues its frame and reads the answer.
//
// Each operation is a coroutine that owns a reference to the relay, so the awaitable stays valid
// whatever happens to the handle it came from. PendingEntry removes its table entry when
// destroyed, so a request abandoned at any co_await (a lost `||` race, an aborted task, a frame
// destroyed unresumed) leaves nothing behind, and the ServeLoop drops the late answer.
#include "tsgo_api/relay/relay_handle.hpp"

#include "support/one_shot.hpp"
#include "support/sleep.hpp"
#include "tsgo_api/egress/write_gate.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/lsp_methods.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"
#include "tsgo_api/relay/relay.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <string_view>
#include <utility>
#include <variant>

namespace kestal::relay {

using framing::Err;
using nlohmann::json;

struct RelayAccess {
  static RelayState &state(const Relay &relay) { return relay.state(); }
  static TsgoWriteQueue &toTsgo(const Relay &relay) { return relay.toTsgo(); }
};

namespace {

using namespace asio::experimental::awaitable_operators;
using egress::WriteGate;

constexpr std::string_view kErrorResponsePrefix = "jsonrpc error response: ";
constexpr std::string_view kUnknownError = "unknown error";

// --- sending -----------------------------------------------------------------------------------

// A shim request's entry in `pendingRequests`, removed when the request is abandoned.
class PendingEntry {
public:
  PendingEntry(std::shared_ptr<Relay> relay, std::string id)
      : relay_(std::move(relay)), id_(std::move(id)) {}
  PendingEntry(PendingEntry &&other) noexcept = default;
  PendingEntry &operator=(PendingEntry &&) = delete;
  PendingEntry(const PendingEntry &) = delete;
  ~PendingEntry() { abandon(); }

  // Removes the entry now; Gone when the ServeLoop took it (answered) or the table was closed.
  PendingRequests::Removal abandon() {
    auto relay = std::exchange(relay_, nullptr);
    if (!relay)
      return PendingRequests::Removal::Gone;
    return RelayAccess::state(*relay).pendingRequests.remove(id_);
  }
  // The answer (or the slot's end) arrived: nothing is left to remove.
  void settled() { relay_.reset(); }

private:
  std::shared_ptr<Relay> relay_; // null once settled or moved from
  std::string id_;
};

struct ShimCall {
  PendingEntry entry;
  support::OneShotReceiver<json> reply;
};

void traceSent(const RelayState &state, const json &message) {
  if (trace::TrafficTrace *const tracer = state.tracer())
    tracer->composed(trace::Route::of(trace::Direction::ShimToTsgo), trace::Action::Forwarded,
                     message);
}

// Takes the next id, enters its slot and queues the request. Closed when the table or the queue
// is closed; the id is used up either way. Nothing here asks the write gate: callers do.
asio::awaitable<framing::Result<ShimCall>> sendRequest(std::shared_ptr<Relay> relay,
                                                       std::string method, json params) {
  RelayState &state = RelayAccess::state(*relay);
  std::string id =
      std::string(framing::kReservedIdPrefix) + std::to_string(state.nextRequestId.fetch_add(1));
  auto slot = support::makeOneShot<json>(state.executor);
  if (!state.pendingRequests.insert(id, std::move(slot.sender)))
    co_return Err{TsgoError::closed()};
  ShimCall call{PendingEntry(relay, id), std::move(slot.receiver)};
  const json request = framing::makeRequest(id, method, std::move(params));
  traceSent(state, request);
  auto sent = co_await RelayAccess::toTsgo(*relay).send(framing::writeFrame(request));
  if (!sent.ok())
    co_return Err{TsgoError::closed()};
  co_return std::move(call);
}

asio::awaitable<framing::Result<Unit>> sendNotification(std::shared_ptr<Relay> relay,
                                                        std::string method, json params) {
  const json notification = framing::makeNotification(method, std::move(params));
  traceSent(RelayAccess::state(*relay), notification);
  auto sent = co_await RelayAccess::toTsgo(*relay).send(framing::writeFrame(notification));
  if (!sent.ok())
    co_return Err{TsgoError::closed()};
  co_return Unit{};
}

// The same behind the write gate: when the gate refuses `writer` this write, WriteGateDenied,
// before an id is taken or anything is queued.
asio::awaitable<framing::Result<ShimCall>> sendGatedRequest(std::shared_ptr<Relay> relay,
                                                            std::string method, json params,
                                                            WriteGate::Writer writer) {
  if (!WriteGate::admits(method, WriteGate::Kind::Request, writer))
    co_return Err{TsgoError::writeGateDenied(std::move(method))};
  co_return co_await sendRequest(std::move(relay), std::move(method), std::move(params));
}

asio::awaitable<framing::Result<Unit>> sendGatedNotification(std::shared_ptr<Relay> relay,
                                                             std::string method, json params,
                                                             WriteGate::Writer writer) {
  if (!WriteGate::admits(method, WriteGate::Kind::Notification, writer))
    co_return Err{TsgoError::writeGateDenied(std::move(method))};
  co_return co_await sendNotification(std::move(relay), std::move(method), std::move(params));
}

// True once the calling coroutine has been cancelled: its next co_await would throw, so an
// operation checks this between steps and returns a value instead.
asio::awaitable<bool> wasCancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// What a request yields for tsgo's answer: Transport "jsonrpc error response: {}" for an error
// member (first), else the result, else null.
framing::Result<json> answerResult(const json &answer) {
  if (!answer.is_object())
    return json(nullptr);
  if (auto error = answer.find("error"); error != answer.end()) {
    std::string_view message = kUnknownError;
    if (error->is_object()) {
      if (auto text = error->find("message"); text != error->end() && text->is_string())
        message = text->get_ref<const std::string &>();
    }
    return Err{TsgoError::transport(std::string(kErrorResponsePrefix) + std::string(message))};
  }
  if (auto result = answer.find("result"); result != answer.end())
    return *result;
  return json(nullptr);
}

asio::awaitable<Result<json>> answerOf(Result<ShimCall> call) {
  if (!call.ok())
    co_return Err{std::move(call).error()};
  if (co_await wasCancelled())
    co_return Err{TsgoError::closed()};
  auto reply = co_await call.value().reply.receive();
  if (!reply.ok()) {
    // Cancelled: the entry goes with `call`. Closed: the table already let it go.
    co_return Err{TsgoError::closed()};
  }
  call.value().entry.settled();
  co_return answerResult(reply.value());
}

asio::awaitable<Result<json>> requestOn(std::shared_ptr<Relay> relay, std::string method,
                                        json params) {
  co_return co_await answerOf(
      co_await sendRequest(std::move(relay), std::move(method), std::move(params)));
}

asio::awaitable<Result<json>> requestGatedOn(std::shared_ptr<Relay> relay, std::string method,
                                             json params, WriteGate::Writer writer) {
  co_return co_await answerOf(
      co_await sendGatedRequest(std::move(relay), std::move(method), std::move(params), writer));
}

// --- carriers ----------------------------------------------------------------------------------

constexpr auto kCarrierOperation = WriteGate::Writer::CarrierOperation;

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

// An opened URI's key is hidden before its didOpen is queued (the control side's claim did it
// already), so the ServeLoop hides tsgo's first word about it; a closed carrier stays hidden
// until the editor opens a document of its key.
asio::awaitable<Result<Unit>> didOpenOn(std::shared_ptr<Relay> relay, std::string uri,
                                        std::string languageId, std::int64_t version,
                                        std::string text) {
  RelayAccess::state(*relay).documents->rememberKey(uri);
  json textDocument = json::object();
  textDocument["languageId"] = std::move(languageId);
  textDocument["text"] = std::move(text);
  textDocument["uri"] = std::move(uri);
  textDocument["version"] = version;
  co_return co_await sendGatedNotification(std::move(relay), std::string(framing::kDidOpenMethod),
                                           textDocumentParams(std::move(textDocument)),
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
  auto issued = co_await (sendGatedRequest(relay, std::string(framing::kDiagnosticMethod),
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
  if (RelayAccess::state(*relay).pendingRequests.closed())
    co_return Err{TsgoError::closed()};
  co_return Unit{};
}

// --- watching ----------------------------------------------------------------------------------

asio::awaitable<void> waitStoppedOn(support::Watched<bool> stopped) {
  auto isTrue = [](bool value) { return value; };
  auto outcome = co_await stopped.waitUntil(isTrue);
  (void)outcome; // true, closed or cancelled: nothing more to wait for either way
}

asio::awaitable<std::optional<InitializeWitness>>
waitWitnessOn(support::Watched<std::optional<InitializeWitness>> witness) {
  auto present = [](const std::optional<InitializeWitness> &value) { return value.has_value(); };
  auto outcome = co_await witness.waitUntil(present);
  if (!outcome.ok())
    co_return std::nullopt;
  co_return std::move(outcome).value();
}

} // namespace

asio::awaitable<Result<json>> RelayHandle::featureRequest(FeatureMethod method, json params) const {
  return requestGatedOn(relay_, std::string(featureMethodName(method)), std::move(params),
                        WriteGate::Writer::Other);
}

asio::awaitable<Result<json>> RelayHandle::apiSessionRequest() const {
  return requestGatedOn(relay_, std::string(framing::kApiSessionMethod), json::object(),
                        WriteGate::Writer::Other);
}

Documents &RelayHandle::documents() const { return *RelayAccess::state(*relay_).documents; }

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
  return sendGatedNotification(relay_, std::string(framing::kDidChangeMethod), std::move(params),
                               kCarrierOperation);
}

asio::awaitable<Result<Unit>> RelayHandle::carrierDidClose(std::string uri) const {
  return sendGatedNotification(relay_, std::string(framing::kDidCloseMethod),
                               textDocumentParams(uriOnly(std::move(uri))), kCarrierOperation);
}

asio::awaitable<Result<Unit>> RelayHandle::carrierSyncBarrier(std::string uri) const {
  return barrierOn(relay_, std::move(uri), kCarrierSyncBound);
}

asio::awaitable<Result<Unit>>
RelayHandle::carrierSyncBarrier(std::string uri, std::chrono::milliseconds bound) const {
  return barrierOn(relay_, std::move(uri), bound);
}

bool RelayHandle::stopped() const { return relay_->stopped().get(); }

asio::awaitable<void> RelayHandle::waitStopped() const { return waitStoppedOn(relay_->stopped()); }

std::optional<InitializeWitness> RelayHandle::witness() const {
  return relay_->initializeWitness().get();
}

asio::awaitable<std::optional<InitializeWitness>> RelayHandle::waitWitness() const {
  return waitWitnessOn(relay_->initializeWitness());
}

asio::awaitable<Result<Unit>> RelayHandle::notify(std::string method, json params) const {
  return sendNotification(relay_, std::move(method), std::move(params));
}

asio::awaitable<Result<json>> RelayHandle::request(std::string method, json params) const {
  return requestOn(relay_, std::move(method), std::move(params));
}

asio::awaitable<Result<Unit>> RelayHandle::notifyGated(std::string method, json params) const {
  return sendGatedNotification(relay_, std::move(method), std::move(params),
                               WriteGate::Writer::Other);
}

asio::awaitable<Result<json>> RelayHandle::requestGated(std::string method, json params) const {
  return requestGatedOn(relay_, std::move(method), std::move(params), WriteGate::Writer::Other);
}

} // namespace kestal::relay
