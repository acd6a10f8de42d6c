// "kestal/featureRequest": one of the fixed feature methods asked of tsgo under a shim id; the
// answer goes back to the companion, never to the editor.
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/params.hpp"
#include "tsgo_api/control/server/relay_op.hpp"

#include <string>
#include <utility>

namespace kestal::control {
namespace {

using nlohmann::json;

constexpr std::string_view kFeatureParamsPrefix = "feature request params: ";
constexpr std::string_view kFeatureRequestLabel = "feature request";

} // namespace

asio::awaitable<MethodResult> ControlConnection::featureRequest(json params) {
  auto decoded = decodeParams<FeatureRequestParams>(std::move(params));
  if (!decoded.ok()) {
    co_return malformedParams(kFeatureParamsPrefix, decoded.error());
  }
  FeatureRequestParams request = std::move(decoded).value();
  auto answered = co_await withinRelayOpTimeout(
      relay->featureRequest(request.method, std::move(request.params)), relayOpTimeout);
  if (!answered.result.ok()) {
    co_return operationFailed(kFeatureRequestLabel, answered.result.error());
  }
  json result = json::object();
  result["result"] = std::move(answered.result).value();
  co_return result;
}

} // namespace kestal::control
