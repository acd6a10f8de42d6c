// The tasks of one control connection (see control_connection.hpp): the request loop, the
// writer, the relay-death watcher and the carrier notices, and the order in which a connection
// ends.
#include "support/bounded_queue.hpp"
#include "support/memory_budget.hpp"
#include "support/sleep.hpp"
#include "support/watched.hpp"
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/frame_admission.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/message.hpp"

#include <asio/buffer.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>
#include <variant>
#include <vector>

namespace kestal::control {
namespace {

using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using support::QueueConsumer;
using support::QueueProducer;
using support::WatchedSetter;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A frame on its way to the companion, with the share of the memory budget it holds until
// it is written.
struct OutboundFrame {
  std::string bytes;
  support::BudgetLease lease;
};

using Outbound = QueueProducer<OutboundFrame>;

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
asio::awaitable<bool> queueFrame(const Outbound &out, const WatchedSetter<FlushProgress> &progress,
                                 std::string frame, support::BudgetLease lease, bool fatal) {
  const std::size_t size = frame.size();
  progress.update([size](FlushProgress &p) {
    ++p.queued;
    p.queuedBytes += size;
    return true;
  });
  // Named first: g++ 12 destroys an aggregate temporary inside a co_await expression twice.
  OutboundFrame item{std::move(frame), std::move(lease)};
  auto sent = co_await out.send(std::move(item));
  progress.update([ok = sent.ok(), fatal, size](FlushProgress &p) {
    if (!ok) {
      --p.queued;
      p.queuedBytes -= size;
    } else if (fatal) {
      p.fatalQueued = true;
    }
    return true;
  });
  co_return sent.ok();
}

// Waits until no more than kOutboundAllowance bytes wait to be written; false once the writer
// has ended (nothing more will be written).
asio::awaitable<bool> outboundDrained(const support::Watched<FlushProgress> &progress) {
  const auto room = [](const FlushProgress &p) {
    return p.writerEnded || p.queuedBytes - p.writtenBytes <= kOutboundAllowance;
  };
  auto waited = co_await progress.waitUntil(room);
  co_return waited.ok() && !waited.value().writerEnded;
}

asio::awaitable<void> runRequestLoop(ControlSocket &socket, ControlConnection &connection,
                                     const Outbound &out,
                                     const support::WatchedPair<FlushProgress> &progress,
                                     const std::shared_ptr<support::MemoryBudget> &budget,
                                     ControlConnections::Registration &registration) {
  FrameAdmission admission(budget, connection);
  for (;;) {
    // A companion that does not read its replies is not read either.
    if (!co_await outboundDrained(progress.watched)) {
      co_return;
    }
    std::optional<json> message = co_await admission.next(socket);
    if (!message) {
      co_return;
    }
    HandleOutcome outcome = co_await connection.handle(std::move(*message));
    if (connection.helloDone()) {
      registration.helloCompleted();
    }
    if (outcome.reply) {
      std::optional<support::BudgetLease> charge =
          co_await admission.chargeReply(outcome.reply->size());
      if (!charge) {
        co_return; // a reply larger than the whole budget: as an oversized frame
      }
      if (!co_await queueFrame(out, progress.setter, std::move(*outcome.reply), std::move(*charge),
                               false)) {
        co_return;
      }
    }
    if (outcome.detach) {
      co_return;
    }
  }
}

asio::awaitable<void> runWriter(std::shared_ptr<ControlSocket> socket,
                                QueueConsumer<OutboundFrame> frames,
                                WatchedSetter<FlushProgress> progress,
                                std::shared_ptr<trace::TrafficTrace> trace,
                                std::uint64_t connection, std::chrono::milliseconds stallLimit) {
  EndMark ended(progress, &FlushProgress::writerEnded);
  bool failed = false;
  while (!failed) {
    auto next = co_await frames.receive();
    if (!next.ok()) {
      break; // every producer is gone and the queue is empty
    }
    const std::string &frame = next.value().bytes;
    if (trace)
      trace->encoded(trace::Route::control(trace::Peer::Shim, connection), trace::Action::Forwarded,
                     frame);
    for (std::size_t done = 0; done < frame.size() && !failed;) {
      auto wrote =
          co_await (socket->async_write_some(asio::buffer(frame.data() + done, frame.size() - done),
                                             kAsTuple) ||
                    support::sleepFor(stallLimit));
      if (wrote.index() == 1) {
        // Nothing taken for that long: the companion has stopped reading. Its side is closed
        // for good, so the request loop ends too.
        asio::error_code ignored;
        socket->shutdown(asio::socket_base::shutdown_both, ignored);
        failed = true;
        break;
      }
      const auto [ec, n] = std::get<0>(wrote);
      failed = ec || n == 0;
      done += n;
    }
    if (!failed) {
      progress.update([size = frame.size()](FlushProgress &p) {
        ++p.written;
        p.writtenBytes += size;
        return true;
      });
    }
  }
  // After a failed write the rest is dropped, and the request loop's next reply finds no
  // consumer and ends the connection.
  frames.close();
  asio::error_code ignored;
  socket->shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> runWatcher(std::shared_ptr<const RelayPort> relay, Outbound out,
                                 WatchedSetter<FlushProgress> progress) {
  EndMark ended(progress, &FlushProgress::watcherEnded);
  co_await relay->waitStopped();
  // Cancelled because the connection ended first: nothing to tell.
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return;
  }
  const bool queued = co_await queueFrame(out, progress, fatalNotificationFrame(), {}, true);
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
                                      Outbound out, WatchedSetter<FlushProgress> progress) {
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
      if (!co_await queueFrame(out, progress, carrierClosedFrame(uri), {}, false)) {
        co_return;
      }
    }
  }
}

asio::awaitable<void> serve(ControlStrand strand, std::shared_ptr<ControlSocket> socket,
                            ControlConnection connection,
                            std::shared_ptr<ControlConnections> registry,
                            support::WatchedPair<FlushProgress> progress,
                            ControlConnections::Registration registration) {

  auto queue = support::makeBoundedQueue<OutboundFrame>(strand, kOutboundQueueFrames);
  const support::Task writer = support::spawnTask(
      strand, runWriter(socket, std::move(queue.consumer), progress.setter, connection.trace(),
                        connection.traceConnection(), connection.limits().writeStallLimit));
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

  co_await runRequestLoop(*socket, connection, queue.producer, progress, registry->memoryBudget(),
                          registration);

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

support::Task startControlConnection(ControlStrand strand, ControlSocket socket,
                                     ControlConnection connection,
                                     std::shared_ptr<ControlConnections> registry) {
  // Counted from here, before the task first runs, so that the accept loop's next look at the
  // census already sees it.
  auto shared = std::make_shared<ControlSocket>(std::move(socket));
  auto progress = support::makeWatched(FlushProgress{});
  // Pushed out before its hello: both directions end, and the connection with them.
  auto evict = [strand, weak = std::weak_ptr<ControlSocket>(shared)] {
    asio::post(strand, [weak] {
      if (auto socket = weak.lock()) {
        asio::error_code ignored;
        socket->shutdown(asio::socket_base::shutdown_both, ignored);
      }
    });
  };
  ControlConnections::Registration registration =
      registry->add(progress.watched, connection.relayPort(), std::move(evict));
  return support::spawnTask(strand, serve(strand, std::move(shared), std::move(connection),
                                          std::move(registry), std::move(progress),
                                          std::move(registration)));
}

} // namespace kestal::control
