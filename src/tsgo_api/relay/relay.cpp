#include "tsgo_api/relay/relay.hpp"

#include "tsgo_api/relay/editor_pump.hpp"
#include "tsgo_api/relay/serve_loop.hpp"
#include "tsgo_api/relay/tsgo_writer.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include <utility>

namespace kestal::relay {

namespace {

// The task object lives in the coroutine frame, so its destructor runs however the task ends:
// returned, aborted at a co_await, or never started because the event loop went away.
template <class TaskBody> asio::awaitable<void> runOwned(std::unique_ptr<TaskBody> body) {
  co_await body->run();
}

// A descriptor that cannot be registered (never the case for pipes) is closed at once: its task
// then sees a failure on its first operation and ends.
asio::posix::stream_descriptor adopt(const asio::any_io_executor &executor, support::Fd fd) {
  asio::posix::stream_descriptor descriptor(executor);
  asio::error_code error;
  descriptor.assign(fd.get(), error);
  if (!error) {
    const int adopted = fd.release();
    (void)adopted;
  }
  return descriptor;
}

} // namespace

Relay::Relay(Private, asio::any_io_executor workers)
    : state_(std::make_shared<RelayState>(std::move(workers))) {}

std::shared_ptr<Relay> Relay::create(asio::any_io_executor workers, asio::thread_pool &blocking,
                                     RelayIo io) {
  auto relay = std::make_shared<Relay>(Private{}, workers);
  relay->state_->trace = std::move(io.trace);
  TsgoWriteQueue queue = support::makeBoundedQueue<std::string>(workers, kTsgoWriteQueueCapacity);
  relay->toTsgo_ = queue.producer;

  auto stopped = support::makeWatched(false);
  relay->stopped_ = stopped.watched;
  auto stoppedSetter =
      std::make_shared<const support::WatchedSetter<bool>>(std::move(stopped.setter));
  relay->stoppedSetter_ = stoppedSetter;

  auto witness = support::makeWatched<std::optional<InitializeWitness>>(std::nullopt);
  relay->witness_ = witness.watched;

  auto writerStrand = asio::make_strand(workers);
  relay->tasks_[0] =
      support::spawnTask(writerStrand, runOwned(std::make_unique<TsgoWriter>(
                                           adopt(writerStrand, std::move(io.tsgoStdin)),
                                           std::move(queue.consumer), relay->state_->tsgoBacklog)));

  relay->tasks_[1] =
      support::spawnTask(asio::make_strand(workers),
                         runOwned(std::make_unique<EditorPump>(
                             io.editorIn, blocking, queue.producer, relay->state_, stoppedSetter)));

  auto serveStrand = asio::make_strand(workers);
  relay->tasks_[2] = support::spawnTask(
      serveStrand, runOwned(std::make_unique<ServeLoop>(
                       adopt(serveStrand, std::move(io.tsgoStdout)), io.editorOut, blocking,
                       std::move(queue.producer), relay->state_, std::move(stoppedSetter),
                       std::move(witness.setter))));
  return relay;
}

RelayHandle Relay::handle() { return RelayHandle(shared_from_this()); }

void Relay::shutdown() {
  for (const support::Task &task : tasks_)
    task.abort();
  // The aborts land later, on each task's strand; waiting requests fail now.
  state_->pendingRequests.closeAndTakeAll();
  if (auto setter = stoppedSetter_.lock())
    setter->set(true);
}

} // namespace kestal::relay
