// Finding paths that stand whole in a log-like text: a carrier's path, or one of its folders, is
// named by a text only where no more of a name goes on after it (and, for a file, no more of a
// path either), and where it starts a path rather than ending another one. "/w/c.ts" is named by
// "open /w/c.ts." and "file:///w/c.ts:3", not by "/w/c.tsx", "/w/c.ts/x" or "/x/w/c.ts".
//
// The scan looks up candidate spans of the text in a set instead of searching for each member
// of the set, so its cost follows the text and the number of distinct lengths in the set, never
// the number of members. Pure; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

namespace kestal::egress {

[[nodiscard]] constexpr bool isNameByte(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || u >= 0x80;
}

// A name ends at `at` when the text ends there, the next byte cannot be in a name, or the next
// byte is a period that ends a sentence rather than starting an extension.
[[nodiscard]] bool endsName(std::string_view text, std::size_t at) noexcept;

// An absolute path starts at `at` when nothing of a name comes right before it.
[[nodiscard]] inline bool startsAbsolute(std::string_view text, std::size_t at) noexcept {
  return at == 0 || !isNameByte(text[at - 1]);
}

// A relative path starts at `at` when neither a name nor a slash comes right before it, or
// after such a start followed by "./".
[[nodiscard]] bool startsRelative(std::string_view text, std::size_t at) noexcept;

enum class PathEnd {
  Name,        // a folder: the path may go on ("/w/.kc" in "/w/.kc/a.ts")
  NameAndPath, // a file: a slash after it makes it a folder of some other path
};

// True when some span [s, e) of `text` with a length in `lengths` (a map from length to how
// many members have it), `start(s)` true and a whole end at e makes `member(span)` true.
template <class Start, class Member>
bool anyWholeSpan(std::string_view text, const std::map<std::size_t, std::size_t> &lengths,
                  PathEnd endKind, Start &&start, Member &&member) {
  if (lengths.empty() || text.empty()) {
    return false;
  }
  const std::size_t shortest = lengths.begin()->first;
  const std::size_t longest = lengths.rbegin()->first;
  std::vector<std::size_t> ends; // every whole end, ascending
  for (std::size_t e = 1; e <= text.size(); ++e) {
    if (endsName(text, e) && (endKind == PathEnd::Name || e == text.size() || text[e] != '/')) {
      ends.push_back(e);
    }
  }
  for (std::size_t s = 0; s + shortest <= text.size(); ++s) {
    if (!start(s)) {
      continue;
    }
    const auto first =
        std::lower_bound(ends.begin(), ends.end(), s + std::max<std::size_t>(shortest, 1));
    const auto last = std::upper_bound(first, ends.end(), s + longest);
    // Whichever is fewer: the ends in reach, or the lengths the set has.
    if (static_cast<std::size_t>(last - first) <= lengths.size()) {
      for (auto e = first; e != last; ++e) {
        if (lengths.count(*e - s) != 0 && member(text.substr(s, *e - s))) {
          return true;
        }
      }
    } else {
      for (const auto &[length, count] : lengths) {
        if (s + length > text.size()) {
          break;
        }
        if (length > 0 && std::binary_search(first, last, s + length) &&
            member(text.substr(s, length))) {
          return true;
        }
      }
    }
  }
  return false;
}

} // namespace kestal::egress
