// The command line and environment of the shim: the identity probe, the options, the environment
// fallback, and the choice between relay and pass-through mode. Runs once, on the main thread,
// before anything is started.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestal::shim {

inline constexpr std::string_view kIdentityOption = "--kestal-shim-identity";
inline constexpr std::string_view kIdentityLine = "KESTAL_RELAY_SHIM_IDENTITY:v1:0.0.1-beta.3\n";
inline constexpr std::string_view kLspArgument = "--lsp";

inline constexpr const char *kRealTsgoEnv = "KESTAL_RELAY_REAL_TSGO";
inline constexpr const char *kControlDirEnv = "KESTAL_RELAY_CONTROL_DIR";
inline constexpr const char *kSessionKeyEnv = "KESTAL_RELAY_SESSION_KEY";
inline constexpr const char *kTraceEnv = "KESTAL_RELAY_TRACE";
// Set in the environment of the tsgo the shim starts, to the real tsgo path the shim was given:
// a shim that finds it in its own environment was started by that "tsgo", so it is not tsgo.
inline constexpr const char *kStartedByShimEnv = "KESTAL_RELAY_STARTED_BY_SHIM";

inline constexpr int kUsageStatus = 2;
inline constexpr int kFailureStatus = 1;

struct ShimConfig {
  std::string realTsgo;
  std::optional<std::string> controlDir;
  std::optional<std::string> sessionKey;
  std::vector<std::string> forwarded;
  // Where relay mode appends its traffic trace; none: no trace. Pass-through mode ignores it.
  std::optional<std::string> tracePath = {};

  // Relay mode exactly when some forwarded argument is `--lsp`, byte for byte.
  [[nodiscard]] bool relayMode() const;
};

struct IdentityProbe {};

struct CliError {
  std::string message; // printed after the "kestal-relay-shim: " prefix
  int status;
};

using ParsedCommandLine = std::variant<IdentityProbe, ShimConfig, CliError>;

// Reads one environment variable; unset and non-UTF-8 values are both absent.
using EnvLookup = std::function<std::optional<std::string>(const char *name)>;

// `args` excludes the program name. The environment is read only when the arguments parse.
[[nodiscard]] ParsedCommandLine parseCommandLine(std::span<const std::string> args,
                                                 const EnvLookup &env);

// The process environment, as parseCommandLine wants it.
[[nodiscard]] std::optional<std::string> processEnv(const char *name);

// Relay mode needs a control directory and then a session key; the message for the first missing.
[[nodiscard]] std::optional<std::string> missingRelaySetting(const ShimConfig &config);

// The environment entry that marks the tsgo started under `config`.
[[nodiscard]] std::string startedByShimEntry(const ShimConfig &config);

// The message for a shim started by the "tsgo" of another one, whose real tsgo path was
// `outerRealTsgo`: that path leads back to the shim.
[[nodiscard]] std::string startedItselfMessage(std::string_view outerRealTsgo);

} // namespace kestal::shim
