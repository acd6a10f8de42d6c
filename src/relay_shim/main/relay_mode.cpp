#include "relay_shim/main/relay_mode.hpp"

#include "relay_shim/main/child.hpp"
#include "relay_shim/main/diagnostic.hpp"
#include "relay_shim/main/signal_listeners.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/quoted.hpp"
#include "support/sleep.hpp"
#include "support/task.hpp"
#include "tsgo_api/control/server/api_pipes.hpp"
#include "tsgo_api/control/server/control_connections.hpp"
#include "tsgo_api/control/server/control_server.hpp"
#include "tsgo_api/control/transport/advertisement.hpp"
#include "tsgo_api/control/transport/control_endpoint.hpp"
#include "tsgo_api/control/transport/nonce.hpp"
#include "tsgo_api/control/transport/socket_path.hpp"
#include "tsgo_api/control/transport/wire_pin.hpp"
#include "tsgo_api/relay/relay.hpp"
#include "tsgo_api/trace/traffic_trace.hpp"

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
#include <optional>
#include <unistd.h>

namespace kestal::shim {
namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// An editor restarts a language server that ends. A start-up refused at once (an unsafe control
// directory, say) would be restarted as fast as processes start; the pause caps that rate
// without a delay a user could notice.
constexpr milliseconds kStartupFailureDelay{50};
constexpr milliseconds kRelayStoppedGrace{200};
// How long what tsgo wrote before it ended may take to reach the editor; only an editor that
// does not read, or a process outside tsgo's group holding its output, makes it last.
constexpr milliseconds kOutputDrainBudget{500};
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
  std::optional<control::PublishedAdvertisement> advertisement;
  std::shared_ptr<relay::Relay> relay;
  support::Task acceptLoop;
  std::shared_ptr<control::ControlConnections> connections;
};

// Removes the advertisement unless released: a start-up abandoned to a signal leaves no record.
struct AdvertisementGuard {
  control::PublishedAdvertisement *advertisement = nullptr;
  ~AdvertisementGuard() {
    if (advertisement != nullptr) {
      advertisement->remove();
    }
  }
};

// The values that tie a companion to this shim process, drawn once.
struct Rendezvous {
  std::string nonce;
  std::uint64_t generation = 0;
  std::uint64_t wirePin = 0;
  std::string socketPath;
};

// Room for a large answer in the pipes toward the relay and toward the editor: the writer goes on
// while the reader is still busy with what came before, instead of waking for every 64 KiB.
constexpr int kLargePipeBytes = 1 << 20;

// Grows a pipe to kLargePipeBytes; a larger pipe stays as it is, and a socket or a refusal (a
// lower system limit) keeps what it has.
void growPipe(int fd) {
  const int bytes = ::fcntl(fd, F_GETPIPE_SZ);
  if (bytes > 0 && bytes < kLargePipeBytes)
    (void)::fcntl(fd, F_SETPIPE_SZ, kLargePipeBytes);
}

// The relay takes over tsgo's pipes and starts moving the editor's traffic at once.
support::Result<std::shared_ptr<relay::Relay>, std::string>
startRelay(Runtime &runtime, ChildSlot &slot, std::shared_ptr<trace::TrafficTrace> trace) {
  growPipe(STDOUT_FILENO); // a pipe the editor made
  if (!slot.stdinPipe.valid()) {
    return support::Err{std::string("real tsgo child stdin was not piped")};
  }
  support::Fd tsgoStdin = std::move(slot.stdinPipe);
  if (!slot.stdoutPipe.valid()) {
    return support::Err{std::string("real tsgo child stdout was not piped")};
  }
  support::Fd tsgoStdout = std::move(slot.stdoutPipe);
  return relay::Relay::create(runtime.workers().get_executor(), runtime.blocking(),
                              relay::RelayIo{std::move(tsgoStdin), std::move(tsgoStdout),
                                             STDIN_FILENO, STDOUT_FILENO, std::move(trace)});
}

support::Result<Rendezvous, std::string> drawRendezvous(const ShimConfig &config, pid_t pid) {
  auto nonce = control::make_rendezvous_nonce();
  if (!nonce.ok()) {
    return support::Err{"OS CSPRNG unavailable for the rendezvous nonce: " + nonce.error()};
  }
  Rendezvous r;
  r.nonce = std::move(nonce.value());
  r.generation = control::currentEditorSessionGeneration();
  r.wirePin = control::wire_pin();
  r.socketPath =
      control::control_socket_path(*config.controlDir, *config.sessionKey,
                                   static_cast<std::uint32_t>(pid), control::nonce_hash(r.nonce));
  return r;
}

// Writes the record into the control directory, checked afresh: in the short socket form bind
// never looked at that directory, and in the normal form it is checked again all the same.
support::Result<control::PublishedAdvertisement, std::string>
publishAdvertisement(const ShimConfig &config, pid_t pid, const Rendezvous &rendezvous,
                     const std::string &endpoint) {
  auto dir = control::openControlDirectory(*config.controlDir);
  if (!dir.ok()) {
    return support::Err{"write advertisement: " + dir.error().display()};
  }
  control::Advertisement record;
  record.endpoint = endpoint;
  record.nonce = rendezvous.nonce;
  record.pid = static_cast<std::uint32_t>(pid);
  record.sessionKey = *config.sessionKey;
  record.realTsgo = config.realTsgo;
  record.realTsgoHash = control::realTsgoHash(config.realTsgo);
  record.wirePin = rendezvous.wirePin;
  record.editorSessionGeneration = rendezvous.generation;
  auto written = control::write_advertisement(dir.value(), record);
  if (!written.ok()) {
    return support::Err{"write advertisement: " + written.error().display()};
  }
  return std::move(written.value());
}

support::Task startControlServer(Runtime &runtime, StartedRelay &started,
                                 control::ControlEndpoint endpoint, Rendezvous rendezvous,
                                 pid_t pid, std::shared_ptr<trace::TrafficTrace> trace) {
  auto workers = runtime.workers().get_executor();
  started.connections = control::ControlConnections::create(workers);
  control::ControlServerConfig loopConfig;
  loopConfig.nonce = std::move(rendezvous.nonce);
  loopConfig.relay = std::make_shared<const relay::RelayHandle>(started.relay->handle());
  loopConfig.editorSessionGeneration = rendezvous.generation;
  loopConfig.wirePin = rendezvous.wirePin;
  loopConfig.pid = static_cast<std::uint32_t>(pid);
  loopConfig.trace = std::move(trace);
  return control::startControlServer(workers, std::move(endpoint), std::move(loopConfig),
                                     started.connections);
}

// The start-up waits on nothing; it returns the running relay and control side or an error.
// The advertisement is written only after the bind, so a reader always finds a bound socket.
support::Result<StartedRelay, std::string>
startUp(Runtime &runtime, ChildSlot &slot, const ShimConfig &config, pid_t pid,
        const std::shared_ptr<trace::TrafficTrace> &trace) {
  StartedRelay started;
  auto relay = startRelay(runtime, slot, trace);
  if (!relay.ok()) {
    return support::Err{std::move(relay.error())};
  }
  started.relay = std::move(relay.value());
  auto rendezvous = drawRendezvous(config, pid);
  if (!rendezvous.ok()) {
    return support::Err{std::move(rendezvous.error())};
  }
  if (trace) {
    trace->redact(rendezvous.value().nonce); // before any companion can present it
  }
  auto endpoint = control::ControlEndpoint::bind(runtime.workers().get_executor(),
                                                 rendezvous.value().socketPath);
  if (!endpoint.ok()) {
    return support::Err{"bind control endpoint: " + endpoint.error().display()};
  }
  auto advertisement =
      publishAdvertisement(config, pid, rendezvous.value(), endpoint.value().path());
  if (!advertisement.ok()) {
    return support::Err{std::move(advertisement.error())}; // the endpoint closes on the way out
  }
  started.advertisement.emplace(std::move(advertisement.value()));
  started.acceptLoop = startControlServer(runtime, started, std::move(endpoint.value()),
                                          std::move(rendezvous.value()), pid, trace);
  return started;
}

// Readiness of tsgo's pidfd, which turns readable when tsgo has exited. The descriptor is
// opened once, before the relay starts, so the shim's descriptors stay the same for the whole
// session. Each wait registers it with the reactor afresh: registering reports an exit that
// happened while nobody waited, which an edge-triggered registration kept between waits would
// miss. Without a descriptor to spare it looks again every few milliseconds.
class ChildExitWatch {
public:
  explicit ChildExitWatch(const ChildProcess &child)
      : pidfd_(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0)) {}

  asio::awaitable<void> exited() {
    if (pidfd_.get() < 0) {
      co_await support::sleepFor(kExitPollInterval);
      co_return;
    }
    // Released, not closed, when the wait ends: the descriptor stays ours for the next one.
    struct Registration {
      asio::posix::stream_descriptor descriptor;
      ~Registration() { (void)descriptor.release(); }
    };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Registration registration{asio::posix::stream_descriptor(executor, pidfd_.get())};
    co_await registration.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
  }

private:
  static constexpr milliseconds kExitPollInterval{20};
  support::Fd pidfd_;
};

asio::awaitable<void> untilTrue(support::Watched<bool> stopped) {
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
           ChildSlot slot, pid_t pid, std::shared_ptr<trace::TrafficTrace> trace)
      : runtime_(runtime), config_(config), signals_(signals), child_(std::move(child)),
        slot_(std::move(slot)), pid_(pid), trace_(std::move(trace)) {}

  asio::awaitable<void> run() { result_ = co_await launch(); }

  support::Result<ShimOutcome, std::string> result() { return std::move(*result_); }

private:
  using Outcome = support::Result<ShimOutcome, std::string>;

  asio::awaitable<Outcome> launch() {
    // A signal already pending wins over a start-up that would also have finished.
    if (auto signo = signals_.poll()) {
      co_return killedBy(*signo);
    }
    exitWatch_.emplace(child_);
    auto started = startUp(runtime_, slot_, config_, pid_, trace_);
    AdvertisementGuard advertisement{started.ok() ? &*started.value().advertisement : nullptr};
    if (auto signo = signals_.poll()) {
      // Too late for the start-up: release what it made, socket and advertisement included.
      if (started.ok()) {
        started.value().acceptLoop.abort();
        (void)co_await started.value().acceptLoop.join();
      }
      co_return killedBy(*signo);
    }
    if (!started.ok()) {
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
    advertisement.advertisement = nullptr; // the steady state removes it itself, in its order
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
      co_await (signals_.pending() || exitWatch_->exited() || untilTrue(stopped));
    }

    // New control clients can no longer connect once the loop has ended.
    started.acceptLoop.abort();
    (void)co_await started.acceptLoop.join();
    started.advertisement->remove();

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
      // Its last frames may still be in the pipe: they reach the editor before the relay stops.
      co_await (untilTrue(started.relay->outputDone()) || support::sleepFor(kOutputDrainBudget));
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
      co_await (exitWatch_->exited() || support::sleepFor(left));
    }
    co_return outcomeAfterOwnKill(child_.killSequence());
  }

  Runtime &runtime_;
  const ShimConfig &config_;
  SignalListeners &signals_;
  ChildProcess child_;
  ChildSlot slot_;
  pid_t pid_;
  std::shared_ptr<trace::TrafficTrace> trace_;
  std::optional<ChildExitWatch> exitWatch_;
  std::optional<Outcome> result_;
};

std::string spawnFailure(const ShimConfig &config, int err) {
  return "spawn real tsgo " + support::quotedForm(config.realTsgo) + ": " +
         support::osErrorText(err);
}

// tsgo's standard input and output: the relay's ends in `slot`, tsgo's ends returned.
support::Result<std::pair<support::Fd, support::Fd>, std::string>
makeChildPipes(const ShimConfig &config, ChildSlot &slot) {
  int toChild[2];
  if (::pipe2(toChild, O_CLOEXEC) < 0) {
    return support::Err{spawnFailure(config, errno)};
  }
  support::Fd childStdin(toChild[0]);
  slot.stdinPipe.reset(toChild[1]);
  int fromChild[2];
  if (::pipe2(fromChild, O_CLOEXEC) < 0) {
    return support::Err{spawnFailure(config, errno)};
  }
  slot.stdoutPipe.reset(fromChild[0]);
  growPipe(fromChild[0]); // tsgo writes on while the relay validates the answer before
  return std::pair{std::move(childStdin), support::Fd(fromChild[1])};
}

// Starts tsgo isolated on the pipes and takes charge of it.
support::Result<ChildProcess, std::string> spawnTsgo(const ShimConfig &config, pid_t pid,
                                                     std::pair<support::Fd, support::Fd> pipes) {
  // tsgo's helpers that leave its process group still come to us once orphaned, to be ended with
  // it. Should the kernel refuse, the group's kill still takes every helper that stayed in it.
  (void)becomeSubreaper();

  ChildSpec spec;
  spec.program = config.realTsgo;
  spec.args = config.forwarded;
  spec.isolate = true;
  spec.expectedParent = pid;
  spec.stdinFd = pipes.first.get();
  spec.stdoutFd = pipes.second.get();
  spec.environment.push_back(startedByShimEntry(config));
  spec.closeOtherDescriptors = true;
  auto started = spawnChild(spec);
  if (!started.ok()) {
    return support::Err{spawnFailure(config, started.error())};
  }
  auto child = ChildProcess::adopt(started.value());
  if (!child.ok()) {
    // Without a pidfd the child cannot be supervised; it must not outlive this failure.
    ::killpg(started.value(), SIGKILL);
    ::kill(started.value(), SIGKILL);
    (void)waitChild(started.value());
    killOrphans(std::chrono::steady_clock::now() + kOrphanDeadline);
    return support::Err{spawnFailure(config, child.error())};
  }
  return std::move(child.value());
}

// Runs the main task on the main thread's context until it has decided the outcome.
void runOnMainThread(asio::io_context &mainContext, MainTask &task) {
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
  (void)finished;
}

} // namespace

support::Result<ShimOutcome, std::string> runRelayMode(Runtime &runtime, const ShimConfig &config) {
  auto signals = SignalListeners::install(runtime.mainContext());
  if (!signals.ok()) {
    return support::Err{std::move(signals.error())};
  }
  const pid_t pid = ::getpid();
  // A trace that cannot be opened is reported once; the relay runs without it.
  std::shared_ptr<trace::TrafficTrace> trace;
  if (config.tracePath && !trace::kTraceSupport) {
    printDiagnostic("trace: this shim was built without trace support; not tracing");
  } else if (config.tracePath) {
    trace = trace::TrafficTrace::open(*config.tracePath, printDiagnostic);
  }
  ChildSlot slot;
  auto pipes = makeChildPipes(config, slot);
  if (!pipes.ok()) {
    return support::Err{std::move(pipes.error())};
  }
  auto child = spawnTsgo(config, pid, std::move(pipes.value()));
  if (!child.ok()) {
    return support::Err{std::move(child.error())};
  }

  MainTask task(runtime, config, *signals.value(), std::move(child.value()), std::move(slot), pid,
                std::move(trace));
  runOnMainThread(runtime.mainContext(), task);
  // tsgo has been reaped on every way out of the main task; whatever it left is ended now, and
  // the API pipes it made for connections still open are removed.
  killOrphans(std::chrono::steady_clock::now() + kOrphanDeadline);
  control::removeLeftoverApiPipes();
  // The listeners stay installed until the process ends, so that a signal arriving during the
  // rest of the shutdown neither interrupts it nor changes how the shim ends.
  (void)signals.value().release();
  return task.result();
}

} // namespace kestal::shim
