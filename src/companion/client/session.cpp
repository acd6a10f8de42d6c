#include "kestal/relay_client/session.hpp"

#include "companion/client/connection.hpp"
#include "companion/client/io.hpp"
#include "span/uri/uri.hpp"
#include "tsgo_api/control/protocol/feature_methods.hpp"
#include "tsgo_api/control/protocol/protocol.hpp"
#include "tsgo_api/control/protocol/records.hpp"

#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestal::relay_client {

namespace {

namespace protocol = control::protocol;
constexpr std::uint32_t kProtocol = protocol::kProtocolVersion;
constexpr std::size_t kReadChunk = 64 * 1024;

Error badReply(std::string_view method, const nlohmann::json &result) {
  return Error(Errc::BadReply,
               "unexpected result of " + std::string(method) + ": " +
                   result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool isOkResult(const nlohmann::json &result) {
  return result.is_object() && result.contains("ok") && result["ok"] == true;
}

template <class T> bool getUnsigned(const nlohmann::json &j, const char *key, T &out) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_unsigned()) {
    return false;
  }
  out = static_cast<T>(j[key].get<std::uint64_t>());
  return true;
}

bool getBool(const nlohmann::json &j, const char *key, bool &out) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_boolean()) {
    return false;
  }
  out = j[key].get<bool>();
  return true;
}

bool getString(const nlohmann::json &j, const char *key, std::string &out) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) {
    return false;
  }
  out = j[key].get<std::string>();
  return true;
}

Result<HelloResult> parseHello(const nlohmann::json &r) {
  HelloResult h;
  if (!getUnsigned(r, "editorSessionGeneration", h.editorSessionGeneration) ||
      !getUnsigned(r, "protocol", h.protocol) || !getString(r, "sessionId", h.sessionId) ||
      !getUnsigned(r, "wirePin", h.wirePin) || !r.contains("capabilities") ||
      !r["capabilities"].is_array()) {
    return badReply(protocol::kHello, r);
  }
  for (const auto &c : r["capabilities"]) {
    if (c.is_string()) {
      h.capabilities.push_back(c.get<std::string>());
    }
  }
  return h;
}

} // namespace

// --- errors ------------------------------------------------------------------------------------

Error Error::fromServer(int serverCode, std::string message) {
  Errc code = Errc::OtherServerError;
  switch (serverCode) {
  case protocol::kVersionMismatch:
    code = Errc::ProtocolMismatch;
    break;
  case protocol::kNonceMismatch:
    code = Errc::NonceMismatch;
    break;
  case protocol::kHelloRequired:
    code = Errc::HelloRequired;
    break;
  case protocol::kMalformedRequest:
    code = Errc::InvalidParams;
    break;
  case protocol::kOperationFailed:
    code = Errc::OperationFailed;
    break;
  case protocol::kMethodNotFound:
    code = Errc::UnknownMethod;
    break;
  default:
    break;
  }
  return Error(code, std::move(message), serverCode == 0 ? -1 : serverCode);
}

const char *errcName(Errc code) noexcept {
  switch (code) {
  case Errc::ProtocolMismatch:
    return "protocolMismatch";
  case Errc::NonceMismatch:
    return "nonceMismatch";
  case Errc::HelloRequired:
    return "helloRequired";
  case Errc::InvalidParams:
    return "invalidParams";
  case Errc::OperationFailed:
    return "operationFailed";
  case Errc::UnknownMethod:
    return "unknownMethod";
  case Errc::OtherServerError:
    return "serverError";
  case Errc::Timeout:
    return "timeout";
  case Errc::Cancelled:
    return "cancelled";
  case Errc::Disconnected:
    return "disconnected";
  case Errc::BadReply:
    return "badReply";
  case Errc::Io:
    return "io";
  case Errc::Untrusted:
    return "untrusted";
  case Errc::NoShim:
    return "noShim";
  case Errc::AmbiguousShim:
    return "ambiguousShim";
  case Errc::InvalidArgument:
    return "invalidArgument";
  }
  return "?";
}

// --- canceller ---------------------------------------------------------------------------------

Canceller::Canceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Canceller::~Canceller() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void Canceller::cancel() const noexcept {
  const std::uint64_t one = 1;
  // The counter only grows, so the descriptor stays readable: cancelled once, cancelled for good.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool Canceller::cancelled() const noexcept {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// --- feature methods -----------------------------------------------------------------------------

// The public enumerators follow the protocol's table one for one.
std::string_view featureMethodName(FeatureMethod method) noexcept {
  return protocol::featureMethodName(static_cast<protocol::FeatureMethod>(method));
}

std::optional<FeatureMethod> featureMethodFromName(std::string_view name) noexcept {
  if (const auto method = protocol::featureMethodFromName(name)) {
    return static_cast<FeatureMethod>(*method);
  }
  return std::nullopt;
}

std::vector<std::string> InitializeWitness::roots() const {
  std::vector<std::string> out;
  auto add = [&](const std::string &uri) {
    if (!uri.starts_with("file:")) {
      return;
    }
    std::string path = uri::uriToPath(uri);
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
  if (rootUri) {
    add(*rootUri);
  }
  return out;
}

// --- connection ----------------------------------------------------------------------------------

Error Session::Connection::fail(Errc code, std::string message) {
  closed = true;
  fd.reset();
  return Error(code, std::move(message));
}

Result<void> Session::Connection::send(const std::string &bytes,
                                       std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Result<void> ready = io::waitFd(fd.get(), POLLOUT, deadline, options.canceller); !ready) {
        // Half a frame went out: the stream cannot carry another request.
        return done == 0 ? std::move(ready).error()
                         : fail(ready.error().code(), ready.error().message());
      }
      continue;
    }
    return fail(Errc::Disconnected, io::osError("write to the shim", errno));
  }
  return {};
}

Result<nlohmann::json>
Session::Connection::receive(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    FrameChannel::Next next = channel.next();
    if (!next.error.empty()) {
      return fail(Errc::BadReply, "unreadable frame from the shim: " + next.error);
    }
    if (next.message) {
      return std::move(*next.message);
    }
    if (Result<void> ready = io::waitFd(fd.get(), POLLIN, deadline, options.canceller); !ready) {
      return std::move(ready).error();
    }
    std::span<char> room = channel.prepare(kReadChunk);
    const ssize_t n = ::recv(fd.get(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      channel.commit(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return fail(Errc::Disconnected, "the shim closed the connection");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(Errc::Disconnected, io::osError("read from the shim", errno));
    }
  }
}

void Session::Connection::deliver(Notification notification) {
  if (notification.isFatal()) {
    fatal = notification;
  }
  if (handler) {
    handler(notification);
  } else {
    pending.push_back(std::move(notification));
  }
}

Result<nlohmann::json> Session::Connection::call(std::string_view method,
                                                 const nlohmann::json &params) {
  if (closed) {
    return Error(Errc::Disconnected, "the session is closed");
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  const std::int64_t id = nextId++;
  nlohmann::json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) {
    request["params"] = params;
  }
  if (Result<void> sent = send(FrameChannel::encode(request), deadline); !sent) {
    return std::move(sent).error();
  }
  for (;;) {
    Result<nlohmann::json> message = receive(deadline);
    if (!message) {
      Error e = std::move(message).error();
      if (e.code() == Errc::Timeout) {
        return Error(Errc::Timeout, std::string(method) + " got no reply within " +
                                        std::to_string(options.timeout.count()) + " ms");
      }
      return e;
    }
    nlohmann::json &m = message.value();
    if (!m.is_object()) {
      continue;
    }
    if (m.contains("method") && m["method"].is_string() && !m.contains("id")) {
      deliver(
          {m["method"].get<std::string>(), m.contains("params") ? m["params"] : nlohmann::json()});
      continue;
    }
    // A reply to an earlier call that timed out or was cancelled arrives late: not ours.
    if (!m.contains("id") || m["id"] != id) {
      continue;
    }
    if (m.contains("error")) {
      const nlohmann::json &e = m["error"];
      const int code = e.is_object() && e.contains("code") && e["code"].is_number_integer()
                           ? e["code"].get<int>()
                           : 0;
      std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                             ? e["message"].get<std::string>()
                             : e.dump();
      return Error::fromServer(code, std::move(text));
    }
    return m.contains("result") ? std::move(m["result"]) : nlohmann::json();
  }
}

Result<std::optional<Notification>>
Session::Connection::nextNotification(std::chrono::milliseconds wait) {
  if (!pending.empty()) {
    Notification n = std::move(pending.front());
    pending.pop_front();
    return std::optional<Notification>(std::move(n));
  }
  if (closed) {
    return Error(Errc::Disconnected, "the session is closed");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Result<nlohmann::json> message = receive(deadline);
    if (!message) {
      if (message.error().code() == Errc::Timeout) {
        return std::optional<Notification>();
      }
      return std::move(message).error();
    }
    nlohmann::json &m = message.value();
    if (m.is_object() && m.contains("method") && m["method"].is_string() && !m.contains("id")) {
      Notification n{m["method"].get<std::string>(),
                     m.contains("params") ? m["params"] : nlohmann::json()};
      if (n.isFatal()) {
        fatal = n;
      }
      return std::optional<Notification>(std::move(n));
    }
    // Anything else is a late reply to an abandoned call.
  }
}

Result<InitializeWitness> Session::Connection::ensureWitness() {
  if (witness) {
    return *witness;
  }
  Result<nlohmann::json> r = call(protocol::kWaitInitialized, nullptr);
  if (!r) {
    return std::move(r).error();
  }
  const std::optional<protocol::InitializeWitness> read = protocol::parseWitness(r.value());
  if (!read) {
    return badReply(protocol::kWaitInitialized, r.value());
  }
  InitializeWitness w;
  w.observedInitializeId = read->observedInitializeId;
  w.rootUri = read->rootUri;
  w.serverInfoVersion = read->serverInfoVersion;
  w.workspaceFolders = read->workspaceFolders.value_or(nlohmann::json());
  witness = w;
  return w;
}

// --- session -------------------------------------------------------------------------------------

Session::Session(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
Session::Session(Session &&) noexcept = default;
Session &Session::operator=(Session &&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::open(const Advertisement &given, SessionOptions options) {
  // Read again: the caller's copy may be old, and the checks must hold for what is used now.
  Result<Advertisement> ad = readAdvertisement(given.path);
  if (!ad) {
    return std::move(ad).error();
  }
  if (ad->protocol != kProtocol) {
    return Error(Errc::ProtocolMismatch, given.path + ": the shim speaks control protocol " +
                                             std::to_string(ad->protocol) + ", this client " +
                                             std::to_string(kProtocol));
  }
  auto c = std::make_shared<Connection>();
  c->ad = std::move(ad).value();
  c->options = std::move(options);
  const auto deadline = std::chrono::steady_clock::now() + c->options.timeout;
  if (const int err = io::connectUnix(c->ad.endpoint, c->fd, deadline); err != 0) {
    return Error(err == ECONNREFUSED || err == ENOENT ? Errc::Disconnected : Errc::Io,
                 io::osError("connect " + c->ad.endpoint, err));
  }
  if (Result<void> peer = io::checkPeer(c->fd.get(), c->ad.pid); !peer) {
    return std::move(peer).error();
  }
  Result<nlohmann::json> hello =
      c->call(protocol::kHello,
              {{"client", c->options.clientName}, {"nonce", c->ad.nonce}, {"protocol", kProtocol}});
  if (!hello) {
    return std::move(hello).error();
  }
  Result<HelloResult> parsed = parseHello(hello.value());
  if (!parsed) {
    return std::move(parsed).error();
  }
  c->hello = std::move(parsed).value();
  return Session(std::move(c));
}

const Advertisement &Session::advertisement() const { return connection_->ad; }
const HelloResult &Session::hello() const { return connection_->hello; }
void Session::setTimeout(std::chrono::milliseconds timeout) {
  connection_->options.timeout = timeout;
}

Result<Status> Session::status() {
  Result<nlohmann::json> r = connection_->call(protocol::kStatus, nullptr);
  if (!r) {
    return std::move(r).error();
  }
  Status s;
  if (!getBool(r.value(), "apiSessionActive", s.apiSessionActive) ||
      !getBool(r.value(), "helloCompleted", s.helloCompleted) ||
      !getBool(r.value(), "initialized", s.initialized) ||
      !getUnsigned(r.value(), "openCarriers", s.openCarriers) ||
      !getUnsigned(r.value(), "protocol", s.protocol)) {
    return badReply(protocol::kStatus, r.value());
  }
  return s;
}

Result<InitializeWitness> Session::waitInitialized() { return connection_->ensureWitness(); }

Result<void> Session::carrierDidOpenSynced(const std::string &uri, const std::string &languageId,
                                           std::int64_t version, const std::string &text) {
  Result<nlohmann::json> r = connection_->call(
      protocol::kCarrierDidOpenSynced,
      {{"languageId", languageId}, {"text", text}, {"uri", uri}, {"version", version}});
  if (!r) {
    return std::move(r).error();
  }
  return isOkResult(r.value()) ? Result<void>()
                               : badReply(protocol::kCarrierDidOpenSynced, r.value());
}

Result<void> Session::carrierDidChangeSynced(const std::string &uri, std::int64_t version,
                                             const std::string &text) {
  Result<nlohmann::json> r = connection_->call(
      protocol::kCarrierDidChangeSynced, {{"text", text}, {"uri", uri}, {"version", version}});
  if (!r) {
    return std::move(r).error();
  }
  return isOkResult(r.value()) ? Result<void>()
                               : badReply(protocol::kCarrierDidChangeSynced, r.value());
}

Result<void> Session::carrierDidClose(const std::string &uri) {
  Result<nlohmann::json> r = connection_->call(protocol::kCarrierDidClose, {{"uri", uri}});
  if (!r) {
    return std::move(r).error();
  }
  return isOkResult(r.value()) ? Result<void>() : badReply(protocol::kCarrierDidClose, r.value());
}

Result<nlohmann::json> Session::featureRequest(FeatureMethod method, const nlohmann::json &params) {
  Result<nlohmann::json> r = connection_->call(
      protocol::kFeatureRequest, {{"method", featureMethodName(method)}, {"params", params}});
  if (!r) {
    return std::move(r).error();
  }
  if (!r->is_object() || !r->contains("result")) {
    return badReply(protocol::kFeatureRequest, r.value());
  }
  return std::move(r.value()["result"]);
}

Result<ApiSession> Session::initializeApiSession() {
  Result<nlohmann::json> r = connection_->call(protocol::kInitializeApiSession, nullptr);
  if (!r) {
    return std::move(r).error();
  }
  ApiSession a;
  if (!getString(r.value(), "handleKind", a.handleKind) ||
      !getString(r.value(), "socketPath", a.socketPath) ||
      !getUnsigned(r.value(), "wirePin", a.wirePin)) {
    return badReply(protocol::kInitializeApiSession, r.value());
  }
  return a;
}

Result<void> Session::detach(bool closeCarriers) {
  Result<nlohmann::json> r =
      connection_->call(protocol::kDetach, {{"closeCarriers", closeCarriers}});
  connection_->closed = true;
  connection_->fd.reset();
  if (!r) {
    return std::move(r).error();
  }
  return isOkResult(r.value()) ? Result<void>() : badReply(protocol::kDetach, r.value());
}

Result<nlohmann::json> Session::call(std::string_view method, const nlohmann::json &params) {
  return connection_->call(method, params);
}

const std::optional<Notification> &Session::fatal() const { return connection_->fatal; }

void Session::onNotification(std::function<void(const Notification &)> handler) {
  connection_->handler = std::move(handler);
  // Hand over what arrived before there was a handler.
  while (connection_->handler && !connection_->pending.empty()) {
    Notification n = std::move(connection_->pending.front());
    connection_->pending.pop_front();
    connection_->handler(n);
  }
}

Result<std::optional<Notification>> Session::nextNotification(std::chrono::milliseconds wait) {
  return connection_->nextNotification(wait);
}

int Session::pollFd() const { return connection_->fd.get(); }
bool Session::closed() const { return connection_->closed; }

} // namespace kestal::relay_client
