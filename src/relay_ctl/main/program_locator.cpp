/*
 * Tries a fixed order of places for the shim and for the real tsgo, and returns the first match
 * with a phrase for how it was found, or else what was searched. Candidates the code puts together
 * itself must pass executable(); a path given outright, by argument or in the environment, is
 * returned without a check that it exists.
 */
#include "relay_ctl/main/program_locator.hpp"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace kestal::relay_ctl {

namespace {

std::string envValue(std::string_view name) {
  const char *v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The file test is needed because access() with X_OK also succeeds on a directory that may be
// searched.
bool executable(const std::string &path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> pathEntries() {
  std::vector<std::string> out;
  const std::string path = envValue("PATH");
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
    // An empty entry means the current folder: "/bin::/opt" gives "/bin", "." and "/opt", and an
    // unset PATH gives just ".".
    out.push_back(dir.empty() ? "." : dir);
    if (colon == std::string::npos) {
      break;
    }
    start = colon + 1;
  }
  return out;
}

// Follows symbolic links, so a `tsgo` that links to the shim shows the shim's name; a path that
// cannot be resolved keeps its own last part.
std::string baseNameOfReal(const std::string &path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  return (ec ? std::filesystem::path(path) : real).filename().string();
}

} // namespace

std::optional<std::string> findInPath(std::string_view name) {
  for (const std::string &dir : pathEntries()) {
    const std::string candidate = dir + "/" + std::string(name);
    if (executable(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

Located locateShim(const std::string &given) {
  if (!given.empty()) {
    return {given, "--shim", {}};
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string beside = (self.parent_path() / std::string(kShimName)).string();
  // If the link could not be read, `self` is empty and `beside` would name a file in the root
  // folder, hence the test of ec.
  if (!ec && executable(beside)) {
    return {beside, "beside kestal-relay-ctl", {}};
  }
  if (auto onPath = findInPath(kShimName)) {
    return {*onPath, "PATH", {}};
  }
  return {{}, {}, (ec ? std::string() : beside + " and ") + "PATH"};
}

Located locateRealTsgo(bool (*isShim)(const std::string &path)) {
  const char *set = std::getenv(std::string(kRealTsgoEnv).c_str());
  // Once set, the variable decides alone: a name that is not in PATH ends the search, with no
  // fallback to the places below.
  if (set != nullptr) {
    const std::string value = set;
    if (value.find('/') != std::string::npos || value.empty()) {
      return {value, std::string(kRealTsgoEnv), {}};
    }
    if (auto onPath = findInPath(value)) {
      return {*onPath, std::string(kRealTsgoEnv) + " (found in PATH)", {}};
    }
    return {{}, {}, std::string(kRealTsgoEnv) + "=" + value + " in PATH"};
  }
  const std::string home = envValue("HOME");
  std::string searched;
  if (!home.empty()) {
    const std::string inHome = home + "/" + std::string(kHomeTsgo);
    if (executable(inHome)) {
      return {inHome, "$HOME/.local/share/kestal-relay", {}};
    }
    searched = inHome + ", ";
  }
  for (const std::string &dir : pathEntries()) {
    const std::string candidate = dir + "/tsgo";
    if (!executable(candidate)) {
      continue;
    }
    const std::string base = baseNameOfReal(candidate);
    // The name tests come first, so isShim() is called only for candidates they do not rule out.
    if (base == kShimName || base == kTsgoWrapperName || isShim(candidate)) {
      continue; // the shim, or the wrapper that starts it, standing in for tsgo
    }
    return {candidate, "PATH", {}};
  }
  return {{}, {}, searched + "tsgo in PATH (other than the shim)"};
}

} // namespace kestal::relay_ctl
