// The JSON-RPC vocabulary shared by relay, egress and control server: message kinds, id keys,
// the shim's reserved id space and the four message shapes the shim composes itself. Composed
// messages are nlohmann objects, so they serialise with members in ascending byte order; frame
// them with writeFrame.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestal::framing {

inline constexpr std::string_view kJsonRpcVersion = "2.0";
inline constexpr std::string_view kReservedIdPrefix = "kestal:";

// The relay's refusal or replacement answer (LSP's RequestFailed); the control protocol's own
// codes are in control/protocol/protocol.hpp.
inline constexpr std::int64_t kRequestFailed = -32803;
inline constexpr std::string_view kRequestFailedMessage = "request failed";

// Decided from "id" (a null id counts as none) and "method" (must be a string); values that
// are not objects are Malformed here, and each reader decides what to do with them. Frame::kind
// is the one place that decides it.
enum class MessageKind { Request, Notification, Response, Malformed };

// The compact JSON text of an id: 7 and "7" are different keys, and so are 1 and 1.0.
[[nodiscard]] std::string idKey(const nlohmann::json &id);

// True for a string id that starts with "kestal:" (the prefix alone included).
[[nodiscard]] bool isReservedIdText(std::string_view id);

[[nodiscard]] nlohmann::json makeRequest(nlohmann::json id, std::string_view method,
                                         nlohmann::json params);
[[nodiscard]] nlohmann::json makeNotification(std::string_view method, nlohmann::json params);
[[nodiscard]] nlohmann::json makeSuccessResponse(nlohmann::json id, nlohmann::json result);
[[nodiscard]] nlohmann::json makeErrorResponse(nlohmann::json id, std::int64_t code,
                                               std::string_view message);

} // namespace kestal::framing
