// Finding running shims: each writes an advertisement into the control folder. scan() reads and
// classifies every advertisement there without trusting any of it: a file is believed only when
// it is a regular file owned by this user with mode 0600, opened without following a link. A shim
// counts as live when its pid exists and its socket accepts a connection from a peer with this
// uid and the advertised pid. select() then picks one live shim by pid, session key or workspace.
//
// Pure functions over the file system and sockets; safe to call from any thread.
#pragma once

#include "kestal/relay_client/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestal::relay_client {

class Canceller;

struct Advertisement {
  std::string path{}; // the advertisement file itself
  std::uint32_t advertisementVersion = 0;
  std::uint32_t protocol = 0;
  std::string endpoint{};
  std::string nonce{};
  pid_t pid = 0;
  std::string sessionKey{};
  std::string realTsgo{};
  std::uint64_t realTsgoHash = 0;
  std::uint64_t wirePin = 0;
  std::uint64_t editorSessionGeneration = 0; // start time, microseconds since the epoch
};

enum class Liveness {
  Live,      // pid present, socket accepted, peer checked
  PidGone,   // the advertised pid does not exist
  Refused,   // the socket refuses or is missing (a shim killed without cleaning up)
  Untrusted, // the file or the socket peer failed the ownership checks
  Malformed, // not a readable advertisement of this version
};
[[nodiscard]] const char *livenessName(Liveness state) noexcept;

struct Found {
  std::string path{};
  Liveness state = Liveness::Malformed;
  std::string reason{}; // why it is not live; empty when live
  std::optional<Advertisement> advertisement{};
};

// The control folder, by the rule every tool of the kit follows: `explicitDir` if given and not
// empty, else $KESTAL_RELAY_CONTROL_DIR, else $XDG_RUNTIME_DIR/kestal-relay, else
// $HOME/.cache/kestal-relay (a folder of the user's own, never a guessable name in a shared
// folder such as /tmp). An empty variable counts as unset. InvalidArgument when none is set.
[[nodiscard]] Result<std::string> controlFolder(const std::optional<std::string> &explicitDir);

// Reads one advertisement, checking the file before believing it (Untrusted or Malformed).
[[nodiscard]] Result<Advertisement> readAdvertisement(const std::string &path);

// Every kestal-relay-shim-*.json in `controlDir`, classified, sorted by path. A missing folder
// gives an empty list.
[[nodiscard]] Result<std::vector<Found>> scan(const std::string &controlDir);

// The live ones among scan()'s results.
[[nodiscard]] std::vector<Advertisement> liveShims(const std::vector<Found> &found);

struct Selector {
  std::optional<pid_t> pid{};
  std::optional<std::string> sessionKey{};
  // A folder, matched against the editor's rootUri and workspaceFolders (the folder itself or one
  // inside them). Needs a hello with each candidate, so it costs a connection per shim.
  std::optional<std::string> workspace{};
  // The file a command is about: when several shims are left after the other criteria, the one
  // whose workspace folder holds it, the deepest folder winning. Unlike `workspace` it leaves a
  // single candidate alone. The file need not exist.
  std::optional<std::string> file{};
};

struct SelectOptions {
  std::chrono::milliseconds timeout{30000}; // per shim asked for its workspace
  const Canceller *canceller = nullptr;
  // The folder the candidates were found in, named by the NoShim and AmbiguousShim messages.
  std::string controlFolder{};
};

// Exactly one live shim matching every given criterion (none given: the only live one).
// NoShim or AmbiguousShim otherwise, their one-line message naming the control folder and
// listing the candidates with their workspace roots.
[[nodiscard]] Result<Advertisement> select(const std::vector<Advertisement> &live,
                                           const Selector &selector,
                                           const SelectOptions &options = {});

// One line naming a shim: "pid 123, session \"k\", started 2026-12-15T11:20:03Z, <path>".
[[nodiscard]] std::string describe(const Advertisement &ad);
// The same with the shim's workspace roots after the start time: "workspace /a, /b", or
// "workspace unknown" when none are known (no editor initialize yet, or the shim did not answer).
[[nodiscard]] std::string describe(const Advertisement &ad, const std::vector<std::string> &roots);

// The workspace roots of a live shim's editor (InitializeWitness::roots()); empty while the
// editor has not initialized. Costs one connection.
[[nodiscard]] Result<std::vector<std::string>> workspaceRoots(const Advertisement &ad,
                                                              const SelectOptions &options = {});

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" of a generation value.
[[nodiscard]] std::string startTime(std::uint64_t editorSessionGeneration);

// What prune() removed or refused to remove, one entry per path.
struct Pruned {
  std::string path{};
  bool removed = false;
  std::string reason{}; // why not removed
};

// Removes the advertisements of dead shims (pid gone and socket refused) together with their
// sockets and private kr-ctl-… folders. Never touches a live shim's files, never follows a link,
// never removes anything not owned by this user.
[[nodiscard]] Result<std::vector<Pruned>> prune(const std::string &controlDir);

} // namespace kestal::relay_client
