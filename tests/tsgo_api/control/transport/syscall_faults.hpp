// Fault injection for the file-system and random-source calls of the control transport. The
// test executable defines openat, mkdirat, fstatat, unlinkat, fchmodat, renameat, renameat2 and
// getrandom itself; the library under test is linked into it, so its calls land here first.
// Unarmed, each forwards to the next definition (libc, or a sanitizer's interceptor). This
// reaches the refusals that otherwise need a race with another process or a kernel without
// getrandom. The *at calls are matched by the full path they name: the directory descriptor's
// path, a slash and the name.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kestal::control::testing {

enum class Call { Openat, Mkdirat, Fstatat, Unlinkat, Fchmodat, Renameat };

// The next `call` naming `path` (for Renameat: the destination) fails with `err`, once.
void failNext(Call call, std::string path, int err);

// Called with both full paths before each real renameat or renameat2.
void onRename(std::function<void(const std::string &from, const std::string &to)> hook);

// Scripted getrandom answers, used in order; once used up, calls reach the kernel again. An
// answer is either an errno or a number of bytes to fill, taken from a counter 0, 1, 2, ...
struct RandomAnswer {
  int err = 0;
  std::size_t bytes = 0;
};
void scriptGetrandom(std::vector<RandomAnswer> answers);
// How many getrandom calls reached the script or the kernel since the last clearFaults().
[[nodiscard]] int getrandomCalls();

void clearFaults();

} // namespace kestal::control::testing
