// Feeds arbitrary bytes to the carrier-key functions and checks properties that hold for every
// input. The first byte picks which bytes of the rest get percent-encoded for the round-trip check.
#include "span/uri/uri.hpp"
#include "support/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Encodes the bytes whose bit in `selector` (cycled) is set, alternating hex case.
std::string encodeSome(std::string_view text, std::uint8_t selector) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((selector >> (i % 8)) & 1) {
      const char *digits = (i / 8) % 2 == 0 ? kUpper : kLower;
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0xF]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  const bool validInput = kestal::support::isValidUtf8(text);

  const std::string decoded = kestal::uri::percentDecode(text);
  const std::string path = kestal::uri::uriToPath(text);
  const std::string key = kestal::uri::carrierKey(text);

  // The scratch forms give the same texts, also with a dirty buffer.
  std::string scratch(text.size() / 2, '#');
  check(kestal::uri::percentDecode(text, scratch) == decoded);
  check(kestal::uri::uriToPath(text, scratch) == path);
  check(kestal::uri::carrierKey(text, scratch) == key);

  // Decoding and path forming never grow a text; the key differs from the path at most in a
  // lower-cased drive letter.
  check(decoded.size() <= text.size());
  check(path.size() <= text.size());
  check(key.size() == path.size());
  if (key != path) {
    check(path.size() >= 2 && path[1] == ':' && path[0] >= 'A' && path[0] <= 'Z' &&
          key[0] == path[0] + ('a' - 'A') && key.substr(1) == path.substr(1));
  }

  // Only a UNC authority keeps backslashes.
  if (path.find('\\') != std::string::npos) {
    check(path.starts_with("//"));
  }

  // Valid UTF-8 stays valid: decoding falls back to its input, the rest only cuts at and
  // rewrites ASCII bytes.
  if (validInput) {
    check(kestal::support::isValidUtf8(decoded));
    check(kestal::support::isValidUtf8(path));
    check(kestal::support::isValidUtf8(key));
  }

  // Without escapes or backslashes a key is its own key.
  if (text.find_first_of("%\\") == std::string_view::npos) {
    check(kestal::uri::carrierKey(key) == key);
  }

  // Percent-encoding any bytes of valid UTF-8 text without "%" does not change its key.
  if (validInput && text.find('%') == std::string_view::npos) {
    const std::string encoded = encodeSome(text, selector);
    check(kestal::uri::percentDecode(encoded) == text);
    check(kestal::uri::carrierKey(encoded) == key);
  }
  return 0;
}
