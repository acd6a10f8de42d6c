#include "tsgo_api/jsonrpc/framing/frame.hpp"

#include "support/ascii.hpp"
#include "support/quoted.hpp"
#include "support/utf8.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kestal::framing {

namespace {

using nlohmann::json;

constexpr std::string_view kSeparator = "\r\n\r\n";
constexpr std::string_view kLengthName = "content-length:";
constexpr std::string_view kHeaderPrefix = "Content-Length: ";

// simdjson does not count an empty innermost array or object against its depth but does count
// every non-empty one, so with 127 it accepts only what the 128 budget accepts; the remaining
// bodies it refuses (127 non-empty levels) are settled by the strict reader.
constexpr std::size_t kSimdjsonMaxDepth = 127;
constexpr std::size_t kParserInitialCapacity = 64 * 1024;
// Parser scratch grows with the largest body; past this it is given back after the parse.
constexpr std::size_t kParserKeepCapacity = 4 * 1024 * 1024;
// A recycled frame's storage is kept for bodies up to this size: a document takes some ten
// bytes per byte of body, so this keeps about 1.3 MB at most.
constexpr std::size_t kRecycleCapacity = 128 * 1024;

// A failed allocation leaves the parser without our depth limit; the reader checks for that and
// then lets the strict reader judge the body.
void resetParser(simdjson::dom::parser &parser) {
  const simdjson::error_code failed = parser.allocate(kParserInitialCapacity, kSimdjsonMaxDepth);
  (void)failed;
}

// An optional single "+" then one or more ASCII digits, fitting in 64 bits.
std::optional<std::uint64_t> parseLength(std::string_view value) {
  if (value.starts_with('+')) {
    value.remove_prefix(1);
  }
  if (value.empty()) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    n = n * 10 + digit;
  }
  return n;
}

// The body length that a complete header block (without its separator) announces; the body
// starts at `bodyOffset`.
Result<std::size_t> announcedLength(std::string_view header, std::size_t bodyOffset) {
  if (auto problem = support::utf8Problem(header)) {
    return Err{TsgoError::codec("jsonrpc header not UTF-8: " + *problem)};
  }

  // The first line whose ASCII-lowercased copy starts with "content-length:" decides; the
  // value is read from that lowercased copy. Later lines are not looked at.
  std::optional<std::string> lowered;
  std::size_t lineStart = 0;
  while (lineStart <= header.size()) {
    const std::size_t lineEnd = std::min(header.find("\r\n", lineStart), header.size());
    const std::string_view line = header.substr(lineStart, lineEnd - lineStart);
    if (line.size() >= kLengthName.size()) {
      bool match = true;
      for (std::size_t i = 0; i < kLengthName.size() && match; ++i) {
        match = support::asciiLower(line[i]) == kLengthName[i];
      }
      if (match) {
        lowered = support::asciiLowered(line.substr(kLengthName.size()));
        break;
      }
    }
    lineStart = lineEnd + 2;
  }
  if (!lowered) {
    return Err{TsgoError::codec("jsonrpc frame header missing Content-Length")};
  }
  const std::string_view value = support::trimWhiteSpace(*lowered);
  const std::optional<std::uint64_t> length = parseLength(value);
  if (!length || *length > std::numeric_limits<std::size_t>::max() - bodyOffset) {
    return Err{
        TsgoError::codec("jsonrpc Content-Length not a number: " + support::quotedForm(value))};
  }
  return static_cast<std::size_t>(*length);
}

// Fast integer and plain-string ids; anything else goes through nlohmann for the exact text.
std::string compactText(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
  case element_type::INT64:
  case element_type::UINT64: {
    char digits[24];
    const auto [end, ec] =
        value.type() == element_type::INT64
            ? std::to_chars(digits, digits + sizeof digits, value.get_int64().value_unsafe())
            : std::to_chars(digits, digits + sizeof digits, value.get_uint64().value_unsafe());
    (void)ec;
    return std::string(digits, end);
  }
  case element_type::STRING: {
    const std::string_view text = value.get_string().value_unsafe();
    bool plain = true;
    for (char c : text) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      std::string out;
      out.reserve(text.size() + 2);
      out += '"';
      out += text;
      out += '"';
      return out;
    }
    break;
  }
  default:
    break;
  }
  return writeJson(toJson(value));
}

// At least the compact text's length for valid UTF-8 strings, so that writing a large value into
// a string reserved this long never regrows it (a regrowth holds the old and the new copy at
// once). Room reserved and not written costs no memory.
std::size_t stringSizeBound(std::string_view text) {
  std::size_t size = 2;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    size += byte == '"' || byte == '\\' ? 2 : byte < 0x20 ? 6 : 1;
  }
  return size;
}

std::size_t compactSizeBound(const json &value) {
  switch (value.type()) {
  case json::value_t::string:
    return stringSizeBound(value.get_ref<const json::string_t &>());
  case json::value_t::array: {
    std::size_t size = 2;
    for (const json &item : value.get_ref<const json::array_t &>()) {
      size += compactSizeBound(item) + 1;
    }
    return size;
  }
  case json::value_t::object: {
    std::size_t size = 2;
    for (const auto &[key, item] : value.get_ref<const json::object_t &>()) {
      size += stringSizeBound(key) + 2 + compactSizeBound(item);
    }
    return size;
  }
  default:
    return 32; // null, booleans and numbers
  }
}

std::string bodyParseError(std::string_view description) {
  return "jsonrpc body parse: " + std::string(description);
}

} // namespace

std::string Frame::takeBytes() && {
  raw_.resize(size_);
  size_ = 0;
  bodyOffset_ = 0;
  return std::move(raw_);
}

json Frame::toJson() const { return framing::toJson(root_); }

std::optional<simdjson::dom::element> Frame::member(std::string_view name) const {
  simdjson::dom::object object;
  if (root_.get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::optional<simdjson::dom::element> found;
  for (simdjson::dom::key_value_pair field : object) {
    if (field.key == name) {
      found = field.value;
    }
  }
  return found;
}

std::optional<std::string> Frame::idKey() const {
  if (!id_) {
    return std::nullopt;
  }
  return compactText(*id_);
}

std::optional<std::string_view> Frame::idText() const noexcept {
  std::string_view text;
  if (id_ && id_->get(text) == simdjson::SUCCESS) {
    return text;
  }
  return std::nullopt;
}

void Frame::classify() {
  simdjson::dom::object object;
  if (root_.get(object) != simdjson::SUCCESS) {
    return;
  }
  std::optional<simdjson::dom::element> id;
  std::optional<simdjson::dom::element> method;
  for (simdjson::dom::key_value_pair field : object) {
    const std::string_view key = field.key;
    if (key == "id") {
      id = field.value;
    } else if (key == "method") {
      method = field.value;
    }
  }
  if (id && !id->is_null()) {
    id_ = id;
    std::string_view text;
    reservedId_ = id->get(text) == simdjson::SUCCESS && isReservedIdText(text);
  }
  std::string_view methodText;
  if (method && method->get(methodText) == simdjson::SUCCESS) {
    method_ = methodText;
    kind_ = id_ ? MessageKind::Request : MessageKind::Notification;
  } else if (!method && id_) {
    kind_ = MessageKind::Response;
  }
}

FrameReader::FrameReader(std::size_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}
FrameReader::FrameReader(FrameReader &&) noexcept = default;
FrameReader &FrameReader::operator=(FrameReader &&) noexcept = default;
FrameReader::~FrameReader() = default;

simdjson::dom::parser &FrameReader::parser() {
  if (!parser_) {
    parser_ = std::make_unique<simdjson::dom::parser>();
  }
  if (parser_->max_depth() != kSimdjsonMaxDepth) {
    resetParser(*parser_);
  }
  return *parser_;
}

Result<std::optional<FrameReader::Header>> FrameReader::readHeader() {
  if (header_) {
    return header_;
  }
  const std::string_view data = buffer_.data();
  if (data.size() < kSeparator.size()) {
    return std::optional<Header>{};
  }
  const std::size_t from = scannedNoSeparator_ > 3 ? scannedNoSeparator_ - 3 : 0;
  const void *hit =
      memmem(data.data() + from, data.size() - from, kSeparator.data(), kSeparator.size());
  if (hit == nullptr) {
    scannedNoSeparator_ = data.size();
    return std::optional<Header>{};
  }
  const auto headerSize = static_cast<std::size_t>(static_cast<const char *>(hit) - data.data());
  scannedNoSeparator_ = headerSize; // no separator before the one just found
  const std::size_t bodyOffset = headerSize + kSeparator.size();
  auto length = announcedLength(data.substr(0, headerSize), bodyOffset);
  if (!length.ok()) {
    return Err{std::move(length).error()};
  }
  header_ = Header{headerSize, bodyOffset, bodyOffset + length.value()};
  return header_;
}

std::size_t FrameReader::headerLimit() const noexcept {
  return std::min(maxFrameBytes_, kMaxHeaderBytes);
}

bool FrameReader::overLimit(const Header &header) const noexcept {
  return header.headerSize > headerLimit() || header.frameSize - header.bodyOffset > maxFrameBytes_;
}

TsgoError FrameReader::overLimitError(bool header) const {
  if (header && maxFrameBytes_ > kMaxHeaderBytes) {
    return TsgoError::codec("jsonrpc frame header over " + std::to_string(kMaxHeaderBytes) +
                            " bytes");
  }
  return TsgoError::codec("jsonrpc frame header or body over " + std::to_string(maxFrameBytes_) +
                          " bytes");
}

Result<std::optional<FrameReader::Header>> FrameReader::completeFrame() {
  auto header = readHeader();
  if (!header.ok()) {
    return Err{std::move(header).error()};
  }
  if (!header.value()) {
    // Everything but the last three bytes, which may start the separator, is header.
    const std::size_t headerSoFar = buffer_.size() - std::min<std::size_t>(buffer_.size(), 3);
    if (headerSoFar > headerLimit()) {
      return Err{overLimitError(true)};
    }
    return std::optional<Header>{};
  }
  const Header extent = *header.value();
  if (overLimit(extent)) {
    return Err{overLimitError(extent.headerSize > headerLimit())};
  }
  if (buffer_.size() < extent.frameSize) {
    return std::optional<Header>{};
  }
  return std::optional<Header>{extent};
}

Result<std::optional<Frame>> FrameReader::next() {
  auto extent = completeFrame();
  if (!extent.ok()) {
    return Err{std::move(extent).error()};
  }
  if (!extent.value()) {
    return std::optional<Frame>{};
  }
  return takeFrame(*extent.value());
}

Result<std::optional<FrameReader::Unparsed>> FrameReader::peek() {
  auto extent = completeFrame();
  if (!extent.ok()) {
    return Err{std::move(extent).error()};
  }
  if (!extent.value()) {
    return std::optional<Unparsed>{};
  }
  const Header &header = *extent.value();
  return std::optional<Unparsed>{
      Unparsed{buffer_.data().substr(0, header.frameSize), header.bodyOffset}};
}

void FrameReader::drop() noexcept {
  if (header_ && buffer_.size() >= header_->frameSize) {
    buffer_.consume(header_->frameSize);
    header_.reset();
    scannedNoSeparator_ = 0;
  }
}

std::optional<std::size_t> FrameReader::announcedFrameSize() const noexcept {
  if (!header_) {
    return std::nullopt;
  }
  return header_->frameSize;
}

Result<std::optional<Frame>> FrameReader::takeFrame(const Header &header) {
  const std::size_t frameSize = header.frameSize;
  // The frame's own copy is what gets parsed, with simdjson's padding behind it: the copy is
  // needed anyway for the Frame to own its bytes, and parsing in place in the receive buffer
  // first measured no faster.
  Frame frame;
  frame.raw_ = std::move(spareBytes_);
  frame.raw_.clear();
  frame.raw_.reserve(frameSize + simdjson::SIMDJSON_PADDING);
  frame.raw_.append(buffer_.data().data(), frameSize);
  frame.raw_.append(simdjson::SIMDJSON_PADDING, '\0');
  frame.size_ = frameSize;
  frame.bodyOffset_ = header.bodyOffset;
  buffer_.consume(frameSize);
  header_.reset();
  scannedNoSeparator_ = 0;
  const std::string_view body = frame.body();

  frame.document_ =
      spareDocument_ ? std::move(spareDocument_) : std::make_unique<simdjson::dom::document>();
  simdjson::dom::parser &parser = this->parser();
  struct ShrinkAfterUse {
    simdjson::dom::parser &parser;
    ~ShrinkAfterUse() {
      if (parser.capacity() > kParserKeepCapacity) {
        resetParser(parser);
      }
    }
  } shrink{parser};
  simdjson::error_code parsed = simdjson::UNINITIALIZED;
  if (parser.max_depth() == kSimdjsonMaxDepth) {
    parsed = parser.parse_into_document(*frame.document_, body.data(), body.size(), false)
                 .get(frame.root_);
    frame.verbatim_ = parsed == simdjson::SUCCESS;
  }
  if (parsed != simdjson::SUCCESS) {
    // The strict reader settles what simdjson refused: integers beyond 64 bits, deep nesting
    // with non-empty innermost containers, and every real error with its position. An accepted
    // body is parsed again from its canonical text so every Frame has a document.
    auto strict = parseJsonStrict(body);
    if (!strict.ok()) {
      return Err{TsgoError::json(bodyParseError(strict.error()))};
    }
    // The strict reader has already applied the depth budget, and the canonical text nests as
    // deep as the body, so this parse uses simdjson's default depth.
    const simdjson::padded_string canonical(writeJson(strict.value()));
    simdjson::dom::parser canonicalParser;
    parsed = canonicalParser
                 .parse_into_document(*frame.document_, canonical.data(), canonical.size(), false)
                 .get(frame.root_);
    if (parsed != simdjson::SUCCESS) {
      return Err{TsgoError::json(bodyParseError(simdjson::error_message(parsed)))};
    }
  }
  frame.classify();
  return std::optional<Frame>{std::move(frame)};
}

void FrameReader::recycle(Frame &&frame) noexcept {
  if (frame.raw_.capacity() <= kRecycleCapacity + simdjson::SIMDJSON_PADDING &&
      frame.raw_.capacity() > spareBytes_.capacity()) {
    spareBytes_ = std::move(frame.raw_);
  }
  if (frame.document_ && frame.document_->capacity() <= kRecycleCapacity &&
      (!spareDocument_ || frame.document_->capacity() > spareDocument_->capacity())) {
    spareDocument_ = std::move(frame.document_);
  }
  Frame gone = std::move(frame); // whatever is left goes now
}

std::string writeFrame(const json &message) {
  // The body is written once, behind room for the longest header, which then moves in right
  // before it: a large body is never held twice.
  constexpr std::size_t kRoom = kHeaderPrefix.size() + 20 + kSeparator.size();
  std::string out;
  out.reserve(kRoom + compactSizeBound(message));
  out.assign(kRoom, ' ');
  writeJsonTo(message, out);
  const std::size_t bodySize = out.size() - kRoom;
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bodySize);
  (void)ec;
  const auto digitCount = static_cast<std::size_t>(end - digits);
  const std::size_t start = kRoom - (kHeaderPrefix.size() + digitCount + kSeparator.size());
  std::size_t at = start;
  out.replace(at, kHeaderPrefix.size(), kHeaderPrefix);
  at += kHeaderPrefix.size();
  out.replace(at, digitCount, digits, digitCount);
  at += digitCount;
  out.replace(at, kSeparator.size(), kSeparator);
  out.erase(0, start);
  return out;
}

} // namespace kestal::framing
