// kestal-relay-ctl: a command-line companion of kestal-relay-shim, on the client library. The
// global options and one callback per subcommand are wired here; each subcommand lives in its
// own file and leaves its exit status in the context.
#include "relay_ctl/main/commands.hpp"
#include "relay_ctl/main/interrupts.hpp"

#include "tsgo_api/control/protocol/protocol.hpp"

#include <CLI/CLI.hpp>

int main(int argc, char **argv) {
  using namespace kestal::relay_ctl;
  const kestal::relay_client::Canceller canceller;
  installInterrupts(canceller);

  Context ctx;
  ctx.canceller = &canceller;
  CLI::App app{"Talk to running kestal-relay-shim processes: list them, ask tsgo through hidden\n"
               "carrier documents, bridge the control protocol to JSON lines, check a set-up.",
               std::string(kProgram)};
  app.set_version_flag("--version", std::string(kProgram) + " " KESTAL_VERSION);
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.add_option("--control-dir", ctx.controlDir,
                 "Control folder (default: $KESTAL_RELAY_CONTROL_DIR, else "
                 "$XDG_RUNTIME_DIR/kestal-relay, else $HOME/.cache/kestal-relay)");
  app.add_option("--pid", ctx.pid, "Pick the shim with this pid")->check(CLI::PositiveNumber);
  ctx.sessionOption =
      app.add_option("--session", ctx.sessionKey, "Pick the shim with this session key");
  app.add_option("--workspace", ctx.workspace,
                 "Pick the shim whose editor workspace holds this folder");
  app.add_option("--timeout", ctx.timeoutSeconds, "Bound of each call to the shim, in seconds")
      ->check(CLI::PositiveNumber);
  app.add_flag("--json", ctx.json, "Machine output");

  addListCommand(app, ctx);
  addStatusCommand(app, ctx);
  addWaitInitializedCommand(app, ctx);
  addAskCommand(app, ctx);
  addSessionCommand(app, ctx);
  addApiSessionCommand(app, ctx);
  addWatchCommand(app, ctx);
  addDoctorCommand(app, ctx);

  try {
    // The subcommand's callback runs inside parse, once every option is known.
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) {
      return app.exit(e); // --help, --version
    }
    // A mistyped command is left over as an extra argument; name it rather than asking for one.
    if (!app.remaining().empty() && app.get_subcommands().empty()) {
      return ctx.out.fail(kUsage, "unknown command " + app.remaining().front() + " (see --help)");
    }
    return ctx.out.fail(kUsage, std::string(e.what()) + " (see --help)");
  }
  return ctx.status;
}
