#include "tsgo_api/control/server/control_connection.hpp"

#include "support/bounded_queue.hpp"
#include "support/memory_budget.hpp"
#include "support/quoted.hpp"
#include "support/sleep.hpp"
#include "support/watched.hpp"
#include "tsgo_api/control/server/relay_op.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <asio/buffer.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace kestal::control {
namespace {

using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using support::Err;
using support::QueueConsumer;
using support::QueueProducer;
using support::WatchedSetter;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

using protocol::kDetach;
using protocol::kHello;
constexpr std::string_view kNoMethod = "request has no method";
constexpr std::string_view kHelloFirst =
    "kestal/hello must complete before any other control method";
constexpr std::string_view kUnknownMethod = "unknown control method ";

using Method = asio::awaitable<MethodResult> (ControlConnection::*)(json);

struct MethodEntry {
  std::string_view name;
  Method method;
  bool readsParams;
};

const std::array<MethodEntry, 9> kMethods = {{
    {kHello, &ControlConnection::hello, true},
    {protocol::kStatus, &ControlConnection::status, false},
    {protocol::kWaitInitialized, &ControlConnection::waitInitialized, false},
    {kDetach, &ControlConnection::detach, true},
    {protocol::kCarrierDidOpenSynced, &ControlConnection::carrierDidOpenSynced, true},
    {protocol::kCarrierDidChangeSynced, &ControlConnection::carrierDidChangeSynced, true},
    {protocol::kCarrierDidClose, &ControlConnection::carrierDidClose, true},
    {protocol::kFeatureRequest, &ControlConnection::featureRequest, true},
    {protocol::kInitializeApiSession, &ControlConnection::initializeApiSession, false},
}};

const MethodEntry *findMethod(std::string_view name) {
  for (const MethodEntry &entry : kMethods) {
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

std::string replyFrame(const json &id, MethodResult result) {
  if (result.ok()) {
    return framing::writeFrame(framing::makeSuccessResponse(id, std::move(result).value()));
  }
  const ControlError &error = result.error();
  return framing::writeFrame(framing::makeErrorResponse(id, error.code, error.message));
}

// Marks a flag of the connection's progress when the task holding it ends, however it ends.
class EndMark {
public:
  EndMark(const WatchedSetter<FlushProgress> &progress, bool FlushProgress::*flag)
      : progress_(progress), flag_(flag) {}
  EndMark(const EndMark &) = delete;
  EndMark &operator=(const EndMark &) = delete;
  ~EndMark() {
    progress_.update([flag = flag_](FlushProgress &p) {
      p.*flag = true;
      return true;
    });
  }

private:
  const WatchedSetter<FlushProgress> &progress_;
  bool FlushProgress::*flag_;
};

// Puts one frame in the outbound queue, waiting for room. Counted as queued from the start, so
// that a flush also waits for a send still waiting for room. False when the writer is gone.
asio::awaitable<bool> queueFrame(const QueueProducer<std::string> &out,
                                 const WatchedSetter<FlushProgress> &progress, std::string frame,
                                 bool fatal) {
  progress.update([](FlushProgress &p) {
    ++p.queued;
    return true;
  });
  auto sent = co_await out.send(std::move(frame));
  progress.update([ok = sent.ok(), fatal](FlushProgress &p) {
    if (!ok) {
      --p.queued;
    } else if (fatal) {
      p.fatalQueued = true;
    }
    return true;
  });
  co_return sent.ok();
}

// What handling a request reads of a frame's body: the id, the method and, only when the method
// would read them, the params. The rest of the body is checked, as every body is, but not kept.
// None when the body is not one JSON value; `parsedBytes` is what the kept values are charged.
std::optional<json> decodeRequest(std::string_view body, const ControlConnection &connection,
                                  std::size_t &parsedBytes) {
  static constexpr std::array<std::string_view, 3> kKept = {"id", "method", "params"};
  auto scanned = framing::scanJsonObject(body, kKept);
  if (!scanned.ok()) {
    return std::nullopt;
  }
  const std::vector<std::optional<framing::JsonMemberSpan>> &spans = scanned.value().members;
  json message = json::object();
  if (!scanned.value().isObject || !spans[0]) {
    return message; // not a request: dropped unseen
  }
  bool parsed = true;
  auto keep = [&](std::string_view name, const framing::JsonMemberSpan &span) {
    auto value = framing::parseJsonStrict(span.text);
    parsed = parsed && value.ok();
    if (value.ok()) {
      parsedBytes += span.text.size() + span.values * kParsedValueBytes;
      message[std::string(name)] = std::move(value).value();
    }
  };
  keep(kKept[0], *spans[0]);
  if (spans[1]) {
    keep(kKept[1], *spans[1]);
  }
  const auto method = message.find("method");
  if (spans[2] && method != message.end() && method->is_string() &&
      connection.readsParams(method->get_ref<const json::string_t &>())) {
    keep(kKept[2], *spans[2]);
  }
  if (!parsed) {
    return std::nullopt; // unreachable: each span is a value the scan accepted
  }
  return message;
}

// Waits, without reading, until the budget grants the charge of a large frame whose header has
// arrived. False when the charge is more than the whole budget.
asio::awaitable<bool> chargeLargeFrame(const framing::FrameReader &reader,
                                       const std::shared_ptr<support::MemoryBudget> &budget,
                                       support::BudgetLease &lease) {
  const std::optional<std::size_t> size = reader.announcedFrameSize();
  if (lease.holds() || !size || *size <= kUnbudgetedFrameBytes) {
    co_return true;
  }
  lease = co_await support::BudgetLease::take(budget, kFrameChargeFactor * *size);
  co_return lease.holds();
}

asio::awaitable<void> runRequestLoop(ControlSocket &socket, ControlConnection &connection,
                                     const QueueProducer<std::string> &out,
                                     const WatchedSetter<FlushProgress> &progress,
                                     const std::shared_ptr<support::MemoryBudget> &budget) {
  framing::FrameReader reader(connection.maxFrameBytes());
  support::BudgetLease lease;
  const trace::Route route =
      trace::Route::control(trace::Peer::Companion, connection.traceConnection());
  for (;;) {
    reader.setMaxFrameBytes(connection.maxFrameBytes()); // larger once the hello succeeded
    auto next = reader.peek();
    if (!next.ok() && connection.trace()) {
      connection.trace()->refused(route, next.error().display(), reader.buffered());
    }
    if (!next.ok()) {
      co_return; // a malformed or oversized frame ends the connection without a reply
    }
    if (!next.value()) {
      const bool admitted = co_await chargeLargeFrame(reader, budget, lease);
      if (!admitted) {
        co_return; // it could never be admitted: as oversized
      }
      // A charged frame's buffer is grown once to the frame's size, and reads stop at its end.
      std::size_t want = kReadChunkBytes;
      if (lease.holds()) {
        const std::size_t rest = *reader.announcedFrameSize() - reader.buffered().size();
        (void)reader.prepare(rest);
        want = std::min(want, rest);
      }
      const std::span<char> space = reader.prepare(want);
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(space.data(), want), kAsTuple);
      if (ec || n == 0) {
        co_return;
      }
      reader.commit(n);
      continue;
    }
    std::size_t parsedBytes = 0;
    std::optional<json> message = decodeRequest(next.value()->body(), connection, parsedBytes);
    if (connection.trace()) {
      if (message) {
        connection.trace()->fromCompanion(connection.traceConnection(), *message);
      } else {
        connection.trace()->refused(route, "control frame body is not one JSON value",
                                    next.value()->bytes);
      }
    }
    const std::size_t frameSize = next.value()->bytes.size();
    reader.drop(); // the frame's bytes are not needed any more
    if (lease.holds()) {
      reader.releaseBuffer(); // reads stopped at the frame's end: nothing else is buffered
    }
    if (!message) {
      co_return; // a body that is not JSON ends it too
    }
    // Values that take more than their share of the charge (dense arrays, many small members)
    // are admitted only if the budget has the rest free now.
    if (lease.holds()) {
      const std::size_t share = (kFrameChargeFactor - 1) * frameSize;
      if (parsedBytes > share && !lease.tryGrow(parsedBytes - share)) {
        co_return;
      }
    }
    HandleOutcome outcome = co_await connection.handle(std::move(*message));
    lease.reset();
    if (outcome.reply) {
      const bool queued = co_await queueFrame(out, progress, std::move(*outcome.reply), false);
      if (!queued) {
        co_return;
      }
    }
    if (outcome.detach) {
      co_return;
    }
  }
}

asio::awaitable<void> runWriter(std::shared_ptr<ControlSocket> socket,
                                QueueConsumer<std::string> frames,
                                WatchedSetter<FlushProgress> progress,
                                std::shared_ptr<trace::TrafficTrace> trace,
                                std::uint64_t connection) {
  EndMark ended(progress, &FlushProgress::writerEnded);
  for (;;) {
    auto next = co_await frames.receive();
    if (!next.ok()) {
      break; // every producer is gone and the queue is empty
    }
    const std::string &frame = next.value();
    if (trace)
      trace->encoded(trace::Route::control(trace::Peer::Shim, connection), trace::Action::Forwarded,
                     frame);
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(frame), kAsTuple);
    (void)n;
    if (ec) {
      break;
    }
    progress.update([](FlushProgress &p) {
      ++p.written;
      return true;
    });
  }
  // After a failed write the rest is dropped, and the request loop's next reply finds no
  // consumer and ends the connection.
  frames.close();
  asio::error_code ignored;
  socket->shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> runWatcher(std::shared_ptr<const RelayPort> relay,
                                 QueueProducer<std::string> out,
                                 WatchedSetter<FlushProgress> progress) {
  EndMark ended(progress, &FlushProgress::watcherEnded);
  co_await relay->waitStopped();
  // Cancelled because the connection ended first: nothing to tell.
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return;
  }
  const bool queued = co_await queueFrame(out, progress, fatalNotificationFrame(), true);
  (void)queued;
}

// {"jsonrpc":"2.0","method":"kestal/carrierClosed","params":{"reason":"editorOpened","uri":…}}
std::string carrierClosedFrame(const std::string &uri) {
  json params = json::object();
  params["reason"] = protocol::kEditorOpenedReason;
  params["uri"] = uri;
  return framing::writeFrame(
      framing::makeNotification(protocol::kCarrierClosed, std::move(params)));
}

// Tells the companion of each carrier the editor took from it, in the order they were taken.
asio::awaitable<void> runTakenNotices(support::WatchedPair<std::vector<std::string>> taken,
                                      QueueProducer<std::string> out,
                                      WatchedSetter<FlushProgress> progress) {
  const auto nonEmpty = [](const std::vector<std::string> &uris) { return !uris.empty(); };
  for (;;) {
    auto waited = co_await taken.watched.waitUntil(nonEmpty);
    if (!waited.ok()) {
      co_return; // cancelled: the connection ended
    }
    std::vector<std::string> uris;
    taken.setter.update([&uris](std::vector<std::string> &pending) {
      uris.swap(pending);
      return true;
    });
    for (const std::string &uri : uris) {
      if (!co_await queueFrame(out, progress, carrierClosedFrame(uri), false)) {
        co_return;
      }
    }
  }
}

asio::awaitable<void> closeEach(std::shared_ptr<const RelayPort> relay,
                                std::shared_ptr<relay::CarrierOwner> owner,
                                std::vector<std::string> uris) {
  for (std::string &uri : uris) {
    auto claim = relay->documents().claim(relay::Documents::Intent::Close, uri, owner);
    if (!claim.ok()) {
      continue; // the editor took it meanwhile
    }
    auto closed = co_await relay->carrierDidClose(std::move(uri));
    if (closed.ok()) {
      claim.value().closed();
    } // a failed close is not retried; the next one follows
    // Past the batch deadline the remaining uris are given up, not started.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
}

asio::awaitable<void> serve(ControlStrand strand, ControlSocket socketIn,
                            ControlConnection connection,
                            std::shared_ptr<ControlConnections> registry) {
  auto socket = std::make_shared<ControlSocket>(std::move(socketIn));
  auto progress = support::makeWatched(FlushProgress{});
  const ControlConnections::Registration registration =
      registry->add(progress.watched, connection.relayPort());

  auto queue = support::makeBoundedQueue<std::string>(strand, kOutboundQueueFrames);
  const support::Task writer =
      support::spawnTask(strand, runWriter(socket, std::move(queue.consumer), progress.setter,
                                           connection.trace(), connection.traceConnection()));
  const support::Task watcher = support::spawnTask(
      strand, runWatcher(connection.relayPort(), queue.producer, progress.setter));
  const support::Task notices = support::spawnTask(
      strand, runTakenNotices(connection.takenCarriers(), queue.producer, progress.setter));

  // However this ends, whatever is still open (detached keeping its carriers, or not closed in
  // time) is left to whoever opens it next.
  struct ReleaseCarriers {
    const ControlConnection &connection;
    ~ReleaseCarriers() { connection.relayPort()->documents().release(*connection.carrierOwner()); }
  } releaseCarriers{connection};

  co_await runRequestLoop(*socket, connection, queue.producer, progress.setter,
                          registry->memoryBudget());

  if (connection.closesCarriersOnDisconnect()) {
    co_await connection.closeCarriersAtDisconnect();
  }
  notices.abort();
  co_await notices.join();
  watcher.abort();
  co_await watcher.join();
  queue.producer.reset();
  co_await writer.join();
}

} // namespace

ControlConnection::ControlConnection(std::string nonceValue, std::string sessionIdValue,
                                     std::shared_ptr<const RelayPort> port,
                                     std::uint64_t generation, std::uint64_t pin,
                                     const ConnectionLimits &limits)
    : nonce(std::move(nonceValue)), sessionId(std::move(sessionIdValue)),
      relayOpTimeout(limits.relayOpTimeout), relay(std::move(port)),
      editorSessionGeneration(generation), wirePin(pin),
      waitInitializedTimeout(limits.waitInitializedTimeout),
      disconnectCloseBudget(limits.disconnectCloseBudget), frameLimit(limits.maxFrameBytes),
      preHelloFrameLimit(limits.preHelloFrameBytes), carrierLimit(limits.maxCarriers),
      taken(support::makeWatched(std::vector<std::string>{})),
      owner(std::make_shared<relay::CarrierOwner>([setter = taken.setter](const std::string &uri) {
        setter.update([&uri](std::vector<std::string> &uris) {
          uris.push_back(uri);
          return true;
        });
      })) {}

bool ControlConnection::readsParams(std::string_view method) const noexcept {
  if (method != kHello && !helloCompleted) {
    return false;
  }
  const MethodEntry *entry = findMethod(method);
  return entry != nullptr && entry->readsParams;
}

asio::awaitable<HandleOutcome> ControlConnection::handle(json message) {
  if (!message.is_object()) {
    co_return HandleOutcome{};
  }
  const auto id = message.find("id");
  if (id == message.end() || id->is_null()) {
    co_return HandleOutcome{};
  }
  const auto paramsMember = message.find("params");
  json params = paramsMember == message.end() ? json(nullptr) : std::move(*paramsMember);
  const auto methodMember = message.find("method");
  const auto *name =
      methodMember == message.end() ? nullptr : methodMember->get_ptr<const json::string_t *>();
  if (name == nullptr) {
    co_return HandleOutcome{
        replyFrame(*id, Err{ControlError{protocol::kMalformedRequest, std::string(kNoMethod)}})};
  }
  // The hello check comes before the name is looked up: an unknown method sent first is
  // refused for the missing hello, not as unknown.
  if (*name != kHello && !helloCompleted) {
    co_return HandleOutcome{
        replyFrame(*id, Err{ControlError{protocol::kHelloRequired, std::string(kHelloFirst)}})};
  }
  const MethodEntry *entry = findMethod(*name);
  if (entry == nullptr) {
    std::string text(kUnknownMethod);
    support::appendQuoted(text, *name);
    co_return HandleOutcome{
        replyFrame(*id, Err{ControlError{protocol::kMethodNotFound, std::move(text)}})};
  }
  auto run = (this->*(entry->method))(std::move(params));
  MethodResult result = co_await std::move(run);
  const bool detaching = result.ok() && entry->name == kDetach;
  co_return HandleOutcome{replyFrame(*id, std::move(result)), detaching};
}

asio::awaitable<void> ControlConnection::closeCarriersAtDisconnect() {
  std::vector<std::string> uris = relay->documents().carriersOf(*owner);
  if (uris.empty()) {
    co_return;
  }
  auto closing = closeEach(relay, owner, std::move(uris));
  co_await (std::move(closing) || support::sleepFor(disconnectCloseBudget));
}

support::Task startControlConnection(ControlStrand strand, ControlSocket socket,
                                     ControlConnection connection,
                                     std::shared_ptr<ControlConnections> registry) {
  return support::spawnTask(
      strand, serve(strand, std::move(socket), std::move(connection), std::move(registry)));
}

} // namespace kestal::control
