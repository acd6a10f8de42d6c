// kestal-relay-ctl: a command-line companion of kestal-relay-shim, on the client library.
#include "relay_ctl/main/commands.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

const kestal::relay_client::Canceller *gCanceller = nullptr;

extern "C" void onInterrupt(int) {
  if (gCanceller != nullptr) {
    gCanceller->cancel();
  }
}

} // namespace

int main(int argc, char **argv) {
  using namespace kestal::relay_ctl;
  std::signal(SIGPIPE, SIG_IGN);
  const kestal::relay_client::Canceller canceller;
  gCanceller = &canceller;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  Global g;
  g.canceller = &canceller;
  CLI::App app{"Talk to running kestal-relay-shim processes: list them, ask tsgo through hidden\n"
               "carrier documents, bridge the control protocol to JSON lines.",
               "kestal-relay-ctl"};
  app.set_version_flag("--version", "kestal-relay-ctl " KESTAL_VERSION);
  app.require_subcommand(1, 1);
  app.fallthrough();
  std::string controlDir;
  std::string sessionKey;
  std::string workspace;
  pid_t pid = 0;
  app.add_option("--control-dir", controlDir,
                 "Control folder (default: $KESTAL_RELAY_CONTROL_DIR, else "
                 "$XDG_RUNTIME_DIR/kestal-relay)");
  app.add_option("--pid", pid, "Pick the shim with this pid")->check(CLI::PositiveNumber);
  app.add_option("--session", sessionKey, "Pick the shim with this session key");
  app.add_option("--workspace", workspace,
                 "Pick the shim whose editor workspace holds this folder");
  app.add_option("--timeout", g.timeoutSeconds, "Bound of each call to the shim, in seconds")
      ->check(CLI::PositiveNumber);
  app.add_flag("--json", g.json, "Machine output");

  bool prune = false;
  CLI::App *list = app.add_subcommand("list", "List live shims");
  list->add_flag("--prune", prune,
                 "First remove what dead shims left behind (pid gone and socket refused)");
  CLI::App *status = app.add_subcommand("status", "Show the selected shim's status");
  double waitSeconds = 30;
  CLI::App *wait =
      app.add_subcommand("wait-initialized", "Wait until the editor's initialize was seen");
  wait->add_option("--timeout", waitSeconds, "How long to wait, in seconds (default 30)")
      ->check(CLI::PositiveNumber);

  AskOptions ask;
  CLI::App *askCmd = app.add_subcommand(
      "ask", "Ask tsgo a feature question about a file's text, opened as a hidden carrier");
  askCmd
      ->add_option("METHOD", ask.method,
                   "Feature method: textDocument/hover or hover, diagnostic, definition, ...")
      ->required();
  askCmd->add_option("--file", ask.file, "The text to open (- for standard input)")->required();
  askCmd->add_option("--as", ask.as, "The workspace file the text stands for (default: --file)");
  CLI::Option *line = askCmd->add_option("--line", ask.line, "0-based line of the position");
  CLI::Option *character =
      askCmd->add_option("--character", ask.character, "0-based UTF-16 character of the position");
  line->needs(character);
  character->needs(line);
  askCmd->add_option("--uri", ask.uri, "Use this carrier URI instead of the placement rule");
  askCmd->add_option("--params", ask.params, "More params of the request, a JSON object");
  askCmd->add_option("--language-id", ask.languageId,
                     "languageId of the carrier (default: from the file name)");

  CLI::App *session = app.add_subcommand(
      "session", "Bridge the control protocol to JSON lines on standard input and output");
  CLI::App *api = app.add_subcommand("api-session", "Print the path of tsgo's API pipe");
  CLI::App *watch = app.add_subcommand("watch", "Wait until the relay stops; print kestal/fatal");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) {
      return app.exit(e); // --help, --version
    }
    // A mistyped command is left over as an extra argument; name it rather than asking for one.
    if (!app.remaining().empty() && app.get_subcommands().empty()) {
      return failWith(kUsage, "unknown command " + app.remaining().front() + " (see --help)");
    }
    std::string what = e.what();
    for (char &c : what) {
      c = c == '\n' ? ' ' : c;
    }
    return failWith(kUsage, what + " (see --help)");
  }

  if (!controlDir.empty()) {
    g.controlDir = controlDir;
  }
  if (pid != 0) {
    g.selector.pid = pid;
  }
  if (app.count("--session") > 0) {
    g.selector.sessionKey = sessionKey;
  }
  if (!workspace.empty()) {
    g.selector.workspace = workspace;
  }

  if (list->parsed()) {
    return runList(g, prune);
  }
  if (status->parsed()) {
    return runStatus(g);
  }
  if (wait->parsed()) {
    return runWaitInitialized(g, waitSeconds);
  }
  if (askCmd->parsed()) {
    return runAsk(g, ask);
  }
  if (session->parsed()) {
    return runSession(g);
  }
  if (api->parsed()) {
    return runApiSession(g);
  }
  if (watch->parsed()) {
    return runWatch(g);
  }
  return failWith(kUsage, "no command (see --help)");
}
