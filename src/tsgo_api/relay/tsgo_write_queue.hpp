// TsgoWriteQueue: encoded frames on their way into tsgo's standard input. Producers are the
// EditorPump, the ServeLoop (answers the shim gives tsgo) and every RelayHandle operation; the
// TsgoWriter is its only consumer. A full queue makes producers wait, which is what stops the
// EditorPump from reading the editor while tsgo does not read. 256 frames alone do not bound the
// memory when frames are large, so every put is also counted in the TsgoBacklog, and the
// EditorPump waits while that is above its budget: memory stays near the budget plus one frame.
// Once the writer is gone every put fails; once every producer is gone the writer drains what is
// queued and ends. It also ends at the EditorPump's end-of-input mark (an empty item: a frame is
// never empty), so tsgo's input ends right behind the editor's last frame.
#pragma once

#include "support/bounded_queue.hpp"
#include "support/watched.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestal::relay {

inline constexpr std::size_t kTsgoWriteQueueCapacity = 256;
inline constexpr std::string_view kEndOfEditorInput = "";

using TsgoWriteQueue = support::BoundedQueue<std::string>;
using TsgoProducer = support::QueueProducer<std::string>;
using TsgoConsumer = support::QueueConsumer<std::string>;

inline constexpr std::int64_t kTsgoBacklogBudget = std::int64_t{8} << 20;

// Bytes put on the TsgoWriteQueue and not yet written. Producers add before the put (and take
// back a failed one), the TsgoWriter removes what it wrote, and clears it all when it ends, since
// then nothing queued will be written and every later put fails. Any thread.
class TsgoBacklog {
public:
  TsgoBacklog() : TsgoBacklog(support::makeWatched<std::int64_t>(0)) {}

  void add(std::size_t bytes) const { adjust(static_cast<std::int64_t>(bytes)); }
  void remove(std::size_t bytes) const { adjust(-static_cast<std::int64_t>(bytes)); }
  void clear() const {
    setter_.update([](std::int64_t &value) { return std::exchange(value, 0) != 0; });
  }
  // Waits while the backlog is above the budget; false when the wait was cancelled. Every editor
  // frame asks, so the usual answer comes without starting a wait.
  asio::awaitable<bool> room() const {
    if (watched_.get() <= kTsgoBacklogBudget)
      co_return true;
    auto within = [](std::int64_t value) { return value <= kTsgoBacklogBudget; };
    auto waited = co_await watched_.waitUntil(within);
    co_return waited.ok();
  }

private:
  explicit TsgoBacklog(support::WatchedPair<std::int64_t> pair)
      : setter_(std::move(pair.setter)), watched_(std::move(pair.watched)) {}

  void adjust(std::int64_t delta) const {
    setter_.update([delta](std::int64_t &value) {
      value += delta;
      return delta != 0;
    });
  }

  // Holding a setter keeps the value open for as long as the backlog exists.
  support::WatchedSetter<std::int64_t> setter_;
  support::Watched<std::int64_t> watched_;
};

// Puts `frame` on the queue, counted in `backlog` while it is there.
inline asio::awaitable<support::Result<support::Unit, support::QueueError>>
sendCounted(const TsgoProducer &producer, const TsgoBacklog &backlog, std::string frame) {
  const std::size_t size = frame.size();
  backlog.add(size);
  auto sent = co_await producer.send(std::move(frame));
  if (!sent.ok())
    backlog.remove(size);
  co_return sent;
}

} // namespace kestal::relay
