// Running kestal-relay-ctl beside shims under test: while it runs, every shim's editor side keeps
// being drained (and tsgo's requests answered), so that a shim never stalls on a full pipe.
#pragma once

#include "process/relay_session.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace kestal::proctest {

inline constexpr const char *kCtl = KESTAL_CTL_PATH;

struct CtlRan {
  std::optional<WaitStatus> status;
  std::string out;
  std::string err;
};

inline Env ctlEnv(const std::string &controlDir) {
  return Env::base().set("KESTAL_RELAY_CONTROL_DIR", controlDir);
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
        for (RelaySession *s : shims) {
          s->drainEditor();
        }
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
