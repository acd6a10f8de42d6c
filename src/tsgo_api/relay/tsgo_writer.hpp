// TsgoWriter: the only writer of tsgo's standard input. Takes frames off the TsgoWriteQueue and
// writes each whole, in queue order. Ends when every producer is gone, at the EditorPump's
// end-of-input mark, or when a write fails; ending closes the queue (later puts fail with Closed)
// and tsgo's standard input (tsgo sees its end of input). Runs on its own strand; a failure is
// not reported anywhere else.
#pragma once

#include "tsgo_api/relay/tsgo_write_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace kestal::relay {

class TsgoWriter {
public:
  TsgoWriter(asio::posix::stream_descriptor tsgoStdin, TsgoConsumer queue, TsgoBacklog backlog)
      : tsgoStdin_(std::move(tsgoStdin)), queue_(std::move(queue)), backlog_(std::move(backlog)) {}

  asio::awaitable<void> run();

private:
  asio::posix::stream_descriptor tsgoStdin_;
  TsgoConsumer queue_; // destroying it closes the queue
  TsgoBacklog backlog_;
};

} // namespace kestal::relay
