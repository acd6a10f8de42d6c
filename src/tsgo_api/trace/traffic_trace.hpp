// TrafficTrace: the opt-in record of what the relay did with each message, one JSON line per
// message appended to a file of the user's choosing. It only watches: nothing here changes a
// byte on the wire, and a trace that cannot be opened or written costs one diagnostic line and
// then stops, while the relay goes on.
//
// The relay's tasks and every control connection hold a pointer that is null when tracing is
// off, so the hot path pays one branch. With tracing on, each record is formatted in the
// caller's thread and written whole under one mutex (a single write(2) to an O_APPEND file in the
// usual case), so lines never interleave and each task's lines keep the order of its decisions.
//
// The rendezvous nonce never reaches the file: the hello's nonce is replaced, and every line is
// searched for the secret the start-up registered before it is written.
#pragma once

#include "support/fd.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#ifndef KESTAL_TRACE_SUPPORT
#define KESTAL_TRACE_SUPPORT 1
#endif

namespace kestal::trace {

// False in a shim built without the trace (KESTAL_TRACE_SUPPORT=OFF): none is ever opened and the
// relay's checks for one fold away. Such builds exist to measure what a trace that is off costs.
inline constexpr bool kTraceSupport = KESTAL_TRACE_SUPPORT;

enum class Direction { EditorToTsgo, TsgoToEditor, ShimToTsgo, TsgoToShim, Control };
enum class Action { Forwarded, Dropped, Rewritten, Replaced, Answered };
// Who wrote a control frame.
enum class Peer { Companion, Shim };

// Where a message travelled. `from` and `connection` belong to control frames only; the
// connection number is the one in the connection's session id ("ctl-<pid>-<n>").
struct Route {
  Direction direction = Direction::EditorToTsgo;
  Peer from = Peer::Companion;
  std::uint64_t connection = 0;

  static constexpr Route of(Direction direction) { return Route{direction}; }
  static constexpr Route control(Peer from, std::uint64_t connection) {
    return Route{Direction::Control, from, connection};
  }
};

// How much of a refused frame a record shows.
inline constexpr std::size_t kSeenBytes = 4096;
inline constexpr std::string_view kRedacted = "<redacted>";

// One line of the trace before it is written.
struct Record {
  std::chrono::system_clock::time_point time = {};
  Route route = {};
  Action action = Action::Forwarded;
  nlohmann::json message = nullptr;        // null for a frame that could not be read
  std::optional<nlohmann::json> sent = {}; // what went out instead, when it differs
  std::optional<std::string> invalid = {}; // why the frame could not be read
  std::optional<std::string> bytes = {};   // its first bytes, as text
};

// "2026-12-15T16:04:05.123456Z".
[[nodiscard]] std::string formatTime(std::chrono::system_clock::time_point time);

// The record as one compact JSON line with its line feed. Text that is not valid UTF-8 (in
// "bytes", or a string the caller built) is written with U+FFFD in place of each bad sequence.
[[nodiscard]] std::string formatRecord(const Record &record);

// Replaces the nonce a companion presents in a control message: a "nonce" member of "params",
// and, for "kestal/hello" with positional params, the second element.
void redactControlSecrets(nlohmann::json &message);

// The body of an encoded frame, parsed; null when it cannot be read.
[[nodiscard]] nlohmann::json frameBody(std::string_view frame);

// Receives the one diagnostic (without the "kestal-relay-shim: " prefix).
using Report = std::function<void(std::string_view message)>;

class TrafficTrace {
public:
  // Opens `path` for appending (created with mode 0600, never truncated), refusing a symbolic
  // link and anything that is not a regular file, so a write can never wait for a reader.
  // Null after one report when the file cannot be used.
  static std::shared_ptr<TrafficTrace> open(const std::string &path, Report report);

  // Writes to `fd` as it is; `path` names it in the diagnostic.
  TrafficTrace(support::Fd fd, std::string path, Report report);
  TrafficTrace(const TrafficTrace &) = delete;
  TrafficTrace &operator=(const TrafficTrace &) = delete;

  // False once a write failed.
  [[nodiscard]] bool active() const noexcept { return active_.load(std::memory_order_relaxed); }

  // Every later line is searched for `secret`, which is replaced by "<redacted>".
  void redact(std::string secret);

  // A received frame and the relay's decision; `sentFrame` is the encoded frame that went out in
  // its place (rewritten, replaced) or back to tsgo (answered), empty when the frame itself went.
  void received(const Route &route, Action action, const framing::Frame &frame,
                std::string_view sentFrame = {});
  // A message the shim composed itself (requests and notifications toward tsgo).
  void composed(const Route &route, Action action, const nlohmann::json &message);
  // An encoded frame the shim writes (control replies and notifications).
  void encoded(const Route &route, Action action, std::string_view frame);
  // A control message read from a companion: answered when it has an id, else dropped unseen.
  void fromCompanion(std::uint64_t connection, const nlohmann::json &message);
  // A frame the reader refused: its error and the first bytes seen.
  void refused(const Route &route, std::string_view error, std::string_view seen);

  // Formats and writes `record`; what the other members end in. Public for tests.
  void write(const Record &record);

private:
  std::atomic<bool> active_{true};
  std::mutex mutex_;
  support::Fd fd_;     // GUARDED_BY(mutex_)
  std::string secret_; // GUARDED_BY(mutex_)
  const std::string path_;
  const Report report_;
};

// reader.next() with a trace: while the trace is active, a refused frame is recorded as dropped
// with what was seen of it.
[[nodiscard]] framing::Result<std::optional<framing::Frame>>
nextTracedFrame(framing::FrameReader &reader, TrafficTrace &trace, const Route &route);

// reader.next(), traced when there is a trace. Without one this is reader.next() and one branch.
[[nodiscard]] inline framing::Result<std::optional<framing::Frame>>
nextFrame(framing::FrameReader &reader, TrafficTrace *trace, const Route &route) {
  if (!kTraceSupport || trace == nullptr)
    return reader.next();
  return nextTracedFrame(reader, *trace, route);
}

} // namespace kestal::trace
