// The subcommands of kestal-relay-ctl, each a function from parsed options to an exit status.
// They write their output to stdout and at most one error line to stderr.
#pragma once

#include "kestal/relay_client/relay_client.hpp"

#include <optional>
#include <string>

namespace kestal::relay_ctl {

inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

struct Global {
  std::optional<std::string> controlDir;
  relay_client::Selector selector;
  double timeoutSeconds = 30;
  bool json = false;
  const relay_client::Canceller *canceller = nullptr;
};

struct AskOptions {
  std::string method;
  std::string file;
  std::string as;
  std::optional<long long> line;
  std::optional<long long> character;
  std::string uri;
  std::string params;
  std::string languageId;
};

// "kestal-relay-ctl: MESSAGE" on stderr, one line.
int failWith(int status, const std::string &message);

int runList(const Global &g, bool prune);
int runStatus(const Global &g);
int runWaitInitialized(const Global &g, double waitSeconds);
int runAsk(const Global &g, const AskOptions &ask);
int runSession(const Global &g);
int runApiSession(const Global &g);
int runWatch(const Global &g);

} // namespace kestal::relay_ctl
