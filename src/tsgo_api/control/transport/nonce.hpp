// The rendezvous nonce: 32 bytes from the kernel's secure random source, drawn once by start-up
// and kept for the life of the process. A companion proves it read this process's advertisement
// by presenting it. Nothing here keeps state; any thread may call these.
#pragma once

#include "support/result.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace kestal::control {

inline constexpr std::size_t kNonceBytes = 32;

// Fills `out` with getrandom, retrying interrupted and partial calls; where the kernel has no
// getrandom it reads /dev/urandom once /dev/random has become readable (the pool is seeded).
// The error is the operating-system error as text ("… (os error N)").
[[nodiscard]] support::Result<support::Unit, std::string>
fillSecureRandom(std::span<unsigned char> out);

// The nonce as 64 lowercase hex digits, two per byte in byte order.
[[nodiscard]] support::Result<std::string, std::string> make_rendezvous_nonce();

// Lowercase hex, two zero-padded digits per byte.
[[nodiscard]] std::string lowerHex(std::span<const unsigned char> bytes);

} // namespace kestal::control
