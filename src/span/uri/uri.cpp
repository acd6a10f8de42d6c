#include "span/uri/uri.hpp"

#include "support/hex.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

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

bool isSchemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// A key split where its path starts: "//host/" of a UNC path, "/" of a local one, "c:/" of a
// drive, "scheme:" (and "//authority/") of another URI. `path` is everything after; it has no
// file name when the key names only a server or a scheme.
struct KeyParts {
  std::string_view prefix;
  std::string_view path;
  bool serverOnly = false;
};

KeyParts splitKey(std::string_view key) {
  std::size_t at = 0;
  bool serverOnly = false;
  const auto skipAuthority = [&](std::size_t from) {
    const std::size_t slash = key.find('/', from);
    serverOnly = slash == kNpos;
    return serverOnly ? key.size() : slash + 1;
  };
  if (key.starts_with("//")) {
    at = skipAuthority(2);
  } else if (key.starts_with('/')) {
    at = 1;
  } else if (key.size() >= 3 && isDriveLetter(key[0]) && key[1] == ':' && key[2] == '/') {
    at = 3;
  } else if (const std::size_t colon = key.find(':');
             colon != kNpos && colon >= 2 && isDriveLetter(key[0]) &&
             std::all_of(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(colon),
                         isSchemeByte)) {
    at = colon + 1;
    if (key.substr(at).starts_with("//")) {
      at = skipAuthority(at + 2);
    }
  }
  return {key.substr(0, at), key.substr(at), serverOnly};
}

} // namespace

std::optional<UriFault> uriFault(std::string_view uri) {
  if (uri.find_first_of("?#") != kNpos) {
    return UriFault::QueryOrFragment;
  }
  // "file:////w/a.ts" keys as the server path "//w/a.ts", though its own path starts empty.
  const std::string decoded = percentDecode(uri);
  if (decoded.starts_with(kFileScheme)) {
    const std::size_t pathAt = decoded.find('/', kFileScheme.size());
    if (pathAt != kNpos && decoded.compare(pathAt, 2, "//") == 0) {
      return UriFault::EmptySegment;
    }
  }
  const std::string key = carrierKey(uri);
  const KeyParts parts = splitKey(key);
  if (parts.serverOnly || parts.path.empty()) {
    return UriFault::NoFileName;
  }
  for (std::size_t from = 0;;) {
    const std::size_t slash = parts.path.find('/', from);
    const std::string_view segment = parts.path.substr(from, slash == kNpos ? kNpos : slash - from);
    if (segment == "." || segment == "..") {
      return UriFault::DotSegment;
    }
    if (segment.empty()) {
      return slash == kNpos ? UriFault::NoFileName : UriFault::EmptySegment;
    }
    if (slash == kNpos) {
      return std::nullopt;
    }
    from = slash + 1;
  }
}

std::string documentKey(std::string_view uri) {
  const std::string key = carrierKey(uri.substr(0, uri.find_first_of("?#")));
  const KeyParts parts = splitKey(key);
  std::vector<std::string_view> segments;
  for (std::size_t from = 0; from <= parts.path.size();) {
    std::size_t slash = parts.path.find('/', from);
    if (slash == kNpos) {
      slash = parts.path.size();
    }
    const std::string_view segment = parts.path.substr(from, slash - from);
    if (segment == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    from = slash + 1;
  }
  std::string out(parts.prefix);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) {
      out.push_back('/');
    }
    out.append(segments[i]);
  }
  return out;
}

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
