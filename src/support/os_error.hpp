// Renders an operating-system error number the one way messages show it:
// the system's description followed by " (os error N)".
#pragma once

#include <string>

namespace kestal::support {

[[nodiscard]] std::string osErrorText(int errnum);

} // namespace kestal::support
