// Relay: stands between the editor (the shim's own standard input and output) and the real tsgo
// (the child's piped standard input and output). Two loops move the traffic, each on a thread of
// the blocking pool of its own, as a raw byte pump would: the EditorPump (editor → tsgo) and the
// ServeLoop (tsgo → editor, the only writer of the editor's output). tsgo's input is written
// through the TsgoWriteQueue, whose writer role is taken by whichever producer finds it idle and
// passes to the workers only while tsgo's pipe is full. A message thus crosses no thread but the
// one that read it, which is what keeps a round trip close to a raw pipe's.
//
// The relay owns tsgo's pipes and the shared tables (relay_state.hpp); the control side reaches
// them only through a RelayHandle. `stopped` turns true when the EditorPump or the ServeLoop
// ends, or at shutdown; `outputDone` when the ServeLoop has ended, so whatever tsgo wrote before
// its output ended has been passed on or dropped. The relay holds readers of `stopped` and of the
// witness only; the pumps hold the setters, so a value whose writers are all gone reads as closed.
//
// When the editor's input ends, tsgo's input ends right behind the editor's last frame; control
// traffic queued after that fails with Closed. While the editor's input stays open, the relay's
// own producer keeps tsgo's input open for the control side until shutdown.
//
// Threads: every member is safe from any thread.
#pragma once

#include "support/fd.hpp"
#include "support/watched.hpp"
#include "tsgo_api/relay/blocking_io.hpp"
#include "tsgo_api/relay/relay_handle.hpp"
#include "tsgo_api/relay/relay_state.hpp"
#include "tsgo_api/relay/tsgo_write_queue.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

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
  // Builds the queue and the tables and starts the EditorPump and the ServeLoop. `blocking` must
  // have two threads to spare for as long as the loops run: each keeps one until it ends.
  static std::shared_ptr<Relay> create(asio::any_io_executor workers, asio::thread_pool &blocking,
                                       RelayIo io);

  Relay(Private, asio::any_io_executor workers);
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  [[nodiscard]] support::Watched<bool> stopped() const { return stopped_; }
  [[nodiscard]] support::Watched<bool> outputDone() const { return outputDone_; }
  [[nodiscard]] support::Watched<std::optional<InitializeWitness>> initializeWitness() const {
    return witness_;
  }
  [[nodiscard]] RelayHandle handle();

  // Stops both loops (each ends at its current wait, except in a plain write to an editor output
  // that cannot wait without blocking, a regular file or a tty, which ends on its own), closes
  // the queue and tsgo's input, fails every waiting shim request with Closed (later ones too) and
  // sets `stopped`. Idempotent; any thread.
  void shutdown();

private:
  // The tables and the queue toward tsgo are reached only through a RelayHandle, whose
  // operations pass the write gate; the relay's own tests look at them through the seam.
  friend struct RelayAccess; // relay_handle.cpp: what RelayHandle's operations use
  friend struct RelayTestSeam;
  [[nodiscard]] RelayState &state() const { return *state_; }
  [[nodiscard]] TsgoWriteQueue &toTsgo() const { return *toTsgo_; }

  const std::shared_ptr<RelayState> state_;
  std::shared_ptr<TsgoWriteQueue> toTsgo_; // `toTsgo`; set in create, never changed afterwards
  support::Watched<bool> stopped_;
  support::Watched<bool> outputDone_;
  std::weak_ptr<const support::WatchedSetter<bool>> stoppedSetter_; // the pumps own it
  support::Watched<std::optional<InitializeWitness>> witness_;
  const std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
};

} // namespace kestal::relay
