/*
 * Builds the values a control method answers with when it has no result of its own to give: the
 * Timeout error of an operation that ran out of time, two kinds of ControlError and the plain
 * success object. Each function depends on its arguments alone.
 */
#include "tsgo_api/control/server/relay_op.hpp"

#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <string>
#include <utility>

namespace kestal::control {
namespace {

using nlohmann::json;
using support::Err;

constexpr std::string_view kRelayOpTimeoutStart = "relay op send/request exceeded ";
constexpr std::string_view kRelayOpTimeoutEnd = "ms (wedged writer; the serve loop is not pinned)";

} // namespace

framing::TsgoError relayOpTimeoutError(std::chrono::milliseconds timeout) {
  // A timeout of 5000 ms yields "relay op send/request exceeded 5000ms (wedged writer; ...": the
  // unit belongs to the end text, so the count must stay in milliseconds.
  std::string text(kRelayOpTimeoutStart);
  text += std::to_string(timeout.count());
  text += kRelayOpTimeoutEnd;
  return framing::TsgoError::timeout(std::move(text));
}

support::Err<ControlError> operationFailed(std::string_view label,
                                           const framing::TsgoError &error) {
  std::string message(label);
  message += " failed: ";
  message += error.debug();
  return Err{ControlError{protocol::kOperationFailed, std::move(message)}};
}

support::Err<ControlError> malformedParams(std::string_view prefix, std::string_view text) {
  // Nothing is put between the two parts, so the prefix must bring its own separator, as "hello
  // params: " does.
  std::string message(prefix);
  message += text;
  return Err{ControlError{protocol::kMalformedRequest, std::move(message)}};
}

json okResult() {
  json result = json::object();
  result["ok"] = true;
  return result;
}

} // namespace kestal::control
