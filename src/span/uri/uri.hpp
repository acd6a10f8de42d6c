// Carrier keys: one comparable spelling for a document that tsgo may name as a file URI (with or
// without percent-encoding, any drive-letter case, a "localhost" authority) or as a plain path
// with backslashes. Pure functions: no I/O, no state, safe from any thread.
//
// The egress filter keys every string of tsgo's output while carriers are open, so each function
// also comes in a form that borrows a caller-owned scratch buffer: it returns a view of `text`
// itself when nothing changes (no allocation at all for ordinary strings) and otherwise a view
// of `scratch`. The view stays valid until `text` or `scratch` changes; `text` must not view
// `scratch`.
#pragma once

#include <string>
#include <string_view>

namespace kestal::uri {

// Decodes every "%XX" escape (two hex digits, either case). A "%" not followed by two hex digits,
// including one among the last two bytes, stays as it is. When the decoded bytes are not valid
// UTF-8 the whole input comes back unchanged.
[[nodiscard]] std::string percentDecode(std::string_view text);
[[nodiscard]] std::string_view percentDecode(std::string_view text, std::string &scratch);

// Percent-decodes, then turns a "file://" URI into a path: a local path for an empty or
// "localhost" authority (dropping the slash in front of a drive such as "/C:"), "X:" followed by
// the path for a drive authority, "//authority/path" otherwise. Backslashes in the path become
// slashes; any other text only has its backslashes turned into slashes.
[[nodiscard]] std::string uriToPath(std::string_view text);
[[nodiscard]] std::string_view uriToPath(std::string_view text, std::string &scratch);

// uriToPath with a leading drive letter ("C:") in lower case. Nothing else is case-folded.
[[nodiscard]] std::string carrierKey(std::string_view text);
[[nodiscard]] std::string_view carrierKey(std::string_view text, std::string &scratch);

} // namespace kestal::uri
