// Everything kestal-relay-ctl prints goes through one Output: results on standard output (a
// compact JSON line with --json, text otherwise) and at most one error line on standard error,
// "kestal-relay-ctl: MESSAGE". Each write is flushed at once, so a reader of a long-running
// command (session, watch, api-session) sees every line as it happens. Main thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kestal::relay_ctl {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

inline constexpr std::string_view kProgram = "kestal-relay-ctl";

class Output {
public:
  explicit Output(const bool &json) : json_(json) {}

  [[nodiscard]] bool json() const { return json_; }

  // A JSON value as one compact line.
  void line(const nlohmann::json &value) const;
  // A JSON value indented by two spaces.
  void pretty(const nlohmann::json &value) const;
  // Text as it is.
  void text(std::string_view text) const;
  // A result: `value` as a line with --json, else `text`.
  void result(const nlohmann::json &value, std::string_view text) const;
  // A progress note about the result (what `list --prune` removed): on standard output, or on
  // standard error with --json, where standard output is for the JSON value only.
  void note(std::string_view text) const;
  // The error line; returns `status` for `return out.fail(...)`.
  int fail(int status, std::string_view message) const;

  [[nodiscard]] static std::string compact(const nlohmann::json &value);

private:
  const bool &json_; // the --json flag, read once the command line has been parsed
};

} // namespace kestal::relay_ctl
