#include "tsgo_api/control/server/control_connection.hpp"

#include "support/quoted.hpp"
#include "support/sleep.hpp"
#include "tsgo_api/control/server/relay_op.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <utility>
#include <vector>

namespace kestal::control {
namespace {

using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using support::Err;

constexpr std::string_view kNoMethod = "request has no method";
constexpr std::string_view kHelloFirst =
    "kestal/hello must complete before any other control method";
constexpr std::string_view kUnknownMethod = "unknown control method ";

std::string replyFrame(const json &id, MethodResult result) {
  if (result.ok()) {
    return framing::writeFrame(framing::makeSuccessResponse(id, std::move(result).value()));
  }
  const ControlError &error = result.error();
  return framing::writeFrame(framing::makeErrorResponse(id, error.code, error.message));
}

asio::awaitable<void> closeEach(std::shared_ptr<const RelayPort> relay,
                                std::shared_ptr<relay::CarrierOwner> owner,
                                std::vector<std::string> uris) {
  for (std::string &uri : uris) {
    auto claim = relay->documents().claim(relay::Documents::Intent::Close, uri, owner);
    if (!claim.ok()) {
      continue; // the editor took it meanwhile
    }
    auto closed = co_await relay->carrierDidClose(std::move(uri));
    if (closed.ok()) {
      claim.value().closed();
    } // a failed close is not retried; the next one follows
    // Past the batch deadline the remaining uris are given up, not started.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
}

} // namespace

const ControlConnection::MethodEntry *ControlConnection::findMethod(std::string_view name) {
  static const std::array<MethodEntry, 9> kMethods = {{
      {protocol::kHello, &ControlConnection::hello, true},
      {protocol::kStatus, &ControlConnection::status, false},
      {protocol::kWaitInitialized, &ControlConnection::waitInitialized, false},
      {protocol::kDetach, &ControlConnection::detach, true},
      {protocol::kCarrierDidOpenSynced, &ControlConnection::carrierDidOpenSynced, true},
      {protocol::kCarrierDidChangeSynced, &ControlConnection::carrierDidChangeSynced, true},
      {protocol::kCarrierDidClose, &ControlConnection::carrierDidClose, true},
      {protocol::kFeatureRequest, &ControlConnection::featureRequest, true},
      {protocol::kInitializeApiSession, &ControlConnection::initializeApiSession, false},
  }};
  for (const MethodEntry &entry : kMethods) {
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

ControlConnection::ControlConnection(std::string nonceValue, std::string sessionIdValue,
                                     std::shared_ptr<const RelayPort> port,
                                     std::uint64_t generation, std::uint64_t pin,
                                     const ConnectionLimits &limits)
    : nonce(std::move(nonceValue)), sessionId(std::move(sessionIdValue)),
      relayOpTimeout(limits.relayOpTimeout), relay(std::move(port)),
      editorSessionGeneration(generation), wirePin(pin),
      waitInitializedTimeout(limits.waitInitializedTimeout),
      disconnectCloseBudget(limits.disconnectCloseBudget), frameLimit(limits.maxFrameBytes),
      preHelloFrameLimit(limits.preHelloFrameBytes), carrierLimit(limits.maxCarriers),
      limits_(limits), taken(support::makeWatched(std::vector<std::string>{})),
      owner(std::make_shared<relay::CarrierOwner>([setter = taken.setter](const std::string &uri) {
        setter.update([&uri](std::vector<std::string> &uris) {
          uris.push_back(uri);
          return true;
        });
      })) {}

bool ControlConnection::readsParams(std::string_view method) const noexcept {
  if (method != protocol::kHello && !helloCompleted) {
    return false;
  }
  const MethodEntry *entry = findMethod(method);
  return entry != nullptr && entry->readsParams;
}

asio::awaitable<HandleOutcome> ControlConnection::handle(json message) {
  if (!message.is_object()) {
    co_return HandleOutcome{};
  }
  const auto id = message.find("id");
  if (id == message.end() || id->is_null()) {
    co_return HandleOutcome{};
  }
  const auto paramsMember = message.find("params");
  json params = paramsMember == message.end() ? json(nullptr) : std::move(*paramsMember);
  const auto methodMember = message.find("method");
  const auto *name =
      methodMember == message.end() ? nullptr : methodMember->get_ptr<const json::string_t *>();
  if (name == nullptr) {
    co_return HandleOutcome{
        replyFrame(*id, Err{ControlError{protocol::kMalformedRequest, std::string(kNoMethod)}})};
  }
  // The hello check comes before the name is looked up: an unknown method sent first is
  // refused for the missing hello, not as unknown.
  if (*name != protocol::kHello && !helloCompleted) {
    co_return HandleOutcome{
        replyFrame(*id, Err{ControlError{protocol::kHelloRequired, std::string(kHelloFirst)}})};
  }
  const MethodEntry *entry = findMethod(*name);
  if (entry == nullptr) {
    std::string text(kUnknownMethod);
    support::appendQuoted(text, *name);
    co_return HandleOutcome{
        replyFrame(*id, Err{ControlError{protocol::kMethodNotFound, std::move(text)}})};
  }
  auto run = (this->*(entry->method))(std::move(params));
  MethodResult result = co_await std::move(run);
  const bool detaching = result.ok() && entry->name == protocol::kDetach;
  co_return HandleOutcome{replyFrame(*id, std::move(result)), detaching};
}

asio::awaitable<void> ControlConnection::closeCarriersAtDisconnect() {
  std::vector<std::string> uris = relay->documents().carriersOf(*owner);
  if (uris.empty()) {
    co_return;
  }
  auto closing = closeEach(relay, owner, std::move(uris));
  co_await (std::move(closing) || support::sleepFor(disconnectCloseBudget));
}

} // namespace kestal::control
