// What every subcommand of kestal-relay-ctl shares: the global options, the output, the
// canceller that SIGINT and SIGTERM fire, and the way to the selected shim. A command's callback
// reads it after the whole command line is parsed and leaves its exit status in `status`.
// Main thread only.
#pragma once

#include "kestal/relay_client/relay_client.hpp"
#include "relay_ctl/main/output.hpp"

#include <CLI/CLI.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kestal::relay_ctl {

namespace rc = relay_client;

struct Context {
  Context() = default;
  Context(const Context &) = delete; // `out` refers to `json`
  Context &operator=(const Context &) = delete;

  // Global options as parsed.
  std::string controlDir;
  pid_t pid = 0;
  std::string sessionKey;
  const CLI::Option *sessionOption = nullptr; // given, even as "", picks by session key
  std::string workspace;
  double timeoutSeconds = 30;
  bool json = false;

  Output out{json};
  const rc::Canceller *canceller = nullptr; // fired by SIGINT and SIGTERM (interrupts.hpp)
  int status = kOk;

  [[nodiscard]] std::chrono::milliseconds timeout() const;
  [[nodiscard]] rc::SessionOptions sessionOptions() const;
  // --control-dir, else the kit's fallback rule.
  [[nodiscard]] rc::Result<std::string> controlFolder() const;
  [[nodiscard]] rc::Selector selector(const std::optional<std::string> &file = std::nullopt) const;
  // The live shim picked by the global options (among several: the one whose workspace holds
  // `file`, when given) and a session with it.
  [[nodiscard]] rc::Result<rc::Session>
  connect(const std::optional<std::string> &file = std::nullopt) const;

  // The error line of a library error; status 1.
  int fail(const rc::Error &e) const { return out.fail(kFailure, e.message()); }
};

[[nodiscard]] std::chrono::milliseconds millis(double seconds);

} // namespace kestal::relay_ctl
