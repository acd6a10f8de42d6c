/*
 * Lets a handle stand for one document open in the shim and turns edits, queries and closing into
 * calls on the session's connection. change() and request() lock the weak connection, look the URI
 * up in its closedByShim set, and send only if both checks pass; hover() and diagnostics() go
 * through request(). An empty URI marks a handle that was closed or moved from, and the destructor
 * relies on it to send no second close.
 */
#include "kestal/relay_client/carrier.hpp"

#include "companion/client/connection.hpp"

namespace kestal::relay_client {

namespace {

Error noSession() { return Error(Errc::Disconnected, "the carrier's session is gone"); }

Error closedByEditor(const std::string &uri) {
  return Error(Errc::CarrierClosed,
               "the shim closed carrier " + uri + " because the editor opened that document");
}

} // namespace

Carrier::Carrier(std::weak_ptr<Session::Connection> connection, std::string uri,
                 std::int64_t version, std::string placementFolder)
    : connection_(std::move(connection)), uri_(std::move(uri)), version_(version),
      placementFolder_(std::move(placementFolder)) {}

// The exchange leaves the source's URI empty for certain, which a plain string move does not
// promise, so the source's destructor sends no close for a document this handle now owns.
Carrier::Carrier(Carrier &&other) noexcept
    : connection_(std::move(other.connection_)), uri_(std::exchange(other.uri_, {})),
      version_(other.version_), placementFolder_(std::move(other.placementFolder_)) {}

Carrier &Carrier::operator=(Carrier &&other) noexcept {
  // The old document is closed first because the URI and connection needed for that are
  // overwritten below. Without the self check, assigning a handle to itself would close its
  // document.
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

bool Carrier::closedByShim() const {
  const auto c = connection_.lock();
  return c && !uri_.empty() && c->closedByShim.contains(uri_);
}

bool Carrier::isOpen() const { return !uri_.empty() && !closedByShim(); }

Result<void> Carrier::change(const std::string &text) {
  auto c = connection_.lock();
  if (!c || uri_.empty()) {
    return noSession();
  }
  if (c->closedByShim.contains(uri_)) {
    return closedByEditor(uri_);
  }
  if (Result<void> r = c->carrierDidChangeSynced(uri_, version_ + 1, text); !r) {
    return r;
  }
  ++version_;
  return {};
}

Result<nlohmann::json> Carrier::request(FeatureMethod method, nlohmann::json params) {
  auto c = connection_.lock();
  if (!c || uri_.empty()) {
    return noSession();
  }
  if (c->closedByShim.contains(uri_)) {
    return closedByEditor(uri_);
  }
  if (!params.is_object()) {
    return Error(Errc::InvalidArgument, "feature request params must be an object");
  }
  // Replaces a textDocument the caller may have put in params.
  params["textDocument"] = {{"uri", uri_}};
  return c->featureRequest(method, params);
}

Result<nlohmann::json> Carrier::hover(std::uint32_t line, std::uint32_t character) {
  return request(FeatureMethod::Hover, {{"position", {{"character", character}, {"line", line}}}});
}

Result<nlohmann::json> Carrier::diagnostics() { return request(FeatureMethod::Diagnostic); }

Result<void> Carrier::close() {
  if (uri_.empty()) {
    return {};
  }
  // Emptied before anything is sent, so a close that fails is not tried again by the destructor.
  const std::string uri = std::exchange(uri_, {});
  auto c = connection_.lock();
  connection_.reset();
  if (!c || c->closed) {
    return {}; // the shim closed it with the connection
  }
  return c->closeCarrier(uri, placementFolder_);
}

} // namespace kestal::relay_client
