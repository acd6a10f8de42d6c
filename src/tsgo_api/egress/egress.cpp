/*
 * Decides what becomes of one message from tsgo to the editor: passed on, rewritten, replaced,
 * dropped, or answered back to tsgo. decide runs the text rules for log and progress messages
 * first, then the exact test for carrier mentions. A message that fails the exact test is handled
 * by its shape: notifications vanish, requests get shimAnswer, and answers go through cleanAnswer,
 * which falls back to replacement when filtering is not enough. The one state carried between
 * messages is the caller's WithheldProgress, the tokens whose "begin" the editor did not get.
 */
#include "tsgo_api/egress/egress.hpp"

#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <algorithm>
#include <array>

namespace kestal::egress {
namespace {

using nlohmann::json;

// The protocol lets these requests answer null, so the editor can take a withheld answer as
// "nothing found". The array size must match the list: spare entries would be empty strings, which
// an empty method name would match.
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

// Keeps the elements without a mention, in their order.
void keepUnmentioned(json::array_t &items, const CarrierKeySet &keys, std::string &scratch) {
  std::erase_if(items, [&](const json &item) { return valueMention(item, keys, scratch); });
}

json idOf(const framing::Frame &message) {
  // A message without an id gets a null id.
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
  // The answer keeps the request's id, so the editor's request still ends. A method outside the
  // null list, such as "textDocument/diagnostic", gets the error instead, as null may not be a
  // valid result for it.
  json id = idOf(message);
  return EgressOutcome::forwardReplacement(framing::writeFrame(isNullResultMethod(*rememberedMethod)
                                                                   ? nullAnswer(std::move(id))
                                                                   : failedAnswer(std::move(id))));
}

// An answer to an editor request that mentions a carrier: drop the mentioning parts of its
// result where the result has a known list shape, otherwise replace it.
EgressOutcome cleanAnswer(const framing::Frame &message,
                          std::optional<std::string_view> rememberedMethod,
                          const CarrierKeySet &keys) {
  std::string scratch;
  json cleaned = message.toJson();
  const auto result = cleaned.find("result");
  // An error answer has no result to filter, so it is replaced whole.
  if (result == cleaned.end()) {
    return replacement(message, rememberedMethod);
  }
  // get_ptr returns null for another JSON type, so these calls double as type tests and do not
  // throw.
  if (auto *object = result->get_ptr<json::object_t *>()) {
    const auto changes = object->find("changes");
    const auto documentChanges = object->find("documentChanges");
    if (changes != object->end() || documentChanges != object->end()) {
      // Member values of "changes" stay whole; the final check catches a mention inside them.
      if (changes != object->end()) {
        if (auto *byUri = changes->second.get_ptr<json::object_t *>()) {
          // The member names of "changes" are document URIs, so a carrier's edits go together with
          // its name.
          std::erase_if(*byUri, [&](const auto &member) {
            return keys.containsKeyOf(member.first, scratch);
          });
        }
      }
      if (documentChanges != object->end()) {
        if (auto *list = documentChanges->second.get_ptr<json::array_t *>()) {
          keepUnmentioned(*list, keys, scratch);
        }
      }
    } else if (const auto items = object->find("items");
               items != object->end() && items->second.is_array()) {
      // Just the list is filtered; the object's other members stay, and the final check below
      // covers them.
      keepUnmentioned(*items->second.get_ptr<json::array_t *>(), keys, scratch);
    } else {
      // An object of another shape, such as a single location or a hover, has no part that could
      // be taken out and leave a usable result.
      return replacement(message, rememberedMethod);
    }
  } else if (auto *list = result->get_ptr<json::array_t *>()) {
    keepUnmentioned(*list, keys, scratch);
  } else {
    return replacement(message, rememberedMethod);
  }
  // Filtering touches the known lists alone, so the whole message is searched again. A carrier
  // named inside the edits of an ordinary document, for example, is found here and costs the
  // entire answer.
  if (valueMention(cleaned, keys, scratch)) {
    return replacement(message, rememberedMethod);
  }
  return EgressOutcome::forwardRewritten(framing::writeFrame(cleaned));
}

constexpr std::string_view kProgressBegin = "begin";
constexpr std::string_view kProgressEnd = "end";

// "params"."token" as compact JSON text, and "params"."value"."kind", of a progress message.
struct Progress {
  // Kept as JSON text so that the number 1 and the string "1" remain different tokens.
  std::optional<std::string> token;
  // Points into the parsed message, so it must not outlive it; empty when the message has no kind.
  std::string_view kind;
};

Progress progressOf(const framing::Frame &message) {
  Progress progress;
  const std::optional<simdjson::dom::element> params = message.member("params");
  simdjson::dom::element token;
  if (params && params->at_key("token").get(token) == simdjson::SUCCESS) {
    progress.token = framing::writeJson(framing::toJson(token));
  }
  std::string_view kind;
  // A failed lookup carries its error through the chain, so a missing or oddly typed member just
  // leaves the field unset.
  if (params && params->at_key("value").at_key("kind").get(kind) == simdjson::SUCCESS) {
    progress.kind = kind;
  }
  return progress;
}

// An "end" whose "begin" the editor got: it still ends, without the text that gave it away.
EgressOutcome bareEnd(const std::string &token, const CarrierKeySet &keys) {
  // Built from nothing but the token and the kind, so no text of the original can slip through.
  // Parsing the token text restores its type, number or string.
  const json end = {
      {"jsonrpc", "2.0"},
      {"method", kProgressMethod},
      {"params", {{"token", json::parse(token, nullptr, false)}, {"value", {{"kind", "end"}}}}}};
  std::string scratch;
  // The token itself may name a carrier, and then not even the bare end can go out.
  if (valueMention(end, keys, scratch)) {
    return EgressOutcome::drop();
  }
  return EgressOutcome::forwardRewritten(framing::writeFrame(end));
}

// The text rules of log and progress messages; none when the message goes on to the others.
std::optional<EgressOutcome> withholdText(const framing::Frame &message, std::string_view method,
                                          const CarrierKeySet &keys,
                                          const CarrierFolderIndex &folders,
                                          WithheldProgress *withheld) {
  // The token is set only when `withheld` is not null, so every later test of the token also
  // guards the pointer.
  const Progress progress =
      method == kProgressMethod && withheld != nullptr ? progressOf(message) : Progress{};
  // Once a "begin" was withheld, all that follows under its token is dropped, mention or not,
  // because the editor does not know the token. The "end" forgets it, so the token can be used
  // again.
  if (progress.token && withheld->withheld(*progress.token)) {
    if (progress.kind == kProgressEnd) {
      withheld->forget(*progress.token);
    }
    return EgressOutcome::drop();
  }
  // A reserved id counts even with no carriers open; the text search needs at least one.
  if (!reservedIdMention(message) && (keys.empty() || !textMention(message, keys, folders))) {
    return std::nullopt;
  }
  // A mentioning "begin" silences the whole run and a mentioning "end" is stripped bare. A
  // mentioning report falls through and is dropped alone, so later reports of the same token can
  // still pass.
  if (progress.token && progress.kind == kProgressBegin) {
    withheld->withhold(*progress.token);
  } else if (progress.token && progress.kind == kProgressEnd) {
    return bareEnd(*progress.token, keys);
  }
  return EgressOutcome::drop();
}

} // namespace

bool isNullResultMethod(std::string_view method) noexcept {
  return std::find(kNullResultMethods.begin(), kNullResultMethods.end(), method) !=
         kNullResultMethods.end();
}

bool searchesText(std::string_view method) noexcept {
  return method == kProgressMethod ||
         std::find(std::begin(kLogMethods), std::end(kLogMethods), method) != std::end(kLogMethods);
}

EgressOutcome decide(const framing::Frame &message,
                     std::optional<std::string_view> rememberedMethod, const CarrierKeySet &keys,
                     const EditorView &editor, WithheldProgress *progress) {
  // Walks over every carrier key for this one message; the overload below takes an index that is
  // kept between messages.
  return decide(message, rememberedMethod, keys, CarrierFolderIndex::build(keys, editor), progress);
}

EgressOutcome decide(const framing::Frame &message,
                     std::optional<std::string_view> rememberedMethod, const CarrierKeySet &keys,
                     const CarrierFolderIndex &folders, WithheldProgress *progress) {
  const std::optional<std::string_view> method = message.method();
  // This comes before the test for empty keys because withheld tokens and reserved ids matter even
  // when no carrier is open. Without an outcome, the message still faces the exact test below.
  if (method && searchesText(*method)) {
    if (std::optional<EgressOutcome> outcome =
            withholdText(message, *method, keys, folders, progress)) {
      return std::move(*outcome);
    }
  }
  if (keys.empty()) {
    return EgressOutcome::forward();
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
  // What is left has an id and no method, so it is an answer.
  return cleanAnswer(message, rememberedMethod, keys);
}

std::string shimAnswer(const framing::Frame &request) {
  json id = idOf(request);
  const std::optional<std::string_view> method = request.method();
  // "applied": false is a regular result that tells tsgo the edit was not made; other requests get
  // an error, so tsgo is not left waiting.
  if (method && *method == kApplyEditMethod) {
    return framing::writeFrame(framing::makeSuccessResponse(std::move(id), {{"applied", false}}));
  }
  return framing::writeFrame(failedAnswer(std::move(id)));
}

} // namespace kestal::egress
