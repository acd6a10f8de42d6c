// A language server that costs nothing: it answers every request at once with one answer built at
// start, so that what lsp_bench measures is the path between editor and server, not the server.
//
// Settings come from the environment, because the shim forwards its own trailing arguments (such
// as --lsp --stdio) to its child; every argument is ignored.
//   BENCH_ANSWER_BYTES   about how many bytes of body each answer has (default 200)
//   BENCH_STOP_READING   when 1, stop reading after the initialize exchange and just sleep
#include "support/fd.hpp"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kReadSize = 65536;
// A stopped server still ends by itself should nobody kill it.
constexpr std::chrono::seconds kLongestSleep{300};
constexpr std::string_view kContentLength = "Content-Length:";
constexpr std::string_view kInitializeResult =
    R"({"capabilities":{"completionProvider":{"triggerCharacters":["."]},"textDocumentSync":1},)"
    R"("serverInfo":{"name":"instant-server","version":"1"}})";
// The shim's carrier barrier asks for diagnostics; a real server answers with a report.
constexpr std::string_view kDiagnosticResult = R"({"kind":"full","items":[]})";
constexpr std::string_view kShutdownResult = "null";

std::size_t envSize(const char *name, std::size_t fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return fallback;
  }
  char *end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' ? static_cast<std::size_t>(value) : fallback;
}

// A completion list whose whole answer body comes to about `bodyBytes`.
std::string completionResult(std::size_t bodyBytes) {
  constexpr std::size_t kEnvelope = 36; // {"jsonrpc":"2.0","id":…,"result":…}
  const std::size_t target = bodyBytes > kEnvelope ? bodyBytes - kEnvelope : 0;
  std::string out = R"({"isIncomplete":false,"items":[)";
  constexpr std::string_view kTail = "]}";
  for (std::size_t i = 1;; ++i) {
    std::string item = R"({"label":"item)" + std::to_string(i) + R"(","kind":6})";
    const std::size_t comma = i > 1 ? 1 : 0;
    if (i > 1 && out.size() + comma + item.size() + kTail.size() > target) {
      break;
    }
    if (comma != 0) {
      out += ',';
    }
    out += item;
  }
  // The rest goes into the last item's detail, so that small sizes come out close too.
  constexpr std::string_view kDetail = R"(,"detail":"")";
  if (out.size() + kTail.size() + kDetail.size() < target) {
    const std::size_t fill = target - out.size() - kTail.size() - kDetail.size();
    out.insert(out.size() - 1, R"(,"detail":")" + std::string(fill, 'x') + "\"");
  }
  out += kTail;
  return out;
}

bool writeAll(int fd, std::vector<iovec> parts) {
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t n = ::writev(fd, parts.data() + first, static_cast<int>(parts.size() - first));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

// What the server needs of one message: the raw id token and the method, both from the top
// level. A small scanner over the body, since a full parse would cost more than the answer.
struct Envelope {
  std::string_view id;     // raw JSON: a number or a quoted string; empty when absent
  std::string_view method; // the string's contents, still escaped; empty when absent
  bool hasMethod = false;
};

// The end of the string that starts at `i` (on its opening quote): the index past the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at `i`.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '"') {
    return skipString(s, i);
  }
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      i = skipString(s, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) {
        return i;
      }
      if (--depth == 0) {
        return i + 1;
      }
    } else if (depth == 0 && c == ',') {
      return i;
    }
  }
  return s.size();
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) {
    ++i;
  }
  return i;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Envelope scanEnvelope(std::string_view body) {
  Envelope env;
  std::size_t i = skipSpace(body, 0);
  if (i >= body.size() || body[i] != '{') {
    return env;
  }
  ++i;
  while (i < body.size()) {
    i = skipSpace(body, i);
    if (i >= body.size() || body[i] != '"') {
      break;
    }
    const std::size_t keyEnd = skipString(body, i);
    const std::string_view key = body.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(body, keyEnd);
    if (i >= body.size() || body[i] != ':') {
      break;
    }
    i = skipSpace(body, i + 1);
    const std::size_t valueEnd = skipValue(body, i);
    const std::string_view value = trimmed(body.substr(i, valueEnd - i));
    if (key == "id") {
      env.id = value;
    } else if (key == "method" && value.size() >= 2 && value.front() == '"') {
      env.method = value.substr(1, value.size() - 2);
      env.hasMethod = true;
    }
    i = skipSpace(body, valueEnd);
    if (i >= body.size() || body[i] != ',') {
      break;
    }
    ++i;
  }
  return env;
}

// Frames off a growing buffer: Content-Length headers, then the body.
class FrameReader {
public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // The next body, valid until the next call; nullopt at end of input.
  std::optional<std::string_view> next() {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    for (;;) {
      const std::size_t headerEnd = buffer_.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const std::optional<std::size_t> length = contentLength(buffer_.substr(0, headerEnd));
        if (!length) {
          return std::nullopt;
        }
        const std::size_t bodyStart = headerEnd + 4;
        if (buffer_.size() >= bodyStart + *length) {
          consumed_ = bodyStart + *length;
          return std::string_view(buffer_).substr(bodyStart, *length);
        }
      }
      if (!fill()) {
        return std::nullopt;
      }
    }
  }

private:
  static std::optional<std::size_t> contentLength(std::string_view header) {
    const std::size_t at = header.find(kContentLength);
    if (at == std::string_view::npos) {
      return std::nullopt;
    }
    std::size_t i = at + kContentLength.size();
    while (i < header.size() && header[i] == ' ') {
      ++i;
    }
    std::size_t value = 0;
    bool digits = false;
    for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i) {
      value = value * 10 + static_cast<std::size_t>(header[i] - '0');
      digits = true;
    }
    return digits ? std::optional<std::size_t>(value) : std::nullopt;
  }

  bool fill() {
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadSize);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data() + old, kReadSize);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      buffer_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
      return n > 0;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

bool answer(std::string_view id, std::string_view result) {
  const std::string prefix = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)";
  constexpr std::string_view kSuffix = "}";
  const std::size_t length = prefix.size() + result.size() + kSuffix.size();
  const std::string head = "Content-Length: " + std::to_string(length) + "\r\n\r\n" + prefix;
  std::vector<iovec> parts = {
      {const_cast<char *>(head.data()), head.size()},
      {const_cast<char *>(result.data()), result.size()},
      {const_cast<char *>(kSuffix.data()), kSuffix.size()},
  };
  return writeAll(STDOUT_FILENO, std::move(parts));
}

} // namespace

int main() {
  const std::string completion = completionResult(envSize("BENCH_ANSWER_BYTES", 200));
  const bool stopReading = envSize("BENCH_STOP_READING", 0) == 1;

  FrameReader reader(STDIN_FILENO);
  while (std::optional<std::string_view> body = reader.next()) {
    const Envelope env = scanEnvelope(*body);
    if (!env.hasMethod || env.id.empty() || env.id == "null") {
      continue; // a notification, or a response to nothing we asked
    }
    std::string_view result = completion;
    if (env.method == "initialize") {
      result = kInitializeResult;
    } else if (env.method == "textDocument/diagnostic") {
      result = kDiagnosticResult;
    } else if (env.method == "shutdown") {
      result = kShutdownResult;
    }
    if (!answer(env.id, result)) {
      return 1;
    }
    if (stopReading && env.method == "initialize") {
      // Whoever writes to us now fills the pipe and must hold the rest itself.
      std::this_thread::sleep_for(kLongestSleep);
      return 0;
    }
  }
  return 0;
}
