/*
 * Remembers sockets and FIFOs by what lstat reported and unlinks them later if they still match. A
 * lease holds only an id into one mutex-guarded table. Dropping the lease and the final sweep both
 * take entries out of the table before touching the file system, so whichever comes first handles
 * a pipe and the other finds nothing.
 */
#include "tsgo_api/control/server/api_pipes.hpp"

#include "support/fd.hpp"

#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestal::control {
namespace {

struct Identity {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  uid_t owner = 0;
  // A freed inode number is soon given out again; the change time tells a new file apart.
  timespec changed{};
};

struct Table {
  std::mutex mutex;
  // Starts at 1 because id 0 marks an empty lease.
  std::uint64_t nextId = 1;                // guarded by mutex
  std::map<std::uint64_t, Identity> pipes; // guarded by mutex
};

Table &table() {
  static Table t;
  return t;
}

std::optional<Identity> take(std::uint64_t id) {
  Table &t = table();
  const std::lock_guard lock(t.mutex);
  const auto it = t.pipes.find(id);
  if (it == t.pipes.end()) {
    return std::nullopt;
  }
  // Moved out under the lock, so the slower file system calls can run after it is released.
  Identity identity = std::move(it->second);
  t.pipes.erase(it);
  return identity;
}

// The entry is looked at and removed through its directory's descriptor, so the check and the
// unlink concern the same directory even if the path's parents change meanwhile.
void removeIfUnchanged(const Identity &identity) {
  const std::size_t slash = identity.path.rfind('/');
  // The slash is kept so that "/pipe" gives "/" and "pipe", not an empty directory; a bare "pipe"
  // is looked up in ".".
  const std::string dir = slash == std::string::npos ? "." : identity.path.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? identity.path : identity.path.substr(slash + 1);
  support::Fd parent(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!parent.valid() || name.empty() ||
      ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  // Even a chmod moves the change time, so a pipe altered that way is left in place.
  if ((st.st_mode & S_IFMT) == identity.type && st.st_uid == identity.owner &&
      st.st_dev == identity.dev && st.st_ino == identity.ino &&
      st.st_ctim.tv_sec == identity.changed.tv_sec &&
      st.st_ctim.tv_nsec == identity.changed.tv_nsec) {
    ::unlinkat(parent.get(), name.c_str(), 0);
  }
}

void release(std::uint64_t id) {
  if (id == 0) {
    return;
  }
  if (const std::optional<Identity> identity = take(id)) {
    removeIfUnchanged(*identity);
  }
}

} // namespace

ApiPipeLease ApiPipeLease::remember(const std::string &path) {
  struct stat st {};
  // c_str() would end at an embedded NUL and name a different path, so such text is refused first.
  if (path.empty() || path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0 ||
      (!S_ISSOCK(st.st_mode) && !S_ISFIFO(st.st_mode)) || st.st_uid != ::geteuid()) {
    return ApiPipeLease();
  }
  Table &t = table();
  const std::lock_guard lock(t.mutex);
  const std::uint64_t id = t.nextId++;
  t.pipes.emplace(id,
                  Identity{path, st.st_dev, st.st_ino, st.st_mode & S_IFMT, st.st_uid, st.st_ctim});
  return ApiPipeLease(id);
}

ApiPipeLease::ApiPipeLease(ApiPipeLease &&other) noexcept : id_(std::exchange(other.id_, 0)) {}

ApiPipeLease &ApiPipeLease::operator=(ApiPipeLease &&other) noexcept {
  // Without this test, self-assignment would remove the pipe the lease still stands for.
  if (this != &other) {
    release(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ApiPipeLease::~ApiPipeLease() { release(id_); }

void removeLeftoverApiPipes() {
  std::vector<Identity> left;
  {
    Table &t = table();
    const std::lock_guard lock(t.mutex);
    for (auto &[id, identity] : t.pipes) {
      // Leases that are still alive keep their ids, but their later release finds no entry and
      // does nothing.
      left.push_back(std::move(identity));
    }
    t.pipes.clear();
  }
  for (const Identity &identity : left) {
    removeIfUnchanged(identity);
  }
}

} // namespace kestal::control
