// The editor's initialize, seen on its way to tsgo, and tsgo's first answer to it, seen on its
// way back, make the initialize witness the control side reports. Nothing here changes traffic.
//
// The EditorPump records an observation for every editor "initialize" request that carries an
// id (a later one replaces it); the ServeLoop, the witness's only writer, publishes the witness
// when the first answer to such a request passes and never changes it afterwards. Both are pure
// functions over a frame; the observation's lock lives with the relay's tables.
#pragma once

#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/relay/relay_handle.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestal::relay {

inline constexpr std::string_view kInitializeMethod = "initialize";

struct InitializeObservation {
  nlohmann::json id; // never null
  std::optional<std::string> rootUri;
  std::optional<nlohmann::json> workspaceFolders; // present-but-null is kept apart from absent
  friend bool operator==(const InitializeObservation &, const InitializeObservation &) = default;
};

// What an editor frame says about the session, when it is an "initialize" request with an id.
[[nodiscard]] std::optional<InitializeObservation>
observeInitialize(const framing::Frame &editorFrame);

// The witness for tsgo's answer to an editor "initialize": the observation's fields when there
// is one, else the answer's id; plus "result"."serverInfo"."version" when that is a string.
[[nodiscard]] InitializeWitness makeInitializeWitness(const framing::Frame &answer,
                                                      std::optional<InitializeObservation> seen);

} // namespace kestal::relay
