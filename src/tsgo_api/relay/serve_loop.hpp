// ServeLoop: carries tsgo's frames to the editor and is the only writer of the editor's standard
// output. Reads tsgo's standard output in 8192-byte chunks and handles one message completely
// before taking the next, so the editor sees tsgo's order:
// - an answer under a shim id goes to the request waiting for it, or is dropped; never further;
// - an answer to the editor consumes the remembered method of its request (publishing the
//   initialize witness when that was "initialize") and goes on to the egress rules;
// - a request from tsgo under a shim id is answered by the shim and goes no further;
// - everything else goes to the egress rules, which forward the received bytes, drop, forward a
//   rewritten or substitute frame, or answer tsgo.
// Each write to the editor is whole and finished (a blocking write on the pool) before the next
// read. A failed put toward tsgo loses that answer only.
//
// Ends on end of tsgo's output, a read failure, a frame the reader refuses, or a failed write to
// the editor. Ending fails every waiting shim request with Closed (and closes the table to new
// ones), sets `stopped`, then drops its producer and the witness setter, so witness waiters learn
// that none will come. Runs on its own strand.
#pragma once

#include "tsgo_api/egress/egress.hpp"

#include "support/watched.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/relay/editor_pump.hpp"
#include "tsgo_api/relay/relay_handle.hpp"
#include "tsgo_api/relay/relay_state.hpp"
#include "tsgo_api/relay/tsgo_write_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kestal::relay {

using WitnessSetter = support::WatchedSetter<std::optional<InitializeWitness>>;

class ServeLoop {
public:
  ServeLoop(asio::posix::stream_descriptor tsgoStdout, int editorOut, asio::thread_pool &blocking,
            TsgoProducer toTsgo, std::shared_ptr<RelayState> state, StoppedSetter stopped,
            WitnessSetter witness)
      : tsgoStdout_(std::move(tsgoStdout)), editorOut_(editorOut), blocking_(blocking),
        toTsgo_(std::move(toTsgo)), state_(std::move(state)), stopped_(std::move(stopped)),
        witness_(std::move(witness)) {}
  ServeLoop(const ServeLoop &) = delete;
  ServeLoop &operator=(const ServeLoop &) = delete;
  // However the loop ends, even aborted at a co_await.
  ~ServeLoop();

  asio::awaitable<void> run();

private:
  // False when the loop must end.
  asio::awaitable<bool> handle(framing::Frame frame);
  asio::awaitable<bool> writeToEditor(std::string bytes);
  asio::awaitable<bool> answerTsgo(std::string frame);
  void publishWitness(const framing::Frame &answer);

  asio::posix::stream_descriptor tsgoStdout_;
  const int editorOut_;
  asio::thread_pool &blocking_;
  TsgoProducer toTsgo_;
  const std::shared_ptr<RelayState> state_;
  StoppedSetter stopped_;
  WitnessSetter witness_;
  egress::WithheldProgress withheldProgress_;
};

} // namespace kestal::relay
