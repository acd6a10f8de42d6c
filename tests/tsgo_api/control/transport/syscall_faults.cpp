#include "syscall_faults.hpp"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestal::control::testing {
namespace {

struct Fault {
  Call call;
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
  static State s;
  return s;
}

// The armed errno for this call, consuming the fault, or 0.
int takeFault(Call call, const char *path) {
  State &s = state();
  const std::lock_guard lock(s.mutex);
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (it->call == call && path != nullptr && it->path == path) {
      const int err = it->err;
      s.faults.erase(it);
      return err;
    }
  }
  return 0;
}

template <class Fn> Fn next(const char *name) {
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
  s.nextByte = 0;
}

int getrandomCalls() {
  State &s = state();
  const std::lock_guard lock(s.mutex);
  return s.randomCalls;
}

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

int lstat(const char *path, struct stat *buf) noexcept {
  static const auto real = next<int (*)(const char *, struct stat *)>("lstat");
  if (const int err = takeFault(Call::Lstat, path)) {
    errno = err;
    return -1;
  }
  return real(path, buf);
}

int stat(const char *path, struct stat *buf) noexcept {
  static const auto real = next<int (*)(const char *, struct stat *)>("stat");
  if (const int err = takeFault(Call::Stat, path)) {
    errno = err;
    return -1;
  }
  return real(path, buf);
}

int chmod(const char *path, mode_t mode) noexcept {
  static const auto real = next<int (*)(const char *, mode_t)>("chmod");
  if (const int err = takeFault(Call::Chmod, path)) {
    errno = err;
    return -1;
  }
  return real(path, mode);
}

int unlink(const char *path) noexcept {
  static const auto real = next<int (*)(const char *)>("unlink");
  if (const int err = takeFault(Call::Unlink, path)) {
    errno = err;
    return -1;
  }
  return real(path);
}

int rename(const char *from, const char *to) noexcept {
  static const auto real = next<int (*)(const char *, const char *)>("rename");
  std::function<void(const std::string &, const std::string &)> hook;
  {
    auto &s = state();
    const std::lock_guard lock(s.mutex);
    hook = s.rename;
  }
  if (hook) {
    hook(from, to);
  }
  if (const int err = takeFault(Call::Rename, to)) {
    errno = err;
    return -1;
  }
  return real(from, to);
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
        const size_t n = answer->bytes < length ? answer->bytes : length;
        auto *out = static_cast<unsigned char *>(buffer);
        for (size_t i = 0; i < n; ++i) {
          out[i] = s.nextByte++;
        }
        return static_cast<ssize_t>(n);
      }
    }
  }
  if (answer) {
    errno = answer->err;
    return -1;
  }
  return real(buffer, length, flags);
}

} // extern "C"
