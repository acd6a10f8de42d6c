/*
 * Turns the advertisement and the initialize witness into JSON and back. The advertisement is
 * written as text and read back through strict checks, where the first one that fails decides the
 * error text. The witness stays a JSON value and is read leniently: one member must be present,
 * the others may be missing.
 */
#include "tsgo_api/control/protocol/records.hpp"

#include "support/utf8.hpp"
#include "tsgo_api/control/protocol/protocol.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kestal::control::protocol {
namespace {

using nlohmann::json;
using support::Err;

// Fails, leaving `out` untouched, when the member is absent, negative, fractional or too large for
// T: 4294967296 is refused for a 32-bit field instead of being cut to 0. An integer beyond 64 bits
// is parsed as floating point, so it fails the type test.
template <class T> bool readUnsigned(const json &j, const char *key, T &out) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) {
    return false;
  }
  const auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) {
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

bool readString(const json &j, const char *key, std::string &out) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <class T> json orNull(const std::optional<T> &value) {
  return value ? json(*value) : json(nullptr);
}

} // namespace

support::Result<std::string, std::string> formatAdvertisement(const Advertisement &record) {
  const std::pair<std::string_view, const std::string *> texts[] = {
      {"endpoint", &record.endpoint},
      {"nonce", &record.nonce},
      {"sessionKey", &record.sessionKey},
      {"realTsgo", &record.realTsgo},
  };
  // Checked in table order, so the error names the first bad text. Without this, the dump below
  // would put replacement characters into a path or key.
  for (const auto &[name, text] : texts) {
    if (!support::isValidUtf8(*text)) {
      return Err{"member " + std::string(name) + " is not valid UTF-8"};
    }
  }
  nlohmann::ordered_json out;
  out["advertisementVersion"] = record.advertisementVersion;
  out["protocol"] = record.protocol;
  out["endpoint"] = record.endpoint;
  out["nonce"] = record.nonce;
  out["pid"] = record.pid;
  out["sessionKey"] = record.sessionKey;
  out["realTsgo"] = record.realTsgo;
  out["realTsgoHash"] = record.realTsgoHash;
  out["wirePin"] = record.wirePin;
  out["editorSessionGeneration"] = record.editorSessionGeneration;
  // Every text was checked above, so the replacing handler never gets to act.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

support::Result<Advertisement, std::string> parseAdvertisement(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which is no object, so both
  // cases end in the same error.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) {
    return Err{std::string("not a JSON object")};
  }
  Advertisement ad;
  if (!readUnsigned(j, "advertisementVersion", ad.advertisementVersion) ||
      !readUnsigned(j, "protocol", ad.protocol) || !readString(j, "endpoint", ad.endpoint) ||
      !readString(j, "nonce", ad.nonce) || !readUnsigned(j, "pid", ad.pid) ||
      !readString(j, "sessionKey", ad.sessionKey) || !readString(j, "realTsgo", ad.realTsgo) ||
      !readUnsigned(j, "realTsgoHash", ad.realTsgoHash) ||
      !readUnsigned(j, "wirePin", ad.wirePin) ||
      !readUnsigned(j, "editorSessionGeneration", ad.editorSessionGeneration)) {
    return Err{std::string("a member is missing or has the wrong type")};
  }
  // Only this version is compared; a record with another `protocol` number still parses and the
  // caller sees the number.
  if (ad.advertisementVersion != kAdvertisementVersion) {
    return Err{"advertisementVersion " + std::to_string(ad.advertisementVersion) + " is not 1"};
  }
  // isLowerHex accepts empty text, so the length test is what rejects an empty nonce.
  if (ad.nonce.size() != 64 || !isLowerHex(ad.nonce)) {
    return Err{std::string("the nonce is not 64 lowercase hex digits")};
  }
  // The upper bound, 2147483647 with a 32-bit int, keeps the pid positive when held as an int.
  if (ad.pid == 0 || ad.pid > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return Err{std::string("pid out of range")};
  }
  return ad;
}

json witnessJson(const InitializeWitness &witness) {
  json result = json::object();
  result["observedInitializeId"] = witness.observedInitializeId;
  result["rootUri"] = orNull(witness.rootUri);
  result["serverInfoVersion"] = orNull(witness.serverInfoVersion);
  // A held null and an absent value both come out as null, so the difference does not survive a
  // round trip.
  result["workspaceFolders"] = orNull(witness.workspaceFolders);
  return result;
}

std::optional<InitializeWitness> parseWitness(const json &result) {
  if (!result.is_object() || !result.contains("observedInitializeId")) {
    return std::nullopt;
  }
  InitializeWitness witness;
  // Any type is taken, even null; the test above matters because operator[] on a const object
  // needs an existing key.
  witness.observedInitializeId = result["observedInitializeId"];
  // A wrong type reads as absent instead of failing the witness: a rootUri of 5 leaves it empty.
  const auto optionalString = [&](const char *key) -> std::optional<std::string> {
    const auto it = result.find(key);
    if (it != result.end() && it->is_string()) {
      return it->get<std::string>();
    }
    return std::nullopt;
  };
  witness.rootUri = optionalString("rootUri");
  witness.serverInfoVersion = optionalString("serverInfoVersion");
  if (const auto folders = result.find("workspaceFolders");
      folders != result.end() && !folders->is_null()) {
    witness.workspaceFolders = *folders;
  }
  return witness;
}

} // namespace kestal::control::protocol
