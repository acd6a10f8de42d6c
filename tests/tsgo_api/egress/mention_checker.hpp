// An independent judge of what the editor receives, for the egress tests and the fuzz target.
// It reads frame bodies with nlohmann's SAX reader, so it sees every string token of the bytes,
// repeated member names included, and tests each one on its own terms: the carrier key of the
// whole string (exact) or the key as a whole path in the normalised string value (text), and for
// log and progress texts the carriers' folders and the shim's id prefix. It shares nothing with
// the egress walk but the carrier key itself.
#pragma once

#include "span/uri/uri.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::egress::checker {

struct StringToken {
  std::string text;
  bool isName;
};

// Collects string tokens; everything else is accepted and ignored.
class TokenCollector {
public:
  using json = nlohmann::json;
  std::vector<StringToken> tokens;
  bool failed = false;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t &) { return true; }
  bool string(json::string_t &value) {
    tokens.push_back({value, false});
    return true;
  }
  bool binary(json::binary_t &) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t &value) {
    tokens.push_back({value, true});
    return true;
  }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
    failed = true;
    return false;
  }
};

// Every string token of a JSON text in order, or none when it is not JSON.
inline std::optional<std::vector<StringToken>> stringTokens(std::string_view text) {
  TokenCollector collector;
  const bool ok = nlohmann::json::sax_parse(text, &collector, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok || collector.failed) {
    return std::nullopt;
  }
  return std::move(collector.tokens);
}

// The body of a frame with a plain Content-Length header, or none when the frame is not one.
inline std::optional<std::string_view> frameBody(std::string_view frame) {
  const std::size_t separator = frame.find("\r\n\r\n");
  constexpr std::string_view kPrefix = "Content-Length: ";
  if (separator == std::string_view::npos || !frame.starts_with(kPrefix)) {
    return std::nullopt;
  }
  const std::string_view body = frame.substr(separator + 4);
  if (frame.substr(kPrefix.size(), separator - kPrefix.size()) != std::to_string(body.size())) {
    return std::nullopt;
  }
  return body;
}

inline std::set<std::string> keysOf(const std::vector<std::string> &uris) {
  std::set<std::string> keys;
  for (const std::string &uri : uris) {
    keys.insert(uri::carrierKey(uri));
  }
  return keys;
}

inline bool isExactMention(const std::string &text, const std::set<std::string> &keys) {
  return keys.count(uri::carrierKey(text)) != 0;
}

// Percent-decoding, backslashes to slashes, "file://localhost/" as "file:///", then a drive
// letter in lower case wherever a letter followed by ":/" starts the text or comes after
// something other than an ASCII letter or digit.
inline std::string normaliseForText(const std::string &text) {
  std::string s = uri::percentDecode(text);
  for (char &c : s) {
    if (c == '\\') {
      c = '/';
    }
  }
  for (std::size_t at = s.find("file://"); at != std::string::npos;
       at = s.find("file://", at + 1)) {
    std::string host = s.substr(at + 7, 10);
    for (char &c : host) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (host == "localhost/") {
      s.erase(at + 7, 9);
    }
  }
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const bool boundary = i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1])) ||
                          static_cast<unsigned char>(s[i - 1]) >= 0x80;
    const bool letter = (s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z');
    if (boundary && letter && i + 2 < s.size() && s[i + 1] == ':' && s[i + 2] == '/') {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
      out += ":/";
      i += 3;
    } else {
      out += s[i];
      ++i;
    }
  }
  return out;
}

inline bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

enum class Form { File, Folder, RelativeFolder };

// Whether `normal` holds `form` as a whole path: no name goes on after it (a final period ends
// a sentence), nor, for a file, a slash; no name comes right before it, and for a relative form
// no slash either, other than that of a leading "./".
inline bool holdsPath(const std::string &normal, const std::string &form, Form kind) {
  for (std::size_t at = normal.find(form); at != std::string::npos;
       at = normal.find(form, at + 1)) {
    const std::size_t after = at + form.size();
    const bool nameEnds =
        after == normal.size() || !isNameChar(normal[after]) ||
        (normal[after] == '.' && (after + 1 == normal.size() || !isNameChar(normal[after + 1])));
    const bool endOk =
        nameEnds && (kind != Form::File || after == normal.size() || normal[after] != '/');
    std::size_t start = at;
    if (kind == Form::RelativeFolder && start >= 2 && normal[start - 1] == '/' &&
        normal[start - 2] == '.') {
      start -= 2;
    }
    const bool startOk = start == 0 || (!isNameChar(normal[start - 1]) &&
                                        (kind != Form::RelativeFolder || normal[start - 1] != '/'));
    if (!form.empty() && endOk && startOk) {
      return true;
    }
  }
  return false;
}

inline bool isTextMention(const std::string &text, const std::set<std::string> &keys) {
  const std::string normal = normaliseForText(text);
  for (const std::string &key : keys) {
    if (holdsPath(normal, key, Form::File)) {
      return true;
    }
  }
  return false;
}

inline bool tokensExactMention(const std::vector<StringToken> &tokens,
                               const std::set<std::string> &keys) {
  for (const StringToken &token : tokens) {
    if (isExactMention(token.text, keys)) {
      return true;
    }
  }
  return false;
}

inline bool tokensTextMention(const std::vector<StringToken> &tokens,
                              const std::set<std::string> &keys) {
  for (const StringToken &token : tokens) {
    if (!token.isName && isTextMention(token.text, keys)) {
      return true;
    }
  }
  return false;
}

// Exact mention in a parsed value (repeated names already collapsed).
inline bool valueExactMention(const nlohmann::json &value, const std::set<std::string> &keys) {
  if (value.is_string()) {
    return isExactMention(value.get<std::string>(), keys);
  }
  if (value.is_array()) {
    for (const auto &item : value) {
      if (valueExactMention(item, keys)) {
        return true;
      }
    }
  }
  if (value.is_object()) {
    for (const auto &[name, member] : value.items()) {
      if (isExactMention(name, keys) || valueExactMention(member, keys)) {
        return true;
      }
    }
  }
  return false;
}

// The spellings of carrier folders that log and progress texts may not hold, worked out from
// every ancestor of every carrier key: an ancestor counts unless the editor uses it (it is a
// root, lies above a root, or holds an open document); inside a root every counted ancestor
// below that root counts, outside all roots only the carrier's own folder.
struct FolderForms {
  std::set<std::string> absolute;
  std::set<std::string> relative;
};

inline bool isBelow(const std::string &path, const std::string &folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

inline FolderForms folderForms(const std::set<std::string> &keys,
                               const std::vector<std::string> &rootKeys,
                               const std::vector<std::string> &documentKeys) {
  FolderForms forms;
  for (const std::string &key : keys) {
    bool insideRoot = false;
    for (const std::string &root : rootKeys) {
      insideRoot = insideRoot || isBelow(key, root);
    }
    const std::size_t last = key.rfind('/');
    for (std::size_t slash = 1; slash < key.size(); ++slash) {
      if (key[slash] != '/') {
        continue;
      }
      const std::string folder = key.substr(0, slash);
      bool used = false;
      for (const std::string &root : rootKeys) {
        used = used || root == folder || isBelow(root, folder);
      }
      for (const std::string &document : documentKeys) {
        used = used || isBelow(document, folder);
      }
      if (used || (!insideRoot && slash != last)) {
        continue;
      }
      bool belowRoot = false;
      for (const std::string &root : rootKeys) {
        if (isBelow(folder, root)) {
          belowRoot = true;
          forms.relative.insert(folder.substr(root.size() + 1));
        }
      }
      if (belowRoot || !insideRoot) {
        forms.absolute.insert(folder);
      }
    }
  }
  return forms;
}

inline bool tokensFolderMention(const std::vector<StringToken> &tokens, const FolderForms &forms) {
  for (const StringToken &token : tokens) {
    if (token.isName) {
      continue;
    }
    const std::string normal = normaliseForText(token.text);
    for (const std::string &form : forms.absolute) {
      if (holdsPath(normal, form, Form::Folder)) {
        return true;
      }
    }
    for (const std::string &form : forms.relative) {
      if (holdsPath(normal, form, Form::RelativeFolder)) {
        return true;
      }
    }
  }
  return false;
}

inline bool tokensReservedIdMention(const std::vector<StringToken> &tokens) {
  for (const StringToken &token : tokens) {
    if (!token.isName && token.text.find("kestal:") != std::string::npos) {
      return true;
    }
  }
  return false;
}

} // namespace kestal::egress::checker
