// status [--file PATH]: the hello result and the status of the selected shim.
#include "relay_ctl/main/commands.hpp"

#include <memory>

namespace kestal::relay_ctl {

namespace {

using Json = nlohmann::json;

int runStatus(const Context &ctx, const std::string &file) {
  // Connecting and asking for the status can each fail, and either failure ends the command
  // through ctx.fail before anything is printed.
  rc::Result<rc::Session> s =
      ctx.connect(file.empty() ? std::nullopt : std::optional<std::string>(file));
  if (!s) {
    return ctx.fail(s.error());
  }
  rc::Result<rc::Status> st = s->status();
  if (!st) {
    return ctx.fail(st.error());
  }
  const rc::Advertisement &ad = s->advertisement();
  // Combines three sources: the advertisement used to connect, the hello result, and the status
  // just requested. Only the last reflects the shim's state at this moment.
  const Json out = {{"pid", ad.pid},
                    {"sessionKey", ad.sessionKey},
                    {"advertisement", ad.path},
                    {"sessionId", s->hello().sessionId},
                    {"wirePin", s->hello().wirePin},
                    {"editorSessionGeneration", s->hello().editorSessionGeneration},
                    {"initialized", st->initialized},
                    {"openCarriers", st->openCarriers},
                    {"apiSessionActive", st->apiSessionActive},
                    {"protocol", st->protocol}};
  std::string text;
  // The text form is derived from the JSON, so a field added above shows up in both. This JSON
  // type keeps its keys sorted, so the lines come out alphabetically, "advertisement" first, not
  // in the order written above.
  for (const auto &[key, value] : out.items()) {
    // Strings are taken out raw to print without JSON quotes: a sessionKey of "a" gives
    // `sessionKey: a`.
    text +=
        key + ": " + (value.is_string() ? value.get<std::string>() : Output::compact(value)) + "\n";
  }
  ctx.out.result(out, text);
  return kOk;
}

} // namespace

void addStatusCommand(CLI::App &app, Context &ctx) {
  CLI::App *status = app.add_subcommand("status", "Show the selected shim's status");
  auto file = std::make_shared<std::string>();
  status->add_option("--file", *file,
                     "Among several shims, pick the one whose workspace holds this file");
  status->callback([&ctx, file] { ctx.status = runStatus(ctx, *file); });
}

} // namespace kestal::relay_ctl
