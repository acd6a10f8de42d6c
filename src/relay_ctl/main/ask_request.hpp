// What `kestal-relay-ctl ask` sends for each feature method, built from flags: the method table
// (which flags each method needs), the request's params, the check that every position lies in
// the text, and the rewriting of the carrier's URI in tsgo's answer into the user's own.
//
// Pure functions; no I/O.
#pragma once

#include "kestal/relay_client/relay_client.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestal::relay_ctl {

// What a method takes from the command line, beside the carrier.
enum AskNeed : unsigned {
  kNeedsNothing = 0,
  kNeedsPosition = 1,           // --line, --character
  kNeedsRange = 2,              // --line, --character, --end-line, --end-character
  kNeedsNewName = 4,            // --new-name
  kTakesIncludeDeclaration = 8, // --include-declaration (optional)
  kNeedsLabel = 16,             // --label: the completion item at the position to resolve
};

struct AskMethod {
  std::string_view name; // as `ask` spells it: the LSP name without "textDocument/"
  relay_client::FeatureMethod method;
  unsigned needs;
};

// Every feature method the shim forwards, in the protocol's order.
[[nodiscard]] std::span<const AskMethod> askMethods();
// By its short name, its LSP name, or an alias ("resolve", "semanticTokens/full").
[[nodiscard]] std::optional<AskMethod> findAskMethod(std::string_view given);
// "completion, completionItem/resolve, hover, ..." for messages.
[[nodiscard]] std::string askMethodNames();
// One line per method with the flags it needs, for --help.
[[nodiscard]] std::string askMethodTable();

struct AskFlags {
  std::optional<long long> line{};
  std::optional<long long> character{};
  std::optional<long long> endLine{};
  std::optional<long long> endCharacter{};
  std::optional<std::string> newName{};
  bool includeDeclaration = false;
  std::optional<std::string> label{};
  std::string params{}; // --params: a JSON object whose members override the built ones
};

// The request's params without "textDocument" (added for the carrier), or a usage error naming
// the flag that is missing or not used by the method. For completionItem/resolve without
// --params the params are those of the completion request that finds the item.
[[nodiscard]] relay_client::Result<nlohmann::json> askParams(const AskMethod &method,
                                                             const AskFlags &flags);

// A message when a position in `params` ("position", "range.start", "range.end") lies outside
// `text` (lines split at \n, \r\n or \r; characters counted in UTF-16 code units); none when all
// lie inside. `name` names the file in the message.
[[nodiscard]] std::optional<std::string>
positionOutside(const nlohmann::json &params, std::string_view text, std::string_view name);

// tsgo's answer with every URI that names the carrier (a string value or an object key, however
// tsgo spelled it) replaced by `userUri`, and every plain path of the carrier (as in completion
// items' data) by the path of `userUri`.
[[nodiscard]] nlohmann::json rewriteCarrierUris(const nlohmann::json &answer,
                                                const std::string &carrierUri,
                                                const std::string &userUri);

// The items of a completion answer (a list, or an object with "items").
[[nodiscard]] const nlohmann::json *completionItems(const nlohmann::json &answer);

// The diagnostics of a diagnostic answer whose range meets `range`.
[[nodiscard]] nlohmann::json diagnosticsIn(const nlohmann::json &report,
                                           const nlohmann::json &range);

} // namespace kestal::relay_ctl
