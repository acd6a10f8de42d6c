// One control connection: the companion's requests on an accepted control socket, run strictly
// one after another, and the replies plus the server's own "kestal/fatal" written back.
//
// startControlConnection() runs three tasks on the connection's strand: the request loop, which
// owns the ControlConnection state (so it needs no lock) and handles one request at a time; the
// writer, the only writer of the socket, draining a queue of at most 64 encoded frames; and the
// relay-death watcher, which queues "kestal/fatal" once when the relay stops. A companion that
// stops reading fills its own queue and then holds up only its own request loop and watcher.
//
// The connection ends on end of stream, a read error, a malformed or oversized frame (no reply
// either way), a reply that can no longer be queued, or "kestal/detach". Then, in this order, it
// closes the carriers it opened (unless detached with "closeCarriers": false) within one batch
// deadline, cancels the watcher, gives up its end of the queue and waits for the writer to write
// what is queued and shut the socket's write direction.
//
// Memory. A frame is judged in the receive buffer it arrived in: its body is checked whole, but
// only the id, the method and, for a method that reads them, the params become values, and the
// frame's bytes go before the method runs. Until the hello succeeds a frame may be no larger than
// protocol::kMaxPreHelloFrameBytes, and nothing but what the hello or the -32012 refusal needs is
// parsed. A frame over kUnbudgetedFrameBytes is charged to the memory budget shared by all
// connections (ControlConnections) as soon as its header announces it, before its body is read: a
// connection that finds the budget spent stops reading until others give back, and the editor's
// traffic is never part of it. The charge is returned when the request has been handled.
#pragma once

#include "support/result.hpp"
#include "support/task.hpp"
#include "support/watched.hpp"
#include "tsgo_api/control/protocol/protocol.hpp"
#include "tsgo_api/control/server/api_pipes.hpp"
#include "tsgo_api/control/server/control_connections.hpp"
#include "tsgo_api/relay/relay_port.hpp"
#include "tsgo_api/trace/traffic_trace.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::control {

inline constexpr std::size_t kOutboundQueueFrames = 64;
inline constexpr std::size_t kReadChunkBytes = 8192;
// Frames up to this size are read on the connection's own allowance; larger ones wait for the
// shared budget first.
inline constexpr std::size_t kUnbudgetedFrameBytes = 256 * 1024;
// A budgeted frame is charged this many times its size: its bytes, the values parsed from them
// and the frame that a method composes from those values (a carrier's text travels on to tsgo).
inline constexpr std::size_t kFrameChargeFactor = 3;
// Values parsed from a frame are charged this much each, beside their text.
inline constexpr std::size_t kParsedValueBytes = 96;
inline constexpr std::chrono::milliseconds kRelayOpTimeout{10000};
// Carriers one connection may hold open at once; the relay bounds all of them together too.
inline constexpr std::size_t kMaxCarriersPerConnection = 100'000;

// The bounds a connection works with; tests shorten them.
struct ConnectionLimits {
  // Each relay operation a control method starts.
  std::chrono::milliseconds relayOpTimeout = kRelayOpTimeout;
  // "kestal/waitInitialized", counted from the start of the request.
  std::chrono::milliseconds waitInitializedTimeout{10000};
  // Closing all of a connection's carriers when it ends, as one batch.
  std::chrono::milliseconds disconnectCloseBudget{10000};
  std::size_t maxFrameBytes = protocol::kMaxFrameBytes;
  // Until the hello has succeeded (the smaller of the two applies).
  std::size_t preHelloFrameBytes = protocol::kMaxPreHelloFrameBytes;
  std::size_t maxCarriers = kMaxCarriersPerConnection;
};

// The code and message of an error reply.
struct ControlError {
  std::int64_t code = 0;
  std::string message;
};

// A method's outcome: its result value or the error to reply with.
using MethodResult = support::Result<nlohmann::json, ControlError>;

// What handling one incoming message produced: the encoded reply frame, if any, and whether the
// connection ends after it.
struct HandleOutcome {
  std::optional<std::string> reply;
  bool detach = false;
};

using ControlSocket = asio::local::stream_protocol::socket;
using ControlStrand = asio::strand<asio::any_io_executor>;

// The connection's state, owned by its request loop and touched by nothing else.
class ControlConnection {
public:
  ControlConnection(std::string nonce, std::string sessionId,
                    std::shared_ptr<const RelayPort> relay, std::uint64_t editorSessionGeneration,
                    std::uint64_t wirePin, const ConnectionLimits &limits = {});

  // One incoming message: objects without an id are dropped unseen, everything else is answered.
  [[nodiscard]] asio::awaitable<HandleOutcome> handle(nlohmann::json message);

  // Closes the carriers this connection opened, one after the other, giving up on whatever is
  // left when the batch deadline passes.
  [[nodiscard]] asio::awaitable<void> closeCarriersAtDisconnect();
  // This connection's carriers, for the documents table; `closed` hears of those the editor took.
  [[nodiscard]] const std::shared_ptr<relay::CarrierOwner> &carrierOwner() const noexcept {
    return owner;
  }
  // The carriers the editor took from this connection, not yet told to the companion.
  [[nodiscard]] const support::WatchedPair<std::vector<std::string>> &takenCarriers() const {
    return taken;
  }

  // The methods, by family; `handle` checks the hello before calling any but hello.
  [[nodiscard]] asio::awaitable<MethodResult> hello(nlohmann::json params);
  [[nodiscard]] asio::awaitable<MethodResult> carrierDidOpenSynced(nlohmann::json params);
  [[nodiscard]] asio::awaitable<MethodResult> carrierDidChangeSynced(nlohmann::json params);
  [[nodiscard]] asio::awaitable<MethodResult> carrierDidClose(nlohmann::json params);
  [[nodiscard]] asio::awaitable<MethodResult> featureRequest(nlohmann::json params);
  [[nodiscard]] asio::awaitable<MethodResult> initializeApiSession(nlohmann::json params);
  [[nodiscard]] asio::awaitable<MethodResult> status(nlohmann::json params);
  [[nodiscard]] asio::awaitable<MethodResult> waitInitialized(nlohmann::json params);
  [[nodiscard]] asio::awaitable<MethodResult> detach(nlohmann::json params);

  // What the connection's tasks read.
  [[nodiscard]] const std::shared_ptr<const RelayPort> &relayPort() const noexcept { return relay; }
  // The largest frame the connection takes now: smaller until the hello has succeeded.
  [[nodiscard]] std::size_t maxFrameBytes() const noexcept {
    return helloCompleted ? frameLimit : std::min(frameLimit, preHelloFrameLimit);
  }
  // Whether handling a request for `method` would read its params now.
  [[nodiscard]] bool readsParams(std::string_view method) const noexcept;
  // Records this connection's frames, as connection `number`.
  void traceAs(std::shared_ptr<trace::TrafficTrace> sink, std::uint64_t number) {
    traceSink = std::move(sink);
    traceNumber = number;
  }
  [[nodiscard]] const std::shared_ptr<trace::TrafficTrace> &trace() const noexcept {
    return traceSink;
  }
  [[nodiscard]] std::uint64_t traceConnection() const noexcept { return traceNumber; }
  // False once "kestal/detach" asked to leave the carriers open.
  [[nodiscard]] bool closesCarriersOnDisconnect() const noexcept {
    return closeCarriersOnDisconnect;
  }

private:
  // Set once at construction.
  std::string nonce;
  std::string sessionId;
  std::chrono::milliseconds relayOpTimeout;
  std::shared_ptr<const RelayPort> relay;
  std::uint64_t editorSessionGeneration;
  std::uint64_t wirePin;
  std::chrono::milliseconds waitInitializedTimeout;
  std::chrono::milliseconds disconnectCloseBudget;
  std::size_t frameLimit;
  std::size_t preHelloFrameLimit;
  std::size_t carrierLimit;
  // Which carriers are this connection's is kept in the relay's documents table, under `owner`.
  support::WatchedPair<std::vector<std::string>> taken;
  std::shared_ptr<relay::CarrierOwner> owner;
  // Changed by the methods above only.
  bool helloCompleted = false;
  bool apiSessionActive = false;
  // The API pipes tsgo made for this connection; dropping them removes them.
  std::vector<ApiPipeLease> apiPipes;
  bool closeCarriersOnDisconnect = true;
  std::shared_ptr<trace::TrafficTrace> traceSink; // null: no trace
  std::uint64_t traceNumber = 0;
};

// Serves `socket`, whose executor must be `strand`, until the connection ends; the connection
// is in `registry` meanwhile. Dropping the returned handle leaves the connection running.
support::Task startControlConnection(ControlStrand strand, ControlSocket socket,
                                     ControlConnection connection,
                                     std::shared_ptr<ControlConnections> registry);

// The frame of the "kestal/fatal" notification.
[[nodiscard]] std::string fatalNotificationFrame();

// Compares a presented nonce with the advertised one in time that depends on the presented
// length only, never on where the texts first differ.
[[nodiscard]] bool nonceMatches(std::string_view advertised, std::string_view presented);

} // namespace kestal::control
