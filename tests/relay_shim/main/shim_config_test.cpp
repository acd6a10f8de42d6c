/*
 * Checks how a command line and its environment become an identity probe, an error or a
 * configuration. Argument lists from a table go through parse, which gives parseCommandLine a
 * lookup into a map instead of the process environment and logs the names it asks for. That log
 * lets the tests pin which variables are read: none for the probe, none when an option lacks its
 * value, and none for a setting already given by option. The last test builds configurations
 * directly and checks which missing relay setting is reported.
 */
#include "relay_shim/main/shim_config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kestal::shim {
namespace {

using Env = std::map<std::string, std::string>;

// The table test looks at identity first, then at a non-empty error, and otherwise expects a
// configuration. A field left out of a case is still a claim: the configuration must then hold the
// default written here.
struct Want {
  // Exactly one of these describes the outcome.
  bool identity = false;
  std::string error = {};
  // Compared only beside a non-empty error, so a case that expects an error has to set it; the
  // default 0 would not match the 2 that these errors carry.
  int status = 0;
  std::string realTsgo = {};
  // nullopt means that neither the option nor the variable was given, which is a different result
  // from an empty string.
  std::optional<std::string> controlDir = {};
  std::optional<std::string> sessionKey = {};
  std::vector<std::string> forwarded = {};
  // Compared with relayMode(). In the table it is true exactly when one forwarded element equals
  // --lsp, at whatever position; --LSP and --lsp=stdio do not count.
  bool relay = false;
  std::optional<std::string> tracePath = {};
};

struct Case {
  std::string_view name;
  std::vector<std::string> args;
  Env env;
  Want want;
};

// Runs the parser on the case's arguments and environment; name and want play no part.
ParsedCommandLine parse(const Case &c, std::vector<std::string> *envReads) {
  return parseCommandLine(c.args, [&](const char *name) -> std::optional<std::string> {
    // The name is logged before the lookup, so asking for a variable that is not set counts as a
    // read too. Names are appended, so each case needs a fresh vector.
    envReads->push_back(name);
    auto it = c.env.find(name);
    if (it == c.env.end()) {
      return std::nullopt;
    }
    return it->second;
  });
}

// These values differ from those the cases pass as options, so a result shows which source it came
// from. KESTAL_RELAY_TRACE is left out, so a case with this environment expects a tracePath only
// if it passes --trace.
const Env kFullEnv = {{"KESTAL_RELAY_REAL_TSGO", "/env/tsgo"},
                      {"KESTAL_RELAY_CONTROL_DIR", "/env/ctl"},
                      {"KESTAL_RELAY_SESSION_KEY", "env-key"}};

TEST(CommandLine, ParsesOptionsForwardingAndEnvironment) {
  // Options are read until -- or until a first argument that is no option, and the rest is
  // forwarded as it stands. An option takes the next argument whatever it looks like: --real-tsgo
  // -- --session-key -- sets both values to -- and forwards nothing. Once an option has been read,
  // only -- opens the forwarded part, so --real-tsgo p --lsp is an error. The identity flag is
  // found anywhere before --, even in the place of a value. Argument numbers in messages start at
  // 1, and the byte e9 is shown as U+FFFD, which is ef bf bd in UTF-8.
  const Case cases[] = {
      {"identity alone", {"--kestal-shim-identity"}, {}, {.identity = true}},
      {"identity then unknown argument",
       {"--kestal-shim-identity", "--bogus"},
       {},
       {.identity = true}},
      {"identity after tsgo arguments",
       {"--lsp", "--stdio", "--kestal-shim-identity"},
       {},
       {.identity = true}},
      {"identity as an option value still probes",
       {"--session-key", "--kestal-shim-identity"},
       {},
       {.identity = true}},
      {"identity after -- is forwarded",
       {"--", "--kestal-shim-identity"},
       kFullEnv,
       {.realTsgo = "/env/tsgo",
        .controlDir = "/env/ctl",
        .sessionKey = "env-key",
        .forwarded = {"--kestal-shim-identity"}}},
      {"editor arguments with settings from the environment",
       {"--lsp", "--stdio"},
       kFullEnv,
       {.realTsgo = "/env/tsgo",
        .controlDir = "/env/ctl",
        .sessionKey = "env-key",
        .forwarded = {"--lsp", "--stdio"},
        .relay = true}},
      {"options then -- then tsgo arguments",
       {"--real-tsgo", "/p/tsgo", "--control-dir", "/d", "--session-key", "k", "--", "--lsp"},
       kFullEnv,
       {.realTsgo = "/p/tsgo",
        .controlDir = "/d",
        .sessionKey = "k",
        .forwarded = {"--lsp"},
        .relay = true}},
      {"option after tsgo argument is forwarded",
       {"--lsp", "--real-tsgo", "/x"},
       kFullEnv,
       {.realTsgo = "/env/tsgo",
        .controlDir = "/env/ctl",
        .sessionKey = "env-key",
        .forwarded = {"--lsp", "--real-tsgo", "/x"},
        .relay = true}},
      {"last value of a repeated option wins",
       {"--real-tsgo", "a", "--real-tsgo", "b", "--"},
       {},
       {.realTsgo = "b"}},
      {"option value that looks like an option",
       {"--real-tsgo", "--", "--session-key", "--"},
       {},
       {.realTsgo = "--", .sessionKey = "--"}},
      {"options without -- forward nothing", {"--real-tsgo", "/t"}, {}, {.realTsgo = "/t"}},
      {"first non-option argument forwards the rest",
       {"--version", "--real-tsgo", "x"},
       {{"KESTAL_RELAY_REAL_TSGO", "t"}},
       {.realTsgo = "t", .forwarded = {"--version", "--real-tsgo", "x"}}},
      {"no arguments at all", {}, {{"KESTAL_RELAY_REAL_TSGO", "t"}}, {.realTsgo = "t"}},
      {"empty environment value counts as given",
       {},
       {{"KESTAL_RELAY_REAL_TSGO", ""}},
       {.realTsgo = ""}},
      {"empty option value counts as given", {"--real-tsgo", ""}, {}, {.realTsgo = ""}},
      {"letter case of --lsp matters",
       {"--LSP"},
       {{"KESTAL_RELAY_REAL_TSGO", "t"}},
       {.realTsgo = "t", .forwarded = {"--LSP"}}},
      {"--lsp with a value is not --lsp",
       {"--lsp=stdio"},
       {{"KESTAL_RELAY_REAL_TSGO", "t"}},
       {.realTsgo = "t", .forwarded = {"--lsp=stdio"}}},
      {"--lsp anywhere selects relay",
       {"--", "--stdio", "--lsp"},
       {{"KESTAL_RELAY_REAL_TSGO", "t"}},
       {.realTsgo = "t", .forwarded = {"--stdio", "--lsp"}, .relay = true}},
      {"equals form is not an option",
       {"--real-tsgo=/x"},
       {{"KESTAL_RELAY_REAL_TSGO", "t"}},
       {.realTsgo = "t", .forwarded = {"--real-tsgo=/x"}}},
      {"tsgo argument after an option needs --",
       {"--real-tsgo", "p", "--lsp"},
       {},
       {.error = R"(unknown argument "--lsp")", .status = 2}},
      {"unknown argument is quoted",
       {"--session-key", "k", "a\"b\tc"},
       {},
       {.error = R"(unknown argument "a\"b\tc")", .status = 2}},
      {"option without value",
       {"--control-dir"},
       kFullEnv,
       {.error = "--control-dir requires a value", .status = 2}},
      {"second option without value",
       {"--real-tsgo", "t", "--session-key"},
       {},
       {.error = "--session-key requires a value", .status = 2}},
      {"no real tsgo anywhere",
       {},
       {},
       {.error = "missing --real-tsgo (or KESTAL_RELAY_REAL_TSGO)", .status = 2}},
      {"trace by option",
       {"--trace", "/t/trace.jsonl", "--", "--lsp"},
       kFullEnv,
       {.realTsgo = "/env/tsgo",
        .controlDir = "/env/ctl",
        .sessionKey = "env-key",
        .forwarded = {"--lsp"},
        .relay = true,
        .tracePath = "/t/trace.jsonl"}},
      {"trace from the environment, option absent",
       {"--lsp"},
       {{"KESTAL_RELAY_REAL_TSGO", "t"}, {"KESTAL_RELAY_TRACE", "/e/trace"}},
       {.realTsgo = "t", .forwarded = {"--lsp"}, .relay = true, .tracePath = "/e/trace"}},
      {"trace option wins over its variable, last value wins",
       {"--trace", "a", "--trace", "b", "--"},
       {{"KESTAL_RELAY_REAL_TSGO", "t"}, {"KESTAL_RELAY_TRACE", "/e/trace"}},
       {.realTsgo = "t", .tracePath = "b"}},
      {"empty trace variable counts as given",
       {},
       {{"KESTAL_RELAY_REAL_TSGO", "t"}, {"KESTAL_RELAY_TRACE", ""}},
       {.realTsgo = "t", .tracePath = ""}},
      {"trace option without value",
       {"--real-tsgo", "t", "--trace"},
       {},
       {.error = "--trace requires a value", .status = 2}},
      {"non-UTF-8 argument",
       {"--lsp", "caf\xe9"},
       kFullEnv,
       {.error = "argument 2 is not valid UTF-8: \"caf\xef\xbf\xbd\"", .status = 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> envReads;
    const ParsedCommandLine got = parse(c, &envReads);
    if (c.want.identity) {
      EXPECT_TRUE(std::holds_alternative<IdentityProbe>(got));
      EXPECT_TRUE(envReads.empty()) << "the probe reads no environment";
      continue;
    }
    if (!c.want.error.empty()) {
      const auto *error = std::get_if<CliError>(&got);
      // A failed ASSERT leaves the whole test, not just this case, which keeps the null pointer
      // from being dereferenced below.
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->message, c.want.error);
      EXPECT_EQ(error->status, c.want.status);
      continue;
    }
    const auto *config = std::get_if<ShimConfig>(&got);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->realTsgo, c.want.realTsgo);
    EXPECT_EQ(config->controlDir, c.want.controlDir);
    EXPECT_EQ(config->sessionKey, c.want.sessionKey);
    EXPECT_EQ(config->forwarded, c.want.forwarded);
    EXPECT_EQ(config->relayMode(), c.want.relay);
    EXPECT_EQ(config->tracePath, c.want.tracePath);
  }
}

// kFullEnv could supply the control directory, but an option without its value is an error before
// any fallback is tried.
TEST(CommandLine, ParsingErrorsComeBeforeTheEnvironmentIsRead) {
  const Case c{"", {"--control-dir"}, kFullEnv, {}};
  std::vector<std::string> envReads;
  (void)parse(c, &envReads);
  EXPECT_TRUE(envReads.empty());
}

TEST(CommandLine, SettingsGivenByOptionDoNotReadTheirVariable) {
  const Case c{"", {"--real-tsgo", "t", "--control-dir", "d", "--"}, kFullEnv, {}};
  std::vector<std::string> envReads;
  (void)parse(c, &envReads);
  // Comparing whole vectors pins the order and the number of reads as well: the session key once,
  // then the trace path once. The two settings given by option must not appear, although kFullEnv
  // has values for both.
  EXPECT_EQ(envReads, (std::vector<std::string>{"KESTAL_RELAY_SESSION_KEY", "KESTAL_RELAY_TRACE"}));
}

TEST(RelaySettings, ControlDirectoryIsCheckedBeforeSessionKey) {
  struct RelayCase {
    std::string_view name;
    std::optional<std::string> controlDir;
    std::optional<std::string> sessionKey;
    // The expected message, or nullopt when nothing is missing. Only presence counts, so two empty
    // strings pass.
    std::optional<std::string> want;
  };
  const RelayCase cases[] = {
      {"both missing", std::nullopt, std::nullopt,
       "missing --control-dir (required for the --lsp relay)"},
      {"key missing", "/d", std::nullopt, "missing --session-key (required for the --lsp relay)"},
      {"directory missing", std::nullopt, "k",
       "missing --control-dir (required for the --lsp relay)"},
      {"both present, even empty", "", "", std::nullopt},
  };
  for (const RelayCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The initializers are positional, so this line depends on the member order of ShimConfig. The
    // control directory and the session key have the same type here, and swapping them would still
    // compile.
    ShimConfig config{"t", c.controlDir, c.sessionKey, {"--lsp"}};
    EXPECT_EQ(missingRelaySetting(config), c.want);
  }
}

} // namespace
} // namespace kestal::shim
