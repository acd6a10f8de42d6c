// UTF-8 as the shim reads it: well formed means no overlong forms, no surrogates and nothing past
// U+10FFFF. Every place that decodes, validates, repairs or encodes UTF-8 goes through here, so
// they all agree on what counts as a character. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestal::support {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Sequence {
  enum class Status {
    WellFormed,
    Invalid,   // a byte that cannot start or continue the sequence
    Truncated, // the text ends inside a sequence whose bytes so far are fine
  };
  Status status = Status::WellFormed;
  // The character's bytes, or for an ill-formed sequence its maximal ill-formed subpart: the
  // longest prefix that could start a well-formed sequence (at least one byte).
  std::size_t length = 0;
  // The character, or U+FFFD when ill formed.
  char32_t codePoint = kReplacementCharacter;

  [[nodiscard]] bool wellFormed() const noexcept { return status == Status::WellFormed; }
};

// The sequence that starts at `pos`, which must be inside `text`.
[[nodiscard]] Utf8Sequence decodeUtf8(std::string_view text, std::size_t pos) noexcept;

[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;

// The first ill-formed sequence, described as "invalid utf-8 sequence of N bytes from index I"
// (N: its maximal ill-formed subpart) or "incomplete utf-8 byte sequence from index I" when the
// text ends inside it; none for valid text.
[[nodiscard]] std::optional<std::string> utf8Problem(std::string_view text);

// `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD (the Unicode
// recommended practice).
[[nodiscard]] std::string toUtf8Lossy(std::string_view bytes);

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF).
void appendUtf8(std::string &out, char32_t cp);

// Characters with the Unicode White_Space property.
[[nodiscard]] bool isUnicodeWhiteSpace(char32_t cp) noexcept;

// `text` (well-formed UTF-8) without White_Space characters at either end.
[[nodiscard]] std::string_view trimWhiteSpace(std::string_view text) noexcept;

} // namespace kestal::support
