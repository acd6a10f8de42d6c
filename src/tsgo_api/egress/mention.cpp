#include "tsgo_api/egress/mention.hpp"

#include "span/uri/uri.hpp"
#include "tsgo_api/egress/whole_path.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kestal::egress {
namespace {

using nlohmann::json;

// Reused by every walk on this thread, so a walk allocates only while the buffers still grow.
struct Scratch {
  std::string key;
  std::string decoded;
  std::string normalised;
  std::string unescaped;
};

Scratch &threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isLocalhostAt(std::string_view text, std::size_t at) {
  constexpr std::string_view kLocalhost = "localhost";
  if (text.size() < at + kLocalhost.size() + 1 || text[at + kLocalhost.size()] != '/') {
    return false;
  }
  for (std::size_t i = 0; i < kLocalhost.size(); ++i) {
    const char c = text[at + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != kLocalhost[i]) {
      return false;
    }
  }
  return true;
}

// Percent-decoded (when that gives UTF-8), backslashes as slashes, "file://localhost/" as
// "file:///" (the same local path), and every "X:/" that starts the text or follows a byte that
// is not an ASCII letter or digit with X in lower case. Bytes are as good as characters here: no
// byte of a multi-byte character is an ASCII letter or digit.
std::string_view normaliseText(std::string_view text, Scratch &scratch) {
  const std::string_view decoded = uri::percentDecode(text, scratch.decoded);
  std::string &out = scratch.normalised;
  out.assign(decoded);
  std::replace(out.begin(), out.end(), '\\', '/');
  constexpr std::string_view kFileScheme = "file://";
  for (std::size_t at = out.find(kFileScheme); at != std::string::npos;
       at = out.find(kFileScheme, at + 1)) {
    if (isLocalhostAt(out, at + kFileScheme.size())) {
      out.erase(at + kFileScheme.size(), 9);
    }
  }
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    if ((i == 0 || !isAsciiAlnum(out[i - 1])) && isAsciiLetter(out[i]) && out[i + 1] == ':' &&
        out[i + 2] == '/') {
      if (out[i] >= 'A' && out[i] <= 'Z') {
        out[i] = static_cast<char>(out[i] + ('a' - 'A'));
      }
      i += 2;
    }
  }
  return out;
}

// Whether the normalised text names a key as a whole path: a file's path, so neither more of a
// name nor more of a path may follow it.
bool namesKey(std::string_view normal, const CarrierKeySet &keys) {
  if (normal.size() < keys.minKeyLength()) {
    return false;
  }
  return anyWholeSpan(
      normal, keys.lengths(), PathEnd::NameAndPath,
      [&](std::size_t at) { return keys.mayStartWith(normal[at]) && startsAbsolute(normal, at); },
      [&](std::string_view span) { return keys.containsKey(span); });
}

// What a string test wants to look at.
enum class Strings { NamesAndValues, ValuesOnly };

// The frame reader builds a frame's document from the received body, repeated member names
// included, except when its fast parser refuses the body (integers beyond 64 bits, 127 levels of
// nesting, a failed allocation): then the document comes from the strict reader's canonical text,
// where a repeated name keeps only its last value and every object's members are in strictly
// ascending order. So an object whose members are not strictly ascending proves the document was
// made from the received bytes. tsgo writes members in its structs' order ("jsonrpc" before "id",
// "uri" before "diagnostics"), which gives that proof within the first few members. A document
// without it has its test run over the received bytes as well.
//
// DomWalk: depth-first over a parsed document; `test` is asked about each string and a true
// answer ends the walk.
template <typename Test> class DomWalk {
public:
  DomWalk(Strings strings, Test &test) : strings_(strings), test_(test) {}

  bool run(simdjson::dom::element root) { return visit(root); }
  // True once some object's members were seen out of strictly ascending order.
  [[nodiscard]] bool verbatim() const { return verbatim_; }

private:
  bool visit(simdjson::dom::element value) {
    using simdjson::dom::element_type;
    switch (value.type()) {
    case element_type::STRING:
      return test_(value.get_string().value_unsafe());
    case element_type::ARRAY:
      return visitArray(value.get_array().value_unsafe());
    case element_type::OBJECT:
      return visitObject(value.get_object().value_unsafe());
    default:
      return false;
    }
  }

  // The containers arrive as named parameters: iterating the temporaries trips g++ 12's
  // dangling-pointer warning.
  bool visitArray(simdjson::dom::array array) {
    for (simdjson::dom::element child : array) {
      if (visit(child)) {
        return true;
      }
    }
    return false;
  }

  bool visitObject(simdjson::dom::object object) {
    std::optional<std::string_view> previous;
    for (simdjson::dom::key_value_pair field : object) {
      if (!verbatim_) {
        verbatim_ = previous && !(*previous < field.key);
        previous = field.key;
      }
      if (strings_ == Strings::NamesAndValues && test_(field.key)) {
        return true;
      }
      if (visit(field.value)) {
        return true;
      }
    }
    return false;
  }

  Strings strings_;
  Test &test_;
  bool verbatim_ = false;
};

// The text of a JSON string token's inside (between its quotes). The body already passed the
// frame reader, so escapes are well formed; anything odd is kept as it stands.
std::string_view unescape(std::string_view raw, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\\') {
      if (const auto end = framing::decodeJsonEscape(raw, i + 1, out); end.ok()) {
        i = end.value();
        continue;
      }
    }
    out.push_back(raw[i++]);
  }
  return out;
}

// Every string token of a JSON text, in order; a token followed by ':' is a member name. Outside
// strings a quotation mark only ever opens one, so no full parse is needed.
template <typename Test>
bool scanBodyStrings(std::string_view body, Strings strings, Test &test, std::string &buffer) {
  std::size_t at = 0;
  while (at < body.size()) {
    const auto *quote =
        static_cast<const char *>(std::memchr(body.data() + at, '"', body.size() - at));
    if (quote == nullptr) {
      return false;
    }
    const std::size_t start = static_cast<std::size_t>(quote - body.data()) + 1;
    std::size_t end = start;
    bool escaped = false;
    while (end < body.size() && body[end] != '"') {
      if (body[end] == '\\') {
        escaped = true;
        ++end;
      }
      ++end;
    }
    if (end >= body.size()) {
      return false;
    }
    std::size_t next = end + 1;
    while (next < body.size() &&
           (body[next] == ' ' || body[next] == '\t' || body[next] == '\n' || body[next] == '\r')) {
      ++next;
    }
    const bool isName = next < body.size() && body[next] == ':';
    if (!isName || strings == Strings::NamesAndValues) {
      const std::string_view raw = body.substr(start, end - start);
      if (test(escaped ? unescape(raw, buffer) : raw)) {
        return true;
      }
    }
    at = end + 1;
  }
  return false;
}

// Runs `test` over the strings of the frame as the editor would receive it.
template <typename Test>
bool anyString(const framing::Frame &message, Strings strings, Test &test, Scratch &scratch) {
  DomWalk<Test> walk(strings, test);
  if (walk.run(message.root())) {
    return true;
  }
  return !walk.verbatim() && scanBodyStrings(message.body(), strings, test, scratch.unescaped);
}

} // namespace

// Exact mention over a parsed value: member names and string values at any depth.
bool valueMention(const json &value, const CarrierKeySet &keys, std::string &scratch) {
  switch (value.type()) {
  case json::value_t::string:
    return keys.containsKeyOf(*value.get_ptr<const json::string_t *>(), scratch);
  case json::value_t::array:
    for (const json &item : *value.get_ptr<const json::array_t *>()) {
      if (valueMention(item, keys, scratch)) {
        return true;
      }
    }
    return false;
  case json::value_t::object:
    for (const auto &[name, member] : *value.get_ptr<const json::object_t *>()) {
      if (keys.containsKeyOf(name, scratch) || valueMention(member, keys, scratch)) {
        return true;
      }
    }
    return false;
  default:
    return false;
  }
}

bool exactMention(const framing::Frame &message, const CarrierKeySet &keys) {
  if (keys.empty()) {
    return false;
  }
  Scratch &scratch = threadScratch();
  auto test = [&](std::string_view text) { return keys.containsKeyOf(text, scratch.key); };
  // Names and values alike, and every string is the body's own: one pass over the document
  // answers without walking it (every message from tsgo is asked this while carriers are open).
  if (message.documentIsVerbatim()) {
    const std::optional<std::string_view> strings = message.storedStrings();
    if (strings && !keys.mayHoldKeyOf(*strings)) {
      return false;
    }
    return message.anyString(keys.minKeyLength(), test);
  }
  return anyString(message, Strings::NamesAndValues, test, scratch);
}

bool textMention(const framing::Frame &message, const CarrierKeySet &keys,
                 const CarrierFolderIndex &folders) {
  if (keys.empty()) {
    return false;
  }
  Scratch &scratch = threadScratch();
  auto test = [&](std::string_view text) {
    const std::string_view normal = normaliseText(text, scratch);
    return namesKey(normal, keys) || folders.namedIn(normal);
  };
  return anyString(message, Strings::ValuesOnly, test, scratch);
}

bool reservedIdMention(const framing::Frame &message) {
  auto test = [](std::string_view text) {
    return text.find(framing::kReservedIdPrefix) != std::string_view::npos;
  };
  return anyString(message, Strings::ValuesOnly, test, threadScratch());
}

} // namespace kestal::egress
