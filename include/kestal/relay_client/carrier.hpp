// Carriers placed by the rule that keeps them out of the editor's project: each connection's
// carriers live in a folder of their own, ".kestal-carriers/<session id>" at the workspace root
// (the shim keeps a carrier one connection's, so two companions must never share a URI), whose
// tsconfig.json is opened first as a carrier of its own (nothing is written to disk). A carrier
// that stands for a workspace file sits at the same relative place in that folder, and the
// folder's tsconfig merges both roots, so its relative imports resolve as they would in the file
// itself.
//
// A Carrier is a move-only handle that closes the document when it goes out of scope. It holds
// its session weakly: once the session is gone (its connection closed, and with it the carriers
// in the shim) the handle does nothing. When the shim closes the document itself because the
// editor opened it ("kestal/carrierClosed"), the handle knows: isOpen() turns false and change()
// and request() fail with CarrierClosed without sending anything. Same thread rules as the
// Session.
#pragma once

#include "kestal/relay_client/error.hpp"
#include "kestal/relay_client/session.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::relay_client {

inline constexpr std::string_view kCarrierFolderName = ".kestal-carriers";

struct CarrierSpec {
  std::string text{};
  // The workspace file this carrier stands in for (absolute, or relative to the current
  // directory); it need not exist. Empty: a fresh name in the first workspace folder.
  std::string standsFor{};
  // Overrides the placement: the carrier gets exactly this URI and no tsconfig is opened.
  std::string uri{};
  // Empty: from the file name (typescript, typescriptreact, javascript, javascriptreact, json).
  std::string languageId{};
  std::int64_t version = 1;
};

// Where the placement rule puts the carriers of one connection, for one workspace root. Pure; no
// I/O beyond looking whether <root>/tsconfig.json exists.
class Placement {
public:
  // `sessionId`: the sessionId of the connection's hello result, one folder name (see
  // isFolderName).
  Placement(std::string workspaceRoot, std::string sessionId);
  [[nodiscard]] const std::string &root() const { return root_; }
  [[nodiscard]] const std::string &sessionId() const { return sessionId_; }
  [[nodiscard]] std::string folder() const;       // <root>/.kestal-carriers/<session id>
  [[nodiscard]] std::string tsconfigPath() const; // <folder>/tsconfig.json
  [[nodiscard]] std::string tsconfigText() const; // extends ../../tsconfig.json when there is one
  // The carrier path for a workspace file inside root; none for a path outside it. The file is
  // made absolute and lexically normal first ("." and ".." segments, repeated and trailing
  // slashes are gone).
  [[nodiscard]] std::optional<std::string> carrierPathFor(const std::string &workspaceFile) const;

  struct Found;
  // The placement of the deepest of `roots` holding `workspaceFile`, symbolic links in either
  // resolved; none when no root holds it.
  [[nodiscard]] static std::optional<Found> deepest(const std::vector<std::string> &roots,
                                                    const std::string &sessionId,
                                                    const std::string &workspaceFile);
  // Whether a session id can name the folder: one path segment, not "." or "..", so that the
  // folder sits exactly two levels below the root, where its tsconfig's "../.." points.
  [[nodiscard]] static bool isFolderName(std::string_view sessionId);

private:
  std::string root_{};
  std::string sessionId_{};
};

struct Placement::Found {
  Placement placement;
  std::string carrierPath{};
};

// "file://" and the path, percent-encoded where a URI needs it.
[[nodiscard]] std::string fileUri(const std::string &absolutePath);
// The languageId for a file name, by extension; "typescript" when unknown.
[[nodiscard]] std::string languageIdFor(const std::string &path);

class Carrier {
public:
  Carrier(Carrier &&) noexcept;
  Carrier &operator=(Carrier &&) noexcept;
  Carrier(const Carrier &) = delete;
  Carrier &operator=(const Carrier &) = delete;
  ~Carrier(); // closes, ignoring errors

  [[nodiscard]] const std::string &uri() const { return uri_; }
  [[nodiscard]] std::int64_t version() const { return version_; }

  // Replaces the whole text (the version goes up by one) and waits until tsgo has it.
  [[nodiscard]] Result<void> change(const std::string &text);
  // A feature request about this carrier: "textDocument" is filled in, `params` adds the rest
  // (for example {"position": {...}}).
  [[nodiscard]] Result<nlohmann::json> request(FeatureMethod method,
                                               nlohmann::json params = nlohmann::json::object());
  // 0-based LSP position (UTF-16 characters).
  [[nodiscard]] Result<nlohmann::json> hover(std::uint32_t line, std::uint32_t character);
  [[nodiscard]] Result<nlohmann::json> diagnostics();
  // Closes now; afterwards the handle is empty and its destructor does nothing.
  [[nodiscard]] Result<void> close();
  // Open in the shim: not closed by this handle, and not closed by the shim for the editor.
  [[nodiscard]] bool isOpen() const;
  // The shim closed this carrier because the editor opened the same document.
  [[nodiscard]] bool closedByShim() const;

private:
  friend class Session;
  Carrier(std::weak_ptr<Session::Connection> connection, std::string uri, std::int64_t version,
          std::string placementFolder);

  std::weak_ptr<Session::Connection> connection_;
  std::string uri_{};
  std::int64_t version_ = 0;
  std::string placementFolder_{}; // empty when placed by an explicit URI
};

} // namespace kestal::relay_client
