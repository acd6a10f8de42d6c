// list [--prune]: the live shims of the control folder, each with its editor's workspace roots
// and tsgo version (asked over one connection per shim).
#include "relay_ctl/main/commands.hpp"

#include <memory>

namespace kestal::relay_ctl {

namespace {

using Json = nlohmann::json;

struct Row {
  rc::Advertisement ad;
  std::vector<std::string> roots;
  std::optional<std::string> tsgoVersion;
};

// Best effort: when the connection, the status call or the wait fails, the row keeps what the
// advertisement says, with no roots and no version, so one shim that does not answer cannot fail
// the whole list.
Row rowOf(const Context &ctx, const rc::Advertisement &ad) {
  Row row{ad, {}, {}};
  if (rc::Result<rc::Session> s = rc::Session::open(ad, ctx.sessionOptions())) {
    rc::Result<rc::Status> st = s->status();
    // Asking further only when the status says initialized keeps the list from waiting on a shim
    // whose editor has not got that far.
    if (st && st->initialized) {
      if (rc::Result<rc::InitializeWitness> w = s->waitInitialized()) {
        row.roots = w->roots();
        row.tsgoVersion = w->serverInfoVersion;
      }
    }
  }
  return row;
}

Json jsonOf(const Row &r) {
  return {{"pid", r.ad.pid},
          {"sessionKey", r.ad.sessionKey},
          {"workspaceRoots", r.roots},
          {"tsgoVersion", r.tsgoVersion ? Json(*r.tsgoVersion) : Json()},
          {"advertisement", r.ad.path},
          {"endpoint", r.ad.endpoint},
          {"startTime", rc::startTime(r.ad.editorSessionGeneration)},
          {"editorSessionGeneration", r.ad.editorSessionGeneration},
          {"realTsgo", r.ad.realTsgo},
          {"wirePin", r.ad.wirePin}};
}

// Columns follow the heading in runList(), so the two must change together. A missing version or
// an empty root list shows as "-"; roots /a and /b come out as "/a,/b".
std::string textOf(const Row &r) {
  std::string roots;
  for (const std::string &root : r.roots) {
    roots += (roots.empty() ? "" : ",") + root;
  }
  return std::to_string(r.ad.pid) + "\t" + r.ad.sessionKey + "\t" +
         rc::startTime(r.ad.editorSessionGeneration) + "\t" + r.tsgoVersion.value_or("-") + "\t" +
         (roots.empty() ? "-" : roots) + "\t" + r.ad.path + "\t" + r.ad.endpoint + "\n";
}

int runList(const Context &ctx, bool prune) {
  rc::Result<std::string> folder = ctx.controlFolder();
  if (!folder) {
    return ctx.fail(folder.error());
  }
  // Pruning comes before the scan, so the list is read from the folder as pruning left it. An
  // error from prune() ends the command before anything is listed.
  if (prune) {
    rc::Result<std::vector<rc::Pruned>> pruned = rc::prune(folder.value());
    if (!pruned) {
      return ctx.fail(pruned.error());
    }
    for (const rc::Pruned &p : pruned.value()) {
      ctx.out.note((p.removed ? "pruned " : "not pruned ") + p.path +
                   (p.reason.empty() ? "" : " (" + p.reason + ")") + "\n");
    }
  }
  rc::Result<std::vector<rc::Found>> found = rc::scan(folder.value());
  if (!found) {
    return ctx.fail(found.error());
  }
  std::vector<Row> rows;
  for (const rc::Advertisement &ad : rc::liveShims(found.value())) {
    rows.push_back(rowOf(ctx, ad));
  }
  // With no live shim the JSON form is an empty array, and the text form is the folder line and
  // the heading.
  Json json = Json::array();
  std::string text = "control folder " + folder.value() + "\n" +
                     "PID\tSESSION\tSTARTED\tTSGO\tWORKSPACE\tADVERTISEMENT\tENDPOINT\n";
  for (const Row &r : rows) {
    json.push_back(jsonOf(r));
    text += textOf(r);
  }
  ctx.out.result(json, text);
  return kOk;
}

} // namespace

void addListCommand(CLI::App &app, Context &ctx) {
  CLI::App *list = app.add_subcommand(
      "list", "List the live shims of the control folder, with their workspace roots");
  // Shared because parsing writes the flag and the callback reads it after this function has
  // returned; the callback's copy of the pointer keeps it alive.
  auto prune = std::make_shared<bool>(false);
  list->add_flag("--prune", *prune,
                 "First remove what dead shims left behind (pid gone and socket refused)");
  list->callback([&ctx, prune] { ctx.status = runList(ctx, *prune); });
}

} // namespace kestal::relay_ctl
