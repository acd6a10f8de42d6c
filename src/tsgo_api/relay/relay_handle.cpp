#include "tsgo_api/relay/relay_handle.hpp"

#include "tsgo_api/jsonrpc/framing/lsp_methods.hpp"
#include "tsgo_api/relay/relay.hpp"
#include "tsgo_api/relay/shim_request.hpp"

#include <string_view>
#include <utility>

namespace kestal::relay {

using framing::Err;
using nlohmann::json;
using Writer = egress::WriteGate::Writer;

namespace {

// Each operation is a coroutine that owns a reference to the relay, so the awaitable stays valid
// whatever happens to the handle it came from.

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
      co_await sendShimRequest(std::move(relay), std::move(method), std::move(params)));
}

asio::awaitable<Result<json>> requestGatedOn(std::shared_ptr<Relay> relay, std::string method,
                                             json params, Writer writer) {
  co_return co_await answerOf(co_await sendGatedShimRequest(std::move(relay), std::move(method),
                                                            std::move(params), writer));
}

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
  // Not gated: the method can only be one of the feature methods.
  return requestOn(relay_, std::string(featureMethodName(method)), std::move(params));
}

asio::awaitable<Result<json>> RelayHandle::apiSessionRequest() const {
  return requestGatedOn(relay_, std::string(framing::kApiSessionMethod), json::object(),
                        Writer::Other);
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
  return sendShimNotification(relay_, std::move(method), std::move(params));
}

asio::awaitable<Result<json>> RelayHandle::request(std::string method, json params) const {
  return requestOn(relay_, std::move(method), std::move(params));
}

asio::awaitable<Result<Unit>> RelayHandle::notifyGated(std::string method, json params) const {
  return sendGatedShimNotification(relay_, std::move(method), std::move(params), Writer::Other);
}

asio::awaitable<Result<json>> RelayHandle::requestGated(std::string method, json params) const {
  return requestGatedOn(relay_, std::move(method), std::move(params), Writer::Other);
}

} // namespace kestal::relay
