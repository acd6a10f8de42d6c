// The state behind a Session: the socket, the frame channel, the request ids and what has been
// read but not yet handed out. Shared by the Session (owner) and its Carriers (weakly).
#pragma once

#include "companion/client/frame_channel.hpp"
#include "kestal/relay_client/session.hpp"
#include "support/fd.hpp"

#include <deque>
#include <map>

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

  [[nodiscard]] Result<nlohmann::json> call(std::string_view method, const nlohmann::json &params);
  [[nodiscard]] Result<std::optional<Notification>>
  nextNotification(std::chrono::milliseconds wait);
  [[nodiscard]] Result<InitializeWitness> ensureWitness();
  // The closing half of a carrier, shared by Carrier::close and its destructor.
  [[nodiscard]] Result<void> closeCarrier(const std::string &uri, const std::string &folder);

private:
  Result<void> send(const std::string &bytes, std::chrono::steady_clock::time_point deadline);
  // The next message, waiting until the deadline.
  Result<nlohmann::json> receive(std::chrono::steady_clock::time_point deadline);
  void deliver(Notification notification);
  Error fail(Errc code, std::string message);
};

} // namespace kestal::relay_client
