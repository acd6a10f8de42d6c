// The API pipes tsgo made for companions. tsgo leaves such a pipe behind when its API session
// ends, so the shim removes it: when the control connection that asked for it ends, and at the
// latest when the shim ends. It removes the path only while it still names the object tsgo made,
// as seen when tsgo's answer arrived: a socket or FIFO of the same owner, device, inode and change
// time, looked at without following a link. Anything else found there (a link, another file, a new
// socket) is someone else's and stays. Thread-safe: connections on any strand and the main task
// at shutdown share one process-wide table.
#pragma once

#include <cstdint>
#include <string>

namespace kestal::control {

// One remembered pipe, removed when the lease is dropped (or earlier by removeLeftoverApiPipes).
class ApiPipeLease {
public:
  ApiPipeLease() = default;
  // Looks at `path` now; when it is no socket or FIFO of this user, nothing will be removed.
  [[nodiscard]] static ApiPipeLease remember(const std::string &path);

  ApiPipeLease(ApiPipeLease &&other) noexcept;
  ApiPipeLease &operator=(ApiPipeLease &&other) noexcept;
  ApiPipeLease(const ApiPipeLease &) = delete;
  ApiPipeLease &operator=(const ApiPipeLease &) = delete;
  ~ApiPipeLease();

  [[nodiscard]] bool holds() const { return id_ != 0; }

private:
  explicit ApiPipeLease(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Removes every remembered pipe that is still as tsgo made it; the shim calls it once tsgo is gone.
void removeLeftoverApiPipes();

} // namespace kestal::control
