// The state behind a Session: the socket, the frame channel, the request ids, what has been read
// but not yet handed out, and the carriers the shim closed on its own. Owned by the Session and
// held weakly by its Carriers; one thread at a time, like the Session.
//
// Every control method has one typed call here; the Session and the Carrier handles both go
// through them, so each reply is checked the same way whoever asked.
#pragma once

#include "companion/client/frame_channel.hpp"
#include "kestal/relay_client/session.hpp"
#include "support/fd.hpp"

#include <deque>
#include <map>
#include <set>

namespace kestal::relay_client {

class Session::Connection {
public:
  Advertisement ad;
  HelloResult hello;
  SessionOptions options;
  support::Fd fd;
  FrameChannel channel;
  std::int64_t nextId = 1;
  bool closed = false;
  std::deque<Notification> pending;
  std::optional<Notification> fatal;
  std::function<void(const Notification &)> handler;
  std::optional<InitializeWitness> witness;
  // Carriers open per placement folder; its tsconfig carrier closes with the last of them.
  std::map<std::string, int> placementUse;
  // Carrier URIs the shim closed itself ("kestal/carrierClosed"); the shim refuses them now.
  std::set<std::string> closedByShim;

  // Any control method: the reply's result, or its error.
  [[nodiscard]] Result<nlohmann::json> call(std::string_view method, const nlohmann::json &params);

  [[nodiscard]] Result<HelloResult> sayHello();
  [[nodiscard]] Result<Status> status();
  // Asked once; later calls return the first answer.
  [[nodiscard]] Result<InitializeWitness> ensureWitness();
  [[nodiscard]] Result<void> carrierDidOpenSynced(const std::string &uri,
                                                  const std::string &languageId,
                                                  std::int64_t version, const std::string &text);
  [[nodiscard]] Result<void> carrierDidChangeSynced(const std::string &uri, std::int64_t version,
                                                    const std::string &text);
  [[nodiscard]] Result<void> carrierDidClose(const std::string &uri);
  [[nodiscard]] Result<nlohmann::json> featureRequest(FeatureMethod method,
                                                      const nlohmann::json &params);
  [[nodiscard]] Result<ApiSession> initializeApiSession();
  [[nodiscard]] Result<void> detach(bool closeCarriers);

  // The closing half of a placed or explicit carrier, shared by Carrier::close and its
  // destructor: the document (unless the shim closed it already), then the folder's tsconfig
  // with the folder's last carrier.
  [[nodiscard]] Result<void> closeCarrier(const std::string &uri, const std::string &folder);

  [[nodiscard]] Result<std::optional<Notification>>
  nextNotification(std::chrono::milliseconds wait);

private:
  Result<void> send(const std::string &bytes, std::chrono::steady_clock::time_point deadline);
  // The next message, waiting until the deadline.
  Result<nlohmann::json> receive(std::chrono::steady_clock::time_point deadline);
  // Records what a notification says about this connection (fatal, a carrier closed).
  void note(const Notification &notification);
  void deliver(Notification notification);
  template <class Record>
  Result<Record> typedCall(std::string_view method, const nlohmann::json &params);
  Error fail(Errc code, std::string message);
};

} // namespace kestal::relay_client
