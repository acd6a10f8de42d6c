// wait-initialized [--timeout S]: waits until the shim has seen the editor's initialize, in
// slices of the shim's own 10-second bound.
#include "relay_ctl/main/commands.hpp"

#include <memory>

namespace kestal::relay_ctl {

namespace {

using Json = nlohmann::json;

// The shim answers waitInitialized within 10 seconds; each call is one slice of a longer wait.
constexpr std::string_view kWaitTimedOut = "timed out awaiting the editor initialize witness";

Json witnessJson(const rc::InitializeWitness &w) {
  return {{"observedInitializeId", w.observedInitializeId},
          {"rootUri", w.rootUri ? Json(*w.rootUri) : Json()},
          {"serverInfoVersion", w.serverInfoVersion ? Json(*w.serverInfoVersion) : Json()},
          {"workspaceFolders", w.workspaceFolders},
          {"workspaceRoots", w.roots()}};
}

int runWaitInitialized(const Context &ctx, double waitSeconds) {
  rc::Result<rc::Session> s = ctx.connect();
  if (!s) {
    return ctx.fail(s.error());
  }
  const std::string notSeen =
      "the editor's initialize was not seen within " + std::to_string(waitSeconds) + " s";
  const auto deadline = std::chrono::steady_clock::now() + millis(waitSeconds);
  for (;;) {
    // The shim bounds each wait at 10 seconds; our own bound is the rest of the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return ctx.out.fail(kFailure, notSeen);
    }
    s->setTimeout(left);
    rc::Result<rc::InitializeWitness> w = s->waitInitialized();
    if (w) {
      std::string roots;
      for (const std::string &r : w->roots()) {
        roots += " " + r;
      }
      ctx.out.result(witnessJson(w.value()), "initialized: workspace" +
                                                 (roots.empty() ? " -" : roots) + ", tsgo " +
                                                 w->serverInfoVersion.value_or("-") + "\n");
      return kOk;
    }
    const bool shimTimedOut =
        w.error().code() == rc::Errc::OperationFailed && w.error().message() == kWaitTimedOut;
    if (!shimTimedOut) {
      return w.error().code() == rc::Errc::Timeout ? ctx.out.fail(kFailure, notSeen)
                                                   : ctx.fail(w.error());
    }
  }
}

} // namespace

void addWaitInitializedCommand(CLI::App &app, Context &ctx) {
  CLI::App *wait =
      app.add_subcommand("wait-initialized", "Wait until the editor's initialize was seen");
  auto seconds = std::make_shared<double>(30);
  wait->add_option("--timeout", *seconds, "How long to wait, in seconds (default 30)")
      ->check(CLI::PositiveNumber);
  wait->callback([&ctx, seconds] { ctx.status = runWaitInitialized(ctx, *seconds); });
}

} // namespace kestal::relay_ctl
