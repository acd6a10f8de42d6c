// Content-Length framing. writeFrame turns one JSON value into a frame; a FrameReader takes one
// stream's frames off the front of what has been received. Neither does I/O: the callers own the
// streams.
//
// A Frame keeps its bytes exactly as received (forward them with bytes() or takeBytes(); a frame
// passed on unchanged is never re-encoded) and a simdjson document of its body, which answers
// the relay's per-message questions (kind, id, method) without building a second tree. toJson()
// converts to nlohmann::json on demand, for messages that are decoded, rewritten or composed.
//
// A FrameReader belongs to one task at a time (any thread); a Frame too.
#pragma once

#include "tsgo_api/jsonrpc/framing/message.hpp"
#include "tsgo_api/jsonrpc/framing/receive_buffer.hpp"
#include "tsgo_api/jsonrpc/framing/tape_strings.hpp"
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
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
  // True when the document was parsed from the received body itself, not from the canonical text
  // of a body only the strict reader accepted: its strings are then the body's, repeated member
  // names included.
  [[nodiscard]] bool documentIsVerbatim() const noexcept { return verbatim_; }
  // Asks `test` about every string of the document at least `minLength` bytes long, member names
  // and values alike, in document order, until it answers true.
  template <class Test> bool anyString(std::size_t minLength, Test &&test) const;
  // Every string of a verbatim document back to back (see tape::storedStrings), for a quick
  // look over all of them before asking about each.
  [[nodiscard]] std::optional<std::string_view> storedStrings() const noexcept {
    return tape::storedStrings(*document_);
  }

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

private:
  friend class FrameReader;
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
  bool reservedId_ = false;
  bool verbatim_ = false;
};

template <class Test> bool Frame::anyString(std::size_t minLength, Test &&test) const {
  return tape::anyString(*document_, minLength, test);
}

// One stream's incoming frames. The reading task puts bytes in at the back (prepare + commit
// around a read, or append) and takes whole frames off the front with next(), which may be called
// after every read. The reader owns the received bytes, the parser for the bodies (its scratch
// grows with the largest body, so it belongs to the stream, not to a thread), how far the header
// has been searched for its end, the header once parsed, and the size limit, so a long header
// arriving in pieces is searched once and a complete header is parsed once, however many reads
// its body takes.
//
// Every stream's header block is capped at kMaxHeaderBytes, whatever the body limit: a peer that
// never ends its header must not make the reader buffer without end.
class FrameReader {
public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  // Real headers are one or two short lines.
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

  // A header larger than `maxFrameBytes` (or kMaxHeaderBytes) is refused as soon as more than
  // that many bytes of it have arrived; a body larger than `maxFrameBytes` as soon as the header
  // announces it, without waiting for the body.
  explicit FrameReader(std::size_t maxFrameBytes = kUnlimited);
  FrameReader(FrameReader &&) noexcept;
  FrameReader &operator=(FrameReader &&) noexcept;
  ~FrameReader();

  // Changes the limit from the next call of next() or peek() on, for the frame already under way
  // too.
  void setMaxFrameBytes(std::size_t maxFrameBytes) noexcept { maxFrameBytes_ = maxFrameBytes; }

  // Room for at least `n` more bytes at the back; fill a prefix of it and commit that many.
  [[nodiscard]] std::span<char> prepare(std::size_t n) { return buffer_.prepare(n); }
  void commit(std::size_t n) noexcept { buffer_.commit(n); }
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // Received bytes not yet taken as frames.
  [[nodiscard]] std::string_view buffered() const noexcept { return buffer_.data(); }
  // How many bytes the front frame still lacks, once next() has parsed its header; else 0. A
  // reader sizes its next read by it, so a large body arrives in few reads and one allocation.
  [[nodiscard]] std::size_t missingBytes() const noexcept {
    return header_ && header_->frameSize > buffer_.size() ? header_->frameSize - buffer_.size() : 0;
  }

  // The next frame off the front:
  // - a Frame: its bytes have been taken off;
  // - none: more bytes are needed, nothing was taken;
  // - Codec error (header not UTF-8, no Content-Length, length not a number, header or body
  //   over the limit): nothing taken, so calling again gives the same error;
  // - Json error ("jsonrpc body parse: ..."): the frame was taken, the next one can be read.
  [[nodiscard]] Result<std::optional<Frame>> next();

  // The front frame when all of it has arrived, unparsed and left in place (the view lasts until
  // the reader is next changed); none and the Codec errors as for next(). For a reader that
  // judges bodies itself; drop() then takes the frame off.
  struct Unparsed {
    std::string_view bytes; // header block, separator and body
    std::size_t bodyOffset;
    [[nodiscard]] std::string_view body() const noexcept { return bytes.substr(bodyOffset); }
  };
  [[nodiscard]] Result<std::optional<Unparsed>> peek();
  void drop() noexcept;
  // Gives the receive buffer's storage back if nothing is buffered, so a stream that took one
  // large frame does not keep its room.
  void releaseBuffer() noexcept { buffer_.releaseIfEmpty(); }

  // Takes a frame this reader made back once its reader is done with it: its storage (bytes and
  // document, up to a modest size) serves the next frame, which then costs no allocation. A
  // fresh allocation per frame is most of a small frame's parse, and glibc hands the memory back
  // to the system and faults it in again each time.
  void recycle(Frame &&frame) noexcept;

  // The whole size of the front frame once its header has been read, before its body is all
  // there.
  [[nodiscard]] std::optional<std::size_t> announcedFrameSize() const noexcept;

private:
  struct Header {
    std::size_t headerSize; // up to the separator
    std::size_t bodyOffset;
    std::size_t frameSize;
  };

  Result<std::optional<Header>> readHeader();
  // The front frame's extent once it has all arrived.
  Result<std::optional<Header>> completeFrame();
  [[nodiscard]] std::size_t headerLimit() const noexcept;
  [[nodiscard]] bool overLimit(const Header &header) const noexcept;
  [[nodiscard]] TsgoError overLimitError(bool header) const;
  simdjson::dom::parser &parser();
  Result<std::optional<Frame>> takeFrame(const Header &header);

  ReceiveBuffer buffer_;
  std::string spareBytes_;
  std::unique_ptr<simdjson::dom::document> spareDocument_;
  std::size_t maxFrameBytes_;
  // How many bytes from the front are known to hold no complete header separator.
  std::size_t scannedNoSeparator_ = 0;
  // The front frame's header once parsed, while its body is still arriving.
  std::optional<Header> header_;
  std::unique_ptr<simdjson::dom::parser> parser_;
};

// "Content-Length: N\r\n\r\n" followed by the compact body. Cannot fail.
[[nodiscard]] std::string writeFrame(const nlohmann::json &message);

} // namespace kestal::framing
