// The two records both ends of the control protocol read or write whole: the advertisement a
// shim publishes and the editor initialize that "kestal/waitInitialized" returns. Pure: no I/O.
#pragma once

#include "support/result.hpp"
#include "tsgo_api/control/protocol/protocol.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestal::control::protocol {

// Members in the order they are written.
struct Advertisement {
  std::uint32_t advertisementVersion = kAdvertisementVersion;
  std::uint32_t protocol = kProtocolVersion;
  std::string endpoint; // the bound socket path
  std::string nonce;    // 64 lowercase hex digits
  std::uint32_t pid = 0;
  std::string sessionKey; // as configured, not sanitised
  std::string realTsgo;   // the real tsgo path as UTF-8 text
  std::uint64_t realTsgoHash = 0;
  std::uint64_t wirePin = 0;
  std::uint64_t editorSessionGeneration = 0;
};

// The record as pretty JSON: two-space indent, members in declaration order, 64-bit values as
// unsigned decimals, no final newline. The error names a text member that is not UTF-8.
[[nodiscard]] support::Result<std::string, std::string>
formatAdvertisement(const Advertisement &record);

// Reads a record as a companion must before trusting it: every member present with its type, the
// 64-bit numbers exact, advertisementVersion 1, a nonce of 64 lowercase hex digits and a pid
// above 0. The error says what is wrong.
[[nodiscard]] support::Result<Advertisement, std::string> parseAdvertisement(std::string_view text);

// The editor's initialize as the relay saw it (the result of "kestal/waitInitialized").
struct InitializeWitness {
  nlohmann::json observedInitializeId;
  std::optional<std::string> rootUri;
  std::optional<nlohmann::json> workspaceFolders; // present-but-null is kept apart from absent
  std::optional<std::string> serverInfoVersion;
  friend bool operator==(const InitializeWitness &, const InitializeWitness &) = default;
};

// {"observedInitializeId", "rootUri", "serverInfoVersion", "workspaceFolders"}, an absent
// optional as null.
[[nodiscard]] nlohmann::json witnessJson(const InitializeWitness &witness);
// None when `result` is not such an object. A null "workspaceFolders" reads as absent.
[[nodiscard]] std::optional<InitializeWitness> parseWitness(const nlohmann::json &result);

} // namespace kestal::control::protocol
