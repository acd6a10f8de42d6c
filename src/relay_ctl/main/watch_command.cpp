// watch: says which shim it watches, then waits for its "kestal/fatal".
#include "relay_ctl/main/commands.hpp"

namespace kestal::relay_ctl {

namespace {

using Json = nlohmann::json;

std::string member(const Json &params, const char *name) {
  // find is called only on an object; other params take the end iterator, so a missing or
  // non-string member ends up as "-" instead of throwing.
  const auto it = params.is_object() ? params.find(name) : params.end();
  return it != params.end() && it->is_string() ? it->get<std::string>() : "-";
}

int runWatch(const Context &ctx) {
  rc::Result<rc::Session> s = ctx.connect();
  if (!s) {
    return ctx.fail(s.error());
  }
  const rc::Advertisement &ad = s->advertisement();
  // Reported before the first wait, so a caller knows which shim was picked even if no notice ever
  // comes.
  ctx.out.result({{"pid", ad.pid}, {"sessionKey", ad.sessionKey}, {"watching", true}},
                 "watching pid " + std::to_string(ad.pid) + ", session " +
                     Output::compact(Json(ad.sessionKey)) + "\n");
  // The 60 seconds bound one wait, not the whole watch: an empty result or a notification that is
  // not fatal just starts the next round.
  for (;;) {
    rc::Result<std::optional<rc::Notification>> n =
        s->nextNotification(std::chrono::milliseconds(60000));
    if (!n) {
      // A connection that ends before the notice counts as a failure with its own message; other
      // errors go through ctx.fail.
      if (n.error().code() == rc::Errc::Disconnected) {
        return ctx.out.fail(kFailure, "the shim closed the connection without kestal/fatal");
      }
      return ctx.fail(n.error());
    }
    if (!n.value() || !n.value()->isFatal()) {
      continue;
    }
    const rc::Notification &fatal = *n.value();
    ctx.out.result({{"method", fatal.method}, {"params", fatal.params}},
                   "kestal/fatal: " + member(fatal.params, "detail") + " (" +
                       member(fatal.params, "reason") + ")\n");
    // Seeing the fatal notice is what the command waits for, so it ends with kOk.
    return kOk;
  }
}

} // namespace

void addWatchCommand(CLI::App &app, Context &ctx) {
  CLI::App *watch = app.add_subcommand("watch", "Wait until the relay stops; print kestal/fatal");
  watch->callback([&ctx] { ctx.status = runWatch(ctx); });
}

} // namespace kestal::relay_ctl
