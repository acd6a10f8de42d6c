// Fault injection for the file-system and random-source calls of the control transport. The
// test executable defines lstat, stat, chmod, unlink, rename and getrandom itself; the library
// under test is linked into it, so its calls land here first. Unarmed, each forwards to the next
// definition (libc, or a sanitizer's interceptor). This reaches the refusals that otherwise need
// a race with another process or a kernel without getrandom.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kestal::control::testing {

enum class Call { Lstat, Stat, Chmod, Unlink, Rename };

// The next `call` naming `path` (for Rename: the destination) fails with `err`, once.
void failNext(Call call, std::string path, int err);

// Called with both paths before each real rename.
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
