// The steps the shim's own requests and notifications share (RelayHandle operations and the
// carrier-sync barrier): pass the write gate, take a "kestal:" id, enter a reply slot in
// `pendingRequests`, queue the frame for tsgo, and read the answer.
//
// PendingEntry removes its table entry when destroyed, so a request abandoned at any co_await
// (a lost `||` race, an aborted task, a frame destroyed unresumed) leaves nothing behind, and
// the ServeLoop drops the late answer. Run in the caller's task; safe on any strand.
#pragma once

#include "support/one_shot.hpp"
#include "tsgo_api/egress/write_gate.hpp"
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"
#include "tsgo_api/relay/relay.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace kestal::relay {

class PendingEntry {
public:
  PendingEntry(std::shared_ptr<Relay> relay, std::string id)
      : relay_(std::move(relay)), id_(std::move(id)) {}
  PendingEntry(PendingEntry &&other) noexcept = default;
  PendingEntry &operator=(PendingEntry &&) = delete;
  PendingEntry(const PendingEntry &) = delete;
  ~PendingEntry() { abandon(); }

  // Removes the entry now; Gone when the ServeLoop took it (answered) or the table was closed.
  PendingRequests::Removal abandon();
  // The answer (or the slot's end) arrived: nothing is left to remove.
  void settled() { relay_.reset(); }

private:
  std::shared_ptr<Relay> relay_; // null once settled or moved from
  std::string id_;
};

struct ShimCall {
  PendingEntry entry;
  support::OneShotReceiver<nlohmann::json> reply;
};

// Takes the next id, enters its slot and queues the request. Closed when the table or the queue
// is closed; the id is used up either way.
asio::awaitable<framing::Result<ShimCall>>
sendShimRequest(std::shared_ptr<Relay> relay, std::string method, nlohmann::json params);

asio::awaitable<framing::Result<support::Unit>>
sendShimNotification(std::shared_ptr<Relay> relay, std::string method, nlohmann::json params);

// The same behind the write gate: when the gate refuses `writer` this write, WriteGateDenied,
// before an id is taken or anything is queued.
asio::awaitable<framing::Result<ShimCall>> sendGatedShimRequest(std::shared_ptr<Relay> relay,
                                                                std::string method,
                                                                nlohmann::json params,
                                                                egress::WriteGate::Writer writer);

asio::awaitable<framing::Result<support::Unit>>
sendGatedShimNotification(std::shared_ptr<Relay> relay, std::string method, nlohmann::json params,
                          egress::WriteGate::Writer writer);

// True once the calling coroutine has been cancelled: its next co_await would throw, so an
// operation checks this between steps and returns a value instead.
asio::awaitable<bool> wasCancelled();

// What a request yields for tsgo's answer: Transport "jsonrpc error response: {}" for an error
// member (first), else the result, else null.
framing::Result<nlohmann::json> answerResult(const nlohmann::json &answer);

} // namespace kestal::relay
