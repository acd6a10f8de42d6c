#include "tsgo_api/relay/relay.hpp"

#include "tsgo_api/relay/editor_pump.hpp"
#include "tsgo_api/relay/serve_loop.hpp"

#include <asio/post.hpp>

#include <utility>

namespace kestal::relay {

namespace {

// Runs a loop on a thread of `pool`. The loop object lives in the job, so its destructor runs
// however the loop ends, or when the pool drops the job unrun.
template <class Loop> void runOn(asio::thread_pool &pool, std::unique_ptr<Loop> loop) {
  asio::post(pool, [loop = std::move(loop)] { loop->run(); });
}

} // namespace

Relay::Relay(Private, asio::any_io_executor workers)
    : state_(std::make_shared<RelayState>(std::move(workers))) {}

std::shared_ptr<Relay> Relay::create(asio::any_io_executor workers, asio::thread_pool &blocking,
                                     RelayIo io) {
  auto relay = std::make_shared<Relay>(Private{}, workers);
  relay->state_->trace = std::move(io.trace);
  relay->toTsgo_ = TsgoWriteQueue::create(workers, std::move(io.tsgoStdin));

  auto stopped = support::makeWatched(false);
  relay->stopped_ = stopped.watched;
  auto stoppedSetter =
      std::make_shared<const support::WatchedSetter<bool>>(std::move(stopped.setter));
  relay->stoppedSetter_ = stoppedSetter;

  auto witness = support::makeWatched<std::optional<InitializeWitness>>(std::nullopt);
  relay->witness_ = witness.watched;
  auto outputDone = support::makeWatched(false);
  relay->outputDone_ = outputDone.watched;

  runOn(blocking, std::make_unique<EditorPump>(io.editorIn, relay->toTsgo_, relay->state_,
                                               stoppedSetter, relay->stop_));
  runOn(blocking, std::make_unique<ServeLoop>(
                      std::move(io.tsgoStdout), io.editorOut, relay->toTsgo_, relay->state_,
                      std::move(stoppedSetter), std::move(outputDone.setter),
                      std::move(witness.setter), relay->stop_));
  return relay;
}

RelayHandle Relay::handle() { return RelayHandle(shared_from_this()); }

void Relay::shutdown() {
  stop_->trigger();
  toTsgo_->close();
  // The loops end on their own threads; waiting requests fail now.
  state_->pendingRequests.closeAndTakeAll();
  if (auto setter = stoppedSetter_.lock())
    setter->set(true);
}

} // namespace kestal::relay
