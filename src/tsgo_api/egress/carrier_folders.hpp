// The folders that hold carriers, as tsgo's log lines and progress texts name them. A carrier's
// folder can give the carriers away without naming any of them ("Project '.kestal-carriers/
// tsconfig.json'", "Removed directory: …"), so for those texts a folder counts as a mention too,
// written absolute or relative to one of the editor's workspace folders. A folder that the
// editor itself uses never counts: a workspace folder or root, a folder above one, or a folder
// holding (at any depth) a document the editor has open. Logs about the user's folders pass.
#pragma once

#include "tsgo_api/egress/carrier_key_set.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kestal::egress {

// What the editor uses, as carrier keys: the workspace folders and root of its initialize, and
// the documents it has open.
struct EditorView {
  std::vector<std::string> roots;
  std::vector<std::string> documents;

  // Carrier keys of the given URIs; a root's trailing slashes are dropped.
  template <typename Uris, typename Documents>
  [[nodiscard]] static EditorView fromUris(const Uris &rootUris, const Documents &documentUris) {
    EditorView view;
    for (const auto &uri : rootUris) {
      view.addRoot(uri);
    }
    for (const auto &uri : documentUris) {
      view.addDocument(uri);
    }
    return view;
  }

  void addRoot(std::string_view uri);
  void addDocument(std::string_view uri);
};

// The spellings of the carriers' folders that a text may not contain: each folder absolute, and
// relative to every workspace folder or root that holds it. Inside a workspace folder, the
// folders between a carrier and the workspace folder all count (".kestal-carriers" for a stand-in
// at ".kestal-carriers/src/feature.ts"); outside every one, only the carrier's own folder.
class CarrierFolders {
public:
  CarrierFolders(const CarrierKeySet &carriers, const EditorView &editor);

  [[nodiscard]] bool empty() const noexcept { return absolute_.empty(); }
  [[nodiscard]] const std::vector<std::string> &absolute() const noexcept { return absolute_; }
  [[nodiscard]] const std::vector<std::string> &relative() const noexcept { return relative_; }

  // True when the normalised text names one of the folders as a whole path: the match ends
  // where a name ends, and a relative spelling also starts where a name starts.
  [[nodiscard]] bool namedIn(std::string_view normalised) const;

private:
  void add(std::string_view folder, const EditorView &editor);

  std::vector<std::string> absolute_;
  std::vector<std::string> relative_;
};

} // namespace kestal::egress
