// ServeLoop: carries tsgo's frames to the editor and is the only writer of the editor's standard
// output. Owns a thread of the blocking pool, on which it reads tsgo's standard output and
// writes the editor's (blocking calls, woken by the relay's StopSignal), and handles one message
// completely before taking the next, so the editor sees tsgo's order:
// - an answer under a shim id goes to the request waiting for it, or is dropped; never further;
// - an answer to the editor consumes the remembered method of its request (publishing the
//   initialize witness when that was "initialize") and goes on to the egress rules;
// - a request from tsgo under a shim id is answered by the shim and goes no further;
// - everything else goes to the egress rules, which forward the received bytes, drop, forward a
//   rewritten or substitute frame, or answer tsgo.
// Each write to the editor is whole and finished before the next read. A failed put toward tsgo
// loses that answer only.
//
// Ends on end of tsgo's output, a read failure, a frame the reader refuses, a failed write to
// the editor, or the stop. Ending fails every waiting shim request with Closed (and closes the
// table to new ones), sets `stopped` and `outputDone`, then drops its producer and the witness
// setter, so witness waiters learn that none will come.
#pragma once

#include "tsgo_api/egress/egress.hpp"

#include "support/watched.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/relay/editor_pump.hpp"
#include "tsgo_api/relay/relay_handle.hpp"
#include "tsgo_api/relay/relay_state.hpp"
#include "tsgo_api/relay/tsgo_write_queue.hpp"

#include "support/fd.hpp"
#include "tsgo_api/relay/blocking_io.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kestal::relay {

using WitnessSetter = support::WatchedSetter<std::optional<InitializeWitness>>;

class ServeLoop {
public:
  ServeLoop(support::Fd tsgoStdout, int editorOut, std::shared_ptr<TsgoWriteQueue> toTsgo,
            std::shared_ptr<RelayState> state, StoppedSetter stopped,
            support::WatchedSetter<bool> outputDone, WitnessSetter witness,
            std::shared_ptr<const StopSignal> stop)
      : tsgoStdout_(std::move(tsgoStdout)), editorOut_(editorOut), toTsgo_(std::move(toTsgo)),
        state_(std::move(state)), stopped_(std::move(stopped)), outputDone_(std::move(outputDone)),
        witness_(std::move(witness)), stop_(std::move(stop)) {}
  ServeLoop(const ServeLoop &) = delete;
  ServeLoop &operator=(const ServeLoop &) = delete;
  // However the loop ends, even dropped unrun.
  ~ServeLoop();

  // Blocks the calling thread until the loop ends.
  void run();

private:
  // False when the loop must end.
  bool handle(const framing::Frame &frame);
  bool writeToEditor(std::string_view bytes);
  void answerTsgo(std::string frame);
  void publishWitness(const framing::Frame &answer);

  support::Fd tsgoStdout_;
  const int editorOut_;
  WriteMode editorOutMode_ = WriteMode::Plain;
  std::shared_ptr<TsgoWriteQueue> toTsgo_;
  const std::shared_ptr<RelayState> state_;
  StoppedSetter stopped_;
  support::WatchedSetter<bool> outputDone_;
  WitnessSetter witness_;
  const std::shared_ptr<const StopSignal> stop_;
  egress::WithheldProgress withheldProgress_;
};

} // namespace kestal::relay
