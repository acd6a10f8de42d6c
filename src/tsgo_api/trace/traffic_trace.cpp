/*
 * Turns each message the relay handled into one JSON line and appends it to a file that passed the
 * checks at opening. The recording members build a Record and hand it to write(), which formats it
 * first, then takes the mutex to mask the registered secret and write the line. The active flag is
 * a cheap test made without the lock; the descriptor, read under the mutex, decides. The first
 * failed write clears both and reports once. redact() has to come before any record that may hold
 * the secret, since lines already written are not revisited.
 */
#include "tsgo_api/trace/traffic_trace.hpp"

#include "support/os_error.hpp"
#include "support/quoted.hpp"
#include "tsgo_api/control/protocol/protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestal::trace {

namespace {

using nlohmann::json;

// The blank line that ends a frame's header; the body starts 4 bytes after the position where this
// is found.
constexpr std::string_view kFrameSeparator = "\r\n\r\n";

std::string_view directionName(Direction direction) {
  switch (direction) {
  case Direction::EditorToTsgo:
    return "editor->tsgo";
  case Direction::TsgoToEditor:
    return "tsgo->editor";
  case Direction::ShimToTsgo:
    return "shim->tsgo";
  case Direction::TsgoToShim:
    return "tsgo->shim";
  case Direction::Control:
    return "control";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "?";
}

std::string_view actionName(Action action) {
  switch (action) {
  case Action::Forwarded:
    return "forwarded";
  case Action::Dropped:
    return "dropped";
  case Action::Rewritten:
    return "rewritten";
  case Action::Replaced:
    return "replaced";
  case Action::Answered:
    return "answered";
  }
  return "?";
}

std::string_view peerName(Peer peer) { return peer == Peer::Companion ? "companion" : "shim"; }

// Every byte or none; a write that takes nothing counts as failed (EIO) rather than looping.
int writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    // A short write, say 60 of 100 bytes, leaves the last 40 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which ends an escape in unitAt().
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// One character of a line as a reader could take it: the byte itself, or what an escape stands
// for, `length` bytes long. Escapes are JSON's \uXXXX (behind any number of backslashes, as a
// string holding an escape is written) and a URI's %XX.
struct Unit {
  char decoded;
  std::size_t length;
};

// Needs `at` inside the line. Only escapes for values below 0x80 are decoded, so the result fits
// one char; anything else comes back as the raw byte with length 1. The length is never 0, so a
// scan that adds it moves on.
Unit unitAt(std::string_view line, std::size_t at) {
  // Reads exactly `digits` hex digits, or gives -1 when one is bad or the line ends first: "4a"
  // gives 4 * 16 + 10 = 74.
  const auto code = [&](std::size_t from, std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int digit = from + i < line.size() ? hexValue(line[from + i]) : -1;
      if (digit < 0) {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  };
  if (line[at] == '\\') {
    std::size_t u = at;
    while (u < line.size() && line[u] == '\\') {
      ++u;
    }
    if (u < line.size() && line[u] == 'u') {
      if (const int value = code(u + 1, 4); value >= 0 && value < 0x80) {
        // The length runs from the first backslash to the last digit: two backslashes before u0041
        // put u at 2 when `at` is 0, so 7 bytes stand for 'A'.
        return {static_cast<char>(value), u + 5 - at};
      }
    }
  } else if (line[at] == '%') {
    if (const int value = code(at + 1, 2); value >= 0 && value < 0x80) {
      return {static_cast<char>(value), 3};
    }
  }
  return {line[at], 1};
}

// Folds ASCII letters only and ignores the locale, so other bytes compare exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Replaces every spelling of `secret` in `line` (escaped, percent-encoded, in either letter case)
// by "<redacted>".
void redactSpellings(std::string &line, std::string_view secret) {
  std::string out;
  std::size_t copied = 0;
  // `secret` must not be empty: it would match at once with `end` equal to `at`, and the loop
  // would never move on. write() checks this before calling.
  for (std::size_t at = 0; at < line.size();) {
    std::size_t end = at;
    std::size_t matched = 0;
    while (matched < secret.size() && end < line.size()) {
      const Unit unit = unitAt(line, end);
      // Compares decoded characters, so the 4 bytes %41b match the secret "ab": the first unit
      // takes 3 bytes, the second 1.
      if (lower(unit.decoded) != lower(secret[matched])) {
        break;
      }
      ++matched;
      end += unit.length;
    }
    if (matched == secret.size()) {
      out.append(line, copied, at - copied).append(kRedacted);
      copied = at = end;
    } else {
      at += unitAt(line, at).length;
    }
  }
  // A match ends past position 0, so `copied` is still 0 only when nothing matched, and the line
  // then stays as it is.
  if (copied > 0) {
    out.append(line, copied);
    line = std::move(out);
  }
}

} // namespace

std::string formatTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  if (fraction < 0) { // before 1970: floor, not truncate
    // One microsecond before the epoch arrives as seconds 0 and fraction -1; this makes them -1
    // and 999999, which prints as 1969-12-31T23:59:59.999999Z.
    fraction += 1'000'000;
    --seconds;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                              utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                              utc.tm_min, utc.tm_sec, static_cast<long long>(fraction));
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string formatRecord(const Record &record) {
  json line = json::object();
  line["time"] = formatTime(record.time);
  line["direction"] = directionName(record.route.direction);
  if (record.route.direction == Direction::Control) {
    line["from"] = peerName(record.route.from);
    line["connection"] = record.route.connection;
  }
  line["action"] = actionName(record.action);
  line["message"] = record.message;
  if (record.sent) {
    line["sent"] = *record.sent;
  }
  if (record.invalid) {
    line["invalid"] = *record.invalid;
  }
  if (record.bytes) {
    line["bytes"] = *record.bytes;
  }
  // The default error handler would throw on invalid UTF-8 and so carry a tracing problem into the
  // relay. Line feeds inside strings are written escaped, so the one added below is the only one
  // in the line.
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  return text;
}

void redactControlSecrets(json &message) {
  if (!message.is_object()) {
    return;
  }
  const auto params = message.find("params");
  if (params == message.end()) {
    return;
  }
  // Named params are masked whatever the method is; positional ones below only for the hello,
  // because elsewhere the second element has another meaning.
  if (params->is_object()) {
    if (const auto nonce = params->find("nonce"); nonce != params->end()) {
      *nonce = kRedacted;
    }
    return;
  }
  const auto method = message.find("method");
  if (params->is_array() && params->size() >= 2 && method != message.end() && method->is_string() &&
      method->get_ref<const std::string &>() == control::protocol::kHello) {
    (*params)[1] = kRedacted; // protocol, nonce, client
  }
}

json frameBody(std::string_view frame) {
  const std::size_t separator = frame.find(kFrameSeparator);
  if (separator == std::string_view::npos) {
    return nullptr;
  }
  // With exceptions turned off, bad JSON gives a discarded value, which becomes null below.
  json body = json::parse(frame.substr(separator + kFrameSeparator.size()), nullptr, false);
  return body.is_discarded() ? json(nullptr) : body;
}

std::shared_ptr<TrafficTrace> TrafficTrace::open(const std::string &path, Report report) {
  const std::string named = "trace file " + support::quotedForm(path);
  // O_NONBLOCK so that opening a FIFO without a reader fails instead of waiting; the file is
  // refused below unless it is a regular file, where the flag changes nothing.
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    // Saved at once, because the lstat() below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // ELOOP can also come from too many links among the path's directories, so lstat() confirms
    // that the last component itself is a link.
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      report(named + " is a symbolic link; not tracing");
    } else {
      report(named + ": " + support::osErrorText(err) + "; not tracing");
    }
    return nullptr;
  }
  support::Fd file(fd);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks below concern the very file that
  // will be written, even if the path is renamed meanwhile.
  if (::fstat(file.get(), &st) != 0) {
    report(named + ": " + support::osErrorText(errno) + "; not tracing");
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    report(named + " is not a regular file; not tracing");
    return nullptr;
  }
  // The trace holds the user's source text: never add to a file someone else owns or may write.
  if (st.st_uid != ::geteuid()) {
    report(named + " belongs to uid " + std::to_string(st.st_uid) + ", not to you; not tracing");
    return nullptr;
  }
  // Mode 0664 has the group write bit 0020 and is refused; 0644 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    report(named + " may be written by others (mode 0" + mode + "); not tracing");
    return nullptr;
  }
  return std::make_shared<TrafficTrace>(std::move(file), path, std::move(report));
}

TrafficTrace::TrafficTrace(support::Fd fd, std::string path, Report report)
    : fd_(std::move(fd)), path_(std::move(path)), report_(std::move(report)) {}

// Keeps one secret: a later call replaces the earlier one, and an empty string turns the search
// off.
void TrafficTrace::redact(std::string secret) {
  const std::lock_guard<std::mutex> lock(mutex_);
  secret_ = std::move(secret);
}

void TrafficTrace::received(const Route &route, Action action, const framing::Frame &frame,
                            std::string_view sentFrame) {
  // Tested here as well as in write(), so that a stopped trace does not pay for converting the
  // frame to JSON.
  if (!active()) {
    return;
  }
  Record record{std::chrono::system_clock::now(), route, action, frame.toJson()};
  if (!sentFrame.empty()) {
    record.sent = frameBody(sentFrame);
  }
  write(record);
}

void TrafficTrace::composed(const Route &route, Action action, const json &message) {
  if (!active()) {
    return;
  }
  write(Record{std::chrono::system_clock::now(), route, action, message});
}

void TrafficTrace::encoded(const Route &route, Action action, std::string_view frame) {
  if (!active()) {
    return;
  }
  write(Record{std::chrono::system_clock::now(), route, action, frameBody(frame)});
}

void TrafficTrace::fromCompanion(std::uint64_t connection, const json &message) {
  if (!active()) {
    return;
  }
  // The same test the connection applies: an object without an id, or with a null one, is
  // dropped unseen; everything else gets a reply.
  const auto id = message.is_object() ? message.find("id") : message.end();
  const bool answered = message.is_object() && id != message.end() && !id->is_null();
  Record record{std::chrono::system_clock::now(), Route::control(Peer::Companion, connection),
                answered ? Action::Answered : Action::Dropped, message};
  // Masks the record's own copy; the caller's message keeps its nonce.
  redactControlSecrets(record.message);
  write(record);
}

void TrafficTrace::refused(const Route &route, std::string_view error, std::string_view seen) {
  if (!active()) {
    return;
  }
  Record record{std::chrono::system_clock::now(), route, Action::Dropped, nullptr};
  record.invalid = std::string(error);
  // Cuts again for callers other than nextTracedFrame(), which has already limited what it passes.
  record.bytes = std::string(seen.substr(0, std::min(seen.size(), kSeenBytes)));
  write(record);
}

void TrafficTrace::write(const Record &record) {
  if (!active()) {
    return;
  }
  // Formatting touches no shared state, so it is done before the lock and does not hold up other
  // threads.
  std::string line = formatRecord(record);
  const std::lock_guard<std::mutex> lock(mutex_);
  // Another thread's write may have failed, and dropped the descriptor, since the test above.
  if (!fd_.valid()) {
    return;
  }
  if (!secret_.empty()) {
    redactSpellings(line, secret_);
  }
  if (const int err = writeWhole(fd_.get(), line); err != 0) {
    // Cleared before the report, which runs with the mutex held: a report callback that calls
    // write() returns at the flag, but one that calls redact() would lock the mutex a second time.
    active_.store(false, std::memory_order_relaxed);
    fd_.reset();
    report_("trace file " + support::quotedForm(path_) +
            ": write failed: " + support::osErrorText(err) + "; tracing stopped");
  }
}

framing::Result<std::optional<framing::Frame>>
nextTracedFrame(framing::FrameReader &reader, TrafficTrace &trace, const Route &route) {
  if (!trace.active()) {
    return reader.next();
  }
  // A body that does not parse is taken off with the error, so what was seen is kept first.
  const std::string_view front = reader.buffered();
  // Copied, because the view points into the reader's buffer, which next() consumes.
  const std::string seen(front.substr(0, std::min(front.size(), kSeenBytes)));
  auto next = reader.next();
  if (!next.ok()) {
    trace.refused(route, next.error().display(), seen);
  }
  return next;
}

} // namespace kestal::trace
