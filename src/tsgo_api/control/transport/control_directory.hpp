// The control directory: where a shim puts its advertisement and, inside a private directory of
// its own, its socket. Before anything is made there, the directory's path is walked from the
// root, one component at a time, through descriptors opened without following links: every
// directory above it must be owned by root or the user and not group- or other-writable unless
// sticky, and the directory itself must pass the control directory rule. Missing directories are
// created with mode 0o700 whatever the umask. What the caller then creates or removes goes
// through the returned descriptor, so a path swapped underneath cannot redirect it.
//
// Used by the endpoint's bind and by start-up for the advertisement. Pure apart from the file
// system calls; any thread.
#pragma once

#include "support/fd.hpp"
#include "support/result.hpp"
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace kestal::control {

// Refusal texts name paths in this form: the quoted form, except that a byte which is not part
// of valid UTF-8 shows as \xHH.
[[nodiscard]] std::string quotedPath(std::string_view path);

// The mode as it appears in refusals: "0o" and the octal digits of (mode & 0o7777).
[[nodiscard]] std::string octalMode(mode_t mode);

// The control directory rule: a directory owned by `euid` passes unless it is group- or
// other-writable without the sticky bit; one owned by someone else passes only when root owns
// it and it is sticky (the system temporary directory).
[[nodiscard]] bool controlDirAccepted(uid_t owner, mode_t mode, uid_t euid);

// The rule for every directory above the control directory: owned by root or by `euid`, and not
// group- or other-writable unless sticky. Anyone else who could rename an entry there could
// swap the path below it.
[[nodiscard]] bool ancestorAccepted(uid_t owner, mode_t mode, uid_t euid);

// A directory that passed the checks, held open (O_PATH) so that what follows lands in exactly
// this directory whatever becomes of its path.
struct CheckedDirectory {
  support::Fd fd;
  std::string path; // as given
};

// Opens the control directory as described above, for the effective user. Every refusal is a
// Transport error naming what failed.
[[nodiscard]] support::Result<CheckedDirectory, framing::TsgoError>
openControlDirectory(std::string_view dir);
// The same for `euid` (tests judge directories of other owners).
[[nodiscard]] support::Result<CheckedDirectory, framing::TsgoError>
openControlDirectoryAs(std::string_view dir, uid_t euid);

// Descriptor steps the endpoint shares with the walk; each returns 0 or the errno.
namespace dirfd {
// A directory descriptor for `name` inside `dir`, opened without following a link (a link, like
// any other non-directory, fails with ENOTDIR).
[[nodiscard]] int openDirAt(int dir, const std::string &name, support::Fd &out);
// What is at `name` inside `dir`, without following a link.
[[nodiscard]] int lstatAt(int dir, const std::string &name, struct stat &st);
[[nodiscard]] int fstatFd(int fd, struct stat &st);
// Path components, with empty and "." ones dropped.
[[nodiscard]] std::vector<std::string> componentsOf(std::string_view path);
} // namespace dirfd

} // namespace kestal::control
