/*
 * Collects the workspace folders and root URI of an editor's initialize into a list of distinct
 * local paths.
 */
#include "kestal/relay_client/session.hpp"

#include "span/uri/uri.hpp"

#include <algorithm>

namespace kestal::relay_client {

std::vector<std::string> InitializeWitness::roots() const {
  std::vector<std::string> out;
  auto add = [&](const std::string &uri) {
    // URIs of other schemes have no local path and are skipped.
    if (!uri.starts_with("file:")) {
      return;
    }
    std::string path = uri::uriToPath(uri);
    // Trimmed before the comparison, so "/w/" and "/w" count as one root; "/" itself is kept.
    while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    }
    if (std::find(out.begin(), out.end(), path) == out.end()) {
      out.push_back(std::move(path));
    }
  };
  if (workspaceFolders.is_array()) {
    for (const auto &folder : workspaceFolders) {
      if (folder.is_object() && folder.contains("uri") && folder["uri"].is_string()) {
        add(folder["uri"].get<std::string>());
      }
    }
  }
  // Added last, so it appears only if no workspace folder already gave the same path.
  if (rootUri) {
    add(*rootUri);
  }
  return out;
}

} // namespace kestal::relay_client
