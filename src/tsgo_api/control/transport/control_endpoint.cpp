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

using framing::TsgoError;
using support::Err;
using support::osErrorText;
using support::Result;
using support::Unit;

constexpr mode_t kPrivateParentMode = 0700;
constexpr mode_t kSocketMode = 0600;
constexpr mode_t kControlDirMode = 0777;

Err<TsgoError> refuse(std::string text) { return Err{TsgoError::transport(std::move(text))}; }

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The path calls below take a string_view; a path with an embedded NUL would silently name a
// shorter path as a C string, so it is refused as invalid instead. Each returns 0 or the errno.
int lstatPath(std::string_view path, struct stat &st) {
  if (hasNul(path)) {
    return EINVAL;
  }
  return ::lstat(std::string(path).c_str(), &st) == 0 ? 0 : errno;
}

int statPath(std::string_view path, struct stat &st) {
  if (hasNul(path)) {
    return EINVAL;
  }
  return ::stat(std::string(path).c_str(), &st) == 0 ? 0 : errno;
}

int mkdirPath(std::string_view path, mode_t mode) {
  if (hasNul(path)) {
    return EINVAL;
  }
  return ::mkdir(std::string(path).c_str(), mode) == 0 ? 0 : errno;
}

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

Result<Unit, TsgoError> checkControlDirectoryAs(std::string_view dir, uid_t euid) {
  struct stat st {};
  int err = lstatPath(dir, st);
  if (err == 0 && S_ISLNK(st.st_mode)) {
    // Checking the target would be pointless: whoever can swap the link decides where the
    // private directory and the socket really end up.
    return refuse("control dir " + quotedPath(dir) +
                  " is a symlink; refusing to bind through it (a swappable symlinked control dir "
                  "could redirect the control socket to an unchecked target). Pass a real "
                  "directory as --control-dir.");
  }
  if (err != 0 && err != ENOENT) {
    return refuse("stat control dir " + quotedPath(dir) + " failed: " + osErrorText(err));
  }
  if (err = createDirectoryTree(dir); err != 0) {
    return refuse("create control dir " + quotedPath(dir) + " failed: " + osErrorText(err));
  }
  if (err = statPath(dir, st); err != 0) {
    return refuse("stat control dir " + quotedPath(dir) + " failed: " + osErrorText(err));
  }
  if (!controlDirAccepted(st.st_uid, st.st_mode, euid)) {
    return refuse("control dir " + quotedPath(dir) + " is unsafe (mode " + octalMode(st.st_mode) +
                  ", owner uid " + std::to_string(st.st_uid) +
                  "): it must be a dir you own with no group/other write bits, or a sticky dir "
                  "(like the system temp dir) owned by you or root. A group/other-writable "
                  "non-sticky dir — or a sticky dir owned by another non-root user — lets "
                  "another local user swap the control socket's private parent.");
  }
  return Unit{};
}

} // namespace

std::string quotedPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  std::size_t runStart = 0;
  const auto flushRun = [&](std::size_t end) {
    if (end > runStart) {
      const std::string quoted = support::quotedForm(path.substr(runStart, end - runStart));
      out.append(quoted, 1, quoted.size() - 2);
    }
  };
  std::size_t pos = 0;
  while (pos < path.size()) {
    const support::Utf8Sequence character = support::decodeUtf8(path, pos);
    if (character.wellFormed()) {
      pos += character.length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(path[pos]);
    flushRun(pos);
    out += "\\x";
    out.push_back(kHex[lead >> 4]);
    out.push_back(kHex[lead & 0xF]);
    runStart = ++pos;
  }
  flushRun(path.size());
  out.push_back('"');
  return out;
}

std::string octalMode(mode_t mode) {
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mode & 07777, 8);
  (void)ec; // 12 bits always fit
  return "0o" + std::string(buf, end);
}

bool controlDirAccepted(uid_t owner, mode_t mode, uid_t euid) {
  const bool sticky = (mode & S_ISVTX) != 0;
  if (owner == euid) {
    return (mode & (S_IWGRP | S_IWOTH)) == 0 || sticky;
  }
  return sticky && owner == 0;
}

int createDirectoryTree(std::string_view dir) {
  if (dir.empty()) {
    return 0;
  }
  int err = mkdirPath(dir, kControlDirMode);
  if (err == ENOENT) {
    const std::optional<std::string_view> parent = parentOf(dir);
    if (!parent) {
      return ENOENT;
    }
    if (const int parentErr = createDirectoryTree(*parent); parentErr != 0) {
      return parentErr;
    }
    err = mkdirPath(dir, kControlDirMode);
  }
  if (err == 0) {
    return 0;
  }
  // Someone else may have made it meanwhile; only a directory (or a link to one) will do.
  struct stat st {};
  if (statPath(dir, st) == 0 && S_ISDIR(st.st_mode)) {
    return 0;
  }
  return err;
}

Result<Unit, TsgoError> checkControlDirectory(std::string_view dir) {
  return checkControlDirectoryAs(dir, ::geteuid());
}

Result<ControlEndpoint, TsgoError> ControlEndpoint::bind(const asio::any_io_executor &executor,
                                                         std::string path) {
  if (path.size() > kSocketPathBudget) {
    return refuse("control unix socket path " + quotedPath(path) + " is " +
                  std::to_string(path.size()) + " bytes, over the " +
                  std::to_string(kSocketPathBudget) +
                  "-byte sockaddr_un budget; use a shorter --control-dir (or TMPDIR)");
  }
  const std::optional<std::string_view> parentView = parentOf(path);
  if (!parentView) {
    return refuse("control unix socket " + quotedPath(path) + " has no parent directory");
  }
  const std::string parent(*parentView);
  const uid_t euid = ::geteuid();

  // The control directory is settled before the private directory is made inside it.
  if (const std::optional<std::string_view> controlDir = parentOf(parent);
      controlDir && !controlDir->empty()) {
    if (auto checked = checkControlDirectoryAs(*controlDir, euid); !checked) {
      return Err{std::move(checked).error()};
    }
  }

  std::optional<std::string> createdParent;
  if (const int err = mkdirPath(parent, kPrivateParentMode); err == 0) {
    createdParent = parent;
  } else if (err != EEXIST) {
    return refuse("create private control socket parent " + quotedPath(parent) +
                  " failed: " + osErrorText(err));
  }

  // Examined after mkdir, never instead of it: a directory another user created first (or a
  // link planted in its place) must be caught here. A failure from here on leaves a created
  // directory behind for the next start to reuse.
  struct stat st {};
  if (const int err = lstatPath(parent, st); err != 0) {
    return refuse("stat control socket parent " + quotedPath(parent) +
                  " failed: " + osErrorText(err));
  }
  if (!S_ISDIR(st.st_mode)) {
    return refuse("control socket parent " + quotedPath(parent) +
                  " is not a real directory (a symlink or non-directory)");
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

  // Only a socket left by an earlier run is removed; anything else at the path is someone's
  // file and stays.
  if (const int err = lstatPath(path, st); err == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return refuse("control endpoint " + quotedPath(path) +
                    " already exists and is not a socket (" + fileTypeText(st.st_mode) +
                    "); refusing to remove it");
    }
    if (::unlink(path.c_str()) != 0) {
      // Someone removing it concurrently is fine: the path is free either way.
      if (const int unlinkErr = errno; unlinkErr != ENOENT) {
        return refuse("remove stale control socket " + quotedPath(path) +
                      " failed: " + osErrorText(unlinkErr));
      }
    }
  } else if (err != ENOENT) {
    return refuse("stat stale control socket " + quotedPath(path) + " failed: " + osErrorText(err));
  }

  const auto bindFailed = [&path](int err) {
    return refuse("bind control unix socket " + quotedPath(path) + " failed: " + osErrorText(err));
  };
  support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    const int err = errno;
    return bindFailed(err);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return bindFailed(ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), addrLen) != 0) {
    const int err = errno;
    return bindFailed(err);
  }
  // From here the socket file exists; a failure must not leave it for nobody to remove.
  if (::listen(fd.get(), maxListenBacklog()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return bindFailed(err);
  }
  Acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) {
    ::unlink(path.c_str());
    return bindFailed(ec.value());
  }
  (void)fd.release(); // the acceptor owns it now

  // The private directory already keeps others out; 0o600 holds even if it is loosened later.
  int chmodResult;
  do {
    chmodResult = ::chmod(path.c_str(), kSocketMode);
  } while (chmodResult != 0 && errno == EINTR);
  if (chmodResult != 0) {
    const int err = errno;
    std::string text = "set control socket " + quotedPath(path) +
                       " permissions to 0o600 failed: " + osErrorText(err);
    ::unlink(path.c_str());
    acceptor.close(ec);
    return refuse(std::move(text));
  }
  return ControlEndpoint(std::move(acceptor), std::move(path), std::move(createdParent));
}

ControlEndpoint::ControlEndpoint(ControlEndpoint &&other) noexcept
    : acceptor_(std::move(other.acceptor_)), path_(std::move(other.path_)),
      created_parent_(std::move(other.created_parent_)), live_(std::exchange(other.live_, false)) {}

ControlEndpoint &ControlEndpoint::operator=(ControlEndpoint &&other) noexcept {
  if (this != &other) {
    close();
    acceptor_ = std::move(other.acceptor_);
    path_ = std::move(other.path_);
    created_parent_ = std::move(other.created_parent_);
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

asio::awaitable<Result<ControlEndpoint::Socket, TsgoError>>
ControlEndpoint::accept(asio::any_io_executor socketExecutor) {
  const auto acceptFailed = [](const asio::error_code &ec) {
    std::string text = "control unix socket accept failed: ";
    text += ec.category() == asio::system_category() ? osErrorText(ec.value()) : ec.message();
    return refuse(std::move(text));
  };
  // Asio's accept waits out "no connection pending" and re-arms readiness without losing a
  // wake-up; asked to, it reports a connection aborted before acceptance instead of retrying.
  asio::error_code ec;
  acceptor_.set_option(asio::socket_base::enable_connection_aborted(true), ec);
  auto [acceptError, socket] = co_await acceptor_.async_accept(
      socketExecutor, asio::experimental::as_tuple(asio::use_awaitable));
  if (acceptError) {
    co_return acceptFailed(acceptError);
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
  ::unlink(path_.c_str());
  if (created_parent_) {
    ::rmdir(created_parent_->c_str()); // fails, as it should, if someone put files there
  }
  asio::error_code ec;
  acceptor_.close(ec);
}

} // namespace kestal::control
