#include "kestal/relay_client/carrier.hpp"

#include "tsgo_api/control/protocol/protocol.hpp"

#include "companion/client/connection.hpp"

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kestal::relay_client {

namespace {

constexpr std::string_view kTsconfigName = "tsconfig.json";
constexpr std::int64_t kTsconfigVersion = 1;

bool endsWith(const std::string &text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(),
                                                      suffix.data(), suffix.size()) == 0;
}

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

std::string realOrSelf(const std::string &path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : absoluteNormal(real.string());
}

} // namespace

Placement::Placement(std::string workspaceRoot) : root_(absoluteNormal(workspaceRoot)) {}

std::string Placement::folder() const {
  return (root_ == "/" ? "" : root_) + "/" + std::string(kCarrierFolderName);
}

std::string Placement::tsconfigPath() const { return folder() + "/" + std::string(kTsconfigName); }

std::string Placement::tsconfigText() const {
  // Written compactly with members in name order, as every JSON value here is.
  nlohmann::json config = {{"compilerOptions", {{"rootDirs", {"..", "."}}}}, {"include", {"**/*"}}};
  struct stat st {};
  const std::string workspaceConfig =
      (root_ == "/" ? "" : root_) + "/" + std::string(kTsconfigName);
  if (::stat(workspaceConfig.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    config["extends"] = "../" + std::string(kTsconfigName);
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
    if (endsWith(path, e.suffix)) {
      return std::string(e.id);
    }
  }
  return "typescript";
}

// --- carrier handle ------------------------------------------------------------------------------

Carrier::Carrier(std::weak_ptr<Session::Connection> connection, std::string uri,
                 std::int64_t version, std::string placementFolder)
    : connection_(std::move(connection)), uri_(std::move(uri)), version_(version),
      placementFolder_(std::move(placementFolder)) {}

Carrier::Carrier(Carrier &&other) noexcept
    : connection_(std::move(other.connection_)), uri_(std::exchange(other.uri_, {})),
      version_(other.version_), placementFolder_(std::move(other.placementFolder_)) {}

Carrier &Carrier::operator=(Carrier &&other) noexcept {
  if (this != &other) {
    (void)close();
    connection_ = std::move(other.connection_);
    uri_ = std::exchange(other.uri_, {});
    version_ = other.version_;
    placementFolder_ = std::move(other.placementFolder_);
  }
  return *this;
}

Carrier::~Carrier() { (void)close(); }

namespace {
Error noSession() { return Error(Errc::Disconnected, "the carrier's session is gone"); }
} // namespace

Result<void> Carrier::change(const std::string &text) {
  auto c = connection_.lock();
  if (!c || !isOpen()) {
    return noSession();
  }
  Result<nlohmann::json> r = c->call(control::protocol::kCarrierDidChangeSynced,
                                     {{"text", text}, {"uri", uri_}, {"version", version_ + 1}});
  if (!r) {
    return std::move(r).error();
  }
  ++version_;
  return {};
}

Result<nlohmann::json> Carrier::request(FeatureMethod method, nlohmann::json params) {
  auto c = connection_.lock();
  if (!c || !isOpen()) {
    return noSession();
  }
  if (!params.is_object()) {
    return Error(Errc::InvalidArgument, "feature request params must be an object");
  }
  params["textDocument"] = {{"uri", uri_}};
  Result<nlohmann::json> r = c->call(control::protocol::kFeatureRequest,
                                     {{"method", featureMethodName(method)}, {"params", params}});
  if (!r) {
    return std::move(r).error();
  }
  if (!r->is_object() || !r->contains("result")) {
    return Error(Errc::BadReply, "unexpected result of " +
                                     std::string(control::protocol::kFeatureRequest) + ": " +
                                     r->dump());
  }
  return std::move(r.value()["result"]);
}

Result<nlohmann::json> Carrier::hover(std::uint32_t line, std::uint32_t character) {
  return request(FeatureMethod::Hover, {{"position", {{"character", character}, {"line", line}}}});
}

Result<nlohmann::json> Carrier::diagnostics() { return request(FeatureMethod::Diagnostic); }

Result<void> Carrier::close() {
  if (!isOpen()) {
    return {};
  }
  const std::string uri = std::exchange(uri_, {});
  auto c = connection_.lock();
  connection_.reset();
  if (!c || c->closed) {
    return {}; // the shim closed it with the connection
  }
  return c->closeCarrier(uri, placementFolder_);
}

Result<void> Session::Connection::closeCarrier(const std::string &uri, const std::string &folder) {
  Result<nlohmann::json> r = call(control::protocol::kCarrierDidClose, {{"uri", uri}});
  if (!folder.empty()) {
    if (--placementUse[folder] == 0) {
      placementUse.erase(folder);
      Result<nlohmann::json> tsconfig =
          call(control::protocol::kCarrierDidClose,
               {{"uri", fileUri(folder + "/" + std::string(kTsconfigName))}});
      if (r && !tsconfig) {
        return std::move(tsconfig).error();
      }
    }
  }
  if (!r) {
    return std::move(r).error();
  }
  return {};
}

// --- opening -------------------------------------------------------------------------------------

Result<Carrier> Session::openCarrier(const CarrierSpec &spec) {
  Connection &c = *connection_;
  if (!spec.uri.empty()) {
    const std::string languageId =
        spec.languageId.empty() ? languageIdFor(spec.uri) : spec.languageId;
    if (Result<void> r = carrierDidOpenSynced(spec.uri, languageId, spec.version, spec.text); !r) {
      return std::move(r).error();
    }
    return Carrier(connection_, spec.uri, spec.version, {});
  }

  Result<InitializeWitness> witness = c.ensureWitness();
  if (!witness) {
    return std::move(witness).error();
  }
  const std::vector<std::string> roots = witness->roots();
  if (roots.empty()) {
    return Error(Errc::InvalidArgument, "the editor's initialize names no workspace folder");
  }
  std::optional<Placement> placement;
  std::string path;
  if (spec.standsFor.empty()) {
    placement.emplace(roots.front());
    static std::atomic<int> counter{0};
    path = placement->folder() + "/carrier-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter) + ".ts";
  } else {
    // The deepest workspace folder holding the file; symbolic links in either are resolved.
    const std::string file = realOrSelf(spec.standsFor);
    std::size_t best = 0;
    for (const std::string &root : roots) {
      Placement p(realOrSelf(root));
      if (auto carrierPath = p.carrierPathFor(file); carrierPath && p.root().size() >= best) {
        best = p.root().size();
        path = *carrierPath;
        placement.emplace(p.root());
      }
    }
    if (!placement) {
      return Error(Errc::InvalidArgument,
                   spec.standsFor + " is not inside a workspace folder of this editor session");
    }
  }
  const std::string folder = placement->folder();
  const std::string languageId = spec.languageId.empty() ? languageIdFor(path) : spec.languageId;
  const bool firstInFolder = c.placementUse[folder] == 0;
  if (firstInFolder) {
    if (Result<void> r = carrierDidOpenSynced(fileUri(placement->tsconfigPath()), "json",
                                              kTsconfigVersion, placement->tsconfigText());
        !r) {
      c.placementUse.erase(folder);
      return std::move(r).error();
    }
  }
  const std::string uri = fileUri(path);
  if (Result<void> r = carrierDidOpenSynced(uri, languageId, spec.version, spec.text); !r) {
    if (firstInFolder && !c.closed) {
      (void)c.call(control::protocol::kCarrierDidClose,
                   {{"uri", fileUri(placement->tsconfigPath())}});
      c.placementUse.erase(folder);
    }
    return std::move(r).error();
  }
  ++c.placementUse[folder];
  return Carrier(connection_, uri, spec.version, folder);
}

} // namespace kestal::relay_client
