/*
 * Puts test-controlled versions of eight system-call wrappers in front of the real ones. Tests arm
 * one shared, mutex-guarded state; each wrapper consults it first and then either fails with the
 * armed errno, answers from the script or passes the call on. Calls that take a path look for a
 * fault matching their kind and full path, and renames run a hook before that. What is armed stays
 * until it is used up or cleared, so a test has to clear it before the next one starts.
 */
#include "syscall_faults.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestal::control::testing {
namespace {

struct Fault {
  Call call;
  // Compared as plain text, so it must be spelled just as fullPath builds it, with no links or dot
  // segments resolved.
  std::string path;
  int err;
};

struct State {
  std::mutex mutex;
  std::vector<Fault> faults;                                            // guarded by mutex
  std::function<void(const std::string &, const std::string &)> rename; // guarded by mutex
  std::deque<RandomAnswer> random;                                      // guarded by mutex
  unsigned char nextByte = 0;                                           // guarded by mutex
  int randomCalls = 0;                                                  // guarded by mutex
};

State &state() {
  // Built on first use, so a wrapper called while other statics are still being initialised
  // already finds it ready.
  static State s;
  return s;
}

// The full path an *at call names.
std::string fullPath(int dir, const char *name) {
  if (name == nullptr) {
    return {};
  }
  // An absolute name ignores the directory. A name relative to the working directory is kept as
  // written, so a fault for it must be armed with that same relative text.
  if (name[0] == '/' || dir == AT_FDCWD) {
    return name;
  }
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminating nul, so the returned length decides where the text ends. If the
  // descriptor has no link, "?" stands in, which also keeps back() below from seeing an empty
  // string.
  std::string out = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?");
  // The root directory already ends in a slash, and a second one would keep "//name" from matching
  // "/name".
  if (out.back() != '/') {
    out += '/';
  }
  return out + name;
}

// The armed errno for this call, consuming the fault, or 0.
int takeFault(Call call, int dir, const char *name) {
  State &s = state();
  const std::lock_guard lock(s.mutex);
  // With nothing armed the path is not worked out, which saves a readlink on each ordinary call.
  if (s.faults.empty()) {
    return 0;
  }
  const std::string path = fullPath(dir, name);
  // The oldest match wins and only that one is removed, so arming the same fault twice makes two
  // calls fail. Returning right after the erase avoids using the invalidated iterator.
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (it->call == call && it->path == path) {
      const int err = it->err;
      s.faults.erase(it);
      return err;
    }
  }
  return 0;
}

template <class Fn> Fn next(const char *name) {
  // RTLD_NEXT searches behind this object, so the result is the next definition and not the
  // wrapper itself, which would recurse forever.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

} // namespace

void failNext(Call call, std::string path, int err) {
  State &s = state();
  const std::lock_guard lock(s.mutex);
  s.faults.push_back({call, std::move(path), err});
}

void onRename(std::function<void(const std::string &, const std::string &)> hook) {
  State &s = state();
  const std::lock_guard lock(s.mutex);
  s.rename = std::move(hook);
}

void scriptGetrandom(std::vector<RandomAnswer> answers) {
  State &s = state();
  const std::lock_guard lock(s.mutex);
  s.random.assign(answers.begin(), answers.end());
  // Each script starts counting from byte 0 again. Leftover answers are replaced, but the call
  // count carries on.
  s.nextByte = 0;
}

int getrandomCalls() {
  State &s = state();
  const std::lock_guard lock(s.mutex);
  return s.randomCalls;
}

// Leaves nextByte alone; scriptGetrandom resets it before any scripted byte is handed out.
void clearFaults() {
  State &s = state();
  const std::lock_guard lock(s.mutex);
  s.faults.clear();
  s.rename = nullptr;
  s.random.clear();
  s.randomCalls = 0;
}

} // namespace kestal::control::testing

using kestal::control::testing::Call;
using kestal::control::testing::next;
using kestal::control::testing::state;
using kestal::control::testing::takeFault;

extern "C" {

int openat(int dir, const char *path, int flags, ...) {
  static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
  mode_t mode = 0;
  // The caller passes a mode only with these flags, and reading an argument that was not passed is
  // undefined. O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; a plain
  // non-zero test would also match an ordinary directory open.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  // Checked before the real call, so an injected failure leaves the file system untouched.
  if (const int err = takeFault(Call::Openat, dir, path)) {
    errno = err;
    return -1;
  }
  return real(dir, path, flags, mode);
}

// noexcept follows glibc's own declaration. openat and getrandom are declared without it there,
// hence the difference between the wrappers.
int mkdirat(int dir, const char *path, mode_t mode) noexcept {
  static const auto real = next<int (*)(int, const char *, mode_t)>("mkdirat");
  if (const int err = takeFault(Call::Mkdirat, dir, path)) {
    errno = err;
    return -1;
  }
  return real(dir, path, mode);
}

int fstatat(int dir, const char *path, struct stat *buf, int flags) noexcept {
  static const auto real = next<int (*)(int, const char *, struct stat *, int)>("fstatat");
  if (const int err = takeFault(Call::Fstatat, dir, path)) {
    errno = err;
    return -1;
  }
  return real(dir, path, buf, flags);
}

int unlinkat(int dir, const char *path, int flags) noexcept {
  static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
  if (const int err = takeFault(Call::Unlinkat, dir, path)) {
    errno = err;
    return -1;
  }
  return real(dir, path, flags);
}

int fchmodat(int dir, const char *path, mode_t mode, int flags) noexcept {
  static const auto real = next<int (*)(int, const char *, mode_t, int)>("fchmodat");
  if (const int err = takeFault(Call::Fchmodat, dir, path)) {
    errno = err;
    return -1;
  }
  return real(dir, path, mode, flags);
}

namespace {

// The hook and the armed fault, shared by both rename calls.
int beforeRename(int fromDir, const char *from, int toDir, const char *to) {
  std::function<void(const std::string &, const std::string &)> hook;
  {
    auto &s = state();
    const std::lock_guard lock(s.mutex);
    // Copied so that it can run with the mutex released. A hook may call the wrapped functions or
    // arm a fault, and both take this same non-recursive mutex. A hook that renames something is
    // itself called again for that rename.
    hook = s.rename;
  }
  if (hook) {
    hook(kestal::control::testing::fullPath(fromDir, from),
         kestal::control::testing::fullPath(toDir, to));
  }
  // Looked up after the hook, so a hook can arm a fault for the very rename it was called for. The
  // hook therefore also runs for renames that then fail.
  return takeFault(Call::Renameat, toDir, to);
}

} // namespace

// An exception escaping the hook would cross this noexcept boundary and end the process.
int renameat(int fromDir, const char *from, int toDir, const char *to) noexcept {
  static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
  if (const int err = beforeRename(fromDir, from, toDir, to)) {
    errno = err;
    return -1;
  }
  return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to,
              unsigned int flags) noexcept {
  static const auto real =
      next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
  if (const int err = beforeRename(fromDir, from, toDir, to)) {
    errno = err;
    return -1;
  }
  return real(fromDir, from, toDir, to, flags);
}

ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
  static const auto real = next<ssize_t (*)(void *, size_t, unsigned int)>("getrandom");
  std::optional<kestal::control::testing::RandomAnswer> answer;
  {
    auto &s = state();
    const std::lock_guard lock(s.mutex);
    ++s.randomCalls;
    if (!s.random.empty()) {
      answer = s.random.front();
      s.random.pop_front();
      if (answer->err == 0) {
        // An answer larger than the buffer is cut to fit and its remainder is lost; it does not
        // carry over to the next call.
        const size_t n = answer->bytes < length ? answer->bytes : length;
        auto *out = static_cast<unsigned char *>(buffer);
        for (size_t i = 0; i < n; ++i) {
          // The counter is one byte wide and wraps from 255 to 0. It runs on across answers, so a
          // fill of 5 is followed by one that starts at byte 5.
          out[i] = s.nextByte++;
        }
        return static_cast<ssize_t>(n);
      }
    }
  }
  // Only an error answer gets this far, since a fill has already returned. With no answer left,
  // the call goes to the real source.
  if (answer) {
    errno = answer->err;
    return -1;
  }
  return real(buffer, length, flags);
}

} // extern "C"
