// session [--file PATH]: the JSON-lines bridge to the control protocol.
#include "relay_ctl/main/commands.hpp"
#include "relay_ctl/main/json_lines_bridge.hpp"

#include <memory>

namespace kestal::relay_ctl {

namespace {

// An empty `file` reaches connect as nullopt, so `--file ""` behaves the same as leaving the
// option out. The value returned by the bridge's run becomes the command's status.
int runSession(const Context &ctx, const std::string &file) {
  rc::Result<rc::Session> opened =
      ctx.connect(file.empty() ? std::nullopt : std::optional<std::string>(file));
  if (!opened) {
    return ctx.fail(opened.error());
  }
  return JsonLinesBridge(opened.value(), ctx).run();
}

} // namespace

void addSessionCommand(CLI::App &app, Context &ctx) {
  CLI::App *session = app.add_subcommand(
      "session", "Bridge the control protocol to JSON lines on standard input and output");
  // Shared with the callback because parsing fills the string and runs the callback after this
  // function has returned. `ctx` is captured by reference and must outlive the parse.
  auto file = std::make_shared<std::string>();
  session->add_option("--file", *file,
                      "Among several shims, pick the one whose workspace holds this file");
  session->callback([&ctx, file] { ctx.status = runSession(ctx, *file); });
}

} // namespace kestal::relay_ctl
