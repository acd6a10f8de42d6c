#include "tsgo_api/egress/carrier_folders.hpp"

#include "span/uri/uri.hpp"

#include <algorithm>

namespace kestal::egress {
namespace {

// The folder of a path: up to its last slash. The file system's root is nobody's folder here.
std::string_view parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// True when `path` lies below `folder`.
bool below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool isNameByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || u >= 0x80;
}

// A name ends at the end of the text, before a byte that cannot be in a name, or before a period
// that ends a sentence rather than starting an extension.
bool endsName(std::string_view text, std::size_t at) {
  if (at >= text.size() || !isNameByte(text[at])) {
    return true;
  }
  return text[at] == '.' && (at + 1 >= text.size() || !isNameByte(text[at + 1]));
}

// A relative path starts at the start of the text, after a byte that is neither in a name nor a
// slash, or after such a start followed by "./".
bool startsRelative(std::string_view text, std::size_t at) {
  if (at >= 2 && text.substr(at - 2, 2) == "./") {
    at -= 2;
  }
  return at == 0 || (!isNameByte(text[at - 1]) && text[at - 1] != '/');
}

template <typename Boundary>
bool containsWhole(std::string_view text, std::string_view form, Boundary startOk) {
  for (std::size_t at = text.find(form); at != std::string_view::npos;
       at = text.find(form, at + 1)) {
    if (startOk(at) && endsName(text, at + form.size())) {
      return true;
    }
  }
  return false;
}

void addUnique(std::vector<std::string> &to, std::string_view value) {
  if (std::find(to.begin(), to.end(), value) == to.end()) {
    to.emplace_back(value);
  }
}

} // namespace

void EditorView::addRoot(std::string_view uri) {
  std::string key = uri::carrierKey(uri);
  while (!key.empty() && key.back() == '/') {
    key.pop_back();
  }
  if (!key.empty()) {
    roots.push_back(std::move(key));
  }
}

void EditorView::addDocument(std::string_view uri) { documents.push_back(uri::carrierKey(uri)); }

CarrierFolders::CarrierFolders(const CarrierKeySet &carriers, const EditorView &editor) {
  for (std::size_t i = 0; i < carriers.size(); ++i) {
    std::string_view folder = parentOf(carriers.key(i));
    // The innermost workspace folder that holds the carrier, if any.
    std::string_view root;
    for (const std::string &r : editor.roots) {
      if (below(folder, r) && r.size() > root.size()) {
        root = r;
      }
    }
    if (root.empty()) {
      if (!folder.empty()) {
        add(folder, editor);
      }
      continue;
    }
    for (; below(folder, root); folder = parentOf(folder)) {
      add(folder, editor);
    }
  }
}

void CarrierFolders::add(std::string_view folder, const EditorView &editor) {
  const auto usedByEditor = [&](const std::string &path) {
    return path == folder || below(path, folder);
  };
  if (std::any_of(editor.roots.begin(), editor.roots.end(), usedByEditor) ||
      std::any_of(editor.documents.begin(), editor.documents.end(),
                  [&](const std::string &document) { return below(document, folder); })) {
    return;
  }
  addUnique(absolute_, folder);
  for (const std::string &root : editor.roots) {
    if (below(folder, root)) {
      addUnique(relative_, folder.substr(root.size() + 1));
    }
  }
}

bool CarrierFolders::namedIn(std::string_view normalised) const {
  for (const std::string &form : absolute_) {
    if (containsWhole(normalised, form, [](std::size_t) { return true; })) {
      return true;
    }
  }
  for (const std::string &form : relative_) {
    if (containsWhole(normalised, form,
                      [&](std::size_t at) { return startsRelative(normalised, at); })) {
      return true;
    }
  }
  return false;
}

} // namespace kestal::egress
