// Following the shim's life without acting on tsgo: "kestal/status", "kestal/waitInitialized",
// "kestal/detach", and the "kestal/fatal" notification the relay-death watcher sends.
#include "tsgo_api/control/protocol/records.hpp"
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/params.hpp"
#include "tsgo_api/control/server/relay_op.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include "support/sleep.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <string>
#include <utility>
#include <variant>

namespace kestal::control {
namespace {

using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using support::Err;

constexpr std::string_view kStoppedBeforeInitialize =
    "the relay stopped before the editor initialize was observed";
constexpr std::string_view kInitializeTimedOut = "timed out awaiting the editor initialize witness";

// Both ways waitInitialized can fail carry the same kOperationFailed code, so only the message
// text tells them apart.
support::Err<ControlError> operationError(std::string_view message) {
  return Err{ControlError{protocol::kOperationFailed, std::string(message)}};
}

} // namespace

// The result is already framed, so it must be written as it stands and not passed through
// writeFrame again.
std::string fatalNotificationFrame() {
  json params = json::object();
  params["detail"] = protocol::kRelayDeathDetail;
  params["reason"] = protocol::kRelayDeathReason;
  return framing::writeFrame(framing::makeNotification(protocol::kFatal, std::move(params)));
}

// Nothing is awaited here, so the members are read in one go without suspending. "openCarriers"
// counts only the carriers of this connection's owner.
asio::awaitable<MethodResult> ControlConnection::status(json params) {
  (void)params; // not read
  json result = json::object();
  result["apiSessionActive"] = apiSessionActive;
  result["helloCompleted"] = helloCompleted;
  result["initialized"] = relay->witness().has_value();
  result["openCarriers"] = relay->documents().carrierCount(*owner);
  result["protocol"] = protocol::kProtocolVersion;
  co_return result;
}

asio::awaitable<MethodResult> ControlConnection::waitInitialized(json params) {
  (void)params; // not read
  // Checked before the race below, so a witness the relay already holds is answered at once,
  // without a timer.
  if (std::optional<InitializeWitness> witness = relay->witness()) {
    co_return protocol::witnessJson(*witness);
  }
  auto witnessed = relay->waitWitness();
  auto stopped = relay->waitStopped();
  // The first wait to succeed cancels the others. The variant index follows operand order (0
  // witness, 1 stopped, 2 timeout), so reordering the operands means renumbering the cases.
  auto winner = co_await (std::move(witnessed) || std::move(stopped) ||
                          support::sleepFor(waitInitializedTimeout));
  switch (winner.index()) {
  case 0:
    if (const auto &witness = std::get<0>(winner)) {
      co_return protocol::witnessJson(*witness);
    }
    // The relay ended without one: the witness can no longer come.
    co_return operationError(kStoppedBeforeInitialize);
  // Same answer as an empty witness in case 0, so the reply doesn't depend on which wait notices
  // the stop first.
  case 1:
    co_return operationError(kStoppedBeforeInitialize);
  default:
    co_return operationError(kInitializeTimedOut);
  }
}

asio::awaitable<MethodResult> ControlConnection::detach(json params) {
  // Params that do not decode count as "closeCarriers" absent: closing is the safe default.
  auto decoded = decodeParams<DetachParams>(std::move(params));
  // Only records the choice; no carrier is closed here. Each call overwrites the last: false
  // followed by a call without the member ends as true.
  closeCarriersOnDisconnect = decoded.ok() ? decoded.value().closeCarriers.value_or(true) : true;
  co_return okResult();
}

} // namespace kestal::control
