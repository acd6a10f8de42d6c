// Feeds arbitrary bytes to the frame reader, as one body and as a stream fed whole and in
// pieces. Checks that it never crashes, never takes a partial frame, leaves the buffer alone on
// need-more and header errors, gives the same outcomes however the bytes are split, and that
// every frame re-reads identically, re-encodes to a frame that reads back to the same value and
// agrees with the strict reader (so the fast path accepts nothing the rules refuse), and that the
// one-pass string scan sees the strings a walk of the document sees.
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestal::framing;

#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                      \
      std::abort();                                                                                \
    }                                                                                              \
  } while (false)

std::string facts(const Frame &frame) {
  std::string out = std::to_string(static_cast<int>(frame.kind()));
  out += frame.root().is_object() ? "o" : "-";
  out += frame.hasReservedId() ? "r" : "-";
  out += frame.member("result") ? "R" : "-";
  out += frame.member("error") ? "E" : "-";
  out += "|" + frame.idKey().value_or("<none>");
  out += "|" + std::string(frame.method().value_or("<none>"));
  return out;
}

// The kind worked out from the converted value, independently of the frame's own reading.
MessageKind kindFromJson(const nlohmann::json &message) {
  if (!message.is_object()) {
    return MessageKind::Malformed;
  }
  const auto id = message.find("id");
  const auto method = message.find("method");
  const bool hasId = id != message.end() && !id->is_null();
  if (method != message.end()) {
    if (!method->is_string()) {
      return MessageKind::Malformed;
    }
    return hasId ? MessageKind::Request : MessageKind::Notification;
  }
  return hasId ? MessageKind::Response : MessageKind::Malformed;
}

// The same facts worked out from the converted value.
std::string factsFromJson(const nlohmann::json &message) {
  std::string out = std::to_string(static_cast<int>(kindFromJson(message)));
  const bool object = message.is_object();
  out += object ? "o" : "-";
  const auto id = object ? message.find("id") : message.end();
  const bool hasId = object && id != message.end() && !id->is_null();
  out +=
      hasId && id->is_string() && isReservedIdText(id->get_ref<const std::string &>()) ? "r" : "-";
  out += object && message.contains("result") ? "R" : "-";
  out += object && message.contains("error") ? "E" : "-";
  out += "|" + (hasId ? idKey(*id) : std::string("<none>"));
  const auto method = object ? message.find("method") : message.end();
  out += "|" + (object && method != message.end() && method->is_string()
                    ? method->get_ref<const std::string &>()
                    : std::string("<none>"));
  return out;
}

// Member names and string values in document order.
void walkStrings(simdjson::dom::element value, std::size_t minLength,
                 std::vector<std::string> &out) {
  switch (value.type()) {
  case simdjson::dom::element_type::STRING:
    if (value.get_string().value_unsafe().size() >= minLength) {
      out.emplace_back(value.get_string().value_unsafe());
    }
    break;
  case simdjson::dom::element_type::ARRAY: {
    // Named first: the range of a temporary result would not outlive the loop's start.
    const simdjson::dom::array array = value.get_array().value_unsafe();
    for (simdjson::dom::element child : array) {
      walkStrings(child, minLength, out);
    }
    break;
  }
  case simdjson::dom::element_type::OBJECT: {
    const simdjson::dom::object object = value.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair field : object) {
      if (field.key.size() >= minLength) {
        out.emplace_back(field.key);
      }
      walkStrings(field.value, minLength, out);
    }
    break;
  }
  default:
    break;
  }
}

Frame readWhole(std::string_view bytes) {
  FrameReader reader;
  reader.append(bytes);
  auto read = reader.next();
  CHECK(read.ok() && read.value());
  CHECK(reader.buffered().empty());
  return std::move(*read.value());
}

void checkFrame(const Frame &frame) {
  const std::string value = writeJson(frame.toJson());

  // The bytes alone are one complete frame that reads the same.
  const Frame again = readWhole(frame.bytes());
  CHECK(again.bytes() == frame.bytes());
  CHECK(writeJson(again.toJson()) == value);
  CHECK(facts(again) == facts(frame));

  // The fast path agrees with the strict reader, and the hot-path facts with the tree.
  auto strict = parseJsonStrict(frame.body());
  CHECK(strict.ok());
  CHECK(writeJson(strict.value()) == value);
  CHECK(facts(frame) == factsFromJson(strict.value()));

  // The one-pass string scan sees what a walk of the document sees.
  if (frame.documentIsVerbatim()) {
    for (const std::size_t minLength : {0, 6}) {
      std::vector<std::string> walked;
      walkStrings(frame.root(), minLength, walked);
      std::vector<std::string> scanned;
      CHECK(!frame.anyString(minLength, [&](std::string_view text) {
        scanned.emplace_back(text);
        return false;
      }));
      CHECK(scanned == walked);
    }
    // The stored strings, when known, read back one after another as the same strings.
    if (const std::optional<std::string_view> stored = frame.storedStrings()) {
      std::vector<std::string> walked;
      walkStrings(frame.root(), 0, walked);
      std::vector<std::string> unpacked;
      for (std::size_t at = 0; at < stored->size();) {
        std::uint32_t length;
        CHECK(at + sizeof length <= stored->size());
        std::memcpy(&length, stored->data() + at, sizeof length);
        at += sizeof length;
        CHECK(at + length <= stored->size());
        unpacked.emplace_back(stored->substr(at, length));
        at += length + 1; // and the NUL
      }
      CHECK(unpacked == walked);
    }
  }

  // Re-encoded, it reads back to the same value.
  const std::string encoded = writeFrame(frame.toJson());
  const Frame reread = readWhole(encoded);
  CHECK(reread.bytes() == encoded);
  CHECK(writeJson(reread.toJson()) == value);
}

// Reads until need-more or a header error; records "F<value>", "J<text>" or "C<text>".
void drain(FrameReader &reader, std::vector<std::string> &out, bool check) {
  for (;;) {
    const std::string before(reader.buffered());
    auto read = reader.next();
    if (!read.ok()) {
      if (read.error().kind() == TsgoError::Kind::Codec) {
        CHECK(reader.buffered() == before);
        if (out.empty() || out.back() != "C" + read.error().text()) {
          out.push_back("C" + read.error().text());
        }
        return;
      }
      CHECK(read.error().kind() == TsgoError::Kind::Json);
      CHECK(reader.buffered().size() < before.size());
      CHECK(std::string_view(before).ends_with(reader.buffered()));
      out.push_back("J" + read.error().text());
      continue;
    }
    if (!read.value()) {
      CHECK(reader.buffered() == before);
      return;
    }
    const Frame &frame = *read.value();
    CHECK(!frame.bytes().empty());
    CHECK(std::string_view(before).starts_with(frame.bytes()));
    CHECK(reader.buffered() == std::string_view(before).substr(frame.bytes().size()));
    if (check) {
      checkFrame(frame);
    }
    out.push_back("F" + writeJson(frame.toJson()));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);

  // The input as one body: the reader's verdict is the strict reader's, message included.
  {
    FrameReader one;
    one.append("Content-Length: " + std::to_string(size) + "\r\n\r\n");
    one.append(input);
    auto read = one.next();
    auto strict = parseJsonStrict(input);
    CHECK(one.buffered().empty());
    if (strict.ok()) {
      CHECK(read.ok() && read.value());
      checkFrame(*read.value());
    } else {
      CHECK(!read.ok());
      CHECK(read.error() == TsgoError::json("jsonrpc body parse: " + strict.error()));
    }
  }

  FrameReader whole;
  whole.append(input);
  std::vector<std::string> wanted;
  drain(whole, wanted, true);

  // The same bytes in pieces whose sizes come from the input itself.
  FrameReader pieces;
  std::vector<std::string> got;
  std::uint32_t state = 2166136261U;
  for (unsigned char c : input) {
    state = (state ^ c) * 16777619U;
  }
  for (std::size_t at = 0; at < size;) {
    state = state * 1103515245U + 12345U;
    const std::size_t n = std::min<std::size_t>(size - at, 1 + (state >> 16) % 64);
    pieces.append(input.substr(at, n));
    at += n;
    drain(pieces, got, false);
  }
  if (size == 0) {
    drain(pieces, got, false);
  }
  CHECK(got == wanted);
  CHECK(pieces.buffered() == whole.buffered());
  return 0;
}
