/*
 * Turns the flags of an ask into request params and works over the answer that comes back. One
 * constant table drives the first half: the `needs` bits of a row decide what askParams accepts,
 * builds and demands, and what the help text lists for that method. A caller can look a method up,
 * build its params and then check their positions against the text; the remaining functions
 * rewrite, pick out or filter parts of an answer. No state is kept between calls. Usage errors
 * come back as values, and positions or answers of an unexpected shape are passed over rather than
 * rejected.
 */
#include "relay_ctl/main/ask_request.hpp"

#include "span/uri/uri.hpp"

#include <array>
#include <utility>

namespace kestal::relay_ctl {

namespace {

using Json = nlohmann::json;
using relay_client::Errc;
using relay_client::Error;
using relay_client::FeatureMethod;

constexpr std::string_view kLspPrefix = "textDocument/";

// The order here is the order of the help table and of askMethodNames. Keep the array size equal
// to the number of rows: a row too few would leave an entry with an empty name, which
// findAskMethod would match for an empty argument.
constexpr std::array<AskMethod, 13> kAskMethods = {{
    {"completion", FeatureMethod::Completion, kNeedsPosition},
    {"completionItem/resolve", FeatureMethod::CompletionResolve, kNeedsLabel},
    {"hover", FeatureMethod::Hover, kNeedsPosition},
    {"definition", FeatureMethod::Definition, kNeedsPosition},
    {"typeDefinition", FeatureMethod::TypeDefinition, kNeedsPosition},
    {"references", FeatureMethod::References, kNeedsPosition | kTakesIncludeDeclaration},
    {"rename", FeatureMethod::Rename, kNeedsPosition | kNeedsNewName},
    {"signatureHelp", FeatureMethod::SignatureHelp, kNeedsPosition},
    {"codeAction", FeatureMethod::CodeAction, kNeedsRange},
    {"semanticTokens", FeatureMethod::SemanticTokensFull, kNeedsNothing},
    {"documentHighlight", FeatureMethod::DocumentHighlight, kNeedsPosition},
    {"inlayHint", FeatureMethod::InlayHint, kNeedsRange},
    {"diagnostic", FeatureMethod::Diagnostic, kNeedsNothing},
}};

// Other spellings a user may reach for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAliases = {{
    {"resolve", "completionItem/resolve"},
    {"semanticTokens/full", "semanticTokens"},
    {"diagnostics", "diagnostic"},
}};

Error usage(std::string message) { return Error(Errc::InvalidArgument, std::move(message)); }

// True when at least one bit of `what` is set, so a combined mask asks "any of these", not "all of
// these".
bool uses(unsigned needs, unsigned what) { return (needs & what) != 0; }

Json position(long long line, long long character) {
  return {{"character", character}, {"line", line}};
}

// Length of a line in UTF-16 code units: a four-byte UTF-8 sequence is two.
long long utf16Length(std::string_view line) {
  long long n = 0;
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    // Continuation bytes (10xxxxxx) add nothing; the lead byte counts for the whole sequence. A
    // one-byte letter followed by a four-byte emoji gives 1 + 2 = 3.
    if ((c & 0xC0) != 0x80) {
      n += c >= 0xF0 ? 2 : 1;
    }
  }
  return n;
}

// Splits without the line breaks. The views point into `text`, which must outlive them. "a\r\nb\n"
// gives "a", "b" and "", because a final break opens one more, empty line; an empty text is one
// empty line, so the result is never empty.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Step over the \n of a \r\n pair, or it would count as a second, empty line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
      start = i + 1;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

// None unless both members are there as integers; a value such as 1.5 is refused instead of being
// cut to 1.
std::optional<std::pair<long long, long long>> lineAndCharacter(const Json &p) {
  if (!p.is_object() || !p.contains("line") || !p.contains("character") ||
      !p["line"].is_number_integer() || !p["character"].is_number_integer()) {
    return std::nullopt;
  }
  return std::pair{p["line"].get<long long>(), p["character"].get<long long>()};
}

// A member of an object, or null: const access to a missing member is not allowed.
const Json &member(const Json &object, const char *name) {
  static const Json kNull;
  if (!object.is_object()) {
    return kNull;
  }
  const auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

// Strict order, line first and character second: 3:9 comes before 4:0, and equal positions are not
// before each other. If either side is unreadable the answer is false, so callers must not take
// false to mean "at or after".
bool before(const Json &a, const Json &b) {
  const auto pa = lineAndCharacter(a);
  const auto pb = lineAndCharacter(b);
  return pa && pb && *pa < *pb;
}

// The carrier as tsgo names it: a URI however spelled, or the plain path (completion data).
struct CarrierNames {
  std::string path;
  std::string userUri;
  std::string userPath;

  // The user's spelling of `text` when it names the carrier; none otherwise.
  [[nodiscard]] const std::string *userFor(const std::string &text) const {
    if (text == path) {
      return &userPath;
    }
    // The prefix test keeps ordinary strings away from the URI decoder. Comparing decoded paths is
    // what lets differently escaped spellings of one URI match.
    if (text.starts_with("file:") && uri::uriToPath(text) == path) {
      return &userUri;
    }
    return nullptr;
  }
};

// Walks the whole value in place, to any depth. Only a string that names the carrier in full is
// replaced; a message that merely mentions the path stays as it is.
void rewrite(Json &value, const CarrierNames &names) {
  if (value.is_string()) {
    if (const std::string *user = names.userFor(value.get_ref<const std::string &>())) {
      value = *user;
    }
  } else if (value.is_array()) {
    for (Json &element : value) {
      rewrite(element, names);
    }
  } else if (value.is_object()) {
    // A key cannot be changed inside a JSON object, so the object is built anew, its members moved
    // across after their own contents are rewritten.
    Json out = Json::object();
    for (auto &[key, member] : value.items()) {
      rewrite(member, names);
      const std::string *user = names.userFor(key);
      out[user != nullptr ? *user : key] = std::move(member);
    }
    value = std::move(out);
  }
}

} // namespace

// The span looks at a constant with static lifetime, so it stays valid however long the caller
// holds it.
std::span<const AskMethod> askMethods() { return kAskMethods; }

std::optional<AskMethod> findAskMethod(std::string_view given) {
  const bool prefixed = given.starts_with(kLspPrefix);
  std::string_view name = prefixed ? given.substr(kLspPrefix.size()) : given;
  // One pass is enough, since no alias leads to another alias. The prefix is already off, so
  // "textDocument/semanticTokens/full" also arrives at "semanticTokens".
  for (const auto &[alias, target] : kAliases) {
    if (name == alias) {
      name = target;
    }
  }
  for (const AskMethod &m : kAskMethods) {
    // The LSP name of completionItem/resolve has no "textDocument/" to take off.
    if (m.name == name && !(prefixed && m.method == FeatureMethod::CompletionResolve)) {
      return m;
    }
  }
  return std::nullopt;
}

std::string askMethodNames() {
  std::string out;
  for (const AskMethod &m : kAskMethods) {
    out += (out.empty() ? "" : ", ") + std::string(m.name);
  }
  return out;
}

std::string askMethodTable() {
  std::string out;
  for (const AskMethod &m : kAskMethods) {
    std::string flags;
    if (uses(m.needs, kNeedsPosition | kNeedsLabel)) {
      flags += " --line N --character N";
    }
    if (uses(m.needs, kNeedsRange)) {
      flags += " --line N --character N --end-line N --end-character N";
    }
    if (uses(m.needs, kNeedsNewName)) {
      flags += " --new-name NAME";
    }
    if (uses(m.needs, kTakesIncludeDeclaration)) {
      flags += " [--include-declaration]";
    }
    if (uses(m.needs, kNeedsLabel)) {
      flags += " --label LABEL (or --params ITEM)";
    }
    std::string line = "  " + std::string(m.name);
    // Pads the name to 26 columns, or to one blank past a name too long for that, so that name and
    // flags never run together. "  hover" is 7 characters and gets 19 blanks.
    line.resize(std::max<std::size_t>(line.size() + 1, 26), ' ');
    out += line + (flags.empty() ? " (the whole file)" : flags) + "\n";
  }
  return out;
}

// Refuses flags the method has no use for, builds params from the rest, lays the --params members
// over them, and only then looks for what is missing. Because that last check sees the merged
// result, a position, range or new name may come from either source.
relay_client::Result<Json> askParams(const AskMethod &method, const AskFlags &flags) {
  Json given = Json::object();
  if (!flags.params.empty()) {
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object; one test thus covers both bad JSON and JSON of another type.
    given = Json::parse(flags.params, nullptr, false);
    if (!given.is_object()) {
      return usage("--params must be a JSON object");
    }
  }
  const std::string name(method.name);
  const bool takesStart = uses(method.needs, kNeedsPosition | kNeedsRange | kNeedsLabel);
  // Each row pairs "given but not used" with the flag to name. hover with --new-name stops here
  // with "hover does not take --new-name" instead of quietly ignoring it.
  const std::pair<bool, std::string_view> unused[] = {
      {flags.line && !takesStart, "--line"},
      {flags.endLine && !uses(method.needs, kNeedsRange), "--end-line"},
      {flags.newName.has_value() && !uses(method.needs, kNeedsNewName), "--new-name"},
      {flags.includeDeclaration && !uses(method.needs, kTakesIncludeDeclaration),
       "--include-declaration"},
      {flags.label.has_value() && !uses(method.needs, kNeedsLabel), "--label"},
  };
  for (const auto &[given, flag] : unused) {
    if (given) {
      return usage(name + " does not take " + std::string(flag));
    }
  }
  // `character` is read whenever `line` is set, and `endCharacter` whenever `endLine` is, so the
  // caller must fill each pair together.
  if ((flags.line && (*flags.line < 0 || *flags.character < 0)) ||
      (flags.endLine && (*flags.endLine < 0 || *flags.endCharacter < 0))) {
    return usage("--line, --character, --end-line and --end-character are 0-based and not "
                 "negative");
  }
  // completionItem/resolve: --params is the item itself.
  if (uses(method.needs, kNeedsLabel) && !flags.params.empty()) {
    if (flags.label) {
      return usage("give completionItem/resolve either --label or --params, not both");
    }
    return given;
  }

  Json params = Json::object();
  if (uses(method.needs, kNeedsPosition | kNeedsLabel) && flags.line) {
    params["position"] = position(*flags.line, *flags.character);
  }
  if (uses(method.needs, kNeedsRange) && flags.line && flags.endLine) {
    params["range"] = {{"end", position(*flags.endLine, *flags.endCharacter)},
                       {"start", position(*flags.line, *flags.character)}};
  }
  if (uses(method.needs, kNeedsNewName) && flags.newName) {
    params["newName"] = *flags.newName;
  }
  if (uses(method.needs, kTakesIncludeDeclaration)) {
    // Sent even when the flag is absent, as false, so a references request built here has a
    // context.
    params["context"] = {{"includeDeclaration", flags.includeDeclaration}};
  }
  // Later assignment wins, and only at the top level: a "context" in --params replaces the built
  // one as a whole and is not merged with it.
  for (auto &[key, value] : given.items()) {
    params[key] = value;
  }

  if (uses(method.needs, kNeedsPosition | kNeedsLabel) && !params.contains("position")) {
    return usage(name + " needs a position: give --line and --character");
  }
  if (uses(method.needs, kNeedsRange) && !params.contains("range")) {
    return usage(flags.line ? name + " needs the end of its range: give --end-line and "
                                     "--end-character"
                            : name + " needs a range: give --line, --character, --end-line and "
                                     "--end-character");
  }
  if (uses(method.needs, kNeedsNewName) && !params.contains("newName")) {
    return usage(name + " needs --new-name");
  }
  // The label is tested on the flags because it is never put into params; they hold only what the
  // completion request needs, and the label serves to find the item in its answer.
  if (uses(method.needs, kNeedsLabel) && !flags.label) {
    return usage(name + " needs --label (the completion item to resolve) or --params (the item)");
  }
  // An empty range, with start equal to end, passes because before() is strict. Ends that are not
  // readable positions pass too.
  if (uses(method.needs, kNeedsRange) && params["range"].is_object() &&
      before(params["range"]["end"], params["range"]["start"])) {
    return usage("the range ends before it starts");
  }
  return params;
}

std::optional<std::string> positionOutside(const Json &params, std::string_view text,
                                           std::string_view name) {
  // Pointers into `params`, gathered as position, start, end. The first one that falls outside
  // decides the message.
  std::vector<const Json *> positions;
  if (params.is_object()) {
    if (params.contains("position")) {
      positions.push_back(&params["position"]);
    }
    if (params.contains("range") && params["range"].is_object()) {
      for (const char *end : {"start", "end"}) {
        if (params["range"].contains(end)) {
          positions.push_back(&params["range"][end]);
        }
      }
    }
  }
  const std::vector<std::string_view> lines = linesOf(text);
  const auto count = static_cast<long long>(lines.size());
  for (const Json *p : positions) {
    const auto lc = lineAndCharacter(*p);
    if (!lc) {
      continue; // not a position this tool can check; tsgo answers for it
    }
    const auto [line, character] = *lc;
    const std::string at = std::to_string(line) + ":" + std::to_string(character);
    if (line < 0 || line >= count) {
      return "position " + at + " is outside " + std::string(name) + ": it has " +
             std::to_string(count) + (count == 1 ? " line" : " lines") + " (0-" +
             std::to_string(count - 1) + ")";
    }
    const long long length = utf16Length(lines[static_cast<std::size_t>(line)]);
    // A character equal to the length is allowed: it is the place just after the last character,
    // where completion is often asked.
    if (character < 0 || character > length) {
      return "position " + at + " is outside " + std::string(name) + ": line " +
             std::to_string(line) + " has " + std::to_string(length) + " UTF-16 characters";
    }
  }
  return std::nullopt;
}

Json rewriteCarrierUris(const Json &answer, const std::string &carrierUri,
                        const std::string &userUri) {
  Json out = answer;
  rewrite(out, {uri::uriToPath(carrierUri), userUri, uri::uriToPath(userUri)});
  return out;
}

// Returns a pointer into `answer`, valid only while that lives and is unchanged; null when the
// answer has neither shape, such as a JSON null.
const Json *completionItems(const Json &answer) {
  if (answer.is_array()) {
    return &answer;
  }
  if (answer.is_object() && answer.contains("items") && answer["items"].is_array()) {
    return &answer["items"];
  }
  return nullptr;
}

// Gives an empty array, not an error, when the report has no list of items or `range` is not an
// object. Diagnostics without a range object are dropped.
Json diagnosticsIn(const Json &report, const Json &range) {
  Json out = Json::array();
  if (!report.is_object() || !report.contains("items") || !report["items"].is_array() ||
      !range.is_object()) {
    return out;
  }
  for (const Json &d : report["items"]) {
    if (!d.is_object() || !d.contains("range") || !d["range"].is_object()) {
      continue;
    }
    const Json &r = d["range"];
    // Ranges meet unless one ends before the other starts.
    if (!before(member(r, "end"), member(range, "start")) &&
        !before(member(range, "end"), member(r, "start"))) {
      out.push_back(d);
    }
  }
  return out;
}

} // namespace kestal::relay_ctl
