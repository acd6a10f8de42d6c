// A deliberately small Content-Length codec for the test programs (the fake tsgo and the process
// harness). It is kept apart from the shim's own codec so that the process tests talk to the shim
// through an independent peer: a fault in the shim's codec cannot hide itself here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestal::testframes {

inline constexpr std::string_view kSeparator = "\r\n\r\n";

[[nodiscard]] inline std::string encodeFrame(std::string_view body) {
  std::string out = "Content-Length: ";
  out += std::to_string(body.size());
  out += kSeparator;
  out += body;
  return out;
}

struct RawFrame {
  std::string raw;  // header, separator and body, exactly as received
  std::string body; // the bytes after the separator
};

enum class Take { Frame, NeedMore, Malformed };

// Takes one frame off the front of `buffer`. Only the Content-Length header is understood (its
// name in any letter case); other header lines are skipped.
[[nodiscard]] inline Take takeFrame(std::string &buffer, RawFrame &out) {
  const std::size_t end = buffer.find(kSeparator);
  if (end == std::string::npos) {
    return Take::NeedMore;
  }
  const std::string_view header(buffer.data(), end);
  std::size_t lineStart = 0;
  std::uint64_t length = 0;
  bool found = false;
  while (lineStart <= header.size() && !found) {
    std::size_t lineEnd = header.find("\r\n", lineStart);
    if (lineEnd == std::string_view::npos) {
      lineEnd = header.size();
    }
    const std::string_view line = header.substr(lineStart, lineEnd - lineStart);
    constexpr std::string_view kName = "content-length:";
    if (line.size() >= kName.size()) {
      bool nameMatches = true;
      for (std::size_t i = 0; i < kName.size(); ++i) {
        char ch = line[i];
        if (ch >= 'A' && ch <= 'Z') {
          ch = static_cast<char>(ch - 'A' + 'a');
        }
        nameMatches = nameMatches && ch == kName[i];
      }
      if (nameMatches) {
        std::string_view value = line.substr(kName.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
          value.remove_suffix(1);
        }
        if (value.empty() || value.size() > 12) {
          return Take::Malformed;
        }
        for (const char ch : value) {
          if (ch < '0' || ch > '9') {
            return Take::Malformed;
          }
          length = length * 10 + static_cast<std::uint64_t>(ch - '0');
        }
        found = true;
      }
    }
    lineStart = lineEnd + 2;
  }
  if (!found) {
    return Take::Malformed;
  }
  const std::size_t total = end + kSeparator.size() + static_cast<std::size_t>(length);
  if (buffer.size() < total) {
    return Take::NeedMore;
  }
  out.raw = buffer.substr(0, total);
  out.body = buffer.substr(end + kSeparator.size(), static_cast<std::size_t>(length));
  buffer.erase(0, total);
  return Take::Frame;
}

} // namespace kestal::testframes
