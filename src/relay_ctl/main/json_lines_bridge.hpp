// The JSON-lines bridge behind `kestal-relay-ctl session`: each line on standard input is one
// control request ({"method": M, "params": P, "id": I}, the id optional: the line number
// otherwise), answered by one line on standard output; every notification the shim sends comes
// out as its own line whenever it arrives. The bridge's own refusals use JSON-RPC's codes:
// -32700 for a line that is not a JSON object, -32600 for one without a "method" string.
//
// Main thread only: run() polls standard input, the session's socket and the canceller.
#pragma once

#include "relay_ctl/main/context.hpp"

#include <string>

namespace kestal::relay_ctl {

inline constexpr int kBridgeParseError = -32700;
inline constexpr int kBridgeInvalidRequest = -32600;

class JsonLinesBridge {
public:
  JsonLinesBridge(rc::Session &session, const Context &ctx) : session_(session), ctx_(ctx) {}

  // Until standard input ends or a detach succeeds (0), or the shim closes the connection or a
  // signal arrives (1).
  [[nodiscard]] int run();

  // The answer line of one input line.
  [[nodiscard]] nlohmann::json answer(const std::string &line, long long lineNumber);

private:
  // Answers every whole line in `pending_`, and the rest too once the input has ended.
  void answerLines(bool inputEnded);

  rc::Session &session_;
  const Context &ctx_;
  std::string pending_;
  long long lineNumber_ = 0;
  bool detached_ = false;
};

} // namespace kestal::relay_ctl
