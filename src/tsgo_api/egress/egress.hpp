// The egress rules: what the editor may see of each message tsgo writes. tsgo does not know which
// documents are carriers, so anything it says may name one; decide() looks at one frame and says
// whether the ServeLoop forwards its received bytes, drops it, forwards a cleaned or substitute
// copy, or answers tsgo itself.
//
// Functions over one frame, the CarrierKeySet and the CarrierFolderIndex: no lock, no I/O. The
// ServeLoop calls decide() once per message, in tsgo's order, under the lock of the relay's
// documents, which hold the set and the index and keep them up to date as carriers open and the
// editor opens documents: a carrier opened a moment ago already counts for the next message, and
// a decision never copies or rebuilds either. The one memory between messages is
// WithheldProgress, owned by the ServeLoop.
//
// Cost: with no carrier the decision is the classification alone. With carriers it walks the
// frame's parsed document once without converting it (one hash lookup per string that could be
// a key); only a message that has to be rewritten is converted and re-encoded.
#pragma once

#include "tsgo_api/egress/carrier_folders.hpp"
#include "tsgo_api/egress/carrier_key_set.hpp"
#include "tsgo_api/egress/mention.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace kestal::egress {

// Methods whose notifications also get the text tests: the carriers and their folders named
// anywhere in a string value, and the shim's own request ids.
inline constexpr std::string_view kLogMethods[] = {"$/logTrace", "window/logTrace",
                                                   "window/logMessage", "window/showMessage"};
inline constexpr std::string_view kProgressMethod = "$/progress";
inline constexpr std::string_view kApplyEditMethod = "workspace/applyEdit";

// True for the log methods and "$/progress": the messages that get the text tests and so need
// the EditorView.
[[nodiscard]] bool searchesText(std::string_view method) noexcept;

// The tokens of the progress whose "begin" the editor did not get: their "report" and "end"
// stay back too, so the editor never sees half a progress. A token is forgotten at its "end".
class WithheldProgress {
public:
  void withhold(std::string token) { tokens_.insert(std::move(token)); }
  [[nodiscard]] bool withheld(std::string_view token) const {
    return tokens_.find(std::string(token)) != tokens_.end();
  }
  void forget(std::string_view token) { tokens_.erase(std::string(token)); }
  [[nodiscard]] std::size_t size() const noexcept { return tokens_.size(); }

private:
  std::unordered_set<std::string> tokens_; // compact JSON text of each token
};

// True for the request methods whose withheld answer becomes a null result.
[[nodiscard]] bool isNullResultMethod(std::string_view method) noexcept;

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
//
// Log messages and progress are withheld when a string value names a carrier or a carrier's
// folder as a whole path (see CarrierFolderIndex), or holds an id of the shim's own. Without
// `progress` a withheld begin is not remembered.
[[nodiscard]] EgressOutcome decide(const framing::Frame &message,
                                   std::optional<std::string_view> rememberedMethod,
                                   const CarrierKeySet &keys, const CarrierFolderIndex &folders,
                                   WithheldProgress *progress);
// The same with the folder index built for this one decision from what `editor` uses (tests and
// the fuzz target).
[[nodiscard]] EgressOutcome decide(const framing::Frame &message,
                                   std::optional<std::string_view> rememberedMethod,
                                   const CarrierKeySet &keys, const EditorView &editor = {},
                                   WithheldProgress *progress = nullptr);

// The shim's own answer to a request from tsgo that the editor must not see: {"applied": false}
// for "workspace/applyEdit", the failed answer (-32803 "request failed") for anything else. The id
// is the request's (null when it has none). Returns the encoded frame.
[[nodiscard]] std::string shimAnswer(const framing::Frame &request);

} // namespace kestal::egress
