#include "kestal/relay_client/session.hpp"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kestal::relay_client {

Canceller::Canceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Canceller::~Canceller() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void Canceller::cancel() const noexcept {
  const std::uint64_t one = 1;
  // The counter only grows, so the descriptor stays readable: cancelled once, cancelled for good.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool Canceller::cancelled() const noexcept {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

} // namespace kestal::relay_client
