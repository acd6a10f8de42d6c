// EditorPump: carries the editor's frames to tsgo. Reads the editor's standard input in 8192-byte
// chunks on the blocking pool, takes frames off with the frame reader and, for each in order:
// drops it when its id is in the shim's reserved space, records an "initialize" observation,
// forgets a request the editor cancels, remembers the method of a request (before the request is
// queued, so the entry exists before tsgo can answer), and queues the received bytes unchanged,
// waiting for room: while tsgo does not read, the pump stops reading the editor.
//
// Ends on end of input, a read failure, a frame the reader refuses, or a closed queue; frames
// read before a refused one have been handled. Ending sets `stopped`, then (unless the queue is
// closed) queues the end-of-input mark, so tsgo's input ends behind the editor's last frame, then
// drops the producer. Runs on its own strand.
#pragma once

#include "support/watched.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/relay/relay_state.hpp"
#include "tsgo_api/relay/tsgo_write_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <memory>

namespace kestal::relay {

using StoppedSetter = std::shared_ptr<const support::WatchedSetter<bool>>;

class EditorPump {
public:
  EditorPump(int editorIn, asio::thread_pool &blocking, TsgoProducer toTsgo,
             std::shared_ptr<RelayState> state, StoppedSetter stopped)
      : editorIn_(editorIn), blocking_(blocking), toTsgo_(std::move(toTsgo)),
        state_(std::move(state)), stopped_(std::move(stopped)) {}
  EditorPump(const EditorPump &) = delete;
  EditorPump &operator=(const EditorPump &) = delete;
  // However the pump ends, even aborted at a co_await.
  ~EditorPump();

  asio::awaitable<void> run();

private:
  enum class End { InputEnded, QueueClosed, Aborted };

  asio::awaitable<End> pump();
  asio::awaitable<support::Result<support::Unit, support::QueueError>>
  forward(framing::Frame frame);

  const int editorIn_;
  asio::thread_pool &blocking_;
  TsgoProducer toTsgo_;
  const std::shared_ptr<RelayState> state_;
  StoppedSetter stopped_;
};

} // namespace kestal::relay
