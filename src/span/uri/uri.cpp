#include "span/uri/uri.hpp"

#include "support/hex.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace kestal::uri {
namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kLocalhost = "localhost";
constexpr std::size_t kNpos = std::string_view::npos;

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isLocalhost(std::string_view authority) {
  return std::equal(
      authority.begin(), authority.end(), kLocalhost.begin(), kLocalhost.end(),
      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b; });
}

// Writes the decoded text into `out` and returns true, or returns false when the caller should
// use `text` as it is: nothing decoded (the common case, which allocates nothing), or the
// decoded bytes are not UTF-8.
bool decodeInto(std::string_view text, std::string &out) {
  const std::size_t n = text.size();
  bool decoded = false;
  std::size_t copied = 0;
  for (std::size_t i = text.find('%'); i != kNpos; i = text.find('%', i)) {
    if (i + 2 < n) {
      const int hi = support::hexDigitValue(text[i + 1]);
      const int lo = support::hexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        if (!decoded) {
          out.clear();
          out.reserve(n);
          decoded = true;
        }
        out.append(text, copied, i - copied);
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        copied = i;
        continue;
      }
    }
    ++i;
  }
  if (!decoded) {
    return false;
  }
  out.append(text, copied);
  return support::isValidUtf8(out);
}

// The result of uriToPath (optionally with the drive folded) as a view of `text` or a suffix of
// `scratch`; `offset` tells where in `scratch` it starts when it lives there.
struct Piece {
  std::string_view view;
  bool inScratch;
  std::size_t offset;
};

Piece toPath(std::string_view text, std::string &scratch, bool foldDrive) {
  const bool decoded = decodeInto(text, scratch);
  const std::string_view t = decoded ? std::string_view(scratch) : text;

  // Every form of the result is a suffix of t: the path, the URI without "file://" (drive
  // authority), or the URI without "file:" (its own "//" then becomes the UNC prefix). Only
  // backslashes from `pathAt` on and the drive letter may still change.
  std::size_t start = 0;
  std::size_t pathAt = 0;
  if (t.size() > 6 && t.starts_with(kFileScheme)) {
    const std::size_t slash = t.find('/', kFileScheme.size());
    pathAt = slash == kNpos ? t.size() : slash;
    const std::string_view authority = t.substr(kFileScheme.size(), pathAt - kFileScheme.size());
    const std::string_view path = t.substr(pathAt);
    if (authority.empty() || isLocalhost(authority)) {
      const std::size_t off = path.starts_with('/') ? 1 : 0;
      start = path.size() >= off + 2 && path[off + 1] == ':' ? pathAt + off : pathAt;
    } else if (authority.size() == 2 && isDriveLetter(authority[0]) && authority[1] == ':') {
      start = kFileScheme.size();
    } else {
      start = kFileScheme.size() - 2;
    }
  }

  const std::string_view result = t.substr(start);
  const std::size_t backslash = t.find('\\', std::max(start, pathAt));
  const bool fold =
      foldDrive && result.size() >= 2 && result[1] == ':' && result[0] >= 'A' && result[0] <= 'Z';
  if (backslash == kNpos && !fold) {
    return {result, decoded, start};
  }

  std::size_t offset = start;
  std::size_t from = backslash;
  if (!decoded) {
    scratch.assign(result);
    offset = 0;
    from = backslash == kNpos ? kNpos : backslash - start;
  }
  if (from != kNpos) {
    std::replace(scratch.begin() + static_cast<std::ptrdiff_t>(from), scratch.end(), '\\', '/');
  }
  if (fold) {
    scratch[offset] = static_cast<char>(scratch[offset] + ('a' - 'A'));
  }
  return {std::string_view(scratch).substr(offset), true, offset};
}

std::string own(const Piece &piece, std::string &scratch) {
  if (!piece.inScratch) {
    return std::string(piece.view);
  }
  scratch.erase(0, piece.offset);
  return std::move(scratch);
}

} // namespace

std::string_view percentDecode(std::string_view text, std::string &scratch) {
  return decodeInto(text, scratch) ? std::string_view(scratch) : text;
}

std::string percentDecode(std::string_view text) {
  std::string scratch;
  return decodeInto(text, scratch) ? std::move(scratch) : std::string(text);
}

std::string_view uriToPath(std::string_view text, std::string &scratch) {
  return toPath(text, scratch, false).view;
}

std::string uriToPath(std::string_view text) {
  std::string scratch;
  const Piece piece = toPath(text, scratch, false);
  return own(piece, scratch);
}

std::string_view carrierKey(std::string_view text, std::string &scratch) {
  return toPath(text, scratch, true).view;
}

std::string carrierKey(std::string_view text) {
  std::string scratch;
  const Piece piece = toPath(text, scratch, true);
  return own(piece, scratch);
}

} // namespace kestal::uri
