#include "relay_shim/main/relay_mode.hpp"

#include "relay_shim/main/child.hpp"
#include "relay_shim/main/signal_listeners.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/quoted.hpp"
#include "support/sleep.hpp"
#include "support/task.hpp"
#include "tsgo_api/control/server/control_connections.hpp"
#include "tsgo_api/control/transport/accept_loop.hpp"
#include "tsgo_api/control/transport/advertisement.hpp"
#include "tsgo_api/control/transport/control_endpoint.hpp"
#include "tsgo_api/control/transport/nonce.hpp"
#include "tsgo_api/control/transport/socket_path.hpp"
#include "tsgo_api/control/transport/wire_pin.hpp"
#include "tsgo_api/relay/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <unistd.h>

namespace kestal::shim {
namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

constexpr milliseconds kStartupFailureDelay{50};
constexpr milliseconds kRelayStoppedGrace{200};
constexpr milliseconds kFatalFlushBudget{100};
// A bound, not a grace: every orphan has its SIGKILL at once, and this only caps how long the
// shim keeps reaping them (and the children each death hands down) before it ends regardless.
constexpr milliseconds kOrphanDeadline{2000};

// The child's pipes as the start-up takes them over.
struct ChildSlot {
  support::Fd stdinPipe;  // our end of tsgo's standard input
  support::Fd stdoutPipe; // our end of tsgo's standard output
};

struct StartedRelay {
  std::string advertisementPath;
  std::shared_ptr<relay::Relay> relay;
  support::Task acceptLoop;
  std::shared_ptr<control::ControlConnections> connections;
};

// Removes the advertisement unless released: a start-up abandoned to a signal leaves no record.
struct AdvertisementFile {
  std::string path;
  ~AdvertisementFile() {
    if (!path.empty()) {
      ::unlink(path.c_str());
    }
  }
};

// The socket path is in the short form when the control directory is not its grandparent.
bool shortSocketForm(const std::string &controlDir, const std::string &socketPath) {
  namespace fs = std::filesystem;
  return fs::path(socketPath).parent_path().parent_path() != fs::path(controlDir);
}

// The start-up waits on nothing; it returns the running relay and control side or an error.
support::Result<StartedRelay, std::string> startUp(Runtime &runtime, ChildSlot &slot,
                                                   const ShimConfig &config, pid_t pid) {
  if (!slot.stdinPipe.valid()) {
    return support::Err{std::string("real tsgo child stdin was not piped")};
  }
  support::Fd tsgoStdin = std::move(slot.stdinPipe);
  if (!slot.stdoutPipe.valid()) {
    return support::Err{std::string("real tsgo child stdout was not piped")};
  }
  support::Fd tsgoStdout = std::move(slot.stdoutPipe);

  auto workers = runtime.workers().get_executor();
  StartedRelay started;
  started.relay = relay::Relay::create(
      workers, runtime.blocking(),
      relay::RelayIo{std::move(tsgoStdin), std::move(tsgoStdout), STDIN_FILENO, STDOUT_FILENO});

  auto nonce = control::make_rendezvous_nonce();
  if (!nonce.ok()) {
    return support::Err{"OS CSPRNG unavailable for the rendezvous nonce: " + nonce.error()};
  }
  const std::uint64_t generation = control::currentEditorSessionGeneration();
  const std::uint64_t pin = control::wire_pin();
  const std::string &controlDir = *config.controlDir;
  const std::string &sessionKey = *config.sessionKey;
  const std::string socketPath = control::control_socket_path(
      controlDir, sessionKey, static_cast<std::uint32_t>(pid), control::nonce_hash(nonce.value()));

  auto endpoint = control::ControlEndpoint::bind(workers, socketPath);
  if (!endpoint.ok()) {
    return support::Err{"bind control endpoint: " + endpoint.error().display()};
  }
  // The advertisement goes into the control directory; in the short socket form bind never
  // looked at that directory, so it gets the same checks before anything is written there.
  if (shortSocketForm(controlDir, socketPath)) {
    auto checked = control::checkControlDirectory(controlDir);
    if (!checked.ok()) {
      return support::Err{"write advertisement: " + checked.error().display()};
    }
  }

  control::Advertisement record;
  record.endpoint = endpoint.value().path();
  record.nonce = nonce.value();
  record.pid = static_cast<std::uint32_t>(pid);
  record.sessionKey = sessionKey;
  record.realTsgo = config.realTsgo;
  record.realTsgoHash = control::realTsgoHash(config.realTsgo);
  record.wirePin = pin;
  record.editorSessionGeneration = generation;
  auto written = control::write_advertisement(controlDir, record);
  if (!written.ok()) {
    return support::Err{"write advertisement: " + written.error().display()};
  }
  started.advertisementPath = std::move(written.value());

  started.connections = control::ControlConnections::create(workers);
  control::AcceptLoopConfig loopConfig;
  loopConfig.nonce = std::move(nonce.value());
  loopConfig.relay = control::relayPortOf(started.relay->handle());
  loopConfig.editorSessionGeneration = generation;
  loopConfig.wirePin = pin;
  loopConfig.pid = static_cast<std::uint32_t>(pid);
  started.acceptLoop = control::startAcceptLoop(workers, std::move(endpoint.value()),
                                                std::move(loopConfig), started.connections);
  return started;
}

// Completes when the child's pidfd turns readable, that is when it has exited.
asio::awaitable<void> childExited(const ChildProcess &child) {
  const int fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    co_return; // the caller looks at the child again and learns what it can
  }
  asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, fd);
  co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> relayStopped(support::Watched<bool> stopped) {
  auto isTrue = [](bool value) { return value; };
  (void)co_await stopped.waitUntil(isTrue);
}

// The kill sequence's result, in the relay-stopped branch: our own SIGKILL means 0.
ShimOutcome outcomeAfterOwnKill(const support::Result<int, int> &status) {
  if (!status.ok()) {
    return ShimOutcome::exit(0);
  }
  const ShimOutcome mapped = outcomeFromWaitStatus(status.value());
  if (mapped.kind == ShimOutcome::Kind::Signal && mapped.value == SIGKILL) {
    return ShimOutcome::exit(0);
  }
  return mapped;
}

class MainTask {
public:
  MainTask(Runtime &runtime, const ShimConfig &config, SignalListeners &signals, ChildProcess child,
           ChildSlot slot, pid_t pid)
      : runtime_(runtime), config_(config), signals_(signals), child_(std::move(child)),
        slot_(std::move(slot)), pid_(pid) {}

  asio::awaitable<void> run() { result_ = co_await launch(); }

  support::Result<ShimOutcome, std::string> result() { return std::move(*result_); }

private:
  using Outcome = support::Result<ShimOutcome, std::string>;

  asio::awaitable<Outcome> launch() {
    // A signal already pending wins over a start-up that would also have finished.
    if (auto signo = signals_.poll()) {
      co_return killedBy(*signo);
    }
    auto started = startUp(runtime_, slot_, config_, pid_);
    AdvertisementFile advertisement{started.ok() ? started.value().advertisementPath : ""};
    if (auto signo = signals_.poll()) {
      // Too late for the start-up: release what it made, socket and advertisement included.
      if (started.ok()) {
        started.value().acceptLoop.abort();
        (void)co_await started.value().acceptLoop.join();
      }
      co_return killedBy(*signo);
    }
    if (!started.ok()) {
      advertisement.path.clear();
      (void)child_.killSequence();
      const auto deadline = std::chrono::steady_clock::now() + kStartupFailureDelay;
      for (;;) {
        if (auto signo = signals_.poll()) {
          co_return killedBy(*signo);
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          break;
        }
        co_await (signals_.pending() || support::sleepFor(left));
      }
      co_return support::Err{std::move(started.error())};
    }
    advertisement.path.clear(); // the steady state removes it itself, in its order
    co_return co_await steadyState(std::move(started.value()));
  }

  Outcome killedBy(int signo) {
    (void)child_.killSequence();
    return ShimOutcome::signal(signo);
  }

  asio::awaitable<Outcome> steadyState(StartedRelay started) {
    support::Watched<bool> stopped = started.relay->stopped();
    enum class Event { Signal, ChildExit, WaitFailed, RelayStopped };
    Event event{};
    int signo = 0;
    int status = 0;
    int waitError = 0;
    for (;;) {
      if (auto s = signals_.poll()) {
        event = Event::Signal, signo = *s;
        break;
      }
      auto exited = child_.tryWait();
      if (!exited.ok()) {
        event = Event::WaitFailed, waitError = exited.error();
        break;
      }
      if (exited.value()) {
        event = Event::ChildExit, status = *exited.value();
        break;
      }
      if (stopped.get()) {
        event = Event::RelayStopped;
        break;
      }
      co_await (signals_.pending() || childExited(child_) || relayStopped(stopped));
    }

    // New control clients can no longer connect once the loop has ended.
    started.acceptLoop.abort();
    (void)co_await started.acceptLoop.join();
    ::unlink(started.advertisementPath.c_str());

    std::optional<Outcome> outcome;
    switch (event) {
    case Event::Signal:
      (void)child_.killSequence();
      outcome = ShimOutcome::signal(signo);
      break;
    case Event::ChildExit:
      // tsgo is gone, but what it started in its group may not be; its own status stands.
      (void)child_.killSequence();
      outcome = outcomeFromWaitStatus(status);
      break;
    case Event::WaitFailed:
      (void)child_.killSequence();
      co_return support::Err{"await real tsgo exit: " + support::osErrorText(waitError)};
    case Event::RelayStopped:
      outcome = co_await settleAfterRelayStopped();
      break;
    }
    started.relay->shutdown();
    // Each open control connection gets a short, shared moment to write its fatal notice.
    co_await started.connections->flushAll(kFatalFlushBudget);
    co_return std::move(*outcome);
  }

  asio::awaitable<ShimOutcome> settleAfterRelayStopped() {
    const auto deadline = std::chrono::steady_clock::now() + kRelayStoppedGrace;
    for (;;) {
      auto exited = child_.tryWait();
      if (!exited.ok()) {
        break;
      }
      if (exited.value()) {
        (void)child_.killSequence();
        co_return outcomeFromWaitStatus(*exited.value());
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        break;
      }
      co_await (childExited(child_) || support::sleepFor(left));
    }
    co_return outcomeAfterOwnKill(child_.killSequence());
  }

  Runtime &runtime_;
  const ShimConfig &config_;
  SignalListeners &signals_;
  ChildProcess child_;
  ChildSlot slot_;
  pid_t pid_;
  std::optional<Outcome> result_;
};

} // namespace

support::Result<ShimOutcome, std::string> runRelayMode(Runtime &runtime, const ShimConfig &config) {
  asio::io_context &mainContext = runtime.mainContext();
  auto signals = SignalListeners::install(mainContext);
  if (!signals.ok()) {
    return support::Err{std::move(signals.error())};
  }
  const pid_t pid = ::getpid();

  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) < 0) {
    return support::Err{"spawn real tsgo " + support::quotedForm(config.realTsgo) + ": " +
                        support::osErrorText(errno)};
  }
  support::Fd childStdin(toChild[0]);
  ChildSlot slot;
  slot.stdinPipe.reset(toChild[1]);
  if (::pipe2(fromChild, O_CLOEXEC) < 0) {
    return support::Err{"spawn real tsgo " + support::quotedForm(config.realTsgo) + ": " +
                        support::osErrorText(errno)};
  }
  slot.stdoutPipe.reset(fromChild[0]);
  support::Fd childStdout(fromChild[1]);

  // tsgo's helpers that leave its process group still come to us once orphaned, to be ended with
  // it. Should the kernel refuse, the group's kill still takes every helper that stayed in it.
  (void)becomeSubreaper();

  ChildSpec spec;
  spec.program = config.realTsgo;
  spec.args = config.forwarded;
  spec.isolate = true;
  spec.expectedParent = pid;
  spec.stdinFd = childStdin.get();
  spec.stdoutFd = childStdout.get();
  auto started = spawnChild(spec);
  if (!started.ok()) {
    return support::Err{"spawn real tsgo " + support::quotedForm(config.realTsgo) + ": " +
                        support::osErrorText(started.error())};
  }
  childStdin.reset();
  childStdout.reset();
  auto child = ChildProcess::adopt(started.value());
  if (!child.ok()) {
    // Without a pidfd the child cannot be supervised; it must not outlive this failure.
    ::killpg(started.value(), SIGKILL);
    ::kill(started.value(), SIGKILL);
    (void)waitChild(started.value());
    killOrphans(std::chrono::steady_clock::now() + kOrphanDeadline);
    return support::Err{"spawn real tsgo " + support::quotedForm(config.realTsgo) + ": " +
                        support::osErrorText(child.error())};
  }

  MainTask task(runtime, config, *signals.value(), std::move(child.value()), std::move(slot), pid);
  bool finished = false;
  auto body = [&]() -> asio::awaitable<void> {
    co_await task.run();
    finished = true;
  };
  // The signal listeners keep the context busy for good, so its end is the main task's end.
  asio::co_spawn(mainContext, body, [&mainContext](std::exception_ptr e) {
    assert(!e && "the main task must not throw");
    (void)e;
    mainContext.stop();
  });
  mainContext.run();
  assert(finished);
  // tsgo has been reaped on every way out of the main task; whatever it left is ended now.
  killOrphans(std::chrono::steady_clock::now() + kOrphanDeadline);
  // The listeners stay installed until the process ends, so that a signal arriving during the
  // rest of the shutdown neither interrupts it nor changes how the shim ends.
  (void)signals.value().release();
  return task.result();
}

} // namespace kestal::shim
