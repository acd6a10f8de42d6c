/*
 * Pins two 64-bit hashes to literal values: the fingerprint of the wire schema and the hash of the
 * tsgo path. Small hand-made tables show which parts of a schema affect the fingerprint, and an
 * altered copy of the built-in table shows the same at full size. A failure here means that the
 * hashed value has changed.
 */
#include "tsgo_api/control/transport/wire_pin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestal::control {
namespace {

TEST(WirePin, IsTheFingerprintOfTheBuiltInSchema) {
  // The same value in hexadecimal and in decimal, so both literals must be updated together.
  EXPECT_EQ(wire_pin(), 0xa3d40001bd01bb59u);
  EXPECT_EQ(wire_pin(), 11805060530710887257u); // above 2^63: publish it as unsigned
}

TEST(WirePin, EveryNameOrderAndMarkerCounts) {
  constexpr std::string_view kSnapshot[] = {"snapshot"};
  constexpr std::string_view kAB[] = {"a", "b"};
  constexpr std::string_view kBA[] = {"b", "a"};
  struct Case {
    std::string_view name;
    std::vector<WireSchemaEntry> table;
    std::uint64_t want;
  };
  // The last two tables hold the same names and differ only in their order, which must be enough
  // to change the result.
  const Case cases[] = {
      {"empty table: closing marker and trailer only", {}, 0xf0d07814c637af65},
      {"entry without parameters", {{"initialize", {}}}, 0x5aa20c4718958412},
      {"entry with one parameter", {{"release", kSnapshot}}, 0x1492e4bd35147aab},
      {"two parameters", {{"m", kAB}}, 0x27d4662ad82bc95a},
      {"the same parameters swapped", {{"m", kBA}}, 0xc5fa313c5ffebae2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wirePinOf(c.table), c.want);
  }
}

TEST(WirePin, SwappingTwoParametersOfTheSchemaChangesIt) {
  constexpr std::string_view kSwapped[] = {"project", "file", "snapshot"};
  // Works on a copy, so the built-in table keeps its fingerprint for the other tests.
  std::vector<WireSchemaEntry> table(wire_schema_table().begin(), wire_schema_table().end());
  // These checks make sure that index 1 exists and is the expected method before its parameters
  // are replaced.
  ASSERT_EQ(table.size(), 9u);
  ASSERT_EQ(table[1].method, "getSemanticDiagnostics");
  table[1].params = kSwapped;
  EXPECT_EQ(wirePinOf(table), 0x6accc95d51656ea3u);
}

TEST(RealTsgoHash, HashesThePathTextAsIs) {
  struct Case {
    std::string_view name;
    std::string realTsgo;
    std::uint64_t want;
  };
  // An empty text adds no byte, so the starting value comes back unchanged. The last path really
  // holds one quote and one backslash; hashing an escaped form would take in two more bytes.
  const Case cases[] = {
      {"empty text is the offset basis", "", 14695981039346656037u},
      {"plain path", "/usr/local/bin/tsgo", 6021867583523565068u},
      {"quote and backslash are hashed unescaped", "/opt/a\"b\\c/tsgo", 11469192185810274860u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(realTsgoHash(c.realTsgo), c.want);
  }
}

} // namespace
} // namespace kestal::control
