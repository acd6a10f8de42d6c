// What /proc says about a process, for tests that bound a shim's memory, CPU time, threads and
// descriptors.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::proctest {

// Under a sanitizer freed memory is held in quarantine and every byte has a shadow, so resident
// size says nothing about what the shim keeps; the behaviour is checked all the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryIsMeaningful = false;
#else
inline constexpr bool kMemoryIsMeaningful = true;
#endif

// KESTAL_SOAK_SCALE (default 1): how many times the traffic of a load test scripts/soak asks for.
inline std::size_t soakScale() {
  const char *text = std::getenv("KESTAL_SOAK_SCALE");
  const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
  return value > 0 ? static_cast<std::size_t>(value) : 1;
}

// A "Vm…:" or "Threads:" figure of /proc/<pid>/status (KiB for sizes), or -1.
inline long statusFigure(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(std::string(field) + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// The size figure when it means something, else 0 (which every bound accepts).
inline long residentKib(pid_t pid, std::string_view field) {
  return kMemoryIsMeaningful ? statusFigure(pid, field) : 0;
}

// User plus system CPU time in clock ticks, or -1.
inline long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are counted from its ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = -1;
  long stime = -1;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) {
      utime = std::strtol(field.c_str(), nullptr, 10);
    } else if (i == 15) {
      stime = std::strtol(field.c_str(), nullptr, 10);
      break;
    }
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

inline std::vector<std::string> openDescriptors(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return out;
  }
  while (const dirent *entry = ::readdir(d)) {
    if (entry->d_name[0] != '.') {
      out.emplace_back(entry->d_name);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// "fd -> target" for each open descriptor, in the order of the descriptor numbers' names.
inline std::vector<std::string> descriptorTargets(pid_t pid) {
  std::vector<std::string> out;
  for (const std::string &fd : openDescriptors(pid)) {
    char target[512] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out.push_back(fd + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
  }
  return out;
}

} // namespace kestal::proctest
