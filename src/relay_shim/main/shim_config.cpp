/*
 * Turns the argument list and the environment into a probe, a usable configuration or an error.
 * parseCommandLine passes over the arguments three times, for the probe, for UTF-8 validity and
 * for the options, and asks the environment for settings that the options left absent. What
 * remains after the options goes to tsgo unchanged, and relayMode looks only at that part.
 */
#include "relay_shim/main/shim_config.hpp"

#include "support/quoted.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cstdlib>

namespace kestal::shim {
namespace {

constexpr std::string_view kEndOfOptions = "--";
constexpr std::string_view kRealTsgoOption = "--real-tsgo";
constexpr std::string_view kControlDirOption = "--control-dir";
constexpr std::string_view kSessionKeyOption = "--session-key";
constexpr std::string_view kTraceOption = "--trace";

// Matches whole arguments, so `--trace=x` is no option. realTsgo is passed separately because the
// plain string in ShimConfig cannot show that it was never given.
std::optional<std::string> *optionSlot(std::string_view arg, std::optional<std::string> &realTsgo,
                                       ShimConfig &config) {
  if (arg == kRealTsgoOption) {
    return &realTsgo;
  }
  if (arg == kControlDirOption) {
    return &config.controlDir;
  }
  if (arg == kSessionKeyOption) {
    return &config.sessionKey;
  }
  if (arg == kTraceOption) {
    return &config.tracePath;
  }
  return nullptr;
}

} // namespace

bool ShimConfig::relayMode() const {
  return std::find(forwarded.begin(), forwarded.end(), kLspArgument) != forwarded.end();
}

ParsedCommandLine parseCommandLine(std::span<const std::string> args, const EnvLookup &env) {
  // The probe is looked for before anything else, so even a command line that would not parse
  // identifies the shim. Option values are not known yet: `--session-key --kestal-shim-identity`
  // probes too.
  for (const std::string &arg : args) {
    // Whatever follows `--` belongs to tsgo, even the probe option.
    if (arg == kEndOfOptions) {
      break;
    }
    if (arg == kIdentityOption) {
      return IdentityProbe{};
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!support::isValidUtf8(args[i])) {
      return CliError{"argument " + std::to_string(i + 1) +
                          " is not valid UTF-8: " + support::quotedForm(args[i]),
                      kUsageStatus};
    }
  }

  ShimConfig config;
  std::optional<std::string> realTsgo;
  std::size_t i = 0;
  // Once one option has been read, tsgo's arguments must come after `--`: `--lsp` alone is
  // forwarded, but `--trace t --lsp` is an error.
  bool optionMode = false;
  while (i < args.size()) {
    const std::string &arg = args[i];
    if (arg == kEndOfOptions) {
      ++i;
      break;
    }
    std::optional<std::string> *slot = optionSlot(arg, realTsgo, config);
    if (slot == nullptr) {
      if (optionMode) {
        return CliError{"unknown argument " + support::quotedForm(arg), kUsageStatus};
      }
      break; // the first argument is tsgo's: it and everything after it are forwarded
    }
    // The next argument is the value whatever it looks like, even `--`. A repeated option
    // overwrites the earlier value.
    if (i + 1 == args.size()) {
      return CliError{arg + " requires a value", kUsageStatus};
    }
    *slot = args[i + 1];
    i += 2;
    optionMode = true;
  }
  // With `--real-tsgo /t -- --lsp`, i goes 0, 2, 3 and only `--lsp` is forwarded. If nothing is
  // left, the list is empty.
  config.forwarded.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  // An option given as an empty string still counts as given and keeps the environment from being
  // asked.
  if (!realTsgo) {
    realTsgo = env(kRealTsgoEnv);
  }
  if (!realTsgo) {
    return CliError{std::string("missing --real-tsgo (or ") + kRealTsgoEnv + ")", kUsageStatus};
  }
  config.realTsgo = std::move(*realTsgo);
  if (!config.controlDir) {
    config.controlDir = env(kControlDirEnv);
  }
  if (!config.sessionKey) {
    config.sessionKey = env(kSessionKeyEnv);
  }
  if (!config.tracePath) {
    config.tracePath = env(kTraceEnv);
  }
  return config;
}

std::optional<std::string> processEnv(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || !support::isValidUtf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// Kept apart from parsing, so a relay command line without these settings still parses; the caller
// has to ask. Only presence is tested, not content.
std::optional<std::string> missingRelaySetting(const ShimConfig &config) {
  if (!config.controlDir) {
    return "missing --control-dir (required for the --lsp relay)";
  }
  if (!config.sessionKey) {
    return "missing --session-key (required for the --lsp relay)";
  }
  return std::nullopt;
}

std::string startedByShimEntry(const ShimConfig &config) {
  return std::string(kStartedByShimEnv) + "=" + config.realTsgo;
}

std::string startedItselfMessage(std::string_view outerRealTsgo) {
  return "the real tsgo " + support::quotedForm(outerRealTsgo) +
         " starts kestal-relay-shim again instead of being tsgo; set --real-tsgo (or " +
         kRealTsgoEnv + ") to the tsgo program itself, not to the shim or a wrapper that runs it";
}

} // namespace kestal::shim
