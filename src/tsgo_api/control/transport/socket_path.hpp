// Naming of the control socket: a per-process private directory and socket file inside the
// control directory, or a short form under the temporary directory when the normal path would
// not fit a Unix socket address. Start-up computes the path once, before bind; everything here
// is pure except the one overload that reads TMPDIR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestal::control {

// Longest socket path bind accepts. sockaddr_un holds 108 bytes; the margin keeps the rule the
// same on platforms with a smaller field.
inline constexpr std::size_t kSocketPathBudget = 100;

// `fnv1a64` of the rendezvous nonce as 16 lowercase, zero-padded hex digits.
[[nodiscard]] std::string nonce_hash(std::string_view nonce);

// A file-name component of 1 to 98 bytes made only of ASCII letters, digits, "-", "." and "_":
// every other character becomes one "-" (a malformed UTF-8 sequence counts as one character),
// at most 96 characters are kept, trailing dots go, and a Windows device stem such as "con" or
// "LPT9" gets an "x-" in front, so the name is safe on any file system the control directory may
// be shared with.
[[nodiscard]] std::string sanitize_name_component(std::string_view text);

// The control socket path for this process. `tmpdir` is the value of TMPDIR, absent when it is
// unset; it is used only when the normal form exceeds the budget. The short form is not measured
// again: bind refuses it if it is still too long.
[[nodiscard]] std::string control_socket_path(std::string_view controlDir,
                                              std::string_view sessionKey, std::uint32_t pid,
                                              std::string_view nonceHash,
                                              std::optional<std::string_view> tmpdir);

// As above, with TMPDIR read from the environment.
[[nodiscard]] std::string control_socket_path(std::string_view controlDir,
                                              std::string_view sessionKey, std::uint32_t pid,
                                              std::string_view nonceHash);

} // namespace kestal::control
