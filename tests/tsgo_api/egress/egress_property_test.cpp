// Generated tsgo output against the egress decision. Every message is written as JSON text with
// random spacing, escapes and repeated members, naming documents (carriers or not) in every way a
// carrier key recognises: URIs with and without percent-encoding, either drive-letter case, a
// "localhost" authority, backslash paths. An independent judge over the bytes checks what the
// editor would receive.
#include "tsgo_api/egress/egress.hpp"

#include "mention_checker.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kestal::egress {
namespace {

using nlohmann::json;
using Action = EgressOutcome::Action;

// Each round makes a random part of this pool its carriers, while document() names entries whether
// or not they were chosen. A message can therefore name a pool entry that is no carrier in that
// round and must pass.
const std::vector<std::string> kCarrierPool = {
    "file:///w/c.ts",
    "file:///C:/Proj/Src/x.ts",
    "file://server/share/y.ts",
    "file:///home/u/d%20e.ts",
    "file://localhost/w/%C3%A9.ts",
    "file:///w/sub/c.ts",
    // A companion's own folder, whose carriers share most of their key.
    "file:///w/.kestal-carriers/a.ts",
    "file:///w/.kestal-carriers/sub/b%20c.ts",
    "file:///C:/w/.kestal-carriers/d.ts",
};
// These are never handed out as carriers. Several are near misses: c.tsx and c.ts.map add a suffix
// to a pool entry, and /W/c.ts differs from one only in letter case. A decision that matched too
// loosely would withhold them and fail the check on Forward.
const std::vector<std::string> kOtherDocuments = {
    "file:///w/a.ts",
    "file:///w/c.tsx",
    "file:///W/c.ts",
    "file:///c:/proj/src/x.ts",
    "file://server/share/Y.ts",
    "file:///w/sub/c.ts.map",
    "file:///w/.kestal-carriers/other.ts",
};
// The editor's workspace folders and open documents; the carriers of the pool lie inside and
// outside them, some in a folder the editor also uses.
const std::vector<std::string> kRootPool = {"file:///w", "file:///C:/Proj/", "file:///home"};
// The last entry writes the drive colon as %3A with a lower-case letter, while kRootPool spells
// the same drive as C:, so the editor's view is also fed differing spellings of one place.
const std::vector<std::string> kOpenDocuments = {"file:///w/sub/open.ts", "file:///w/a.ts",
                                                 "file:///c%3A/Proj/Lib/b.ts"};
// Entries such as "w/c.ts", "Src/x" and "u/d e.ts" are pieces of carrier paths without their root.
// Others hold a control character, a quote, a newline or a broken percent escape, which have to
// survive both the JSON escaping and the URI decoding.
const std::vector<std::string> kWords = {"",
                                         "a",
                                         "label",
                                         "foo bar",
                                         "2.0",
                                         "%",
                                         "%zz",
                                         "\\",
                                         "C:",
                                         "file://",
                                         "\xC3\xA9",
                                         "\x01x",
                                         "a\"b",
                                         "/w",
                                         "w/c.ts",
                                         "line\nbreak",
                                         "handled method 'textDocument/hover' (kestal:3) in 1ms",
                                         "Project 'sub/tsconfig.json'",
                                         "./sub/x",
                                         ".",
                                         "sub",
                                         "Src/x",
                                         "share",
                                         "u/d e.ts"};
// Names like "changes", "items" and "uri" also occur in the shapes result() builds, so a random
// object from value() can look like an edit or a list while holding members of the wrong type.
const std::vector<std::string> kNames = {"uri",     "targetUri", "label", "data",
                                         "value",   "message",   "range", "items",
                                         "changes", "kind",      "id",    "result"};
// The method is drawn independently of the body, so it need not fit the shape of the result. An
// empty entry means that no request is known for the answer; if such an answer names a carrier and
// cannot be cleaned, the test expects a drop.
const std::vector<std::optional<std::string_view>> kMethods = {
    std::nullopt,
    "textDocument/hover",
    "textDocument/definition",
    "textDocument/rename",
    "completionItem/resolve",
    "textDocument/diagnostic",
    "textDocument/completion",
    "custom/method",
    "workspace/executeCommand",
};
// "textDocument/publishDiagnostics" is the one entry isLogMethod() does not accept, so its strings
// are judged by exact mentions alone and a carrier inside longer text there does not withhold it.
const std::vector<std::string> kNotificationMethods = {
    "window/logMessage",
    "window/showMessage",
    "$/logTrace",
    "window/logTrace",
    "textDocument/publishDiagnostics",
    "$/progress",
};
// Only "workspace/applyEdit" is expected to be answered with a success saying nothing was applied;
// the others get an error answer.
const std::vector<std::string> kRequestMethods = {"workspace/applyEdit", "window/showDocument",
                                                  "client/registerCapability",
                                                  "window/workDoneProgress/create"};

// Writes random messages as JSON text, not as parsed values, so that escapes, spacing and repeated
// members reach the reader. All choices come from one seeded engine: an added or removed draw
// shifts every later one and can move the counts the tests demand. The sequence may also differ
// between compilers and standard libraries, since the distributions and the evaluation order of
// operands of + are not fixed by the language.
class Generator {
public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be above zero, because n - 1 would wrap to the largest size_t; pick()
  // therefore needs a list that is not empty.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Returns a reference into the list, so the list must outlive its use.
  template <typename T> const T &pick(const std::vector<T> &from) {
    return from[below(from.size())];
  }

  // One spelling of a document: the URI, its path with either slash, other URI forms, with
  // percent-encoding, drive-letter case changes and localhost authorities.
  std::string spell(const std::string &document) {
    // Most spellings are built from the key. uriOf() tells its forms apart by their start: "//"
    // for a server, "/" for a plain path, anything else for a drive letter.
    const std::string key = uri::carrierKey(document);
    std::string out;
    // Values 5 to 7 share the default branch, so three spellings in eight are percent-encoded.
    switch (below(8)) {
    case 0:
      out = document;
      break;
    case 1:
      out = key;
      break;
    case 2:
      out = key;
      for (char &c : out) {
        c = c == '/' ? '\\' : c;
      }
      break;
    case 3:
      // For a key that starts with "//" the authority chosen here has no effect, because uriOf()
      // keeps the server named in the key.
      out = uriOf(key, chance(0.5) ? "localhost" : (chance(0.5) ? "LocalHost" : ""));
      break;
    case 4:
      out = uriOf(key, "");
      if (key.starts_with('/') && !key.starts_with("//")) {
        for (std::size_t i = 8; i < out.size(); ++i) {
          out[i] = out[i] == '/' ? '\\' : out[i];
        }
      }
      break;
    default:
      out = percentEncode(chance(0.5) ? document : uriOf(key, ""));
      break;
    }
    // Either case for a drive letter: one that starts the text or follows a slash.
    for (std::size_t i = 1; i < out.size(); ++i) {
      // The cast matters for UTF-8 bytes: the character functions take a non-negative value, and a
      // plain char may be negative there.
      const auto letter = static_cast<unsigned char>(out[i - 1]);
      if (out[i] == ':' && std::isalpha(letter) && (i == 1 || out[i - 2] == '/') && chance(0.5)) {
        out[i - 1] =
            static_cast<char>(std::isupper(letter) ? std::tolower(letter) : std::toupper(letter));
      }
    }
    return out;
  }

  std::string document() { return chance(0.6) ? pick(kCarrierPool) : pick(kOtherDocuments); }

  // The folder of a spelling, or a spelling with its first segments cut off (as a path relative
  // to a workspace folder would read).
  std::string folderish(const std::string &spelling) {
    // The first form drops the last segment, so "/w/c.ts" gives "/w". A spelling without any
    // slash, for example one whose slashes were all encoded, gives an empty string.
    const std::size_t slash = spelling.find_last_of("/\\");
    if (chance(0.5) || slash == std::string::npos) {
      return spelling.substr(0, slash == std::string::npos ? 0 : slash);
    }
    std::size_t cut =
        spelling.find_first_of("/\\", spelling.find_first_not_of("/\\:filelocalhost"));
    for (std::size_t n = below(3); n > 0 && cut != std::string::npos; --n) {
      cut = spelling.find_first_of("/\\", cut + 1);
    }
    return cut == std::string::npos ? spelling : spelling.substr(cut + 1);
  }

  // A string: a word, a document spelling, or a spelling inside longer text.
  std::string text() {
    if (chance(0.15)) {
      // The second ending names a file inside the folder. That is usually some other file, but for
      // the folder C:/Proj/Src it is the carrier x.ts itself, so the checker has to judge the
      // finished text.
      return pick(kWords) + " '" + folderish(spell(document())) + (chance(0.5) ? "'" : "/x.ts'");
    }
    switch (below(5)) {
    case 0:
    case 1:
      return pick(kWords);
    case 2:
    case 3:
      return spell(document());
    default:
      // The ":3" ending reads like a line number after a complete name, while the "x" runs on and
      // changes the name: "/w/c.ts" becomes "/w/c.tsx", another document.
      return pick(kWords) + " " + spell(document()) + (chance(0.5) ? ":3" : "x");
    }
  }

  // JSON string token with random escapes.
  std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c < 0x20 || (c < 0x80 && chance(0.03))) {
        static const char *const kHex = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += chance(0.5) ? kHex[c & 15] : static_cast<char>(std::toupper(kHex[c & 15]));
      } else if (c == '/' && chance(0.1)) {
        out += "\\/";
      } else {
        out += ch;
      }
    }
    return out + "\"";
  }

  std::string space() { return chance(0.1) ? (chance(0.5) ? " " : "\n\t") : ""; }

  std::string number() {
    switch (below(6)) {
    case 0:
      // A parsed value holds this as a double, so a rewritten answer prints it differently; the
      // expected message goes through the same parse. The hiddenRepeats count looks for these
      // digits in the body, so both places must change together.
      return "123456789012345678901234567890"; // beyond 64 bits
    case 1:
      return "-1.5e3";
    default:
      return std::to_string(below(1000));
    }
  }

  std::string value(int depth) {
    // Below depth 5 only strings, numbers, true and null are left to choose, which ends the
    // recursion. Higher up, two choices in six give an object and one gives an array.
    const std::size_t choice = depth > 5 ? below(3) : below(6);
    switch (choice) {
    case 0:
      return quoted(text());
    case 1:
      return chance(0.7) ? number() : (chance(0.5) ? "true" : "null");
    case 2:
      return quoted(text());
    case 3: {
      std::vector<std::string> items;
      for (std::size_t n = below(4); n > 0; --n) {
        items.push_back(value(depth + 1));
      }
      return array(items);
    }
    default: {
      std::vector<std::pair<std::string, std::string>> members;
      for (std::size_t n = below(4); n > 0; --n) {
        // Document spellings are also used as member names, because a mention may sit in a key as
        // well as in a value.
        members.emplace_back(chance(0.2) ? spell(document()) : pick(kNames), value(depth + 1));
      }
      return object(members);
    }
    }
  }

  std::string array(const std::vector<std::string> &items) {
    std::string out = "[" + space();
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += (i ? "," : "") + space() + items[i] + space();
    }
    return out + "]";
  }

  // Members in random order, sometimes with an earlier repeat of a name.
  std::string object(std::vector<std::pair<std::string, std::string>> members) {
    // The shuffle works on this method's own copy. It must come before the repeat is added, since
    // the repeat has to stand ahead of the member it repeats.
    std::shuffle(members.begin(), members.end(), rng_);
    if (!members.empty() && chance(0.15)) {
      // The name is copied out first, because the insertion moves the elements. Parsing keeps the
      // last of two equal names, so the string put in front vanishes from the parsed value and a
      // carrier in it shows only in the bytes.
      const std::string name = members[below(members.size())].first;
      members.insert(members.begin(), {name, quoted(chance(0.5) ? spell(document()) : text())});
    }
    std::string out = "{" + space();
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Names arrive as plain text and are quoted here, whereas values must already be JSON text.
      // That is why callers pass a string value with its own quotes and a number such as -32603
      // without them.
      out += (i ? "," : "") + space() + quoted(members[i].first) + space() + ":" + space() +
             members[i].second;
    }
    return out + space() + "}";
  }

  // JSON-RPC allows no object as an id, yet the test expects even this one to come back unchanged
  // in whatever answer is sent.
  std::string id() {
    switch (below(4)) {
    case 0:
      return quoted("r" + std::to_string(below(100)));
    case 1:
      return R"({"n":1})";
    default:
      return std::to_string(below(100));
    }
  }

  std::string location() {
    return object(
        {{chance(0.8) ? "uri" : "targetUri", quoted(spell(document()))},
         {"range", R"({"start":{"line":1,"character":2},"end":{"line":1,"character":4}})"}});
  }

  // The shapes follow the branches of cleanedAnswer(): a plain list, an object with "items", and
  // an edit with "changes" or "documentChanges" can be cleaned. The "contents" and "deep" objects
  // cannot, so a mention in them leads to a replacement or a drop.
  std::string result() {
    std::vector<std::string> items;
    switch (below(7)) {
    case 0:
      for (std::size_t n = below(5); n > 0; --n) {
        items.push_back(chance(0.8) ? location() : value(2));
      }
      return array(items);
    case 1:
      for (std::size_t n = below(6); n > 0; --n) {
        // The document sits two levels down in the item, so finding it takes a search through the
        // whole item, and the item is then removed as a unit.
        items.push_back(object({{"label", quoted(pick(kWords))},
                                {"data", object({{"fileName", quoted(spell(document()))}})}}));
      }
      return object({{"isIncomplete", "false"}, {"items", array(items)}});
    case 2: {
      std::vector<std::pair<std::string, std::string>> changes;
      for (std::size_t n = below(4); n > 0; --n) {
        // The document is the member name here. The new text may now and then be a carrier's
        // spelling too; when its entry is under another name, filtering by name leaves it in place
        // and the answer as a whole has to be replaced.
        changes.emplace_back(spell(document()),
                             array({object({{"newText", quoted(chance(0.2) ? text() : "x")}})}));
      }
      std::vector<std::pair<std::string, std::string>> edit;
      if (chance(0.8)) {
        // One time in ten the member has the wrong type, a string here and a number for
        // "documentChanges" below. Cleaning must leave such a member as it is instead of walking
        // it as a container.
        edit.emplace_back("changes", chance(0.9) ? object(changes) : quoted(text()));
      }
      if (chance(0.5)) {
        for (std::size_t n = below(4); n > 0; --n) {
          items.push_back(object(
              {{"textDocument", object({{"uri", quoted(spell(document()))}})}, {"edits", "[]"}}));
        }
        edit.emplace_back("documentChanges", chance(0.9) ? array(items) : "7");
      }
      if (chance(0.2)) {
        // Beside "changes" or "documentChanges" this list is not filtered, because the edit branch
        // is taken first, so a carrier in it rules out cleaning. On its own it makes the result an
        // item list.
        edit.emplace_back("items", array({quoted(text())}));
      }
      return object(edit);
    }
    case 3:
      return object({{"contents", object({{"kind", "\"markdown\""}, {"value", quoted(text())}})}});
    case 4: {
      // Nested as deep as a body may be: the reader takes another road for such bodies.
      std::string deep = value(5);
      for (int i = 0; i < 124; ++i) {
        deep = "[" + deep + "]";
      }
      // A repeated member after it, where the parsed value keeps only the second.
      return "{\"deep\":" + deep + ",\"uri\":" + quoted(spell(document())) +
             ",\"uri\":" + quoted(text()) + "}";
    }
    default:
      return value(1);
    }
  }

  // Two draws in six give an answer, and one each a notification, a request, an error answer and a
  // body that need not be a message at all.
  std::string message() {
    std::vector<std::pair<std::string, std::string>> members = {{"jsonrpc", "\"2.0\""}};
    switch (below(6)) {
    case 0: // notification
      members.emplace_back("method", quoted(pick(kNotificationMethods)));
      members.emplace_back(
          "params",
          object({{"message", quoted(text())}, {"uri", quoted(spell(document()))}, {"type", "3"}}));
      // A null id counts as no id in the test, so this is still a message nobody waits on.
      if (chance(0.1)) {
        members.emplace_back("id", "null");
      }
      break;
    case 1: // request
      members.emplace_back("id", id());
      // A method that is not a string still marks the message as a request: if it names a carrier,
      // tsgo is owed an error answer.
      members.emplace_back("method", chance(0.95) ? quoted(pick(kRequestMethods)) : "5");
      members.emplace_back("params", object({{"uri", quoted(spell(document()))}}));
      break;
    case 2: // error answer
      members.emplace_back("id", id());
      members.emplace_back("error", object({{"code", "-32603"}, {"message", quoted(text())}}));
      break;
    case 3:
      return chance(0.5) ? value(0) : array({quoted(text())});
    default: // answer
      members.emplace_back("id", chance(0.05) ? "null" : id());
      members.emplace_back("result", result());
      if (chance(0.1)) {
        // This member lies outside "result", where cleaning does not reach, so a carrier in it
        // forces a replacement even if the result could be cleaned.
        members.emplace_back("note", quoted(text()));
      }
      break;
    }
    return object(members);
  }

  // Keeps each item with even odds and in pool order; the outcome may be empty.
  std::vector<std::string> subset(const std::vector<std::string> &pool) {
    std::vector<std::string> out;
    for (const std::string &item : pool) {
      if (chance(0.5)) {
        out.push_back(item);
      }
    }
    return out;
  }

  std::vector<std::string> carriers() {
    std::vector<std::string> out;
    if (chance(0.1)) {
      return out;
    }
    // Now and then only carriers of one folder, as a companion keeps them.
    const bool oneFolder = chance(0.3);
    for (const std::string &uri : kCarrierPool) {
      // The prefix fits two pool entries, not the similar folder on drive C:, so a one-folder
      // round has at most two carriers and may have none.
      if ((!oneFolder || uri.starts_with("file:///w/.kestal-carriers/")) && chance(0.5)) {
        out.push_back(uri);
      }
    }
    return out;
  }

  std::mt19937 &rng() { return rng_; }

private:
  static std::string uriOf(const std::string &key, const std::string &authority) {
    if (key.starts_with("//")) {
      return "file:" + key;
    }
    return "file://" + authority + (key.starts_with('/') ? "" : "/") + key;
  }

  // Any character may be encoded, including the letters of the scheme and a "%" already there, so
  // "%20" can turn into "%2520". The result may then no longer name the document, which is why
  // expectations come from the checker and not from what was generated.
  std::string percentEncode(const std::string &s) {
    static const char *const kHex = "0123456789ABCDEF";
    std::string out;
    bool encodeCharacter = false; // the bytes of one UTF-8 character go alike
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      // Only an ASCII byte or the first byte of a sequence draws a new choice; the bytes 0x80 to
      // 0xBF follow it. Encoding C3 but not A9 would leave a lone A9, which is invalid UTF-8: the
      // JSON parser would refuse the body and json::dump() would throw.
      if (c < 0x80 || c >= 0xC0) {
        encodeCharacter = chance(0.3);
      }
      if (encodeCharacter) {
        out += '%';
        out += kHex[c >> 4];
        out += chance(0.5) ? kHex[c & 15] : static_cast<char>(std::tolower(kHex[c & 15]));
      } else {
        out += ch;
      }
    }
    return out;
  }

  std::mt19937 rng_;
};

// The length counts the bytes of the body alone, without the header, so a two-byte character
// counts as two.
std::string framed(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// For these methods a carrier or its folder inside longer text is enough to withhold the message;
// elsewhere only an exact mention counts. With a repeated "method" the last one decides, as the
// check works on the parsed value.
bool isLogMethod(const json &message) {
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
    return false;
  }
  const std::string method = message["method"];
  return method == "$/logTrace" || method == "window/logTrace" || method == "window/logMessage" ||
         method == "window/showMessage" || method == "$/progress";
}

std::vector<std::string> rootKeysOf(const std::vector<std::string> &uris) {
  std::vector<std::string> keys;
  for (const std::string &uri : uris) {
    std::string key = uri::carrierKey(uri);
    while (!key.empty() && key.back() == '/') {
      key.pop_back();
    }
    keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> documentKeysOf(const std::vector<std::string> &uris) {
  std::vector<std::string> keys;
  for (const std::string &uri : uris) {
    keys.push_back(uri::carrierKey(uri));
  }
  return keys;
}

// A request with one of these methods gets a null result when its answer cannot be cleaned. The
// remaining entries of kMethods get an error instead.
const std::set<std::string> kNullResultMethods = {"textDocument/hover", "textDocument/definition",
                                                  "textDocument/rename", "textDocument/completion",
                                                  "workspace/executeCommand"};

// The answer the editor should get for a response with a mention, worked out on the parsed value
// (what a rewritten frame is made from); none means a replacement.
std::optional<json> cleanedAnswer(json message, const std::set<std::string> &keys) {
  // An error answer has no result to filter, so a mention in it always calls for a replacement.
  if (!message.contains("result")) {
    return std::nullopt;
  }
  json &result = message["result"];
  // Removes each item that names a carrier anywhere inside it and keeps the others in order. If
  // none is left the list stays as an empty array, which still counts as a cleaned answer.
  const auto keep = [&](json &list) {
    json kept = json::array();
    for (json &item : list) {
      if (!checker::valueExactMention(item, keys)) {
        kept.push_back(item);
      }
    }
    list = kept;
  };
  if (result.is_object() && (result.contains("changes") || result.contains("documentChanges"))) {
    if (result.contains("changes") && result["changes"].is_object()) {
      json kept = json::object();
      for (const auto &[name, value] : result["changes"].items()) {
        // Only the name is looked at. A carrier inside the value of a kept entry is left to the
        // check of the whole message at the end.
        if (!checker::isExactMention(name, keys)) {
          kept[name] = value;
        }
      }
      result["changes"] = kept;
    }
    if (result.contains("documentChanges") && result["documentChanges"].is_array()) {
      keep(result["documentChanges"]);
    }
  } else if (result.is_object() && result.contains("items") && result["items"].is_array()) {
    keep(result["items"]);
  } else if (result.is_array()) {
    keep(result);
  } else {
    return std::nullopt;
  }
  // Catches what the filters do not reach, such as "note" or a new text. If the only mention was
  // in an earlier repeat, parsing has already removed it and a message with a filterable result
  // passes unchanged; a rewritten frame is still expected, because the original bytes name the
  // carrier.
  if (checker::valueExactMention(message, keys)) {
    return std::nullopt;
  }
  return message;
}

TEST(EgressProperty, NothingAboutACarrierReachesTheEditor) {
  Generator gen(20240611);
  std::map<Action, int> seen;
  int hiddenRepeats = 0;
  int folderOnly = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::vector<std::string> carriers = gen.carriers();
    const std::vector<std::string> roots = gen.subset(kRootPool);
    const std::vector<std::string> documents = gen.subset(kOpenDocuments);
    const std::string body = gen.message();
    const std::optional<std::string_view> method = gen.pick(kMethods);
    SCOPED_TRACE(testing::Message() << "round " << round << " body " << body);

    framing::FrameReader reader;
    reader.append(framed(body));
    auto read = reader.next();
    ASSERT_TRUE(read.ok() && read.value().has_value());
    const framing::Frame &frame = *read.value();
    const EgressOutcome outcome = decide(frame, method, CarrierKeySet::fromUris(carriers),
                                         EditorView::fromUris(roots, documents));
    ++seen[outcome.action()];

    const std::set<std::string> keys = checker::keysOf(carriers);
    // Taken from the bytes, so strings in repeated members count here although the parsed value
    // below has lost them.
    const auto tokens = checker::stringTokens(body);
    ASSERT_TRUE(tokens.has_value());
    // The last argument turns exceptions off; a body that fails to parse comes back as a discarded
    // value.
    const json value = json::parse(body, nullptr, false);
    ASSERT_FALSE(value.is_discarded());
    const bool exact = checker::tokensExactMention(*tokens, keys);
    const bool text =
        isLogMethod(value) &&
        (checker::tokensTextMention(*tokens, keys) || checker::tokensReservedIdMention(*tokens) ||
         checker::tokensFolderMention(
             *tokens, checker::folderForms(keys, rootKeysOf(roots), documentKeysOf(documents))));
    if (text && !checker::tokensTextMention(*tokens, keys) &&
        !checker::tokensReservedIdMention(*tokens)) {
      ++folderOnly;
    }
    // A carrier named only in an earlier repeat, in a body the fast parser refuses.
    if (exact && !checker::valueExactMention(value, keys) &&
        (body.find("123456789012345678901234567890") != std::string::npos ||
         body.find("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[") != std::string::npos)) {
      ++hiddenRepeats;
    }

    // Forwarded exactly when nothing in the bytes names a carrier.
    EXPECT_EQ(outcome.action() == Action::Forward, !exact && !text);
    if (outcome.action() == Action::Forward || outcome.action() == Action::Drop) {
      EXPECT_EQ(outcome.message(), "");
    }
    if (!exact && !text) {
      continue;
    }
    const bool hasId = value.is_object() && value.contains("id") && !value["id"].is_null();
    const json id = hasId ? value["id"] : json(nullptr);

    // Nobody waits for a reply to these, so a drop is enough. This must come before the check for
    // "method", since notifications have a method too.
    if (text || !hasId) {
      EXPECT_EQ(outcome.action(), Action::Drop);
      continue;
    }
    if (value.contains("method")) {
      // tsgo waits for an answer to its request, so the message cannot simply vanish: it is kept
      // from the editor and answered in its place.
      ASSERT_EQ(outcome.action(), Action::AnswerTsgo);
      const bool applyEdit = value["method"] == "workspace/applyEdit";
      EXPECT_EQ(outcome.message(),
                framing::writeFrame(
                    applyEdit ? framing::makeSuccessResponse(id, json::object({{"applied", false}}))
                              : framing::makeErrorResponse(id, -32803, "request failed")));
      continue;
    }

    // An answer to the editor: cleaned, replaced, or dropped when nobody waits for it.
    const std::optional<json> cleaned = cleanedAnswer(value, keys);
    // Cleaning is tried before the method is looked at, so an answer that can be cleaned goes out
    // even when its request is unknown.
    if (cleaned) {
      ASSERT_EQ(outcome.action(), Action::ForwardRewritten);
      EXPECT_EQ(outcome.message(), framing::writeFrame(*cleaned));
    } else if (!method) {
      EXPECT_EQ(outcome.action(), Action::Drop);
      continue;
    } else {
      ASSERT_EQ(outcome.action(), Action::ForwardReplacement);
      const json want = kNullResultMethods.count(std::string(*method))
                            ? framing::makeSuccessResponse(id, nullptr)
                            : framing::makeErrorResponse(id, -32803, "request failed");
      EXPECT_EQ(outcome.message(), framing::writeFrame(want));
    }
    // Whatever stands in for the answer keeps its id and names no carrier outside that id (the
    // editor's own, since only answers to its requests are sent on).
    const auto sent = checker::frameBody(outcome.message());
    ASSERT_TRUE(sent.has_value());
    json sentValue = json::parse(*sent, nullptr, false);
    ASSERT_TRUE(sentValue.is_object());
    EXPECT_EQ(sentValue["id"], id);
    sentValue.erase("id");
    EXPECT_FALSE(checker::valueExactMention(sentValue, keys));
  }
  // The generator must reach every outcome, and bodies whose mention only the bytes still show.
  for (Action action : {Action::Forward, Action::Drop, Action::ForwardRewritten,
                        Action::ForwardReplacement, Action::AnswerTsgo}) {
    // A failure here means that the generated input has become too narrow, not that a decision was
    // wrong. Changes to the pools, the odds or the order of draws can cause it.
    EXPECT_GT(seen[action], 100) << static_cast<int>(action);
  }
  EXPECT_GT(hiddenRepeats, 3);
  EXPECT_GT(folderOnly, 30); // log texts withheld for a carrier's folder alone
}

// Progress as tsgo sends it: tokens begun, reported on and ended in an interleaved order, the
// texts naming carriers, their folders, the editor's own folders or nothing. A withheld begin
// takes every report and the end of its token along; anything else is judged on its own, and
// an end whose begin went out ends without its text.
TEST(EgressProperty, AWithheldProgressBeginTakesItsReportAndEndAlong) {
  Generator gen(20261215);
  std::map<std::string, int> seen;
  for (int session = 0; session < 300; ++session) {
    const std::vector<std::string> carriers = gen.carriers();
    const std::vector<std::string> roots = gen.subset(kRootPool);
    const std::vector<std::string> documents = gen.subset(kOpenDocuments);
    const CarrierKeySet keys = CarrierKeySet::fromUris(carriers);
    const EditorView editor = EditorView::fromUris(roots, documents);
    const checker::FolderForms forms = checker::folderForms(
        checker::keysOf(carriers), rootKeysOf(roots), documentKeysOf(documents));
    // Lives for one session and goes into every decide() call, which uses it to carry a withheld
    // begin over to later messages of the same token.
    WithheldProgress withheld;
    // Only the presence of a token matters: it selects between a begin and a report or end.
    std::map<json, int> stage; // token -> 0 begun, reports follow; absent: not begun
    std::set<json> judgedWithheld;
    for (int step = 0; step < 30; ++step) {
      // Six tokens, the numbers 0 to 2 and the strings "t0" to "t2", share thirty steps, so they
      // overlap and are begun again after their end.
      const json token =
          gen.chance(0.5) ? json(gen.below(3)) : json("t" + std::to_string(gen.below(3)));
      std::string kind = "begin";
      if (stage.count(token)) {
        kind = gen.chance(0.7) ? "report" : "end";
      }
      json value = {{"kind", kind}};
      // Half of the ends carry no text, so there are also ends with nothing in them to hide.
      if (kind != "end" || gen.chance(0.5)) {
        value["message"] = gen.text();
      }
      if (kind == "begin") {
        value["title"] = "Loading";
        stage[token] = 0;
      } else if (kind == "end") {
        stage.erase(token);
      }
      const std::string body = json{{"jsonrpc", "2.0"},
                                    {"method", "$/progress"},
                                    {"params", {{"token", token}, {"value", value}}}}
                                   .dump();
      SCOPED_TRACE(testing::Message() << "session " << session << " step " << step << " " << body);
      framing::FrameReader reader;
      reader.append(framed(body));
      auto read = reader.next();
      ASSERT_TRUE(read.ok() && read.value().has_value());
      const EgressOutcome outcome = decide(*read.value(), std::nullopt, keys, editor, &withheld);

      const auto tokens = checker::stringTokens(body);
      ASSERT_TRUE(tokens.has_value());
      const std::set<std::string> keySet = checker::keysOf(carriers);
      const bool hidden = checker::tokensTextMention(*tokens, keySet) ||
                          checker::tokensReservedIdMention(*tokens) ||
                          checker::tokensFolderMention(*tokens, forms) ||
                          checker::tokensExactMention(*tokens, keySet);
      std::string want = hidden ? "drop" : "forward";
      // Tested first, since a withheld begin hides the rest of its token even when the later text
      // names nothing.
      if (judgedWithheld.count(token)) {
        want = "drop (begin withheld)";
      } else if (hidden && kind == "begin") {
        judgedWithheld.insert(token);
      } else if (hidden && kind == "end") {
        // The editor has seen this begin and must learn that the work is over, so the end is sent
        // on with only its kind.
        want = "bare end";
      }
      // Done after the expected outcome is chosen, because the end itself still belongs to the
      // withheld token. Afterwards the token may be begun again and is judged afresh.
      if (kind == "end") {
        judgedWithheld.erase(token);
      }
      ++seen[want];
      if (want == "forward") {
        EXPECT_EQ(outcome.action(), Action::Forward);
      } else if (want == "bare end") {
        ASSERT_EQ(outcome.action(), Action::ForwardRewritten);
        EXPECT_EQ(outcome.message(),
                  framing::writeFrame(
                      json{{"jsonrpc", "2.0"},
                           {"method", "$/progress"},
                           {"params", {{"token", token}, {"value", {{"kind", "end"}}}}}}));
      } else {
        EXPECT_EQ(outcome.action(), Action::Drop);
      }
    }
    // Nothing is remembered past the end of a token.
    EXPECT_EQ(withheld.size(), judgedWithheld.size());
  }
  for (const char *want : {"forward", "drop", "drop (begin withheld)", "bare end"}) {
    EXPECT_GT(seen[want], 20) << want;
  }
}

// Log lines that name only what the editor uses (its workspace folders, folders above them,
// the folders and files it has open, spelled in every way) pass whatever carriers exist, as long
// as they name no carrier itself.
TEST(EgressProperty, LogsAboutTheEditorsOwnFoldersPass) {
  Generator gen(7);
  int checked = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::vector<std::string> carriers = gen.carriers();
    const std::vector<std::string> roots = gen.subset(kRootPool);
    const std::vector<std::string> documents = gen.subset(kOpenDocuments);
    std::vector<std::string> used = roots;
    used.insert(used.end(), documents.begin(), documents.end());
    if (used.empty()) {
      continue;
    }
    std::string path = gen.spell(gen.pick(used));
    if (gen.chance(0.5)) {
      // Leaves the folder of a document or the parent of a workspace folder; "/w" leaves an empty
      // string. If the spelling has no plain slash, find_last_of returns npos and the path stays
      // whole.
      path = path.substr(0, path.find_last_of("/\\"));
    }
    // The list is a temporary that lives to the end of this statement, so the reference from
    // pick() is still valid when the path is appended.
    const std::string text =
        gen.pick(std::vector<std::string>{"", "read ", "Removed directory: ", "Project '"}) + path;
    const std::set<std::string> keySet = checker::keysOf(carriers);
    // Such a text is rightly withheld, or may be, so it says nothing about the editor's own
    // folders and the round is skipped.
    if (checker::isTextMention(text, keySet) || text.find("kestal:") != std::string::npos) {
      continue;
    }
    const std::string body = json{{"jsonrpc", "2.0"},
                                  {"method", "window/logMessage"},
                                  {"params", {{"message", text}, {"type", 3}}}}
                                 .dump();
    SCOPED_TRACE(body);
    framing::FrameReader reader;
    reader.append(framed(body));
    auto read = reader.next();
    ASSERT_TRUE(read.ok() && read.value().has_value());
    EXPECT_EQ(decide(*read.value(), std::nullopt, CarrierKeySet::fromUris(carriers),
                     EditorView::fromUris(roots, documents))
                  .action(),
              Action::Forward);
    ++checked;
  }
  // Guards against the skipped rounds emptying the test: more than a third of the 3000 must get as
  // far as a decision.
  EXPECT_GT(checked, 1000);
}

} // namespace
} // namespace kestal::egress
