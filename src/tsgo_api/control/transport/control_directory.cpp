#include "tsgo_api/control/transport/control_directory.hpp"

#include "support/os_error.hpp"
#include "support/quoted.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestal::control {

using framing::TsgoError;
using support::Err;
using support::osErrorText;
using support::Result;

namespace dirfd {

int openDirAt(int dir, const std::string &name, support::Fd &out) {
  out.reset(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return out.valid() ? 0 : errno;
}

int lstatAt(int dir, const std::string &name, struct stat &st) {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int fstatFd(int fd, struct stat &st) { return ::fstat(fd, &st) == 0 ? 0 : errno; }

std::vector<std::string> componentsOf(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view name = path.substr(pos, end - pos);
    if (!name.empty() && name != ".") {
      out.emplace_back(name);
    }
    pos = end + 1;
  }
  return out;
}

} // namespace dirfd

namespace {

using dirfd::componentsOf;
using dirfd::fstatFd;
using dirfd::lstatAt;
using dirfd::openDirAt;

// Whatever directory the shim creates, the control directory and its missing ancestors
// included, is private: a umask such as 002 must not make it group-writable (and thereby
// unsafe by the shim's own rule).
constexpr mode_t kCreatedDirMode = 0700;

Err<TsgoError> refuse(std::string text) { return Err{TsgoError::transport(std::move(text))}; }

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Opens `name` in `dir` as a directory, creating it with mode 0o700 first when it is missing.
struct OpenedDir {
  int err = 0; // 0, or the errno of the mkdir (when `mkdirFailed`) or of the open
  bool mkdirFailed = false;
};
OpenedDir openOrCreateDirAt(int dir, const std::string &name, support::Fd &out) {
  int err = openDirAt(dir, name, out);
  if (err != ENOENT) {
    return {err, false};
  }
  // EEXIST: someone else made it meanwhile, which the checks after the open judge.
  if (::mkdirat(dir, name.c_str(), kCreatedDirMode) != 0 && errno != EEXIST) {
    return {errno, true};
  }
  return {openDirAt(dir, name, out), false};
}

// The refusal for a component of the control directory's path that could not be opened: a
// link in an ancestor, something other than a directory, or an error of the open or mkdir.
Err<TsgoError> refuseComponent(std::string_view dir, int parentFd, const std::string &name,
                               std::string_view shown, bool isControlDir, OpenedDir opened);

Err<TsgoError> unsafeAncestor(std::string_view ancestor, std::string_view dir, std::string detail) {
  return refuse("control dir " + quotedPath(dir) + " has an unsafe ancestor " +
                quotedPath(ancestor) + " (" + std::move(detail) +
                "): every directory above the control dir must be a real directory (no symlink) "
                "owned by you or root, with no group/other write bits unless sticky. Otherwise "
                "another local user could swap it and redirect the control dir.");
}

Err<TsgoError> statControlDirFailed(std::string_view dir, int err) {
  return refuse("stat control dir " + quotedPath(dir) + " failed: " + osErrorText(err));
}

Err<TsgoError> createControlDirFailed(std::string_view dir, int err) {
  return refuse("create control dir " + quotedPath(dir) + " failed: " + osErrorText(err));
}

Err<TsgoError> refuseComponent(std::string_view dir, int parentFd, const std::string &name,
                               std::string_view shown, bool isControlDir, OpenedDir opened) {
  if (opened.mkdirFailed) {
    return createControlDirFailed(dir, opened.err);
  }
  struct stat st {};
  if (opened.err != ENOTDIR || lstatAt(parentFd, name, st) != 0) {
    return statControlDirFailed(dir, opened.err);
  }
  if (!S_ISLNK(st.st_mode)) {
    // Below a file the path cannot be looked up; a file in the directory's own place is what
    // creating it runs into.
    return isControlDir ? createControlDirFailed(dir, EEXIST) : statControlDirFailed(dir, ENOTDIR);
  }
  if (!isControlDir) {
    return unsafeAncestor(shown, dir, "a symlink");
  }
  // Checking the target would be pointless: whoever can swap the link decides where the private
  // directory and the socket really end up.
  return refuse("control dir " + quotedPath(dir) +
                " is a symlink; refusing to bind through it (a swappable symlinked control dir "
                "could redirect the control socket to an unchecked target). Pass a real directory "
                "as --control-dir.");
}

// The absolute form of `dir` to walk: a relative one is taken from the working directory, whose
// own ancestors count just the same.
Result<std::string, TsgoError> absoluteForm(std::string_view dir) {
  if (!dir.empty() && dir.front() == '/') {
    return std::string(dir);
  }
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return statControlDirFailed(dir, errno);
    }
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data()) + "/" + std::string(dir);
}

// Walks from the root to the directory above `dir`'s last component, checking and, where
// missing, creating each ancestor. Returns that directory's descriptor.
Result<support::Fd, TsgoError>
openAncestors(std::string_view dir, const std::vector<std::string> &components, uid_t euid) {
  support::Fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    return statControlDirFailed(dir, errno);
  }
  std::string shown = "/";
  for (std::size_t i = 0;; ++i) {
    struct stat st {};
    if (const int err = fstatFd(current.get(), st); err != 0) {
      return statControlDirFailed(dir, err);
    }
    if (!ancestorAccepted(st.st_uid, st.st_mode, euid)) {
      return unsafeAncestor(
          shown, dir, "mode " + octalMode(st.st_mode) + ", owner uid " + std::to_string(st.st_uid));
    }
    if (i + 1 >= components.size()) {
      return current;
    }
    if (shown.back() != '/') {
      shown += '/';
    }
    shown += components[i];
    support::Fd next;
    if (const OpenedDir opened = openOrCreateDirAt(current.get(), components[i], next);
        opened.err != 0) {
      return refuseComponent(dir, current.get(), components[i], shown, false, opened);
    }
    current = std::move(next);
  }
}

} // namespace

Result<CheckedDirectory, TsgoError> openControlDirectoryAs(std::string_view dir, uid_t euid) {
  if (hasNul(dir)) {
    return statControlDirFailed(dir, EINVAL); // as a C string it would name a shorter path
  }
  auto absolute = absoluteForm(dir);
  if (!absolute) {
    return Err{std::move(absolute).error()};
  }
  const std::vector<std::string> components = componentsOf(absolute.value());
  auto above = openAncestors(dir, components, euid);
  if (!above) {
    return Err{std::move(above).error()};
  }
  CheckedDirectory checked;
  checked.path = std::string(dir);
  if (components.empty()) {
    checked.fd = std::move(above.value()); // the root itself, checked below like any other
  } else if (const OpenedDir opened =
                 openOrCreateDirAt(above.value().get(), components.back(), checked.fd);
             opened.err != 0) {
    return refuseComponent(dir, above.value().get(), components.back(), absolute.value(), true,
                           opened);
  }
  struct stat st {};
  if (const int err = fstatFd(checked.fd.get(), st); err != 0) {
    return statControlDirFailed(dir, err);
  }
  if (!controlDirAccepted(st.st_uid, st.st_mode, euid)) {
    return refuse("control dir " + quotedPath(dir) + " is unsafe (mode " + octalMode(st.st_mode) +
                  ", owner uid " + std::to_string(st.st_uid) +
                  "): it must be a dir you own with no group/other write bits, or a sticky dir "
                  "(like the system temp dir) owned by you or root. A group/other-writable "
                  "non-sticky dir — or a sticky dir owned by another non-root user — lets "
                  "another local user swap the control socket's private parent.");
  }
  return checked;
}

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

bool ancestorAccepted(uid_t owner, mode_t mode, uid_t euid) {
  const bool sticky = (mode & S_ISVTX) != 0;
  return (owner == 0 || owner == euid) && ((mode & (S_IWGRP | S_IWOTH)) == 0 || sticky);
}

Result<CheckedDirectory, TsgoError> openControlDirectory(std::string_view dir) {
  return openControlDirectoryAs(dir, ::geteuid());
}

} // namespace kestal::control
