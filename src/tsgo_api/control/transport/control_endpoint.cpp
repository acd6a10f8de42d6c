#include "tsgo_api/control/transport/control_endpoint.hpp"

#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/quoted.hpp"
#include "support/utf8.hpp"
#include "tsgo_api/control/transport/socket_path.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestal::control {
namespace {

using dirfd::componentsOf;
using dirfd::fstatFd;
using dirfd::lstatAt;
using dirfd::openDirAt;

using framing::TsgoError;
using support::Err;
using support::osErrorText;
using support::Result;
using support::Unit;

constexpr mode_t kPrivateParentMode = 0700;
constexpr mode_t kSocketMode = 0600;

Err<TsgoError> refuse(std::string text) { return Err{TsgoError::transport(std::move(text))}; }

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

struct Component {
  std::size_t end; // one past the component's last byte
};

// The directory part of `path`, component-wise: repeated slashes and "." components other than
// a leading one are ignored, so "a/b/", "a//b" and "a/b/." all have the parent "a". Empty for a
// single relative component, "/" directly below the root, and nothing for "", "/" and "//".
std::optional<std::string_view> parentOf(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<Component> components;
  std::size_t pos = rooted ? 1 : 0;
  bool first = !rooted;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view name = path.substr(pos, end - pos);
    if (!name.empty() && (name != "." || first)) {
      components.push_back({end});
    }
    first = false;
    pos = end + 1;
  }
  if (components.empty()) {
    return std::nullopt;
  }
  components.pop_back();
  if (!components.empty()) {
    return path.substr(0, components.back().end);
  }
  return rooted ? path.substr(0, 1) : std::string_view{};
}

// "FileType { is_file: …, is_dir: …, is_symlink: …, .. }" for the thing found at the socket path.
std::string fileTypeText(mode_t mode) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "FileType { is_file: ";
  out += flag(S_ISREG(mode));
  out += ", is_dir: ";
  out += flag(S_ISDIR(mode));
  out += ", is_symlink: ";
  out += flag(S_ISLNK(mode));
  out += ", .. }";
  return out;
}

// The system's maximum listen backlog. The kernel clamps any larger value to this sysctl, so
// reading it is the only way to ask for exactly the maximum; SOMAXCONN if it cannot be read.
int maxListenBacklog() {
  support::Fd fd(::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return SOMAXCONN;
  }
  char buf[32];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return SOMAXCONN;
  }
  int value = 0;
  const auto [ptr, ec] = std::from_chars(buf, buf + n, value);
  if (ec != std::errc{} || ptr == buf || value <= 0) {
    return SOMAXCONN;
  }
  return value;
}

// The parts of a socket path that bind works with.
struct SocketLayout {
  std::string parent;     // the private directory, as text
  std::string controlDir; // the directory holding it, as text; empty: the working directory
  std::string parentName; // the private directory's last component; empty for "/"
  std::string socketName; // the socket's last component
};

std::optional<SocketLayout> layoutOf(std::string_view path) {
  const std::optional<std::string_view> parent = parentOf(path);
  if (!parent) {
    return std::nullopt;
  }
  SocketLayout layout;
  layout.parent = std::string(*parent);
  const std::vector<std::string> names = componentsOf(path);
  layout.socketName = names.empty() ? std::string() : names.back();
  const std::vector<std::string> parentNames = componentsOf(layout.parent);
  layout.parentName = parentNames.empty() ? std::string() : parentNames.back();
  layout.controlDir = std::string(parentOf(layout.parent).value_or(std::string_view{}));
  return layout;
}

Err<TsgoError> refuseOverBudget(const std::string &path) {
  return refuse("control unix socket path " + quotedPath(path) + " is " +
                std::to_string(path.size()) + " bytes, over the " +
                std::to_string(kSocketPathBudget) +
                "-byte sockaddr_un budget; use a shorter --control-dir (or TMPDIR)");
}

// Creates the private directory in the checked control directory, or finds it from an earlier
// run, and checks it after the mkdir, never instead of it: a directory another user created
// first (or a link planted in its place) must be caught here. `created` tells whether this call
// made it; a failure from here on leaves it behind for the next start to reuse.
Result<support::Fd, TsgoError> openPrivateParent(int controlDir, const SocketLayout &layout,
                                                 uid_t euid, bool &created) {
  const std::string &parent = layout.parent;
  if (layout.parentName.empty() && parent.empty()) {
    return refuse("create private control socket parent " + quotedPath(parent) +
                  " failed: " + osErrorText(ENOENT));
  }
  support::Fd fd;
  int err = 0;
  if (layout.parentName.empty()) {
    fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); // the root: nothing to create
    err = fd.valid() ? 0 : errno;
  } else if (hasNul(layout.parentName)) {
    return refuse("create private control socket parent " + quotedPath(parent) +
                  " failed: " + osErrorText(EINVAL));
  } else {
    if (::mkdirat(controlDir, layout.parentName.c_str(), kPrivateParentMode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return refuse("create private control socket parent " + quotedPath(parent) +
                    " failed: " + osErrorText(errno));
    }
    err = openDirAt(controlDir, layout.parentName, fd);
  }
  struct stat st {};
  if (err == ENOTDIR) {
    if (const int statErr = lstatAt(controlDir, layout.parentName, st); statErr != 0) {
      return refuse("stat control socket parent " + quotedPath(parent) +
                    " failed: " + osErrorText(statErr));
    }
    return refuse("control socket parent " + quotedPath(parent) +
                  " is not a real directory (a symlink or non-directory)");
  }
  if (err == 0) {
    err = fstatFd(fd.get(), st);
  }
  if (err != 0) {
    return refuse("stat control socket parent " + quotedPath(parent) +
                  " failed: " + osErrorText(err));
  }
  if (st.st_uid != euid) {
    return refuse("control socket parent " + quotedPath(parent) + " is owned by uid " +
                  std::to_string(st.st_uid) + " not the current euid " + std::to_string(euid) +
                  " (a possible pre-create by another user)");
  }
  if ((st.st_mode & 0777) != kPrivateParentMode) {
    return refuse("control socket parent " + quotedPath(parent) + " is not private 0o700 (mode " +
                  octalMode(st.st_mode) + " is not owner-rwx-only)");
  }
  return fd;
}

// Only a socket left by an earlier run is removed; anything else at the path is someone's file
// and stays.
Result<Unit, TsgoError> removeStaleSocket(int privateParent, const std::string &name,
                                          const std::string &path) {
  struct stat st {};
  if (const int err = hasNul(path) ? EINVAL : lstatAt(privateParent, name, st); err != 0) {
    if (err == ENOENT) {
      return Unit{};
    }
    return refuse("stat stale control socket " + quotedPath(path) + " failed: " + osErrorText(err));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return refuse("control endpoint " + quotedPath(path) + " already exists and is not a socket (" +
                  fileTypeText(st.st_mode) + "); refusing to remove it");
  }
  // Someone removing it concurrently is fine: the name is free either way.
  if (::unlinkat(privateParent, name.c_str(), 0) != 0 && errno != ENOENT) {
    return refuse("remove stale control socket " + quotedPath(path) +
                  " failed: " + osErrorText(errno));
  }
  return Unit{};
}

// Binds and listens at `path`. Unix sockets bind only by path; every component of this one was
// just checked through descriptors, and none of them can be renamed by another user (each is
// owned by root or the user, and not writable by others unless sticky), so the path still
// leads into the private directory.
Result<support::Fd, TsgoError> listenAt(const std::string &path, int privateParent,
                                        const std::string &name) {
  const auto bindFailed = [&path](int err) {
    return refuse("bind control unix socket " + quotedPath(path) + " failed: " + osErrorText(err));
  };
  support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return bindFailed(errno);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return bindFailed(ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  // The socket file is born 0o600: there is no moment in which it is open to others. The umask
  // is process-wide, but nothing else creates files while start-up binds, and a tighter mask
  // could only make such a file more private, never less.
  const mode_t oldMask = ::umask(~kSocketMode & 0777);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), addrLen);
  const int bindErr = errno;
  ::umask(oldMask);
  if (bound != 0) {
    return bindFailed(bindErr);
  }
  // From here the socket file exists; a failure must not leave it for nobody to remove.
  if (::listen(fd.get(), maxListenBacklog()) != 0) {
    const int err = errno;
    ::unlinkat(privateParent, name.c_str(), 0);
    return bindFailed(err);
  }
  return fd;
}

// The checked control directory and, inside it, the private directory, both as descriptors.
// The control directory is settled before the private directory is made inside it.
Result<ControlEndpoint::Location, TsgoError> openLocation(const SocketLayout &layout, uid_t euid,
                                                          bool &created) {
  ControlEndpoint::Location location;
  location.parentName = layout.parentName;
  location.socketName = layout.socketName;
  if (!layout.parentName.empty()) {
    auto controlDir = openControlDirectoryAs(layout.controlDir, euid);
    if (!controlDir) {
      return Err{std::move(controlDir).error()};
    }
    location.controlDir = std::move(controlDir.value().fd);
  }
  auto parent = openPrivateParent(location.controlDir.get(), layout, euid, created);
  if (!parent) {
    return Err{std::move(parent).error()};
  }
  location.privateParent = std::move(parent.value());
  return location;
}

Result<ControlEndpoint::Acceptor, TsgoError>
registerListener(const asio::any_io_executor &executor, support::Fd fd, const std::string &path) {
  ControlEndpoint::Acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) {
    return refuse("bind control unix socket " + quotedPath(path) +
                  " failed: " + osErrorText(ec.value()));
  }
  (void)fd.release(); // the acceptor owns it now
  return acceptor;
}

// The umask already gave 0o600, but a default ACL on the directory overrides the umask; the mode
// is set through the private directory's descriptor, never through the path.
Result<Unit, TsgoError> restrictSocketMode(int privateParent, const std::string &name,
                                           const std::string &path) {
  if (::fchmodat(privateParent, name.c_str(), kSocketMode, AT_SYMLINK_NOFOLLOW) != 0) {
    return refuse("set control socket " + quotedPath(path) +
                  " permissions to 0o600 failed: " + osErrorText(errno));
  }
  return Unit{};
}

} // namespace

Result<ControlEndpoint, TsgoError> ControlEndpoint::bind(const asio::any_io_executor &executor,
                                                         std::string path) {
  if (path.size() > kSocketPathBudget) {
    return refuseOverBudget(path);
  }
  const std::optional<SocketLayout> layout = layoutOf(path);
  if (!layout) {
    return refuse("control unix socket " + quotedPath(path) + " has no parent directory");
  }
  bool created = false;
  auto location = openLocation(*layout, ::geteuid(), created);
  if (!location) {
    return Err{std::move(location).error()};
  }
  const int parent = location.value().privateParent.get();
  if (auto removed = removeStaleSocket(parent, layout->socketName, path); !removed) {
    return Err{std::move(removed).error()};
  }
  auto listening = listenAt(path, parent, layout->socketName);
  if (!listening) {
    return Err{std::move(listening).error()};
  }
  auto acceptor = registerListener(executor, std::move(listening.value()), path);
  if (acceptor) {
    if (auto restricted = restrictSocketMode(parent, layout->socketName, path); !restricted) {
      acceptor = Err{std::move(restricted).error()}; // closes the listener
    }
  }
  if (!acceptor) {
    ::unlinkat(parent, layout->socketName.c_str(), 0);
    return Err{std::move(acceptor).error()};
  }
  std::optional<std::string> createdParent;
  if (created) {
    createdParent = layout->parent;
  }
  return ControlEndpoint(std::move(acceptor.value()), std::move(path), std::move(createdParent),
                         std::move(location.value()));
}

ControlEndpoint::ControlEndpoint(ControlEndpoint &&other) noexcept
    : acceptor_(std::move(other.acceptor_)), path_(std::move(other.path_)),
      created_parent_(std::move(other.created_parent_)), location_(std::move(other.location_)),
      live_(std::exchange(other.live_, false)) {}

ControlEndpoint &ControlEndpoint::operator=(ControlEndpoint &&other) noexcept {
  if (this != &other) {
    close();
    acceptor_ = std::move(other.acceptor_);
    path_ = std::move(other.path_);
    created_parent_ = std::move(other.created_parent_);
    location_ = std::move(other.location_);
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

TsgoError ControlEndpoint::acceptError(const asio::error_code &ec) {
  std::string text = "control unix socket accept failed: ";
  text += ec.category() == asio::system_category() ? osErrorText(ec.value()) : ec.message();
  return TsgoError::transport(std::move(text));
}

asio::awaitable<Result<ControlEndpoint::Socket, asio::error_code>>
ControlEndpoint::accept(asio::any_io_executor socketExecutor) {
  const auto acceptFailed = [](const asio::error_code &ec) { return Err{ec}; };
  // Asio's accept waits out "no connection pending" and re-arms readiness without losing a
  // wake-up; asked to, it reports a connection aborted before acceptance instead of retrying.
  asio::error_code ec;
  acceptor_.set_option(asio::socket_base::enable_connection_aborted(true), ec);
  auto [failed, socket] = co_await acceptor_.async_accept(
      socketExecutor, asio::experimental::as_tuple(asio::use_awaitable));
  if (failed) {
    co_return acceptFailed(failed);
  }
  // Asio accepts without SOCK_CLOEXEC; nothing forks after start-up, so setting it right after
  // leaves no window for a child to inherit the connection.
  if (::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    const int err = errno;
    co_return acceptFailed(asio::error_code(err, asio::system_category()));
  }
  socket.non_blocking(true, ec);
  if (ec) {
    co_return acceptFailed(ec);
  }
  co_return std::move(socket);
}

void ControlEndpoint::close() noexcept {
  if (!live_) {
    return;
  }
  live_ = false;
  ::unlinkat(location_.privateParent.get(), location_.socketName.c_str(), 0);
  if (created_parent_) {
    // Fails, as it should, if someone put files there.
    ::unlinkat(location_.controlDir.get(), location_.parentName.c_str(), AT_REMOVEDIR);
  }
  asio::error_code ec;
  acceptor_.close(ec);
}

} // namespace kestal::control
