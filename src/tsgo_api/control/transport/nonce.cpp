/*
 * Draws random bytes from the kernel and writes them out as lowercase hex to make the rendezvous
 * nonce. getrandom is tried first, and where that call is missing or refused, the device files
 * supply whatever part of the buffer is still unfilled. Errors travel up as text, and no hex is
 * built unless the whole buffer was filled.
 */
#include "tsgo_api/control/transport/nonce.hpp"

#include "support/fd.hpp"
#include "support/os_error.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

namespace kestal::control {
namespace {

using support::Err;
using support::osErrorText;
using support::Result;
using support::Unit;

constexpr std::string_view kShortRead = "failed to fill whole buffer";

Result<Unit, std::string> fillFromDevice(std::span<unsigned char> out) {
  // /dev/urandom never blocks, even before the pool is seeded; /dev/random turns readable once
  // it is, so waiting on it first keeps an early-boot nonce from being guessable.
  {
    support::Fd seeded(::open("/dev/random", O_RDONLY | O_CLOEXEC));
    if (!seeded.valid()) {
      return Err{osErrorText(errno)};
    }
    // The wait has no time limit. A signal ends poll with EINTR, so the loop starts it again;
    // nothing is read from this descriptor.
    pollfd pfd{seeded.get(), POLLIN, 0};
    while (::poll(&pfd, 1, -1) < 0) {
      if (const int err = errno; err != EINTR) {
        return Err{osErrorText(err)};
      }
    }
  }
  support::Fd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!urandom.valid()) {
    return Err{osErrorText(errno)};
  }
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(urandom.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (const int err = errno; err != EINTR) {
        return Err{osErrorText(err)};
      }
      continue;
    }
    // End of file leaves `filled` unchanged, so without this return the loop would never finish.
    if (n == 0) {
      return Err{std::string(kShortRead)};
    }
    filled += static_cast<std::size_t>(n);
  }
  return Unit{};
}

} // namespace

Result<Unit, std::string> fillSecureRandom(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      // Kernels before 3.17 lack the call; seccomp filters commonly answer EPERM for it.
      if (err == ENOSYS || err == EPERM) {
        // Bytes already drawn are kept: with 8 of 32 filled, the device is asked for the other 24.
        return fillFromDevice(out.subspan(filled));
      }
      return Err{osErrorText(err)};
    }
    if (n == 0) {
      return Err{std::string(kShortRead)};
    }
    filled += static_cast<std::size_t>(n);
  }
  return Unit{};
}

std::string lowerHex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High half first, so 0x3F becomes "3f" and 0x05 becomes "05". The unsigned byte keeps both
    // indexes within 0 to 15.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

Result<std::string, std::string> make_rendezvous_nonce() {
  std::array<unsigned char, kNonceBytes> bytes{};
  if (auto filled = fillSecureRandom(bytes); !filled) {
    return Err{std::move(filled).error()};
  }
  return lowerHex(bytes);
}

} // namespace kestal::control
