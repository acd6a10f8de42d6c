/*
 * Finds advertisement files in a control folder, checks and parses them, and probes the process
 * and socket they name. The resulting list feeds two uses: liveShims keeps the live entries for
 * select, while prune does its own scan and clears away the entries whose process is gone. select
 * narrows by pid and session key, then by workspace, then by file. An advertisement does not carry
 * workspace roots, so select opens sessions to ask for them when it needs them, and a RootsCache
 * keeps the answers for that one call.
 */
#include "kestal/relay_client/discovery.hpp"

#include "companion/client/io.hpp"
#include "kestal/relay_client/session.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "tsgo_api/control/protocol/protocol.hpp"
#include "tsgo_api/control/protocol/records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace kestal::relay_client {

namespace {

namespace protocol = control::protocol;
constexpr std::string_view kPrefix = protocol::kAdvertisementPrefix;
constexpr std::string_view kSuffix = protocol::kAdvertisementSuffix;
constexpr std::string_view kPrivateDirPrefix = protocol::kPrivateDirPrefix;
// An advertisement is a few hundred bytes; anything far larger is not one.
constexpr off_t kMaxAdvertisementBytes = 64 * 1024;
// Probing a socket that accepts takes no time; the bound only matters for a full backlog.
constexpr std::chrono::milliseconds kProbeTimeout{1000};

// The name must be longer than prefix and suffix together, so one with nothing between them is
// refused and the two can never match over the same characters.
bool isAdvertisementName(std::string_view name) {
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

// Both "/run" and "/run/" joined with "x" give "/run/x"; an empty folder leaves the name relative.
std::string joinPath(const std::string &dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') {
    return dir + std::string(name);
  }
  return dir + "/" + std::string(name);
}

Error malformed(const std::string &path, std::string_view why) {
  return Error(Errc::BadReply, path + ": " + std::string(why));
}

// Opens without following a link and without blocking on a planted FIFO, then checks what was
// opened: a regular file of this user that no one else may read or write.
Result<std::string> readTrusted(int dirFd, const std::string &name, const std::string &path) {
  support::Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved at once, because building the message strings may change errno.
    const int err = errno;
    // O_NOFOLLOW reports a link in the last path component as ELOOP; links in the folders before
    // it are still followed.
    if (err == ELOOP) {
      return Error(Errc::Untrusted, path + ": is a symbolic link");
    }
    return Error(Errc::Io, path + ": " + support::osErrorText(err));
  }
  struct stat st {};
  // Asks about the open descriptor, not the name, so the checks below concern the same file that
  // is read afterwards, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return Error(Errc::Io, path + ": " + support::osErrorText(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(Errc::Untrusted, path + ": not a regular file");
  }
  if (st.st_uid != ::geteuid()) {
    return Error(Errc::Untrusted, path + ": owned by uid " + std::to_string(st.st_uid));
  }
  // The mask includes the setuid, setgid and sticky bits and the match is exact, so 0400 and 04600
  // are refused just as 0644 is.
  if ((st.st_mode & 07777) != 0600) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error(Errc::Untrusted, path + ": mode " + mode + ", not 0600");
  }
  if (st.st_size > kMaxAdvertisementBytes) {
    return Error(Errc::Untrusted, path + ": too large for an advertisement");
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error(Errc::Io, path + ": " + support::osErrorText(errno));
    }
    if (n == 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the bytes read are counted as well; text passes the limit
    // by at most one chunk before this stops it.
    if (text.size() > static_cast<std::size_t>(kMaxAdvertisementBytes)) {
      return Error(Errc::Untrusted, path + ": too large for an advertisement");
    }
  }
  return text;
}

Result<Advertisement> parseAdvertisement(const std::string &path, const std::string &text) {
  auto read = protocol::parseAdvertisement(text);
  if (!read) {
    return malformed(path, read.error());
  }
  protocol::Advertisement &record = read.value();
  Advertisement ad;
  ad.path = path;
  ad.advertisementVersion = record.advertisementVersion;
  ad.protocol = record.protocol;
  ad.endpoint = std::move(record.endpoint);
  ad.nonce = std::move(record.nonce);
  ad.pid = static_cast<pid_t>(record.pid);
  ad.sessionKey = std::move(record.sessionKey);
  ad.realTsgo = std::move(record.realTsgo);
  ad.realTsgoHash = record.realTsgoHash;
  ad.wirePin = record.wirePin;
  ad.editorSessionGeneration = record.editorSessionGeneration;
  return ad;
}

// The file is opened as `name` relative to dirFd; `path` only goes into messages and
// Advertisement::path. scan passes its open folder, readAdvertisement passes AT_FDCWD with the
// same string for both.
Result<Advertisement> readAt(int dirFd, const std::string &name, const std::string &path) {
  Result<std::string> text = readTrusted(dirFd, name, path);
  if (!text) {
    return std::move(text).error();
  }
  return parseAdvertisement(path, text.value());
}

// A zombie counts as gone: it serves nothing and only waits for its parent to reap it.
bool pidExists(pid_t pid) {
  // Signal 0 delivers nothing and only tests for the process. EPERM means it exists but may not be
  // signalled, so it counts as present.
  if (::kill(pid, 0) != 0 && errno != EPERM) {
    return false;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain ')', so the last one is sought;
  // the state letter is two characters on. In "42 (a) b) Z 1" that gives 'Z'. If the file cannot
  // be read, the text is empty and the pid still counts as existing.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Never fails: each problem becomes a state and a reason. A read error other than Untrusted, I/O
// errors included, becomes Malformed and leaves the advertisement unset. Once the file has parsed,
// the advertisement is set whatever state follows, which liveShims and prune rely on when they
// dereference it.
Found classify(const std::string &path, Result<Advertisement> read) {
  Found f;
  f.path = path;
  if (!read) {
    f.state = read.error().code() == Errc::Untrusted ? Liveness::Untrusted : Liveness::Malformed;
    f.reason = read.error().message();
    return f;
  }
  const Advertisement &ad = read.value();
  f.advertisement = ad;
  const bool alive = pidExists(ad.pid);
  support::Fd sock;
  const int err = io::connectUnix(ad.endpoint, sock, io::Clock::now() + kProbeTimeout);
  if (err != 0) {
    // PidGone needs both signs: no such process and a failed connect. If the pid is gone but
    // something accepts on the socket, the peer check decides instead, so prune does not touch
    // that entry.
    f.state = alive ? Liveness::Refused : Liveness::PidGone;
    f.reason = alive ? "connect " + ad.endpoint + ": " + support::osErrorText(err)
                     : "pid " + std::to_string(ad.pid) + " is gone and its socket refuses";
    return f;
  }
  if (Result<void> peer = io::checkPeer(sock.get(), ad.pid); !peer) {
    f.state = Liveness::Untrusted;
    f.reason = peer.error().message();
    return f;
  }
  f.state = Liveness::Live;
  return f;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes a dead shim's socket and then its private folder, when both are what the shim makes:
// a kr-ctl-… folder of this user (not a link) holding a socket of this user.
std::string removeEndpoint(const std::string &endpoint) {
  // The returned text is empty when the folder was removed or was already gone; otherwise it says
  // what stopped the removal.
  const std::string dir = parentOf(endpoint);
  if (!baseOf(dir).starts_with(kPrivateDirPrefix)) {
    return "socket is not in a private kr-ctl- folder; left alone";
  }
  support::Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.valid()) {
    return errno == ENOENT ? std::string() : "open " + dir + ": " + support::osErrorText(errno);
  }
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    return dir + " is not this user's; left alone";
  }
  const std::string name = baseOf(endpoint);
  // The lookup and the unlink go through the descriptor of the folder checked above, not through
  // its path. If the socket is already missing, this block is skipped and the folder is still
  // removed.
  if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return endpoint + " is not this user's socket; left alone";
    }
    if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) {
      return "unlink " + endpoint + ": " + support::osErrorText(errno);
    }
  }
  // rmdir only removes an empty folder, so anything else left inside makes this fail and is
  // reported.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    return "rmdir " + dir + ": " + support::osErrorText(errno);
  }
  return {};
}

} // namespace

const char *livenessName(Liveness state) noexcept {
  switch (state) {
  case Liveness::Live:
    return "live";
  case Liveness::PidGone:
    return "pidGone";
  case Liveness::Refused:
    return "refused";
  case Liveness::Untrusted:
    return "untrusted";
  case Liveness::Malformed:
    return "malformed";
  }
  // There is no default case, so compilers that check enum switches can point out a missing
  // enumerator; a value without a case ends here.
  return "?";
}

// The first source that is set wins: the argument, the control folder variable, XDG_RUNTIME_DIR,
// then HOME. Empty values count as unset, so an empty XDG_RUNTIME_DIR falls through to HOME. The
// folder is neither created nor checked for existence here.
Result<std::string> controlFolder(const std::optional<std::string> &explicitDir) {
  if (explicitDir && !explicitDir->empty()) {
    return *explicitDir;
  }
  auto set = [](const char *name) -> const char * {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  if (const char *dir = set(protocol::kControlDirEnv)) {
    return std::string(dir);
  }
  if (const char *run = set("XDG_RUNTIME_DIR")) {
    return joinPath(run, protocol::kControlFolderName);
  }
  if (const char *home = set("HOME")) {
    return joinPath(home, protocol::kHomeControlFolder);
  }
  return Error(Errc::InvalidArgument, "no control folder: give --control-dir, or set "
                                      "KESTAL_RELAY_CONTROL_DIR, XDG_RUNTIME_DIR or HOME");
}

// Applies the same file checks as scan but does not probe the process or the socket. A relative
// path is taken from the current directory.
Result<Advertisement> readAdvertisement(const std::string &path) {
  return readAt(AT_FDCWD, path, path);
}

Result<std::vector<Found>> scan(const std::string &controlDir) {
  support::Fd dirFd(::open(controlDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) {
    // A folder that does not exist simply means no shims, so this is an empty list and not an
    // error.
    if (errno == ENOENT) {
      return std::vector<Found>{};
    }
    return Error(Errc::Io, controlDir + ": " + support::osErrorText(errno));
  }
  std::vector<std::string> names;
  {
    // closedir also closes the descriptor handed to fdopendir, so it gets a duplicate; dirFd must
    // stay open for the openat calls below.
    DIR *dir = ::fdopendir(::dup(dirFd.get()));
    if (dir == nullptr) {
      return Error(Errc::Io, controlDir + ": " + support::osErrorText(errno));
    }
    while (const dirent *entry = ::readdir(dir)) {
      if (isAdvertisementName(entry->d_name)) {
        names.emplace_back(entry->d_name);
      }
    }
    ::closedir(dir);
  }
  // readdir promises no order; sorting keeps the results, and the messages built from them, in a
  // stable order.
  std::sort(names.begin(), names.end());
  std::vector<Found> found;
  for (const std::string &name : names) {
    const std::string path = joinPath(controlDir, name);
    // A file that cannot be read or parsed becomes an entry with a reason and does not end the
    // scan.
    found.push_back(classify(path, readAt(dirFd.get(), name, path)));
  }
  return found;
}

std::vector<Advertisement> liveShims(const std::vector<Found> &found) {
  std::vector<Advertisement> live;
  for (const Found &f : found) {
    if (f.state == Liveness::Live) {
      live.push_back(*f.advertisement);
    }
  }
  return live;
}

// The generation is read as microseconds since the Unix epoch: 1500000 gives
// "1970-01-01T00:00:01.500000Z".
std::string startTime(std::uint64_t generation) {
  const auto seconds = static_cast<std::time_t>(generation / 1000000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(generation % 1000000));
  return text;
}

// The session key is dumped as a JSON string, so quotes and control characters in it are escaped.
// The replace handler substitutes invalid UTF-8, where the default one would throw.
std::string describe(const Advertisement &ad) {
  return "pid " + std::to_string(ad.pid) + ", session " +
         nlohmann::json(ad.sessionKey)
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ", started " + startTime(ad.editorSessionGeneration) + ", " + ad.path;
}

std::string describe(const Advertisement &ad, const std::vector<std::string> &roots) {
  std::string workspace;
  for (const std::string &root : roots) {
    workspace += (workspace.empty() ? "" : ", ") + root;
  }
  return describe(ad) + ", workspace " + (workspace.empty() ? "unknown" : workspace);
}

// Each call opens a session of its own, which ends on return. An empty list is a success with no
// workspace to name; errors from the session are passed on for RootsCache to sort out.
Result<std::vector<std::string>> workspaceRoots(const Advertisement &ad,
                                                const SelectOptions &options) {
  SessionOptions so;
  so.clientName = "kestal-relay-client select";
  so.timeout = options.timeout;
  so.canceller = options.canceller;
  Result<Session> session = Session::open(ad, so);
  if (!session) {
    return std::move(session).error();
  }
  Result<Status> status = session->status();
  if (!status) {
    return std::move(status).error();
  }
  if (!status->initialized) {
    return std::vector<std::string>{}; // no editor initialize yet: no workspace to name
  }
  Result<InitializeWitness> witness = session->waitInitialized();
  if (!witness) {
    return std::move(witness).error();
  }
  return witness->roots();
}

namespace {

// Resolves links so that roots and wanted paths compare in the same form; deepestHolding also
// passes file paths through it. When realpath fails, for example because the path does not exist,
// the text is kept without trailing slashes: "/gone/a//" gives "/gone/a", and "/" stays.
std::string normalFolder(const std::string &path) {
  if (char *real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

// How deep the best workspace root of this shim holds `path`: the root's length, or -1.
long matchDepth(const std::vector<std::string> &roots, const std::string &path) {
  long best = -1;
  for (std::string root : roots) {
    root = normalFolder(root);
    // A shared prefix is not enough, the next character must be a slash: root "/w/app" holds
    // "/w/app/x" but not "/w/apple". "/" already ends in its slash, so it is let through
    // separately. The index is in range because a path that starts with the root but differs from
    // it is longer.
    const bool inside =
        path == root || (path.starts_with(root) && (root == "/" || path[root.size()] == '/'));
    if (inside) {
      best = std::max(best, static_cast<long>(root.size()));
    }
  }
  return best;
}

// The workspace roots of each candidate, asked once per shim.
class RootsCache {
public:
  explicit RootsCache(const SelectOptions &options) : options_(options) {}

  // Empty when the shim did not say; Cancelled ends the selection.
  Result<std::vector<std::string>> of(const Advertisement &ad) {
    if (const auto known = roots_.find(ad.path); known != roots_.end()) {
      return known->second;
    }
    Result<std::vector<std::string>> asked = workspaceRoots(ad, options_);
    // Any other error becomes an empty list that is cached too, so a failing shim is not asked
    // again in this selection. It then holds no path and is described with an unknown workspace.
    if (!asked && asked.error().code() == Errc::Cancelled) {
      return std::move(asked).error();
    }
    std::vector<std::string> roots = asked ? std::move(asked).value() : std::vector<std::string>{};
    roots_[ad.path] = roots;
    return roots;
  }

  // "; "-separated descriptions with roots, for messages.
  std::string listOf(const std::vector<Advertisement> &ads) {
    std::string out;
    for (const Advertisement &ad : ads) {
      // A cancellation here does not end the listing; the shim is shown with an unknown workspace.
      Result<std::vector<std::string>> roots = of(ad);
      out += out.empty() ? " " : "; ";
      out += describe(ad, roots ? roots.value() : std::vector<std::string>{});
    }
    return out;
  }

private:
  // A reference, so the options must outlive the cache; in select they are the caller's argument
  // and do.
  const SelectOptions &options_;
  std::map<std::string, std::vector<std::string>> roots_;
};

// The candidates whose workspace holds `path` deepest.
Result<std::vector<Advertisement>> deepestHolding(const std::vector<Advertisement> &candidates,
                                                  const std::string &path, RootsCache &roots) {
  const std::string wanted = normalFolder(path);
  std::vector<std::pair<long, Advertisement>> scored;
  for (const Advertisement &ad : candidates) {
    Result<std::vector<std::string>> r = roots.of(ad);
    if (!r) {
      return std::move(r).error();
    }
    if (const long depth = matchDepth(r.value(), wanted); depth >= 0) {
      scored.emplace_back(depth, ad);
    }
  }
  // A second pass keeps ties: depths 6, 2 and 6 return the first and third candidates, leaving the
  // choice to the caller. If no candidate holds the path, the result is empty.
  long deepest = -1;
  for (const auto &[depth, ad] : scored) {
    deepest = std::max(deepest, depth);
  }
  std::vector<Advertisement> out;
  for (auto &[depth, ad] : scored) {
    if (depth == deepest) {
      out.push_back(std::move(ad));
    }
  }
  return out;
}

} // namespace

// Expects entries that were live when scanned. A condition missing from the selector passes every
// shim, so an empty selector succeeds only when exactly one is live.
Result<Advertisement> select(const std::vector<Advertisement> &live, const Selector &selector,
                             const SelectOptions &options) {
  const std::string in =
      options.controlFolder.empty() ? std::string() : " in " + options.controlFolder;
  if (live.empty()) {
    return Error(Errc::NoShim,
                 "no live shim in the control folder" +
                     (options.controlFolder.empty() ? std::string() : " " + options.controlFolder));
  }
  // Asks no shim yet; a selection settled by pid or session key alone opens no session.
  RootsCache roots(options);
  std::vector<Advertisement> matches;
  for (const Advertisement &ad : live) {
    if ((!selector.pid || ad.pid == *selector.pid) &&
        (!selector.sessionKey || ad.sessionKey == *selector.sessionKey)) {
      matches.push_back(ad);
    }
  }
  // Runs even for a single match, so a workspace can rule out the shim that the pid chose.
  if (selector.workspace && !matches.empty()) {
    Result<std::vector<Advertisement>> held = deepestHolding(matches, *selector.workspace, roots);
    if (!held) {
      return std::move(held).error();
    }
    matches = std::move(held).value();
  }
  // The file only breaks ties: a single remaining shim is returned without asking whether its
  // workspace holds the file.
  if (selector.file && matches.size() > 1) {
    Result<std::vector<Advertisement>> held = deepestHolding(matches, *selector.file, roots);
    if (!held) {
      return std::move(held).error();
    }
    if (held->empty()) {
      // matches still has the shims from before the file test, so the message can show what there
      // was to choose from.
      return Error(Errc::NoShim, "no live shim's workspace holds " + *selector.file +
                                     "; live shims" + in + ":" + roots.listOf(matches));
    }
    matches = std::move(held).value();
  }
  if (matches.size() == 1) {
    return matches.front();
  }
  if (matches.empty()) {
    // Nothing is left in matches to show, so all live shims are listed.
    return Error(Errc::NoShim, "no live shim matches; live shims" + in + ":" + roots.listOf(live));
  }
  return Error(Errc::AmbiguousShim,
               std::to_string(matches.size()) + " live shims" + in +
                   " match; choose one with --pid, --session, --workspace or --file:" +
                   roots.listOf(matches));
}

// Only a failed scan is an error; a failed removal is recorded in its own entry and the loop goes
// on.
Result<std::vector<Pruned>> prune(const std::string &controlDir) {
  Result<std::vector<Found>> found = scan(controlDir);
  if (!found) {
    return std::move(found).error();
  }
  std::vector<Pruned> pruned;
  for (const Found &f : found.value()) {
    // Refused entries stay, because their process still exists.
    if (f.state != Liveness::PidGone) {
      continue;
    }
    Pruned p;
    p.path = f.path;
    // unlink removes a link itself, never what it points to.
    if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) {
      p.reason = "unlink " + f.path + ": " + support::osErrorText(errno);
    } else {
      // Tells only that the advertisement is gone, which includes a file that had already
      // vanished. The reason may still hold text when the socket or its folder was left in place.
      p.removed = true;
      p.reason = removeEndpoint(f.advertisement->endpoint);
    }
    pruned.push_back(std::move(p));
  }
  return pruned;
}

} // namespace kestal::relay_client
