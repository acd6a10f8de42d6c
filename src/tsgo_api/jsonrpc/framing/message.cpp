/*
 * Composes JSON-RPC requests, notifications and responses as JSON objects, moving the caller's id
 * and payload into each, and turns ids into comparable text or tests them for the reserved prefix.
 */
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include "tsgo_api/jsonrpc/framing/json.hpp"

namespace kestal::framing {

using nlohmann::json;

std::string idKey(const json &id) { return writeJson(id); }

// Expects the id's string contents, not idKey's output, whose leading quote would keep the prefix
// from matching.
bool isReservedIdText(std::string_view id) { return id.starts_with(kReservedIdPrefix); }

json makeRequest(json id, std::string_view method, json params) {
  json out = json::object();
  // Emplacing into the underlying map skips the placeholder null that operator[] would insert
  // first; the map sorts the names, so insertion order does not affect the output.
  auto &members = *out.get_ptr<json::object_t *>();
  members.emplace("id", std::move(id));
  members.emplace("jsonrpc", kJsonRpcVersion);
  members.emplace("method", method);
  members.emplace("params", std::move(params));
  return out;
}

json makeNotification(std::string_view method, json params) {
  json out = json::object();
  auto &members = *out.get_ptr<json::object_t *>();
  members.emplace("jsonrpc", kJsonRpcVersion);
  members.emplace("method", method);
  members.emplace("params", std::move(params));
  return out;
}

json makeSuccessResponse(json id, json result) {
  json out = json::object();
  auto &members = *out.get_ptr<json::object_t *>();
  members.emplace("id", std::move(id));
  members.emplace("jsonrpc", kJsonRpcVersion);
  members.emplace("result", std::move(result));
  return out;
}

json makeErrorResponse(json id, std::int64_t code, std::string_view message) {
  // The code and message form a nested object, finished first so it can be moved in whole.
  json error = json::object();
  auto &errorMembers = *error.get_ptr<json::object_t *>();
  errorMembers.emplace("code", code);
  errorMembers.emplace("message", message);
  json out = json::object();
  auto &members = *out.get_ptr<json::object_t *>();
  members.emplace("error", std::move(error));
  members.emplace("id", std::move(id));
  members.emplace("jsonrpc", kJsonRpcVersion);
  return out;
}

} // namespace kestal::framing
