// The folders that hold carriers, as tsgo's log lines and progress texts name them. A carrier's
// folder can give the carriers away without naming any of them ("Project '.kestal-carriers/
// tsconfig.json'", "Removed directory: …"), so for those texts a folder counts as a mention too,
// written absolute or relative to one of the editor's workspace folders. A folder that the
// editor itself uses never counts: a workspace folder or root, a folder above one, or a folder
// holding (at any depth) a document the editor has open. Logs about the user's folders pass.
//
// CarrierFolderIndex is kept up to date as carriers come and go and as the editor opens and
// closes documents (by the relay, under its documents' lock), so a log line costs lookups of the
// spans it holds, never a walk over the carriers.
#pragma once

#include "support/keyed_hash.hpp"
#include "tsgo_api/egress/carrier_key_set.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestal::egress {

// What the editor uses, as URIs: the workspace folders and root of its initialize, and the
// documents it has open. For building an index in one go (tests, the fuzz target).
struct EditorView {
  std::vector<std::string> roots;
  std::vector<std::string> documents;

  template <typename Uris, typename Documents>
  [[nodiscard]] static EditorView fromUris(const Uris &rootUris, const Documents &documentUris) {
    EditorView view;
    view.roots.assign(std::begin(rootUris), std::end(rootUris));
    view.documents.assign(std::begin(documentUris), std::end(documentUris));
    return view;
  }
};

// The carrier key of a workspace folder or root URI, without trailing slashes; empty for none.
[[nodiscard]] std::string rootKey(std::string_view uri);

// The spellings of the carriers' folders that a text may not contain: each folder absolute, and
// relative to every workspace folder or root that holds it. Inside a workspace folder, the
// folders between a carrier and the workspace folder all count (".kestal-carriers" for a stand-in
// at ".kestal-carriers/src/feature.ts"); outside every one, only the carrier's own folder.
class CarrierFolderIndex {
public:
  // The index of `carriers` against what `editor` uses.
  [[nodiscard]] static CarrierFolderIndex build(const CarrierKeySet &carriers,
                                                const EditorView &editor);

  // New workspace folders (root keys); the carriers' spellings are worked out again.
  void setRoots(std::vector<std::string> roots, const CarrierKeySet &carriers);
  void addCarrier(std::string_view key);
  void removeCarrier(std::string_view key);
  // A document of the editor's, by its document key.
  void editorOpened(std::string_view documentKey);
  void editorClosed(std::string_view documentKey);

  [[nodiscard]] bool empty() const noexcept { return absolute_.empty(); }
  // True when the normalised text names one of the folders as a whole path: the match ends
  // where a name ends, and starts where a path (a relative one, for a relative spelling) starts.
  [[nodiscard]] bool namedIn(std::string_view normalised) const;

private:
  using Counts =
      std::unordered_map<std::string, std::size_t, support::KeyedStringHash, std::equal_to<>>;

  // Adds `delta` for every spelling of `key`'s folders.
  void count(std::string_view key, int delta);
  void countForm(Counts &counts, std::map<std::size_t, std::size_t> &lengths, std::string_view form,
                 int delta);
  [[nodiscard]] bool usedByEditor(std::string_view folder) const;

  std::vector<std::string> roots_;
  Counts absolute_;
  Counts relative_;
  std::map<std::size_t, std::size_t> absoluteLengths_;
  std::map<std::size_t, std::size_t> relativeLengths_;
  Counts editorFolders_; // every folder that holds an open editor document, at any depth
};

} // namespace kestal::egress
