/*
 * Adapts a relay::RelayHandle to the RelayPort interface. Each call goes straight to the one
 * handle the port owns, and its result or error comes back unchanged. relayPortOf is the only way
 * to get such a port, since the class is local to this file.
 */
#include "tsgo_api/control/server/relay_port.hpp"

#include <utility>

namespace kestal::control {
namespace {

using framing::Result;
using nlohmann::json;
using support::Unit;

// The handle's operations are coroutines on the handle itself, which lives here as long as the
// port: the connection that awaits them holds the port.
class HandlePort final : public RelayPort {
public:
  explicit HandlePort(relay::RelayHandle handle) : handle_(std::move(handle)) {}

  // Not a coroutine itself: it returns the handle's awaitable, so the arguments must be moved into
  // that call, not referred to from it. The other awaitable methods work the same way.
  asio::awaitable<Result<json>> featureRequest(std::string method, json params) const override {
    return handle_.featureRequest(std::move(method), std::move(params));
  }
  asio::awaitable<Result<json>> apiSessionRequest() const override {
    return handle_.apiSessionRequest();
  }
  asio::awaitable<Result<Unit>> carrierDidOpen(std::string uri, std::string languageId,
                                               std::int64_t version,
                                               std::string text) const override {
    // The version is passed on as given; no order between versions is checked at this level.
    return handle_.carrierDidOpen(std::move(uri), std::move(languageId), version, std::move(text));
  }
  asio::awaitable<Result<Unit>> carrierDidChange(std::string uri, std::int64_t version,
                                                 std::string text) const override {
    return handle_.carrierDidChange(std::move(uri), version, std::move(text));
  }
  asio::awaitable<Result<Unit>> carrierDidClose(std::string uri) const override {
    return handle_.carrierDidClose(std::move(uri));
  }
  asio::awaitable<Result<Unit>> carrierSyncBarrier(std::string uri) const override {
    return handle_.carrierSyncBarrier(std::move(uri));
  }
  // Answers at once with the present state, while waitStopped suspends its caller.
  bool stopped() const override { return handle_.stopped(); }
  asio::awaitable<void> waitStopped() const override { return handle_.waitStopped(); }
  std::optional<InitializeWitness> witness() const override { return handle_.witness(); }
  asio::awaitable<std::optional<InitializeWitness>> waitWitness() const override {
    return handle_.waitWitness();
  }

private:
  // Used only from const methods, so any handle operation added here must be callable on a const
  // handle.
  relay::RelayHandle handle_;
};

} // namespace

// The handle is moved into the port, whose last shared owner destroys it.
std::shared_ptr<const RelayPort> relayPortOf(relay::RelayHandle handle) {
  return std::make_shared<const HandlePort>(std::move(handle));
}

} // namespace kestal::control
