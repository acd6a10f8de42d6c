// Where `doctor` finds the programs of a set-up, by the rules the kit's other tools follow.
//
// The shim: --shim, else kestal-relay-shim beside this kestal-relay-ctl, else the first on PATH.
// The real tsgo, as kestal-relay-tsgo finds it: $KESTAL_RELAY_REAL_TSGO if set (a name without a
// slash looked up in PATH, as the shim does); else
// $HOME/.local/share/kestal-relay/tsgo/node_modules/@typescript/native-preview-linux-x64/lib/tsgo
// if executable; else the first `tsgo` on PATH that is neither the shim nor the wrapper
// kestal-relay-tsgo.
//
// Pure lookups over the environment and the file system; main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestal::relay_ctl {

inline constexpr std::string_view kShimName = "kestal-relay-shim";
inline constexpr std::string_view kTsgoWrapperName = "kestal-relay-tsgo";
inline constexpr std::string_view kRealTsgoEnv = "KESTAL_RELAY_REAL_TSGO";
inline constexpr std::string_view kHomeTsgo =
    ".local/share/kestal-relay/tsgo/node_modules/@typescript/native-preview-linux-x64/lib/tsgo";
// What the shim prints for --kestal-shim-identity, before its version.
inline constexpr std::string_view kIdentityPrefix = "KESTAL_RELAY_SHIM_IDENTITY:v1:";

struct Located {
  std::string path{};     // empty when nothing was found
  std::string source{};   // how it was found, for messages ("KESTAL_RELAY_REAL_TSGO", "PATH", ...)
  std::string searched{}; // what was looked at, when nothing was found
};

[[nodiscard]] Located locateShim(const std::string &given);
// `isShim` tells a candidate on PATH that answers like the shim (the identity probe).
[[nodiscard]] Located locateRealTsgo(bool (*isShim)(const std::string &path));

// The first executable `name` in $PATH; none when there is none.
[[nodiscard]] std::optional<std::string> findInPath(std::string_view name);

} // namespace kestal::relay_ctl
