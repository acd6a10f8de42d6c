// The shim's only diagnostics: one line on standard error, "kestal-relay-shim: " and the message.
#pragma once

#include <string_view>

namespace kestal::shim {

inline constexpr std::string_view kDiagnosticPrefix = "kestal-relay-shim: ";

void printDiagnostic(std::string_view message);

// Writes all of `bytes` to `fd`, retrying short writes; false on failure.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

} // namespace kestal::shim
