// Whether a message names a carrier. Two tests, both over every string of the frame as the editor
// would receive it (a repeated member name included, although the parsed value keeps only the
// last): the exact mention, where a whole string's carrier key is a carrier's, and the text
// mention, where a string value holds a carrier key (or a carrier's folder) as a whole path once
// percent escapes are decoded, backslashes are slashes and drive letters are lower case. Pure, and
// safe on any thread: each thread reuses its own buffers.
#pragma once

#include "tsgo_api/egress/carrier_folders.hpp"
#include "tsgo_api/egress/carrier_key_set.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace kestal::egress {

// Some string, member name or value, has its carrier key in the set.
[[nodiscard]] bool exactMention(const framing::Frame &message, const CarrierKeySet &keys);
// Some string value, normalised, names a key of the set or one of the carriers' folders as a
// whole path.
[[nodiscard]] bool textMention(const framing::Frame &message, const CarrierKeySet &keys,
                               const CarrierFolderIndex &folders);
// Some string value contains the prefix of the shim's own request ids, as tsgo's log line about
// each request it handled does.
[[nodiscard]] bool reservedIdMention(const framing::Frame &message);
// The exact mention over a parsed value, for what cleaning leaves of a message; `scratch` is reused
// between calls.
[[nodiscard]] bool valueMention(const nlohmann::json &value, const CarrierKeySet &keys,
                                std::string &scratch);

} // namespace kestal::egress
