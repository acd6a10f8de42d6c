// Fingerprints published to control clients: the wire pin of the tsgo API schema this shim was
// built against, and the hash of the configured real tsgo path. Both are computed once at
// start-up and stay fixed; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kestal::control {

// One tsgo API method with its parameter names, both in ascending byte order.
struct WireSchemaEntry {
  std::string_view method;
  std::span<const std::string_view> params;
};

// The tsgo API methods that an API session relies on, in ascending byte order of their names.
[[nodiscard]] std::span<const WireSchemaEntry> wire_schema_table();

// Hash of a schema table: FNV-1a steps from a starting value of its own over each method name,
// 0xFB, each parameter name followed by 0x00, and 0xFC; then 0xFA and the 32-bit value 5 in
// little-endian order. Order and markers are part of the fingerprint, so a client computing
// the pin itself must use the same table and encoding.
[[nodiscard]] std::uint64_t wirePinOf(std::span<const WireSchemaEntry> table);

// `wirePinOf(wire_schema_table())`.
[[nodiscard]] std::uint64_t wire_pin();

// `fnv1a64` over the advertised "realTsgo" text (the path as UTF-8 text, not the file's
// contents): it changes when the configured path text changes, even for the same file.
[[nodiscard]] std::uint64_t realTsgoHash(std::string_view realTsgo);

} // namespace kestal::control
