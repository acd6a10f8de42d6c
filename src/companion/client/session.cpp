/*
 * Opens a control connection to the shim and offers it as a Session, most of whose methods forward
 * to the shared Connection. That object holds the socket, the options, the hello result, the
 * pending notifications and the per-folder carrier counts, and it is handed to each Carrier opened
 * here. Session::open reads the advertisement, connects, checks the peer and says hello, in that
 * order, and returns a Session only if every step succeeds. The logic that remains here is mainly
 * openCarrier, which decides a carrier's URI and opens the folder's tsconfig ahead of it.
 */
#include "kestal/relay_client/session.hpp"

#include "companion/client/connection.hpp"
#include "companion/client/io.hpp"
#include "kestal/relay_client/carrier.hpp"
#include "support/os_error.hpp"
#include "tsgo_api/control/protocol/protocol.hpp"

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace kestal::relay_client {

namespace {

namespace protocol = control::protocol;
constexpr std::int64_t kTsconfigVersion = 1;

} // namespace

Session::Session(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
// Moving hands the connection to the new Session; the old one must not be called afterwards, only
// assigned to or destroyed.
Session::Session(Session &&) noexcept = default;
Session &Session::operator=(Session &&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::open(const Advertisement &given, SessionOptions options) {
  // Read again: the caller's copy may be old, and the checks must hold for what is used now.
  Result<Advertisement> ad = readAdvertisement(given.path);
  if (!ad) {
    return std::move(ad).error();
  }
  // Compared before connecting, so a shim with another protocol version is not contacted at all.
  if (ad->protocol != protocol::kProtocolVersion) {
    return Error(Errc::ProtocolMismatch, given.path + ": the shim speaks control protocol " +
                                             std::to_string(ad->protocol) + ", this client " +
                                             std::to_string(protocol::kProtocolVersion));
  }
  auto c = std::make_shared<Connection>();
  c->ad = std::move(ad).value();
  c->options = std::move(options);
  // Bounds the connect and its retries; sayHello is not given this deadline.
  const auto deadline = std::chrono::steady_clock::now() + c->options.timeout;
  if (const int err = io::connectUnix(c->ad.endpoint, c->fd, deadline); err != 0) {
    // ENOENT means the socket file is gone and ECONNREFUSED that nobody listens on it. Both are
    // reported as a shim that has ended, other failures as I/O errors.
    return Error(err == ECONNREFUSED || err == ENOENT ? Errc::Disconnected : Errc::Io,
                 "connect " + c->ad.endpoint + ": " + support::osErrorText(err));
  }
  // Must come before sayHello, so that nothing is sent to a process other than the advertised one.
  // The pid is the one just read again, not the caller's.
  if (Result<void> peer = io::checkPeer(c->fd.get(), c->ad.pid); !peer) {
    return std::move(peer).error();
  }
  Result<HelloResult> hello = c->sayHello();
  if (!hello) {
    return std::move(hello).error();
  }
  c->hello = std::move(hello).value();
  return Session(std::move(c));
}

// These references point into the connection and are valid no longer than it is.
const Advertisement &Session::advertisement() const { return connection_->ad; }
const HelloResult &Session::hello() const { return connection_->hello; }
void Session::setTimeout(std::chrono::milliseconds timeout) {
  connection_->options.timeout = timeout;
}

Result<Status> Session::status() { return connection_->status(); }

Result<InitializeWitness> Session::waitInitialized() { return connection_->ensureWitness(); }

Result<void> Session::carrierDidOpenSynced(const std::string &uri, const std::string &languageId,
                                           std::int64_t version, const std::string &text) {
  return connection_->carrierDidOpenSynced(uri, languageId, version, text);
}

Result<void> Session::carrierDidChangeSynced(const std::string &uri, std::int64_t version,
                                             const std::string &text) {
  return connection_->carrierDidChangeSynced(uri, version, text);
}

Result<void> Session::carrierDidClose(const std::string &uri) {
  return connection_->carrierDidClose(uri);
}

Result<nlohmann::json> Session::featureRequest(FeatureMethod method, const nlohmann::json &params) {
  return connection_->featureRequest(method, params);
}

Result<ApiSession> Session::initializeApiSession() { return connection_->initializeApiSession(); }

Result<void> Session::detach(bool closeCarriers) { return connection_->detach(closeCarriers); }

Result<nlohmann::json> Session::call(std::string_view method, const nlohmann::json &params) {
  return connection_->call(method, params);
}

Result<Carrier> Session::openCarrier(const CarrierSpec &spec) {
  Connection &c = *connection_;
  // A URI given by the caller bypasses placement: no witness is awaited, no tsconfig is opened,
  // and the Carrier gets an empty folder because it is not counted in placementUse.
  if (!spec.uri.empty()) {
    const std::string languageId =
        spec.languageId.empty() ? languageIdFor(spec.uri) : spec.languageId;
    if (Result<void> r = c.carrierDidOpenSynced(spec.uri, languageId, spec.version, spec.text);
        !r) {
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
  // Each connection's carriers get a folder of their own: the shim refuses a URI that another
  // live connection holds, so two companions in one workspace must never meet on one.
  const std::string &sessionId = c.hello.sessionId;
  // The id becomes one segment of a path, so a value such as ".." or "a/b" would move the folder
  // somewhere else.
  if (!Placement::isFolderName(sessionId)) {
    return Error(Errc::BadReply,
                 "the shim's sessionId \"" + sessionId + "\" cannot name a carrier folder");
  }
  std::optional<Placement> placement;
  std::string path;
  if (spec.standsFor.empty()) {
    placement.emplace(roots.front(), sessionId);
    // Shared by all sessions of the process, so names do not repeat within it: pid 4242 makes
    // carrier-4242-1.ts, then carrier-4242-2.ts. The .ts ending also makes "typescript" the
    // default language.
    static std::atomic<int> counter{0};
    path = placement->folder() + "/carrier-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter) + ".ts";
  } else {
    // With the roots /w and /w/pkg, the file /w/pkg/a.ts is placed under /w/pkg, as a.ts in the
    // session's folder there.
    std::optional<Placement::Found> found = Placement::deepest(roots, sessionId, spec.standsFor);
    if (!found) {
      return Error(Errc::InvalidArgument,
                   spec.standsFor + " is not inside a workspace folder of this editor session");
    }
    placement.emplace(std::move(found->placement));
    path = std::move(found->carrierPath);
  }
  const std::string folder = placement->folder();
  const std::string tsconfigUri = fileUri(placement->tsconfigPath());
  const std::string uri = fileUri(path);
  // Happens when standsFor is the tsconfig.json directly in the root: its carrier path equals
  // tsconfigPath(), and one URI cannot serve both texts.
  if (uri == tsconfigUri) {
    return Error(Errc::InvalidArgument, path + " is the placement's own tsconfig carrier");
  }
  const std::string languageId = spec.languageId.empty() ? languageIdFor(path) : spec.languageId;
  // Looking up the folder with [] inserts a zero count, which the failure paths erase again.
  const bool firstInFolder = c.placementUse[folder] == 0;
  if (firstInFolder) {
    // Opened first, so that the configuration is in place when the carrier itself arrives.
    if (Result<void> r = c.carrierDidOpenSynced(tsconfigUri, "json", kTsconfigVersion,
                                                placement->tsconfigText());
        !r) {
      c.placementUse.erase(folder);
      return std::move(r).error();
    }
  }
  if (Result<void> r = c.carrierDidOpenSynced(uri, languageId, spec.version, spec.text); !r) {
    // Undoes the tsconfig only if this call opened it; other carriers in the folder may still rely
    // on it. Nothing is sent on a closed connection, and the result of the close is dropped so
    // that the caller sees the original error.
    if (firstInFolder && !c.closed) {
      (void)c.carrierDidClose(tsconfigUri);
      c.placementUse.erase(folder);
    }
    return std::move(r).error();
  }
  // Counted only once the carrier is open, so a failed open does not raise the count and the next
  // attempt in an unused folder opens the tsconfig again.
  ++c.placementUse[folder];
  return Carrier(connection_, uri, spec.version, folder);
}

const std::optional<Notification> &Session::fatal() const { return connection_->fatal; }

void Session::onNotification(std::function<void(const Notification &)> handler) {
  connection_->handler = std::move(handler);
  // Hand over what arrived before there was a handler.
  while (connection_->handler && !connection_->pending.empty()) {
    Notification n = std::move(connection_->pending.front());
    // Removed before the handler runs, so a handler that calls back into the session does not meet
    // the same notification again. With an empty handler the loop does not start and the queue is
    // kept.
    connection_->pending.pop_front();
    connection_->handler(n);
  }
}

Result<std::optional<Notification>> Session::nextNotification(std::chrono::milliseconds wait) {
  return connection_->nextNotification(wait);
}

// For a caller's own poll loop. The connection keeps ownership: bytes read from the descriptor
// elsewhere would be missing from its message stream.
int Session::pollFd() const { return connection_->fd.get(); }
bool Session::closed() const { return connection_->closed; }

} // namespace kestal::relay_client
