#include "tsgo_api/control/server/control_connection.hpp"

#include "support/bounded_queue.hpp"
#include "support/quoted.hpp"
#include "support/sleep.hpp"
#include "support/watched.hpp"
#include "tsgo_api/control/server/relay_op.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <asio/buffer.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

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

constexpr std::string_view kHelloMethod = "kestal/hello";
constexpr std::string_view kDetachMethod = "kestal/detach";
constexpr std::string_view kNoMethod = "request has no method";
constexpr std::string_view kHelloFirst =
    "kestal/hello must complete before any other control method";
constexpr std::string_view kUnknownMethod = "unknown control method ";

using Method = asio::awaitable<MethodResult> (ControlConnection::*)(const json &);

struct MethodEntry {
  std::string_view name;
  Method method;
};

const std::array<MethodEntry, 9> kMethods = {{
    {kHelloMethod, &ControlConnection::hello},
    {"kestal/status", &ControlConnection::status},
    {"kestal/waitInitialized", &ControlConnection::waitInitialized},
    {kDetachMethod, &ControlConnection::detach},
    {"kestal/carrierDidOpenSynced", &ControlConnection::carrierDidOpenSynced},
    {"kestal/carrierDidChangeSynced", &ControlConnection::carrierDidChangeSynced},
    {"kestal/carrierDidClose", &ControlConnection::carrierDidClose},
    {"kestal/featureRequest", &ControlConnection::featureRequest},
    {"kestal/initializeApiSession", &ControlConnection::initializeApiSession},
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

asio::awaitable<void> runRequestLoop(ControlSocket &socket, ControlConnection &connection,
                                     const QueueProducer<std::string> &out,
                                     const WatchedSetter<FlushProgress> &progress) {
  framing::FrameReader reader(connection.maxFrameBytes());
  for (;;) {
    auto next = trace::nextFrame(
        reader, connection.trace().get(),
        trace::Route::control(trace::Peer::Companion, connection.traceConnection()));
    if (!next.ok()) {
      co_return; // a malformed or oversized frame ends the connection without a reply
    }
    if (!next.value()) {
      const std::span<char> space = reader.prepare(kReadChunkBytes);
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(space.data(), space.size()), kAsTuple);
      if (ec || n == 0) {
        co_return;
      }
      reader.commit(n);
      continue;
    }
    const framing::Frame &frame = *next.value();
    const json message = frame.toJson();
    if (connection.trace())
      connection.trace()->fromCompanion(connection.traceConnection(), message);
    HandleOutcome outcome = co_await connection.handle(message);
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

asio::awaitable<void> closeEach(std::shared_ptr<const RelayPort> relay,
                                std::vector<std::string> uris) {
  for (std::string &uri : uris) {
    auto closed = co_await relay->carrierDidClose(std::move(uri));
    (void)closed; // a failed close is not retried; the next one follows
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

  co_await runRequestLoop(*socket, connection, queue.producer, progress.setter);

  if (connection.closesCarriersOnDisconnect()) {
    co_await connection.closeCarriersAtDisconnect();
  }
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
      carrierLimit(limits.maxCarriers) {}

asio::awaitable<HandleOutcome> ControlConnection::handle(const json &message) {
  if (!message.is_object()) {
    co_return HandleOutcome{};
  }
  const auto id = message.find("id");
  if (id == message.end() || id->is_null()) {
    co_return HandleOutcome{};
  }
  static const json kAbsent(nullptr);
  const auto paramsMember = message.find("params");
  const json &params = paramsMember == message.end() ? kAbsent : *paramsMember;
  const auto methodMember = message.find("method");
  const auto *name =
      methodMember == message.end() ? nullptr : methodMember->get_ptr<const json::string_t *>();
  if (name == nullptr) {
    co_return HandleOutcome{
        replyFrame(*id, Err{ControlError{framing::kMalformedRequest, std::string(kNoMethod)}})};
  }
  // The hello check comes before the name is looked up: an unknown method sent first is
  // refused for the missing hello, not as unknown.
  if (*name != kHelloMethod && !helloCompleted) {
    co_return HandleOutcome{
        replyFrame(*id, Err{ControlError{framing::kHelloRequired, std::string(kHelloFirst)}})};
  }
  const MethodEntry *entry = findMethod(*name);
  if (entry == nullptr) {
    std::string text(kUnknownMethod);
    support::appendQuoted(text, *name);
    co_return HandleOutcome{
        replyFrame(*id, Err{ControlError{framing::kMethodNotFound, std::move(text)}})};
  }
  auto run = (this->*(entry->method))(params);
  MethodResult result = co_await std::move(run);
  const bool detaching = result.ok() && entry->name == kDetachMethod;
  co_return HandleOutcome{replyFrame(*id, std::move(result)), detaching};
}

asio::awaitable<void> ControlConnection::closeCarriersAtDisconnect() {
  if (openCarriers.empty()) {
    co_return;
  }
  std::vector<std::string> uris(openCarriers.begin(), openCarriers.end());
  openCarriers.clear();
  auto closing = closeEach(relay, std::move(uris));
  co_await (std::move(closing) || support::sleepFor(disconnectCloseBudget));
}

support::Task startControlConnection(ControlStrand strand, ControlSocket socket,
                                     ControlConnection connection,
                                     std::shared_ptr<ControlConnections> registry) {
  return support::spawnTask(
      strand, serve(strand, std::move(socket), std::move(connection), std::move(registry)));
}

} // namespace kestal::control
