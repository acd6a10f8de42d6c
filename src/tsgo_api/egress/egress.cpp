#include "tsgo_api/egress/egress.hpp"
#include "support/hex.hpp"
#include "support/quoted.hpp"

#include "span/uri/uri.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace kestal::egress {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 39> kNullResultMethods = {
    "textDocument/hover",
    "textDocument/declaration",
    "textDocument/definition",
    "textDocument/typeDefinition",
    "textDocument/implementation",
    "textDocument/references",
    "textDocument/documentHighlight",
    "textDocument/documentSymbol",
    "textDocument/moniker",
    "textDocument/linkedEditingRange",
    "textDocument/completion",
    "textDocument/signatureHelp",
    "textDocument/codeAction",
    "textDocument/codeLens",
    "textDocument/documentLink",
    "textDocument/formatting",
    "textDocument/rangeFormatting",
    "textDocument/onTypeFormatting",
    "textDocument/willSaveWaitUntil",
    "textDocument/rename",
    "textDocument/prepareRename",
    "textDocument/foldingRange",
    "textDocument/selectionRange",
    "textDocument/prepareCallHierarchy",
    "callHierarchy/incomingCalls",
    "callHierarchy/outgoingCalls",
    "textDocument/prepareTypeHierarchy",
    "typeHierarchy/supertypes",
    "typeHierarchy/subtypes",
    "textDocument/semanticTokens/full",
    "textDocument/semanticTokens/full/delta",
    "textDocument/semanticTokens/range",
    "textDocument/inlayHint",
    "textDocument/inlineValue",
    "workspace/symbol",
    "workspace/executeCommand",
    "workspace/willCreateFiles",
    "workspace/willRenameFiles",
    "workspace/willDeleteFiles",
};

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

// Percent-decoded (when that gives UTF-8), backslashes as slashes, and every "X:/" that starts
// the text or follows a byte that is not an ASCII letter or digit with X in lower case. Bytes are
// as good as characters here: no byte of a multi-byte character is an ASCII letter or digit.
std::string_view normaliseText(std::string_view text, Scratch &scratch) {
  const std::string_view decoded = uri::percentDecode(text, scratch.decoded);
  std::string &out = scratch.normalised;
  out.assign(decoded);
  std::replace(out.begin(), out.end(), '\\', '/');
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

bool containsAnyKey(std::string_view text, const CarrierKeySet &keys, Scratch &scratch) {
  // Normalising never makes a text longer.
  if (text.size() < keys.minKeyLength()) {
    return false;
  }
  const std::string_view normal = normaliseText(text, scratch);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys.key(i);
    if (key.empty() || memmem(normal.data(), normal.size(), key.data(), key.size()) != nullptr) {
      return true;
    }
  }
  return false;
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

bool readHex4(std::string_view s, std::size_t at, std::uint32_t &out) {
  if (at + 4 > s.size()) {
    return false;
  }
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = support::hexDigitValue(s[at + k]);
    if (digit < 0) {
      return false;
    }
    out = out * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

// The text of a JSON string token's inside (between its quotes). The body already passed the
// frame reader, so escapes are well formed; anything odd is kept as it stands.
std::string_view unescape(std::string_view raw, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char c = raw[++i];
    switch (c) {
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      std::uint32_t cp = 0;
      if (!readHex4(raw, i + 1, cp)) {
        out.push_back('\\');
        out.push_back('u');
        break;
      }
      i += 4;
      std::uint32_t low = 0;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < raw.size() && raw[i + 1] == '\\' &&
          raw[i + 2] == 'u' && readHex4(raw, i + 3, low) && low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
      support::appendUtf8(out, cp);
      break;
    }
    default: // '"', '\\', '/'
      out.push_back(c);
      break;
    }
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

// Exact mention over a parsed value: member names and string values at any depth.
bool jsonMention(const json &value, const CarrierKeySet &keys, std::string &scratch) {
  switch (value.type()) {
  case json::value_t::string:
    return keys.containsKeyOf(*value.get_ptr<const json::string_t *>(), scratch);
  case json::value_t::array:
    for (const json &item : *value.get_ptr<const json::array_t *>()) {
      if (jsonMention(item, keys, scratch)) {
        return true;
      }
    }
    return false;
  case json::value_t::object:
    for (const auto &[name, member] : *value.get_ptr<const json::object_t *>()) {
      if (keys.containsKeyOf(name, scratch) || jsonMention(member, keys, scratch)) {
        return true;
      }
    }
    return false;
  default:
    return false;
  }
}

// Keeps the elements without a mention, in their order.
void keepUnmentioned(json::array_t &items, const CarrierKeySet &keys, std::string &scratch) {
  std::erase_if(items, [&](const json &item) { return jsonMention(item, keys, scratch); });
}

json idOf(const framing::Frame &message) {
  const std::optional<simdjson::dom::element> id = message.member("id");
  return id ? framing::toJson(*id) : json(nullptr);
}

json nullAnswer(json id) { return framing::makeSuccessResponse(std::move(id), nullptr); }

json failedAnswer(json id) {
  return framing::makeErrorResponse(std::move(id), framing::kRequestFailed,
                                    framing::kRequestFailedMessage);
}

// What the editor gets instead of an answer it must not see.
EgressOutcome replacement(const framing::Frame &message,
                          std::optional<std::string_view> rememberedMethod) {
  if (!rememberedMethod) {
    return EgressOutcome::drop();
  }
  json id = idOf(message);
  return EgressOutcome::forwardReplacement(framing::writeFrame(isNullResultMethod(*rememberedMethod)
                                                                   ? nullAnswer(std::move(id))
                                                                   : failedAnswer(std::move(id))));
}

// An answer to an editor request that mentions a carrier: drop the mentioning parts of its
// result where the result has a known list shape, otherwise replace it.
EgressOutcome cleanAnswer(const framing::Frame &message,
                          std::optional<std::string_view> rememberedMethod,
                          const CarrierKeySet &keys, Scratch &scratch) {
  json cleaned = message.toJson();
  const auto result = cleaned.find("result");
  if (result == cleaned.end()) {
    return replacement(message, rememberedMethod);
  }
  if (auto *object = result->get_ptr<json::object_t *>()) {
    const auto changes = object->find("changes");
    const auto documentChanges = object->find("documentChanges");
    if (changes != object->end() || documentChanges != object->end()) {
      // Member values of "changes" stay whole; the final check catches a mention inside them.
      if (changes != object->end()) {
        if (auto *byUri = changes->second.get_ptr<json::object_t *>()) {
          std::erase_if(*byUri, [&](const auto &member) {
            return keys.containsKeyOf(member.first, scratch.key);
          });
        }
      }
      if (documentChanges != object->end()) {
        if (auto *list = documentChanges->second.get_ptr<json::array_t *>()) {
          keepUnmentioned(*list, keys, scratch.key);
        }
      }
    } else if (const auto items = object->find("items");
               items != object->end() && items->second.is_array()) {
      keepUnmentioned(*items->second.get_ptr<json::array_t *>(), keys, scratch.key);
    } else {
      return replacement(message, rememberedMethod);
    }
  } else if (auto *list = result->get_ptr<json::array_t *>()) {
    keepUnmentioned(*list, keys, scratch.key);
  } else {
    return replacement(message, rememberedMethod);
  }
  if (jsonMention(cleaned, keys, scratch.key)) {
    return replacement(message, rememberedMethod);
  }
  return EgressOutcome::forwardRewritten(framing::writeFrame(cleaned));
}

std::uint64_t load8(const char *at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// True when some byte of `word` equals `byte` (the classic zero-byte test).
bool hasByte(std::uint64_t word, char byte) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(byte));
  return ((x - kOnes) & ~x & kHighs) != 0;
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

std::size_t tailBit(std::uint64_t tail) { return static_cast<std::size_t>(mix(tail) >> 54); }

// Length, beginning, middle and end: enough to spread paths that share a directory.
std::uint64_t hashKey(std::string_view key) {
  const std::size_t n = key.size();
  std::uint64_t h = mix(n + 0x9e3779b97f4a7c15ULL);
  if (n >= 8) {
    h = mix(h ^ load8(key.data()));
    h = mix(h ^ load8(key.data() + n / 2 - 4));
    h = mix(h ^ load8(key.data() + n - 8));
  } else {
    std::uint64_t word = 0;
    std::memcpy(&word, key.data(), n);
    h = mix(h ^ word);
  }
  return h;
}

bool isLogMethod(std::string_view method) {
  return std::find(std::begin(kLogMethods), std::end(kLogMethods), method) != std::end(kLogMethods);
}

} // namespace

bool isNullResultMethod(std::string_view method) noexcept {
  return std::find(kNullResultMethods.begin(), kNullResultMethods.end(), method) !=
         kNullResultMethods.end();
}

void CarrierKeySet::reserve(std::size_t uris) {
  entries_.reserve(uris);
  bytes_.reserve(uris * 64);
  if (slots_.size() < 2 * uris) {
    grow(uris);
  }
}

void CarrierKeySet::addUri(std::string_view uri) {
  std::string scratch;
  const std::string_view key = uri::carrierKey(uri, scratch);
  const std::uint64_t hash = hashKey(key);
  if (!slots_.empty() && slots_[findSlot(key, hash)] != 0) {
    return;
  }
  entries_.push_back(
      {static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(key.size())});
  bytes_.append(key);
  // At most half full, so probes stay short and a free slot always ends them.
  if (slots_.size() < 2 * entries_.size()) {
    grow(entries_.size());
  } else {
    slots_[findSlot(key, hash)] = static_cast<std::uint32_t>(entries_.size());
  }
  minKeyLength_ = std::min(minKeyLength_, key.size());
  lengthMask_ |= std::uint64_t{1} << (key.size() % 64);
  if (key.size() >= 8) {
    const std::size_t bit = tailBit(load8(key.data() + key.size() - 8));
    tailFilter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

void CarrierKeySet::grow(std::size_t keys) {
  std::size_t size = 16;
  while (size < 2 * keys) {
    size *= 2;
  }
  slots_.assign(size, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view k = key(i);
    slots_[findSlot(k, hashKey(k))] = static_cast<std::uint32_t>(i + 1);
  }
}

// The slot that holds `key`, or the free slot where it would go.
std::size_t CarrierKeySet::findSlot(std::string_view key, std::uint64_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0 || this->key(entry - 1) == key) {
      return slot;
    }
  }
}

bool CarrierKeySet::tailMayMatch(std::uint64_t tail) const noexcept {
  const std::size_t bit = tailBit(tail);
  return (tailFilter_[bit / 64] >> (bit % 64) & 1) != 0;
}

bool CarrierKeySet::containsKey(std::string_view key) const noexcept {
  if (entries_.empty() || (lengthMask_ >> (key.size() % 64) & 1) == 0) {
    return false;
  }
  if (minKeyLength_ >= 8 && (key.size() < 8 || !tailMayMatch(load8(key.data() + key.size() - 8)))) {
    return false;
  }
  return slots_[findSlot(key, hashKey(key))] != 0;
}

bool CarrierKeySet::containsKeyOfLong(std::string_view text, std::string &scratch) const {
  const std::size_t n = text.size();
  // Forming the key only changes the last 8 bytes of a text through a percent escape among its
  // last 10 bytes or a backslash among its last 8 (the drive letter is further in front when
  // every key is longer than 8 bytes). Without those, the text's own ending must be a key's.
  if (minKeyLength_ > 8) {
    const std::uint64_t tail = load8(text.data() + n - 8);
    if (!hasByte(tail, '%') && !hasByte(tail, '\\') && text[n - 9] != '%' &&
        (n < 10 || text[n - 10] != '%') && !tailMayMatch(tail)) {
      return false;
    }
  }
  return containsKey(uri::carrierKey(text, scratch));
}

bool exactMention(const framing::Frame &message, const CarrierKeySet &keys) {
  if (keys.empty()) {
    return false;
  }
  Scratch &scratch = threadScratch();
  auto test = [&](std::string_view text) { return keys.containsKeyOf(text, scratch.key); };
  return anyString(message, Strings::NamesAndValues, test, scratch);
}

bool textMention(const framing::Frame &message, const CarrierKeySet &keys) {
  if (keys.empty()) {
    return false;
  }
  Scratch &scratch = threadScratch();
  auto test = [&](std::string_view text) { return containsAnyKey(text, keys, scratch); };
  return anyString(message, Strings::ValuesOnly, test, scratch);
}

EgressOutcome decide(const framing::Frame &message,
                     std::optional<std::string_view> rememberedMethod, const CarrierKeySet &keys) {
  if (keys.empty()) {
    return EgressOutcome::forward();
  }
  const std::optional<std::string_view> method = message.method();
  if (method && isLogMethod(*method) && textMention(message, keys)) {
    return EgressOutcome::drop();
  }
  if (!exactMention(message, keys)) {
    return EgressOutcome::forward();
  }
  // Notifications, and anything else without an id, simply disappear.
  if (!message.hasId()) {
    return EgressOutcome::drop();
  }
  // A request to the editor (whatever its "method" holds): the editor never sees it.
  if (message.member("method")) {
    return EgressOutcome::answerTsgo(shimAnswer(message));
  }
  return cleanAnswer(message, rememberedMethod, keys, threadScratch());
}

std::string shimAnswer(const framing::Frame &request) {
  json id = idOf(request);
  const std::optional<std::string_view> method = request.method();
  if (method && *method == kApplyEditMethod) {
    return framing::writeFrame(framing::makeSuccessResponse(std::move(id), {{"applied", false}}));
  }
  return framing::writeFrame(failedAnswer(std::move(id)));
}

} // namespace kestal::egress
