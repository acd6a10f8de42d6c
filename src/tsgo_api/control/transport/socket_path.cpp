/*
 * Builds the control socket path from the session key, process id and nonce hash. The sanitized
 * key and hash are joined with the pid into one name, which appears in full in the socket file
 * name and as a hash in the directory name. A path over the budget is rebuilt under the temporary
 * directory with the same directory name and a fixed short file name.
 */
#include "tsgo_api/control/transport/socket_path.hpp"

#include "tsgo_api/control/protocol/protocol.hpp"

#include "support/ascii.hpp"
#include "support/fnv1a.hpp"
#include "support/utf8.hpp"

#include <cstdlib>

namespace kestal::control {
namespace {

constexpr std::size_t kMaxComponentChars = 96;
constexpr std::string_view kSocketFilePrefix = "kestal-relay-ctl-";
constexpr std::string_view kSocketFileSuffix = ".sock";
constexpr std::string_view kShortSocketFile = "ctl.sock";
constexpr char kTmpdirVariable[] = "TMPDIR";
constexpr std::string_view kDefaultTmpdir = "/tmp";

std::string hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Digits are written from the right, lowest four bits first, so 0x2A gives fourteen zeros and
  // then "2a". Testing before the decrement stops the unsigned index at 0.
  for (std::size_t i = 16; i-- > 0; value >>= 4) {
    out[i] = kDigits[value & 0xF];
  }
  return out;
}

bool allowedInName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isReservedDeviceStem(std::string_view stem) {
  const std::string lower = support::asciiLowered(stem);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") {
    return true;
  }
  // Matches com1 to com9 and lpt1 to lpt9; "com0" and "com10" pass. The size test comes first so
  // that lower[3] exists.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

void appendJoined(std::string &path, std::string_view part) {
  // An empty path gets no slash, which keeps the result relative. "/tmp" and "/tmp/" both lead to
  // a single separator.
  if (!path.empty() && path.back() != '/') {
    path.push_back('/');
  }
  path += part;
}

} // namespace

std::string nonce_hash(std::string_view nonce) { return hex16(support::fnv1a64(nonce)); }

std::string sanitize_name_component(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // Each turn adds one byte to `out` however many it consumes, so the limit counts characters: a
  // two-byte "é" costs one "-".
  while (pos < text.size() && out.size() < kMaxComponentChars) {
    const support::Utf8Sequence character = support::decodeUtf8(text, pos);
    out.push_back(character.length == 1 && character.wellFormed() && allowedInName(text[pos])
                      ? text[pos]
                      : '-');
    pos += character.length;
  }
  // Runs after the cut to 96, which may itself leave a dot at the end. "a.." becomes "a", and ".."
  // becomes empty and then "x", so the result is never a directory reference.
  while (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  if (out.empty()) {
    return "x";
  }
  // The stem ends at the first dot, so "con.txt" is caught and becomes "x-con.txt", while
  // "console" is left alone.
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

  std::string privateDir(protocol::kPrivateDirPrefix);
  privateDir += hex16(support::fnv1a64(naming));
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
  return support::toUtf8Lossy(path);
}

std::string control_socket_path(std::string_view controlDir, std::string_view sessionKey,
                                std::uint32_t pid, std::string_view nonceHash) {
  std::optional<std::string_view> tmpdir;
  // Null means the variable is unset. A TMPDIR set to empty text is passed on as it is and does
  // not select the default.
  if (const char *value = std::getenv(kTmpdirVariable)) {
    tmpdir = value;
  }
  return control_socket_path(controlDir, sessionKey, pid, nonceHash, tmpdir);
}

} // namespace kestal::control
