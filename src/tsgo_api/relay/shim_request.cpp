/*
 * Sends the shim's own requests and notifications to tsgo and turns raw answers into results. A
 * request registers a one-shot slot under a fresh reserved id and then sends its frame;
 * ServeLoop::handle later takes the slot by that id and fills it with the whole answer, which
 * answerResult unpacks. The gated variants ask the WriteGate first, then follow the same path.
 */
#include "tsgo_api/relay/shim_request.hpp"

#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include <utility>

namespace kestal::relay {

using framing::Err;
using framing::TsgoError;
using nlohmann::json;

namespace {
constexpr std::string_view kErrorResponsePrefix = "jsonrpc error response: ";
constexpr std::string_view kUnknownError = "unknown error";

void traceSent(const RelayState &state, const json &message) {
  if (trace::TrafficTrace *const tracer = state.tracer())
    tracer->composed(trace::Route::of(trace::Direction::ShimToTsgo), trace::Action::Forwarded,
                     message);
}
} // namespace

// Emptying relay_ first makes a second call return Gone without touching the table, while the
// local pointer keeps the relay alive during the removal.
PendingRequests::Removal PendingEntry::abandon() {
  auto relay = std::exchange(relay_, nullptr);
  if (!relay)
    return PendingRequests::Removal::Gone;
  return relay->state().pendingRequests.remove(id_);
}

asio::awaitable<framing::Result<ShimCall>> sendShimRequest(std::shared_ptr<Relay> relay,
                                                           std::string method, json params) {
  RelayState &state = relay->state();
  // The atomic counter gives concurrent callers different ids: the prefix followed by 0, then by
  // 1. ServeLoop recognises the answer by that prefix.
  std::string id =
      std::string(framing::kReservedIdPrefix) + std::to_string(state.nextRequestId.fetch_add(1));
  auto slot = support::makeOneShot<json>(state.executor);
  // Registered before the frame is sent, because the answer may reach ServeLoop's thread before
  // this coroutine resumes; without an entry it would be dropped.
  if (!state.pendingRequests.insert(id, std::move(slot.sender)))
    co_return Err{TsgoError::closed()};
  ShimCall call{PendingEntry(relay, id), std::move(slot.receiver)};
  const json request = framing::makeRequest(id, method, std::move(params));
  traceSent(state, request);
  auto sent = co_await relay->toTsgo().send(framing::writeFrame(request));
  if (!sent.ok())
    co_return Err{TsgoError::closed()};
  co_return std::move(call);
}

asio::awaitable<framing::Result<support::Unit>>
sendShimNotification(std::shared_ptr<Relay> relay, std::string method, json params) {
  // A notification has no id and gets no answer, so success says only that the send went through.
  const json notification = framing::makeNotification(method, std::move(params));
  traceSent(relay->state(), notification);
  auto sent = co_await relay->toTsgo().send(framing::writeFrame(notification));
  if (!sent.ok())
    co_return Err{TsgoError::closed()};
  co_return support::Unit{};
}

asio::awaitable<framing::Result<ShimCall>> sendGatedShimRequest(std::shared_ptr<Relay> relay,
                                                                std::string method, json params,
                                                                egress::WriteGate::Writer writer) {
  // Checked before an id is drawn or a slot registered, so a denied method leaves nothing to undo.
  if (!egress::WriteGate::admits(method, egress::WriteGate::Kind::Request, writer))
    co_return Err{TsgoError::writeGateDenied(std::move(method))};
  co_return co_await sendShimRequest(std::move(relay), std::move(method), std::move(params));
}

asio::awaitable<framing::Result<support::Unit>>
sendGatedShimNotification(std::shared_ptr<Relay> relay, std::string method, json params,
                          egress::WriteGate::Writer writer) {
  if (!egress::WriteGate::admits(method, egress::WriteGate::Kind::Notification, writer))
    co_return Err{TsgoError::writeGateDenied(std::move(method))};
  co_return co_await sendShimNotification(std::move(relay), std::move(method), std::move(params));
}

// A co_awaited coroutine shares its caller's cancellation state, so this reports on the calling
// task.
asio::awaitable<bool> wasCancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// An "error" member wins over "result". For example, an error whose message is "busy" gives
// "jsonrpc error response: busy", and an error of 5 gives "jsonrpc error response: unknown error".
// An answer with neither member, or one that is no object, succeeds with null.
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

} // namespace kestal::relay
