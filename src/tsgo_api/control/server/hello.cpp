// "kestal/hello": proves the companion read this process's advertisement (the nonce) and speaks
// the same control protocol; until it succeeds every other method is refused.
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/params.hpp"
#include "tsgo_api/control/server/relay_op.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <string>

namespace kestal::control {
namespace {

using nlohmann::json;
using support::Err;

constexpr std::string_view kHelloParamsPrefix = "hello params: ";
constexpr std::string_view kNonceMismatch =
    "kestal control nonce mismatch: the presented nonce does not match the shim advertisement";

std::string protocolMismatch(std::uint32_t clientProtocol) {
  return "kestal control protocol mismatch: server speaks " +
         std::to_string(protocol::kProtocolVersion) + ", client sent " +
         std::to_string(clientProtocol);
}

} // namespace

bool nonceMatches(std::string_view advertised, std::string_view presented) {
  // Every presented byte is looked at and differences are only accumulated, so how long this
  // takes tells nothing about how much of the secret a guess got right. Only the lengths, and
  // the advertised length is public (64), decide the time.
  unsigned difference = advertised.size() == presented.size() ? 0U : 1U;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const auto expected = i < advertised.size() ? static_cast<unsigned char>(advertised[i]) : 0U;
    difference |= expected ^ static_cast<unsigned char>(presented[i]);
  }
  return difference == 0;
}

asio::awaitable<MethodResult> ControlConnection::hello(json params) {
  auto decoded = decodeParams<HelloParams>(std::move(params));
  if (!decoded.ok()) {
    co_return malformedParams(kHelloParamsPrefix, decoded.error());
  }
  const HelloParams &presented = decoded.value();
  // The version is checked first: a request wrong in both is told about the version.
  if (presented.protocol != protocol::kProtocolVersion) {
    co_return Err{ControlError{protocol::kVersionMismatch, protocolMismatch(presented.protocol)}};
  }
  if (!nonceMatches(nonce, presented.nonce)) {
    co_return Err{ControlError{protocol::kNonceMismatch, std::string(kNonceMismatch)}};
  }
  helloCompleted = true;
  json capabilities = json::array();
  for (std::string_view capability : protocol::kCapabilities) {
    capabilities.push_back(capability);
  }
  json result = json::object();
  result["capabilities"] = std::move(capabilities);
  result["editorSessionGeneration"] = editorSessionGeneration;
  result["protocol"] = protocol::kProtocolVersion;
  result["sessionId"] = sessionId;
  result["wirePin"] = wirePin;
  co_return result;
}

} // namespace kestal::control
