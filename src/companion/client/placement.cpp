// The placement rule's paths and the URIs built from them. Every path is made absolute and
// lexically normal before it becomes a URI, so a carrier URI never holds a "." or ".." segment,
// an empty segment or a trailing slash, and fileUri escapes "?" and "#": the shim refuses each
// of those forms.
#include "kestal/relay_client/carrier.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace kestal::relay_client {

namespace {

constexpr std::string_view kTsconfigName = "tsconfig.json";

std::string absoluteNormal(const std::string &path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::current_path(ec) / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

// Symbolic links resolved as far as the path exists, so that a link to the workspace and the
// workspace itself place alike.
std::string realOrSelf(const std::string &path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  return ec ? absoluteNormal(path) : absoluteNormal(real.string());
}

} // namespace

Placement::Placement(std::string workspaceRoot, std::string sessionId)
    : root_(absoluteNormal(workspaceRoot)), sessionId_(std::move(sessionId)) {}

std::string Placement::folder() const {
  return (root_ == "/" ? "" : root_) + "/" + std::string(kCarrierFolderName) + "/" + sessionId_;
}

bool Placement::isFolderName(std::string_view sessionId) {
  return !sessionId.empty() && sessionId != "." && sessionId != ".." &&
         sessionId.find('/') == std::string_view::npos &&
         sessionId.find('\0') == std::string_view::npos;
}

std::string Placement::tsconfigPath() const { return folder() + "/" + std::string(kTsconfigName); }

std::string Placement::tsconfigText() const {
  // Written compactly with members in name order, as every JSON value here is. The folder is two
  // levels below the root: ".kestal-carriers/<session id>".
  nlohmann::json config = {{"compilerOptions", {{"rootDirs", {"../..", "."}}}},
                           {"include", {"**/*"}}};
  struct stat st {};
  const std::string workspaceConfig =
      (root_ == "/" ? "" : root_) + "/" + std::string(kTsconfigName);
  if (::stat(workspaceConfig.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    config["extends"] = "../../" + std::string(kTsconfigName);
  }
  return config.dump();
}

std::optional<std::string> Placement::carrierPathFor(const std::string &workspaceFile) const {
  const std::string file = absoluteNormal(workspaceFile);
  const std::string prefix = root_ == "/" ? "/" : root_ + "/";
  if (!file.starts_with(prefix) || file.size() == prefix.size()) {
    return std::nullopt;
  }
  return folder() + "/" + file.substr(prefix.size());
}

std::optional<Placement::Found> Placement::deepest(const std::vector<std::string> &roots,
                                                   const std::string &sessionId,
                                                   const std::string &workspaceFile) {
  const std::string file = realOrSelf(workspaceFile);
  std::optional<Found> best;
  for (const std::string &root : roots) {
    Placement p(realOrSelf(root), sessionId);
    if (auto carrierPath = p.carrierPathFor(file);
        carrierPath && (!best || p.root().size() >= best->placement.root().size())) {
      best = Found{std::move(p), std::move(*carrierPath)};
    }
  }
  return best;
}

std::string fileUri(const std::string &absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : absolutePath) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string languageIdFor(const std::string &path) {
  struct Ext {
    std::string_view suffix;
    std::string_view id;
  };
  static constexpr Ext kExts[] = {
      {".tsx", "typescriptreact"}, {".jsx", "javascriptreact"}, {".ts", "typescript"},
      {".mts", "typescript"},      {".cts", "typescript"},      {".js", "javascript"},
      {".mjs", "javascript"},      {".cjs", "javascript"},      {".json", "json"},
  };
  for (const Ext &e : kExts) {
    if (std::string_view(path).ends_with(e.suffix)) {
      return std::string(e.id);
    }
  }
  return "typescript";
}

} // namespace kestal::relay_client
