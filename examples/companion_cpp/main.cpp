// A companion in a few lines: find the shim serving a workspace, open a draft of a workspace file
// as a hidden carrier, ask tsgo about it, and let the carrier close at the end of the scope.
//
//   companion_cpp WORKSPACE_DIR     (control folder: KESTAL_RELAY_CONTROL_DIR, else
//                                    $XDG_RUNTIME_DIR/kestal-relay, else
//                                    $HOME/.cache/kestal-relay)
#include "kestal/relay_client/relay_client.hpp"

#include <cstdio>
#include <string>

namespace rc = kestal::relay_client;

static int fail(const rc::Error &e) {
  std::fprintf(stderr, "companion_cpp: %s (%s)\n", e.message().c_str(), rc::errcName(e.code()));
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: companion_cpp WORKSPACE_DIR\n");
    return 2;
  }
  const std::string workspace = argv[1];

  auto folder = rc::controlFolder(std::nullopt);
  if (!folder) {
    return fail(folder.error());
  }
  auto found = rc::scan(folder.value());
  if (!found) {
    return fail(found.error());
  }
  // Dead advertisements (a shim killed with SIGKILL) are skipped; the workspace picks the shim.
  auto shim = rc::select(rc::liveShims(found.value()), {.workspace = workspace},
                         {.controlFolder = folder.value()});
  if (!shim) {
    return fail(shim.error());
  }
  auto session = rc::Session::open(shim.value(), {.clientName = "companion_cpp"});
  if (!session) {
    return fail(session.error());
  }

  // A draft of src/draft.ts: placed in this connection's own folder, .kestal-carriers/<session
  // id>/src/draft.ts, so other companions in the workspace may draft the same file at once; its
  // "./greet.js" still resolves to the workspace's src/greet.ts.
  auto carrier = session->openCarrier({
      .text = "import { greet } from \"./greet.js\";\n"
              "export const line = greet({ name: \"Bo\", age: \"2\" });\n",
      .standsFor = workspace + "/src/draft.ts",
  });
  if (!carrier) {
    return fail(carrier.error());
  }
  auto hover = carrier->hover(1, 14);
  if (!hover) {
    return fail(hover.error());
  }
  std::printf("hover: %s\n", hover.value()["contents"]["value"].dump().c_str());

  auto diagnostics = carrier->diagnostics();
  if (!diagnostics) {
    return fail(diagnostics.error());
  }
  for (const auto &item : diagnostics.value()["items"]) {
    std::printf("diagnostic %d:%d %s\n", item["range"]["start"]["line"].get<int>(),
                item["range"]["start"]["character"].get<int>(),
                item["message"].get<std::string>().c_str());
  }
  if (auto closed = carrier->close(); !closed) {
    return fail(closed.error());
  }
  std::printf("closed\n");
  return 0;
}
