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

#include <optional>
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

// Why a URI is not in the one form that names its file. tsgo takes every other spelling of a
// file for the same file (it drops a query and a fragment, resolves "." and "..", and merges
// repeated slashes), so a carrier that must never stand for another document has to be in this
// form: a key with a file name, no query or fragment, no dot or empty segment.
enum class UriFault {
  QueryOrFragment, // "?" or "#" anywhere
  DotSegment,      // a "." or ".." segment
  EmptySegment,    // two slashes in a row inside the path
  NoFileName,      // no path, a path that ends in a slash, or a server without a path
};
[[nodiscard]] std::optional<UriFault> uriFault(std::string_view uri);

// The key of the file tsgo would take `uri` for: the carrier key of the URI without its query
// and fragment, with empty and "." segments dropped and ".." resolved. A URI without a fault
// has its carrier key as its document key.
[[nodiscard]] std::string documentKey(std::string_view uri);

} // namespace kestal::uri
