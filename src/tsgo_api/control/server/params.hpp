// The params records of the control methods and their decoder. The request loop of a control
// connection hands the request's "params" value (null when absent) to decodeParams<Record>; the
// method prefixes an error text with its own words ("hello params: ", "carrier params: ",
// "feature request params: ") and answers -32013.
//
// "params" is either an object, whose members are taken by name (others ignored), or an array
// holding the members in declared order. Object members are decoded in ascending name order,
// then absent required members are reported in declared order, so the first problem found
// decides the text. The decoder sees the parsed value, in which a repeated member name has
// already collapsed to its last value, so a duplicate member cannot be reported here.
//
// Pure functions of the value: no state, callable from any strand.
#pragma once

#include "support/result.hpp"
#include "tsgo_api/control/protocol/feature_methods.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kestal::control {

using protocol::FeatureMethod;

struct HelloParams {
  std::uint32_t protocol = 0;
  std::string nonce;
  std::string client;

  bool operator==(const HelloParams &) const = default;
};

struct CarrierDidOpenSyncedParams {
  std::string uri;
  std::string languageId;
  std::int64_t version = 0;
  std::string text;

  bool operator==(const CarrierDidOpenSyncedParams &) const = default;
};

struct CarrierDidChangeSyncedParams {
  std::string uri;
  std::int64_t version = 0;
  std::string text;

  bool operator==(const CarrierDidChangeSyncedParams &) const = default;
};

struct CarrierDidCloseParams {
  std::string uri;

  bool operator==(const CarrierDidCloseParams &) const = default;
};

struct FeatureRequestParams {
  FeatureMethod method = FeatureMethod::Completion;
  // Required, but may be null; passed to tsgo unchanged.
  nlohmann::json params;

  bool operator==(const FeatureRequestParams &) const = default;
};

struct DetachParams {
  // Absent and null both leave it empty.
  std::optional<bool> closeCarriers;

  bool operator==(const DetachParams &) const = default;
};

// Decodes one of the records above from a request's "params". The error is the bare decoding
// text, such as "missing field `nonce`" or "invalid type: null, expected struct HelloParams".
template <class Record>
[[nodiscard]] support::Result<Record, std::string> decodeParams(const nlohmann::json &params);
// The same, moving strings and values out of `params` instead of copying them.
template <class Record>
[[nodiscard]] support::Result<Record, std::string> decodeParams(nlohmann::json &&params);

extern template support::Result<HelloParams, std::string>
decodeParams<HelloParams>(const nlohmann::json &);
extern template support::Result<HelloParams, std::string>
decodeParams<HelloParams>(nlohmann::json &&);
extern template support::Result<CarrierDidOpenSyncedParams, std::string>
decodeParams<CarrierDidOpenSyncedParams>(const nlohmann::json &);
extern template support::Result<CarrierDidOpenSyncedParams, std::string>
decodeParams<CarrierDidOpenSyncedParams>(nlohmann::json &&);
extern template support::Result<CarrierDidChangeSyncedParams, std::string>
decodeParams<CarrierDidChangeSyncedParams>(const nlohmann::json &);
extern template support::Result<CarrierDidChangeSyncedParams, std::string>
decodeParams<CarrierDidChangeSyncedParams>(nlohmann::json &&);
extern template support::Result<CarrierDidCloseParams, std::string>
decodeParams<CarrierDidCloseParams>(const nlohmann::json &);
extern template support::Result<CarrierDidCloseParams, std::string>
decodeParams<CarrierDidCloseParams>(nlohmann::json &&);
extern template support::Result<FeatureRequestParams, std::string>
decodeParams<FeatureRequestParams>(const nlohmann::json &);
extern template support::Result<FeatureRequestParams, std::string>
decodeParams<FeatureRequestParams>(nlohmann::json &&);
extern template support::Result<DetachParams, std::string>
decodeParams<DetachParams>(const nlohmann::json &);
extern template support::Result<DetachParams, std::string>
decodeParams<DetachParams>(nlohmann::json &&);

// A FeatureMethod given as its name, or as an object with that name as its only member and null
// as its value.
[[nodiscard]] support::Result<FeatureMethod, std::string>
decodeFeatureMethod(const nlohmann::json &value);

} // namespace kestal::control
