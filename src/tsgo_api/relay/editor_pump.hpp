// EditorPump: carries the editor's frames to tsgo. Owns a thread of the blocking pool, on which
// it reads the editor's standard input (a blocking read, woken by the relay's StopSignal), takes
// frames off with the frame reader and, for each in order: drops it when its id is in the shim's
// reserved space, records an "initialize" observation, records the documents the editor opens
// and closes (closing in tsgo first a carrier of the same file that a companion had open, see
// documents.hpp: the pump may wait there for an operation on it to be queued), forgets a
// request the editor cancels,
// remembers the method of a request (before the request is queued, so the entry exists before
// tsgo can answer), and puts the received bytes unchanged on the TsgoWriteQueue, which mostly
// writes them to tsgo right there. While tsgo does not read, the put waits, and so the pump stops
// reading the editor.
//
// Ends on end of input, a read failure, a frame the reader refuses, a closed queue or the stop;
// frames read before a refused one have been handled. Ending sets `stopped`, then (at the end of
// the editor's input) ends tsgo's input behind the editor's last frame, then drops the producer.
#pragma once

#include "support/watched.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/relay/blocking_io.hpp"
#include "tsgo_api/relay/relay_state.hpp"
#include "tsgo_api/relay/tsgo_write_queue.hpp"

#include <memory>

namespace kestal::relay {

using StoppedSetter = std::shared_ptr<const support::WatchedSetter<bool>>;

class EditorPump {
public:
  EditorPump(int editorIn, std::shared_ptr<TsgoWriteQueue> toTsgo,
             std::shared_ptr<RelayState> state, StoppedSetter stopped,
             std::shared_ptr<const StopSignal> stop)
      : editorIn_(editorIn), toTsgo_(std::move(toTsgo)), state_(std::move(state)),
        stopped_(std::move(stopped)), stop_(std::move(stop)) {}
  EditorPump(const EditorPump &) = delete;
  EditorPump &operator=(const EditorPump &) = delete;
  // However the pump ends, even dropped unrun.
  ~EditorPump();

  // Blocks the calling thread until the pump ends.
  void run();

private:
  enum class End { InputEnded, QueueClosed, Stopped };

  End pump();
  // False when the queue refused the frame. Its bytes go to the queue.
  bool forward(framing::Frame &frame);
  // Queues the didClose of a carrier the editor took; false when the queue refused it.
  bool closeTakenCarrier(const std::string &uri);

  const int editorIn_;
  std::shared_ptr<TsgoWriteQueue> toTsgo_;
  const std::shared_ptr<RelayState> state_;
  StoppedSetter stopped_;
  const std::shared_ptr<const StopSignal> stop_;
};

} // namespace kestal::relay
