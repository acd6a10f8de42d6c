// Running kestal-relay-ctl beside shims under test: while it runs, every shim's editor side keeps
// being drained (and tsgo's requests answered), so that a shim never stalls on a full pipe.
#pragma once

#include "process/relay_session.hpp"

#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

namespace kestal::proctest {

inline constexpr const char *kCtl = KESTAL_CTL_PATH;

struct CtlRan {
  std::optional<WaitStatus> status;
  std::string out;
  std::string err;
};

// "*" in a pattern stands for any text within one line, "**" for any text at all.
inline bool globMatch(const std::string &pattern, const std::string &text) {
  std::string re;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      re += "[\\s\\S]*";
      ++i;
    } else if (c == '*') {
      re += "[^\n]*";
    } else if (std::string_view("\\^$.|?+()[]{}").find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  return std::regex_match(text, std::regex(re));
}

inline Env ctlEnv(const std::string &controlDir) {
  return Env::base().set("KESTAL_RELAY_CONTROL_DIR", controlDir);
}

// Moves every shim's editor side along once: reads what the shim wrote toward the editor for up to
// a millisecond each and answers tsgo's requests among it.
inline void keepEditorsMoving(const std::vector<RelaySession *> &shims) {
  for (RelaySession *s : shims) {
    s->pumpUntil([] { return false; }, Deadline::in(std::chrono::milliseconds(1)));
  }
}

inline CtlRan runCtl(std::vector<RelaySession *> shims, std::vector<std::string> args, Env env,
                     const std::string &input = {}, std::string cwd = {}) {
  Launch launch{kCtl, std::move(args)};
  launch.env = std::move(env);
  launch.cwd = std::move(cwd);
  std::string error;
  std::optional<Process> p = Process::start(launch, &error);
  if (!p) {
    ADD_FAILURE() << error;
    return {};
  }
  if (!input.empty()) {
    EXPECT_TRUE(p->writeStdin(input));
  }
  p->closeStdin();
  p->waitUntil(
      [&] {
        keepEditorsMoving(shims);
        return false;
      },
      Deadline::in(std::chrono::milliseconds(60000)));
  CtlRan r;
  r.status = p->wait();
  r.out = p->stdoutText();
  r.err = p->stderrText();
  return r;
}

// The editor's initialize, naming `root` as the root and the only workspace folder.
inline std::string initializeFor(const std::string &root, int id = 0) {
  const Json uri = "file://" + root;
  return compact(Json{{"id", id},
                      {"jsonrpc", "2.0"},
                      {"method", "initialize"},
                      {"params",
                       {{"processId", nullptr},
                        {"rootUri", uri},
                        {"capabilities", Json::object()},
                        {"workspaceFolders", Json::array({{{"uri", uri}, {"name", "ws"}}})}}}});
}

} // namespace kestal::proctest
