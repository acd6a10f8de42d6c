// JSON values as the wire sees them. nlohmann::json is the value type for everything the shim
// composes, rewrites or decodes: its objects are std::map, so members come out in ascending byte
// order of their names, and its compact dump uses exactly the escapes frames are written with.
//
// parseJsonStrict is the exact reader that defines what a frame body may be; the frame reader
// only calls it when the fast simdjson path refuses a body (too-large integers, deep nesting or a
// real error that needs a described position).
#pragma once

#include "support/result.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::framing {

// Each opening bracket or brace spends one unit; reaching zero is an error, so at most 127
// arrays or objects may be open at once.
inline constexpr int kJsonDepthBudget = 128;

// Parses exactly one JSON value (surrounding space, tab, line feed and carriage return allowed).
// Integers in range become unsigned (when not negative) or signed 64-bit numbers, every other
// number a double; a repeated member name keeps its last value; strings must be valid UTF-8.
// The error is a description ending in " at line L column C".
[[nodiscard]] support::Result<nlohmann::json, std::string> parseJsonStrict(std::string_view text);

// Where a member's value lies in the text, and how many JSON values it holds (itself included).
struct JsonMemberSpan {
  std::string_view text;
  std::size_t values = 0;
};

// What scanJsonObject saw: whether the value is an object and, for each name asked about, its
// member's value (the last one when the name occurs more than once).
struct JsonObjectScan {
  bool isObject = false;
  std::vector<std::optional<JsonMemberSpan>> members;
};

// Accepts and refuses exactly what parseJsonStrict does, with the same error text, but builds no
// value: only the members named in `names` of a top-level object are located, so a caller can
// parse just those (each span is one JSON value on its own). Memory does not grow with the text.
[[nodiscard]] support::Result<JsonObjectScan, std::string>
scanJsonObject(std::string_view text, std::span<const std::string_view> names);

// Where and why a JSON string escape is malformed; `at` is the text's size when the text ends
// inside the escape.
struct JsonEscapeError {
  std::string_view message;
  std::size_t at;
};

// Decodes the escape whose backslash precedes `text[at]`, appending its UTF-8 to `out`, and
// returns the position after it. A surrogate pair counts as one escape; a lone half is an error.
// Shared by the strict reader and the egress scanners, which read string tokens themselves.
[[nodiscard]] support::Result<std::size_t, JsonEscapeError>
decodeJsonEscape(std::string_view text, std::size_t at, std::string &out);

// Compact text: no whitespace, members in ascending byte order, standard escapes, UTF-8 as is.
[[nodiscard]] std::string writeJson(const nlohmann::json &value);
// The same text appended to `out`.
void writeJsonTo(const nlohmann::json &value, std::string &out);

// Converts a parsed simdjson value; a repeated member name keeps its last value.
[[nodiscard]] nlohmann::json toJson(simdjson::dom::element value);

} // namespace kestal::framing
