// What the shim's process tests share: where the binaries are, the environment every run starts
// from, and one call that runs the shim to its end.
#pragma once

#include "process/harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestal::proctest {

inline constexpr const char *kShim = KESTAL_SHIM_PATH;
inline constexpr const char *kFake = KESTAL_FAKE_TSGO_PATH;

inline constexpr std::string_view kIdentityLine = "KESTAL_RELAY_SHIM_IDENTITY:v1:0.0.1-beta.3\n";
inline constexpr std::string_view kDiagnosticPrefix = "kestal-relay-shim: ";

// The environment of every shim run: the harness's base plus a fixed PATH, so that a lookup
// without a slash does not depend on the machine running the tests.
inline Env shimEnv() { return Env::base().set("PATH", "/usr/bin:/bin"); }

struct Ran {
  std::optional<WaitStatus> status;
  std::string out;
  std::string err;
};

inline Ran runShim(Launch launch, const std::string &input = {}) {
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
  Ran r;
  r.status = p->wait();
  r.out = p->stdoutText();
  r.err = p->stderrText();
  return r;
}

inline Ran runShim(std::vector<std::string> args, Env env, const std::string &input = {}) {
  Launch launch{kShim, std::move(args)};
  launch.env = std::move(env);
  return runShim(std::move(launch), input);
}

// Lines joined with "\n" after each, as the fake tsgo writes its argv file.
inline std::string lines(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &item : items) {
    out += item;
    out += '\n';
  }
  return out;
}

// Replaces every "@DIR" with `dir`.
inline std::string withDir(std::string text, const std::string &dir) {
  for (std::size_t pos = text.find("@DIR"); pos != std::string::npos;
       pos = text.find("@DIR", pos + dir.size())) {
    text.replace(pos, 4, dir);
  }
  return text;
}

inline std::vector<std::string> withDir(std::vector<std::string> items, const std::string &dir) {
  for (std::string &item : items) {
    item = withDir(std::move(item), dir);
  }
  return items;
}

// True when `text` is exactly one line: the diagnostic prefix, a message, one line feed.
inline bool isOneDiagnosticLine(const std::string &text) {
  return text.size() > kDiagnosticPrefix.size() + 1 && text.rfind(kDiagnosticPrefix, 0) == 0 &&
         text.find('\n') == text.size() - 1;
}

} // namespace kestal::proctest
