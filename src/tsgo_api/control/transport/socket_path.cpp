#include "tsgo_api/control/transport/socket_path.hpp"

#include <array>
#include <cstdlib>

namespace kestal::control {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325;
constexpr std::uint64_t kFnvPrime = 0x100000001b3;

constexpr std::size_t kMaxComponentChars = 96;
constexpr std::string_view kPrivateDirPrefix = "kr-ctl-";
constexpr std::string_view kSocketFilePrefix = "kestal-relay-ctl-";
constexpr std::string_view kSocketFileSuffix = ".sock";
constexpr std::string_view kShortSocketFile = "ctl.sock";
constexpr char kTmpdirVariable[] = "TMPDIR";
constexpr std::string_view kDefaultTmpdir = "/tmp";
constexpr std::string_view kReplacementChar = "\xef\xbf\xbd";

std::string hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 16; i-- > 0; value >>= 4) {
    out[i] = kDigits[value & 0xF];
  }
  return out;
}

// Length of the UTF-8 sequence at `pos` when it is well formed; otherwise 0, with `bad` set to
// the length of its maximal ill-formed subpart (at least 1).
std::size_t sequenceAt(std::string_view s, std::size_t pos, std::size_t &bad) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF; // allowed range of the second byte; later bytes are always 80..BF
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    lo = b0 == 0xE0 ? 0xA0 : 0x80; // no overlong forms
    hi = b0 == 0xED ? 0x9F : 0xBF; // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    lo = b0 == 0xF0 ? 0x90 : 0x80; // no overlong forms
    hi = b0 == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= s.size()) {
      bad = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const bool ok = i == 1 ? b >= lo && b <= hi : b >= 0x80 && b <= 0xBF;
    if (!ok) {
      bad = i;
      return 0;
    }
  }
  return len;
}

bool allowedInName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool isReservedDeviceStem(std::string_view stem) {
  std::string lower(stem);
  for (char &c : lower) {
    c = asciiLower(c);
  }
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") {
    return true;
  }
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

void appendJoined(std::string &path, std::string_view part) {
  if (!path.empty() && path.back() != '/') {
    path.push_back('/');
  }
  path += part;
}

} // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = kFnvOffsetBasis;
  for (const char c : bytes) {
    h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
  }
  return h;
}

std::string nonce_hash(std::string_view nonce) { return hex16(fnv1a64(nonce)); }

std::string sanitize_name_component(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < kMaxComponentChars) {
    std::size_t bad = 0;
    const std::size_t len = sequenceAt(text, pos, bad);
    out.push_back(len == 1 && allowedInName(text[pos]) ? text[pos] : '-');
    pos += len == 0 ? bad : len;
  }
  while (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  if (out.empty()) {
    return "x";
  }
  const std::string_view stem = std::string_view(out).substr(0, out.find('.'));
  if (!stem.empty() && isReservedDeviceStem(stem)) {
    return "x-" + out;
  }
  return out;
}

std::string control_socket_path(std::string_view controlDir, std::string_view sessionKey,
                                std::uint32_t pid, std::string_view nonceHash,
                                std::optional<std::string_view> tmpdir) {
  const std::string key = sanitize_name_component(sessionKey);
  const std::string hash = sanitize_name_component(nonceHash);
  const std::string naming = key + "-" + std::to_string(pid) + "-" + hash;

  std::string privateDir(kPrivateDirPrefix);
  privateDir += hex16(fnv1a64(naming));
  std::string socketFile(kSocketFilePrefix);
  socketFile += naming;
  socketFile += kSocketFileSuffix;

  std::string path(controlDir);
  appendJoined(path, privateDir);
  appendJoined(path, socketFile);
  if (path.size() > kSocketPathBudget) {
    // The private directory name is short and still unique per process, so it alone carries
    // the identity when the normal form does not fit.
    path = std::string(tmpdir.value_or(kDefaultTmpdir));
    appendJoined(path, privateDir);
    appendJoined(path, kShortSocketFile);
  }
  return toUtf8Lossy(path);
}

std::string control_socket_path(std::string_view controlDir, std::string_view sessionKey,
                                std::uint32_t pid, std::string_view nonceHash) {
  std::optional<std::string_view> tmpdir;
  if (const char *value = std::getenv(kTmpdirVariable)) {
    tmpdir = value;
  }
  return control_socket_path(controlDir, sessionKey, pid, nonceHash, tmpdir);
}

std::string toUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequenceAt(bytes, pos, bad);
    if (len == 0) {
      out += kReplacementChar;
      pos += bad;
    } else {
      out.append(bytes, pos, len);
      pos += len;
    }
  }
  return out;
}

} // namespace kestal::control
