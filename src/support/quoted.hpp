// The quoted form that messages use for paths, arguments and error payloads: the text between
// double quotes, with backslash escapes for quotes, backslashes, common controls and any other
// character that would not print.
#pragma once

#include "support/utf8.hpp"

#include <string>
#include <string_view>

namespace kestal::support {

// Appends the quoted form of `text` (expected to be UTF-8; a stray byte is shown as U+FFFD).
void appendQuoted(std::string &out, std::string_view text);

[[nodiscard]] std::string quotedForm(std::string_view text);

} // namespace kestal::support
