/*
 * Folds a table of method names and their parameter names into one 64-bit FNV-1a value that stands
 * for the wire schema. wire_pin applies wirePinOf to the built-in table, while realTsgoHash is a
 * separate plain hash of a text.
 */
#include "tsgo_api/control/transport/wire_pin.hpp"

#include "support/fnv1a.hpp"

#include <array>

namespace kestal::control {
namespace {

// The pin has a starting value of its own, not the FNV offset basis.
constexpr std::uint64_t kWirePinStart = 0xce2913465f731aca;
// These markers keep neighbouring names apart: without them the parameters "ab", "c" and "a", "bc"
// would feed the same bytes. 0xFA to 0xFC cannot occur in UTF-8 text.
constexpr unsigned char kAfterMethod = 0xFB;
constexpr unsigned char kAfterParam = 0x00;
constexpr unsigned char kEndOfEntry = 0xFC;
constexpr unsigned char kEndOfTable = 0xFA;
constexpr std::array<unsigned char, 4> kTrailer{0x05, 0x00, 0x00, 0x00};

constexpr std::string_view kProjectSnapshot[] = {"project", "snapshot"};
constexpr std::string_view kFileProjectSnapshot[] = {"file", "project", "snapshot"};
constexpr std::string_view kFilePositionProjectSnapshot[] = {"file", "position", "project",
                                                             "snapshot"};
constexpr std::string_view kSnapshot[] = {"snapshot"};
constexpr std::string_view kProjectSnapshotType[] = {"project", "snapshot", "type"};
constexpr std::string_view kSnapshotChanges[] = {"closeFiles", "closeProjects", "fileChanges",
                                                 "openFiles", "openProjects"};

// Order is part of the pin: moving an entry or a parameter changes the bytes hashed. Methods, and
// the parameters within each, are in alphabetical order.
constexpr std::array kWireSchemaTable{
    WireSchemaEntry{"getConfigFileParsingDiagnostics", kProjectSnapshot},
    WireSchemaEntry{"getSemanticDiagnostics", kFileProjectSnapshot},
    WireSchemaEntry{"getSymbolAtPosition", kFilePositionProjectSnapshot},
    WireSchemaEntry{"getSyntacticDiagnostics", kFileProjectSnapshot},
    WireSchemaEntry{"getTypeAtPosition", kFilePositionProjectSnapshot},
    WireSchemaEntry{"initialize", {}},
    WireSchemaEntry{"release", kSnapshot},
    WireSchemaEntry{"typeToString", kProjectSnapshotType},
    WireSchemaEntry{"updateSnapshot", kSnapshotChanges},
};

void absorb(std::uint64_t &h, unsigned char byte) { h = support::fnv1a64Step(h, byte); }

// Passing the running value as the start makes the text continue the hash instead of beginning a
// new one.
void absorb(std::uint64_t &h, std::string_view bytes) { h = support::fnv1a64(bytes, h); }

} // namespace

std::span<const WireSchemaEntry> wire_schema_table() { return kWireSchemaTable; }

std::uint64_t wirePinOf(std::span<const WireSchemaEntry> table) {
  std::uint64_t h = kWirePinStart;
  for (const WireSchemaEntry &entry : table) {
    // "release" feeds its name, 0xFB, "snapshot", 0x00, 0xFC; "initialize", having no parameters,
    // feeds its name, 0xFB, 0xFC.
    absorb(h, entry.method);
    absorb(h, kAfterMethod);
    for (const std::string_view param : entry.params) {
      absorb(h, param);
      absorb(h, kAfterParam);
    }
    absorb(h, kEndOfEntry);
  }
  // Absorbed even for an empty table, after the last entry.
  absorb(h, kEndOfTable);
  for (const unsigned char byte : kTrailer) {
    absorb(h, byte);
  }
  return h;
}

std::uint64_t wire_pin() { return wirePinOf(wire_schema_table()); }

std::uint64_t realTsgoHash(std::string_view realTsgo) { return support::fnv1a64(realTsgo); }

} // namespace kestal::control
