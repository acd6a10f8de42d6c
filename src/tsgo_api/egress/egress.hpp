// The egress rules: what the editor may see of each message tsgo writes. tsgo does not know which
// documents are carriers, so anything it says may name one; decide() looks at one frame and says
// whether the ServeLoop forwards its received bytes, drops it, forwards a cleaned or substitute
// copy, or answers tsgo itself.
//
// Pure functions over one frame and one CarrierKeySet: no state between messages, no lock, no
// I/O. The ServeLoop copies the carrier URIs under their lock, builds the set from the copy and
// calls decide() once per message, in tsgo's order. (The URIs only ever grow, so a set rebuilt
// whenever one is added gives the same decisions at a fraction of the cost for small messages.)
//
// Cost: with no carrier the decision is the classification alone. With carriers it walks the
// frame's parsed document once without converting it (one hash lookup per string that could be
// a key); only a message that has to be rewritten is converted and re-encoded.
#pragma once

#include "tsgo_api/jsonrpc/framing/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestal::egress {

// Methods whose notifications also get the substring test.
inline constexpr std::string_view kLogMethods[] = {"$/logTrace", "window/logTrace",
                                                   "window/logMessage", "window/showMessage"};
inline constexpr std::string_view kApplyEditMethod = "workspace/applyEdit";

// True for the request methods whose withheld answer becomes a null result.
[[nodiscard]] bool isNullResultMethod(std::string_view method) noexcept;

// The carrier keys of the carrier URIs open right now: a flat open-addressing table over one
// buffer of key bytes, so building it costs a few allocations whatever the number of carriers.
class CarrierKeySet {
public:
  CarrierKeySet() = default;

  template <typename Uris> [[nodiscard]] static CarrierKeySet fromUris(const Uris &uris) {
    CarrierKeySet set;
    set.reserve(std::size(uris));
    for (const auto &uri : uris) {
      set.addUri(uri);
    }
    return set;
  }

  void reserve(std::size_t uris);
  // Adds the carrier key of `uri`.
  void addUri(std::string_view uri);

  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // The distinct keys, in the order they were first added.
  [[nodiscard]] std::string_view key(std::size_t i) const noexcept {
    return std::string_view(bytes_).substr(entries_[i].offset, entries_[i].length);
  }
  // The length of the shortest key (SIZE_MAX for an empty set).
  [[nodiscard]] std::size_t minKeyLength() const noexcept { return minKeyLength_; }
  [[nodiscard]] bool containsKey(std::string_view key) const noexcept;
  // True when the carrier key of `text` is in the set; `scratch` is reused between calls.
  // Inline for the common answer: a key is never longer than the text it is made from, and
  // most strings of a message are shorter than any key.
  [[nodiscard]] bool containsKeyOf(std::string_view text, std::string &scratch) const {
    return text.size() >= minKeyLength_ && containsKeyOfLong(text, scratch);
  }

private:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
  };
  static constexpr std::size_t kTailBits = 1024;

  [[nodiscard]] bool containsKeyOfLong(std::string_view text, std::string &scratch) const;
  [[nodiscard]] std::size_t findSlot(std::string_view key, std::uint64_t hash) const noexcept;
  [[nodiscard]] bool tailMayMatch(std::uint64_t tail) const noexcept;
  // Rebuilds the slots for room for at least `keys` keys.
  void grow(std::size_t keys);

  std::string bytes_;                // every key, back to back
  std::vector<Entry> entries_;       // where each key lies in bytes_
  std::vector<std::uint32_t> slots_; // entry index + 1, or 0 for a free slot; size a power of 2
  // Cheap exact rejections before a key is formed or hashed: a key is never longer than the
  // text it comes from, a key of another length cannot be in the set, and (when every key has
  // more than 8 bytes) neither can one whose last 8 bytes no key ends with.
  std::size_t minKeyLength_ = SIZE_MAX;
  std::uint64_t lengthMask_ = 0;               // bit (length % 64)
  std::uint64_t tailFilter_[kTailBits / 64]{}; // bit per hashed 8-byte key ending
};

class EgressOutcome {
public:
  enum class Action { Forward, Drop, ForwardRewritten, ForwardReplacement, AnswerTsgo };

  [[nodiscard]] static EgressOutcome forward() { return EgressOutcome(Action::Forward, {}); }
  [[nodiscard]] static EgressOutcome drop() { return EgressOutcome(Action::Drop, {}); }
  [[nodiscard]] static EgressOutcome forwardRewritten(std::string frame) {
    return EgressOutcome(Action::ForwardRewritten, std::move(frame));
  }
  [[nodiscard]] static EgressOutcome forwardReplacement(std::string frame) {
    return EgressOutcome(Action::ForwardReplacement, std::move(frame));
  }
  [[nodiscard]] static EgressOutcome answerTsgo(std::string frame) {
    return EgressOutcome(Action::AnswerTsgo, std::move(frame));
  }

  [[nodiscard]] Action action() const noexcept { return action_; }
  // The encoded frame to write (rewritten, replacement) or to queue for tsgo (answer); empty for
  // forward and drop.
  [[nodiscard]] const std::string &message() const &noexcept { return message_; }
  [[nodiscard]] std::string takeMessage() && { return std::move(message_); }

private:
  EgressOutcome(Action action, std::string message)
      : action_(action), message_(std::move(message)) {}

  Action action_;
  std::string message_;
};

// The egress decision for one message from tsgo. `rememberedMethod` is the method of the editor
// request that this answers, when the editor sent one and did not cancel it.
//
// A forwarded frame keeps its received bytes, and those keep every repeated member name, so a
// carrier named only in a repeated member counts as a mention although the parsed value keeps
// the last one. Cleaning works on the parsed value, which is also what a rewritten frame is
// encoded from.
[[nodiscard]] EgressOutcome decide(const framing::Frame &message,
                                   std::optional<std::string_view> rememberedMethod,
                                   const CarrierKeySet &keys);

// The shim's own answer to a request from tsgo that the editor must not see: {"applied": false}
// for "workspace/applyEdit", the failed answer (-32803 "request failed") for anything else. The id
// is the request's (null when it has none). Returns the encoded frame.
[[nodiscard]] std::string shimAnswer(const framing::Frame &request);

// Mention tests, exposed for the relay's tests and benchmarks. exactMention: some string (member
// name or value, repeated members included) has its carrier key in the set. textMention: some
// string value contains a key after percent-decoding, backslashes to slashes and lower-casing the
// drive letters.
[[nodiscard]] bool exactMention(const framing::Frame &message, const CarrierKeySet &keys);
[[nodiscard]] bool textMention(const framing::Frame &message, const CarrierKeySet &keys);

} // namespace kestal::egress
