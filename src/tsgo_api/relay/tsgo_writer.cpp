/*
 * Moves frames from the queue into tsgo's input and lowers the byte backlog after each one written
 * in full.
 */
#include "tsgo_api/relay/tsgo_writer.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kestal::relay {

asio::awaitable<void> TsgoWriter::run() {
  for (;;) {
    auto frame = co_await queue_.receive();
    if (!frame.ok() || frame.value() == kEndOfEditorInput)
      break;
    // as_tuple returns the error as a value, so a failed write reaches the shutdown below instead
    // of throwing past it.
    auto [error, written] = co_await asio::async_write(
        tsgoStdin_, asio::buffer(frame.value()), asio::experimental::as_tuple(asio::use_awaitable));
    // async_write stops short without an error when a write accepts nothing.
    if (error || written != frame.value().size())
      break;
    backlog_.remove(written);
  }
  queue_.close();
  backlog_.clear();
  asio::error_code ignored;
  tsgoStdin_.close(ignored);
}

} // namespace kestal::relay
