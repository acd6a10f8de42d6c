// The quoted form that messages use for paths, arguments and error payloads: the text between
// double quotes, with backslash escapes for quotes, backslashes, common controls and any other
// character that would not print.
#pragma once

#include <string>
#include <string_view>

namespace kestal::support {

// Appends the quoted form of `text` (expected to be UTF-8; a stray byte is shown as U+FFFD).
void appendQuoted(std::string &out, std::string_view text);

[[nodiscard]] std::string quotedForm(std::string_view text);

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF).
void appendUtf8(std::string &out, char32_t cp);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool isValidUtf8(std::string_view text);

} // namespace kestal::support
