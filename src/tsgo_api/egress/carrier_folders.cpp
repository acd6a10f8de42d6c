/*
 * Keeps counted tables of the folder spellings that would give a carrier away, and tests texts
 * against them. Carrier keys pass through count, which picks the folders, to countForm, which
 * counts each absolute and relative spelling and its length. Open documents feed a separate table
 * that does not depend on the roots. namedIn joins the two: a counted folder matters only if the
 * editor does not use it at that moment.
 */
#include "tsgo_api/egress/carrier_folders.hpp"

#include "span/uri/uri.hpp"
#include "tsgo_api/egress/whole_path.hpp"

#include <algorithm>

namespace kestal::egress {
namespace {

// The folder of a path: up to its last slash. The file system's root is nobody's folder here.
std::string_view parentOf(std::string_view path) {
  // A file directly under "/" gives an empty folder here, which count then skips.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// True when `path` lies below `folder`.
bool below(std::string_view path, std::string_view folder) {
  // The slash test keeps "/w/app2" from counting as below "/w/app"; a folder is not below itself.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Calls `each` for every folder that holds `path`, innermost last; never the root "/".
template <class Each> void eachAncestor(std::string_view path, Each &&each) {
  // Starting at 1 skips the leading slash: "/w/src/a.ts" yields "/w", then "/w/src".
  for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    each(path.substr(0, slash));
  }
}

} // namespace

std::string rootKey(std::string_view uri) {
  std::string key = uri::carrierKey(uri);
  // Roots must end without a slash, since below expects the slash right after the root. "/" itself
  // becomes empty.
  while (!key.empty() && key.back() == '/') {
    key.pop_back();
  }
  return key;
}

CarrierFolderIndex CarrierFolderIndex::build(const CarrierKeySet &carriers,
                                             const EditorView &editor) {
  CarrierFolderIndex index;
  std::vector<std::string> roots;
  for (const std::string &uri : editor.roots) {
    // An empty root would hold every path that begins with a slash, so it is left out.
    if (std::string key = rootKey(uri); !key.empty()) {
      roots.push_back(std::move(key));
    }
  }
  index.setRoots(std::move(roots), carriers);
  for (const std::string &uri : editor.documents) {
    index.editorOpened(uri::documentKey(uri));
  }
  return index;
}

void CarrierFolderIndex::setRoots(std::vector<std::string> roots, const CarrierKeySet &carriers) {
  // Every spelling depends on the roots, so all counts restart from `carriers`, which must be the
  // set that later addCarrier and removeCarrier calls continue from. The editor's folders stay as
  // they are.
  roots_ = std::move(roots);
  absolute_.clear();
  relative_.clear();
  absoluteLengths_.clear();
  relativeLengths_.clear();
  for (std::size_t i = 0; i < carriers.size(); ++i) {
    count(carriers.key(i), 1);
  }
}

void CarrierFolderIndex::addCarrier(std::string_view key) { count(key, 1); }

void CarrierFolderIndex::removeCarrier(std::string_view key) { count(key, -1); }

void CarrierFolderIndex::editorOpened(std::string_view documentKey) {
  eachAncestor(documentKey,
               [&](std::string_view folder) { ++editorFolders_[std::string(folder)]; });
}

void CarrierFolderIndex::editorClosed(std::string_view documentKey) {
  eachAncestor(documentKey, [&](std::string_view folder) {
    if (const auto it = editorFolders_.find(folder);
        it != editorFolders_.end() && --it->second == 0) {
      editorFolders_.erase(it);
    }
  });
}

void CarrierFolderIndex::count(std::string_view key, int delta) {
  std::string_view folder = parentOf(key);
  // The innermost workspace folder that holds the carrier, if any.
  std::string_view root;
  for (const std::string &r : roots_) {
    if (below(folder, r) && r.size() > root.size()) {
      root = r;
    }
  }
  const auto countFolder = [&](std::string_view f) {
    countForm(absolute_, absoluteLengths_, f, delta);
    // With nested roots "/w" and "/w/pkg", the folder "/w/pkg/gen" counts as both "pkg/gen" and
    // "gen".
    for (const std::string &r : roots_) {
      if (below(f, r)) {
        countForm(relative_, relativeLengths_, f.substr(r.size() + 1), delta);
      }
    }
  };
  if (root.empty()) {
    if (!folder.empty()) {
      countFolder(folder);
    }
    return;
  }
  // For root "/w" and folder "/w/.k/src" this counts "/w/.k/src" and "/w/.k", then stops before
  // "/w".
  for (; below(folder, root); folder = parentOf(folder)) {
    countFolder(folder);
  }
}

void CarrierFolderIndex::countForm(Counts &counts, std::map<std::size_t, std::size_t> &lengths,
                                   std::string_view form, int delta) {
  if (delta > 0) {
    // Lengths count distinct spellings: two carriers in one folder raise its count to 2 but its
    // length just once.
    if (counts[std::string(form)]++ == 0) {
      ++lengths[form.size()];
    }
    return;
  }
  const auto it = counts.find(form);
  if (it == counts.end() || --it->second != 0) {
    return;
  }
  counts.erase(it);
  if (const auto length = lengths.find(form.size());
      length != lengths.end() && --length->second == 0) {
    lengths.erase(length);
  }
}

bool CarrierFolderIndex::usedByEditor(std::string_view folder) const {
  const bool root = std::any_of(roots_.begin(), roots_.end(), [&](const std::string &r) {
    return r == folder || below(r, folder);
  });
  return root || editorFolders_.find(folder) != editorFolders_.end();
}

bool CarrierFolderIndex::namedIn(std::string_view text) const {
  if (absolute_.empty()) {
    return false;
  }
  const auto absolute = [&](std::string_view span) {
    // Asking about the editor at lookup time means that opening or closing a document needs no
    // recount.
    return absolute_.find(span) != absolute_.end() && !usedByEditor(span);
  };
  if (anyWholeSpan(
          text, absoluteLengths_, PathEnd::Name,
          [&](std::size_t at) { return startsAbsolute(text, at); }, absolute)) {
    return true;
  }
  std::string folder;
  const auto relative = [&](std::string_view span) {
    if (relative_.find(span) == relative_.end()) {
      return false;
    }
    // One relative spelling can stand for folders under several roots, so a single one the editor
    // does not use is enough.
    for (const std::string &r : roots_) {
      folder.assign(r).append("/").append(span);
      if (absolute(folder)) {
        return true;
      }
    }
    return false;
  };
  return anyWholeSpan(
      text, relativeLengths_, PathEnd::Name,
      [&](std::size_t at) { return startsRelative(text, at); }, relative);
}

} // namespace kestal::egress
