// Content-Length framing. writeFrame turns one JSON value into a frame; readFrame takes one frame
// at a time off the front of a ReceiveBuffer. Neither does I/O: the callers own the streams.
//
// A Frame keeps its bytes exactly as received (forward them with bytes() or takeBytes(); a frame
// passed on unchanged is never re-encoded) and a simdjson document of its body, which answers
// the relay's per-message questions (kind, id, method) without building a second tree. toJson()
// converts to nlohmann::json on demand, for messages that are decoded, rewritten or composed.
//
// readFrame keeps no state between calls that changes its answers, so it may be called after
// every read; it is safe to call on any thread (its parser belongs to the buffer), and a Frame
// belongs to one task at a time.
#pragma once

#include "tsgo_api/jsonrpc/framing/message.hpp"
#include "tsgo_api/jsonrpc/framing/receive_buffer.hpp"
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestal::framing {

class Frame {
public:
  Frame(Frame &&) noexcept = default;
  Frame &operator=(Frame &&) noexcept = default;

  // The whole frame as received: header block, separator and body.
  [[nodiscard]] std::string_view bytes() const noexcept { return {raw_.data(), size_}; }
  [[nodiscard]] std::string_view body() const noexcept { return bytes().substr(bodyOffset_); }
  // Hands the received bytes over without copying; bytes() and body() are empty afterwards,
  // everything else keeps working.
  [[nodiscard]] std::string takeBytes() &&;

  // The parsed body. Repeated member names appear as received; member() and toJson() keep the
  // last value.
  [[nodiscard]] simdjson::dom::element root() const noexcept { return root_; }
  [[nodiscard]] nlohmann::json toJson() const;
  // The last member of that name when the body is an object.
  [[nodiscard]] std::optional<simdjson::dom::element> member(std::string_view name) const;

  [[nodiscard]] bool isObject() const noexcept { return isObject_; }
  [[nodiscard]] MessageKind kind() const noexcept { return kind_; }
  // True when "id" is present and not null.
  [[nodiscard]] bool hasId() const noexcept { return id_.has_value(); }
  // The id key (compact JSON text of the id); none when the id is absent or null.
  [[nodiscard]] std::optional<std::string> idKey() const;
  // The id when it is a string.
  [[nodiscard]] std::optional<std::string_view> idText() const noexcept;
  [[nodiscard]] bool hasReservedId() const noexcept { return reservedId_; }
  // "method" when it is a string.
  [[nodiscard]] std::optional<std::string_view> method() const noexcept { return method_; }
  [[nodiscard]] bool hasResult() const noexcept { return hasResult_; }
  [[nodiscard]] bool hasError() const noexcept { return hasError_; }

private:
  friend Result<std::optional<Frame>> readFrame(ReceiveBuffer &buffer);
  Frame() = default;
  void classify();

  std::string raw_; // frame bytes followed by simdjson padding
  std::size_t size_ = 0;
  std::size_t bodyOffset_ = 0;
  // On the heap so elements (which point at their document) survive moving the Frame.
  std::unique_ptr<simdjson::dom::document> document_;
  simdjson::dom::element root_;
  std::optional<simdjson::dom::element> id_;
  std::optional<std::string_view> method_;
  MessageKind kind_ = MessageKind::Malformed;
  bool isObject_ = false;
  bool reservedId_ = false;
  bool hasResult_ = false;
  bool hasError_ = false;
};

// Takes the next frame off the front of `buffer`:
// - a Frame: its bytes have been removed from the buffer;
// - none: more bytes are needed, nothing was consumed;
// - Codec error (header not UTF-8, no Content-Length, length not a number): nothing consumed,
//   so calling again gives the same error;
// - Json error ("jsonrpc body parse: ..."): the frame was consumed, the next one can be read.
[[nodiscard]] Result<std::optional<Frame>> readFrame(ReceiveBuffer &buffer);

// "Content-Length: N\r\n\r\n" followed by the compact body. Cannot fail.
[[nodiscard]] std::string writeFrame(const nlohmann::json &message);

} // namespace kestal::framing
