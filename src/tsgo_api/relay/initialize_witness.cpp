/*
 * Turns an initialize request and its answer into values that own their data. observeInitialize
 * copies the id, root and folders out of the request, and makeInitializeWitness later moves them
 * into the witness and adds the version from the answer. A root or version that is missing or not
 * a string is left empty.
 */
#include "tsgo_api/relay/initialize_witness.hpp"

#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <simdjson.h>

#include <utility>

namespace kestal::relay {

namespace {

// The last member of that name, as the parsed value keeps it.
std::optional<simdjson::dom::element> lastMember(simdjson::dom::element value,
                                                 std::string_view name) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS)
    return std::nullopt;
  std::optional<simdjson::dom::element> found;
  // The scan runs to the end because at_key would stop at the first match: {"a":1,"a":2} must give
  // 2.
  for (simdjson::dom::key_value_pair field : object) {
    if (field.key == name)
      found = field.value;
  }
  return found;
}

std::optional<std::string> stringOf(std::optional<simdjson::dom::element> value) {
  std::string_view text;
  // The view points into the parser's buffer, so an owning copy is returned.
  if (value && value->get(text) == simdjson::SUCCESS)
    return std::string(text);
  return std::nullopt;
}

} // namespace

std::optional<InitializeObservation> observeInitialize(const framing::Frame &editorFrame) {
  // The unchecked dereference of the id member below relies on hasId.
  if (editorFrame.method() != kInitializeMethod || !editorFrame.hasId())
    return std::nullopt;
  InitializeObservation observation;
  observation.id = framing::toJson(*editorFrame.member("id"));
  if (auto params = editorFrame.member("params"); params && params->is_object()) {
    observation.rootUri = stringOf(lastMember(*params, "rootUri"));
    // Kept whatever its type, so readers must check for an array first.
    if (auto folders = lastMember(*params, "workspaceFolders"))
      observation.workspaceFolders = framing::toJson(*folders);
  }
  return observation;
}

InitializeWitness makeInitializeWitness(const framing::Frame &answer,
                                        std::optional<InitializeObservation> seen) {
  InitializeWitness witness;
  // The two ids are not compared here; the caller must pair answer and observation.
  if (seen) {
    witness.observedInitializeId = std::move(seen->id);
    witness.rootUri = std::move(seen->rootUri);
    witness.workspaceFolders = std::move(seen->workspaceFolders);
  } else if (auto id = answer.member("id")) {
    witness.observedInitializeId = framing::toJson(*id);
  }
  // One variable steps down through the nested objects; a missing or non-object level empties it,
  // as in an error answer without a result.
  std::optional<simdjson::dom::element> version = answer.member("result");
  if (version)
    version = lastMember(*version, "serverInfo");
  if (version)
    version = lastMember(*version, "version");
  witness.serverInfoVersion = stringOf(version);
  return witness;
}

} // namespace kestal::relay
