// Relay: stands between the editor (the shim's own standard input and output) and the real tsgo
// (the child's piped standard input and output). Three tasks, each on its own strand over the
// worker executor, move the traffic: the TsgoWriter (the only writer of tsgo's input), the
// EditorPump (editor → queue) and the ServeLoop (tsgo → editor, the only writer of the editor's
// output). The editor's descriptors are served by blocking calls on the blocking pool; tsgo's
// pipes are non-blocking descriptors on the workers.
//
// The relay owns tsgo's pipes and the shared tables (relay_state.hpp); the control side reaches
// them only through a RelayHandle. `stopped` turns true when the EditorPump or the ServeLoop
// ends, or at shutdown. The relay holds readers of `stopped` and of the witness only; the pumps
// hold the setters, so a value whose writers are all gone reads as closed.
//
// When the editor's input ends, tsgo's input ends right behind the editor's last frame; control
// traffic queued after that fails with Closed. While the editor's input stays open, the relay's
// own producer keeps tsgo's input open for the control side until shutdown.
//
// Threads: every member is safe from any thread.
#pragma once

#include "support/fd.hpp"
#include "support/task.hpp"
#include "support/watched.hpp"
#include "tsgo_api/relay/relay_handle.hpp"
#include "tsgo_api/relay/relay_state.hpp"
#include "tsgo_api/relay/tsgo_write_queue.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <array>
#include <memory>
#include <optional>

namespace kestal::relay {

struct RelayIo {
  support::Fd tsgoStdin;
  support::Fd tsgoStdout;
  int editorIn = 0;                           // not owned
  int editorOut = 1;                          // not owned
  std::shared_ptr<trace::TrafficTrace> trace; // null: no trace
};

class Relay : public std::enable_shared_from_this<Relay> {
  struct Private {};

public:
  // Builds the queue and the tables and starts the TsgoWriter, the EditorPump and the ServeLoop,
  // in this order. `blocking` must outlive the relay's tasks and have at least two threads: one
  // sits in the read of the editor's input while another writes to the editor's output.
  static std::shared_ptr<Relay> create(asio::any_io_executor workers, asio::thread_pool &blocking,
                                       RelayIo io);

  Relay(Private, asio::any_io_executor workers);
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  [[nodiscard]] support::Watched<bool> stopped() const { return stopped_; }
  [[nodiscard]] support::Watched<std::optional<InitializeWitness>> initializeWitness() const {
    return witness_;
  }
  [[nodiscard]] RelayHandle handle();

  // Aborts the three tasks, fails every waiting shim request with Closed (later ones too) and
  // sets `stopped`. Idempotent; any thread. The editor's input may stay in a blocking read on
  // one pool thread until it returns (its outcome is discarded).
  void shutdown();

  // Shared with RelayHandle.
  [[nodiscard]] RelayState &state() const { return *state_; }
  [[nodiscard]] const TsgoProducer &toTsgo() const { return toTsgo_; }

private:
  const std::shared_ptr<RelayState> state_;
  TsgoProducer toTsgo_; // `toTsgo`; set in create, never changed afterwards
  support::Watched<bool> stopped_;
  std::weak_ptr<const support::WatchedSetter<bool>> stoppedSetter_; // the pumps own it
  support::Watched<std::optional<InitializeWitness>> witness_;
  std::array<support::Task, 3> tasks_; // TsgoWriter, EditorPump, ServeLoop
};

} // namespace kestal::relay
