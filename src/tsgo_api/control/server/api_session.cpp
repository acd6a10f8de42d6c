// "kestal/initializeApiSession": has tsgo open an API session and hands its pipe path to the
// companion. The shim only remembers the pipe, to remove it once this connection ends.
#include "tsgo_api/control/server/api_pipes.hpp"
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/relay_op.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/jsonrpc/framing/lsp_methods.hpp"

#include <string>
#include <utility>

namespace kestal::control {
namespace {

using nlohmann::json;

constexpr std::string_view kApiSessionLabel = "initializeApiSession";
constexpr std::string_view kHandleKind = "integer";

} // namespace

asio::awaitable<MethodResult> ControlConnection::initializeApiSession(json params) {
  (void)params; // not read: any value, or none, is accepted
  auto answered = co_await withinRelayOpTimeout(relay->apiSessionRequest(), relayOpTimeout);
  if (!answered.result.ok()) {
    co_return operationFailed(kApiSessionLabel, answered.result.error());
  }
  const json &answer = answered.result.value();
  const json::string_t *pipe = nullptr;
  if (answer.is_object()) {
    if (const auto member = answer.find("pipe"); member != answer.end()) {
      pipe = member->get_ptr<const json::string_t *>();
    }
  }
  if (pipe == nullptr) {
    std::string text(framing::kApiSessionMethod);
    text += " result missing `pipe`: ";
    text += framing::writeJson(answer);
    co_return operationFailed(kApiSessionLabel, framing::TsgoError::transport(std::move(text)));
  }
  apiSessionActive = true;
  if (ApiPipeLease lease = ApiPipeLease::remember(*pipe); lease.holds()) {
    apiPipes.push_back(std::move(lease));
  }
  json result = json::object();
  result["handleKind"] = kHandleKind;
  result["socketPath"] = *pipe;
  result["wirePin"] = wirePin;
  co_return result;
}

} // namespace kestal::control
