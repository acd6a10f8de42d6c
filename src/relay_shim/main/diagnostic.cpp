/*
 * Builds each diagnostic as one complete line and passes it to a write loop that also serves other
 * descriptors.
 */
#include "relay_shim/main/diagnostic.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace kestal::shim {

void printDiagnostic(std::string_view message) {
  std::string line;
  line.reserve(kDiagnosticPrefix.size() + message.size() + 1);
  line += kDiagnosticPrefix;
  line += message;
  line += '\n';
  (void)writeAll(STDERR_FILENO, line); // nowhere left to report a failure
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same bytes are tried
      // again.
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // If 3 of 10 bytes went out, the next pass writes the remaining 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

} // namespace kestal::shim
