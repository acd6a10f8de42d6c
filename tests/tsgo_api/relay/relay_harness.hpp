// A relay running in-process on a multi-threaded io_context and a blocking pool, between two
// scripted peers that the test thread plays over pipes: "tsgo" (reads the child's standard
// input, writes its standard output) and "the editor" (writes the shim's standard input, reads
// its standard output). Peers read whole frames; a read that gets nothing within the hang guard
// fails the test instead of hanging it. Nothing is timed: to show that a frame was withheld, a
// test sends a marker behind it and expects the marker next.
#pragma once

#include "support/fd.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"
#include "tsgo_api/relay/relay.hpp"
#include "tsgo_api/relay/relay_handle.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kestal::relay {

// The relay's tables, which only RelayHandle reaches otherwise.
struct RelayTestSeam {
  static RelayState &state(const Relay &relay) { return relay.state(); }
};

// The raw writes RelayHandle keeps from everyone but the relay's own tests.
struct RelayHandleTestSeam {
  static asio::awaitable<Result<Unit>> notify(const RelayHandle &handle, std::string method,
                                              nlohmann::json params) {
    return handle.notify(std::move(method), std::move(params));
  }
  static asio::awaitable<Result<nlohmann::json>>
  request(const RelayHandle &handle, std::string method, nlohmann::json params) {
    return handle.request(std::move(method), std::move(params));
  }
  static asio::awaitable<Result<Unit>> notifyGated(const RelayHandle &handle, std::string method,
                                                   nlohmann::json params) {
    return handle.notifyGated(std::move(method), std::move(params));
  }
  static asio::awaitable<Result<nlohmann::json>>
  requestGated(const RelayHandle &handle, std::string method, nlohmann::json params) {
    return handle.requestGated(std::move(method), std::move(params));
  }
};

} // namespace kestal::relay

namespace kestal::relay::testing {

using namespace std::chrono_literals;

// Only for operations that must happen; never used to decide an outcome.
inline constexpr std::chrono::seconds kHangGuard{20};

[[noreturn]] inline void hung(const char *what) {
  std::fprintf(stderr, "relay test hung: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline std::string framed(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct Pipe {
  support::Fd read;
  support::Fd write;

  static Pipe make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      hung("pipe2");
    return Pipe{support::Fd(fds[0]), support::Fd(fds[1])};
  }
};

inline void writeAllOrDie(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ADD_FAILURE() << "peer write failed: errno " << errno;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The test's end of a stream toward it, read a frame at a time.
class FrameSource {
public:
  explicit FrameSource(int fd) : fd_(fd) {}

  // The next frame's bytes exactly as received; none at end of input, or once `stop` is set.
  std::optional<std::string> next(const std::atomic<bool> *stop = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
      auto read = reader_.next();
      if (!read.ok()) {
        ADD_FAILURE() << "peer got a bad frame: " << read.error().debug();
        return std::nullopt;
      }
      if (read.value())
        return std::string(read.value()->bytes());
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        hung("waiting for a frame");
      pollfd entry{fd_, POLLIN, 0};
      if (stop != nullptr) {
        if (stop->load())
          return std::nullopt;
        if (::poll(&entry, 1, 20) == 0)
          continue;
      } else if (::poll(&entry, 1, static_cast<int>(left.count())) == 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        EXPECT_TRUE(reader_.buffered().empty()) << "stream ended inside a frame";
        return std::nullopt;
      }
      reader_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
  }

  // The next frame, which must exist.
  std::string frame() {
    auto got = next();
    EXPECT_TRUE(got.has_value()) << "stream ended";
    return got.value_or("<end of stream>");
  }

private:
  int fd_;
  framing::FrameReader reader_;
};

// A notification no test sends otherwise: a peer that reads it knows that everything sent
// before it on the same stream has been handled.
inline const std::string kMarker = framed(R"({"jsonrpc":"2.0","method":"test/marker"})");

inline std::vector<std::string> framesBeforeMarker(FrameSource &source) {
  std::vector<std::string> frames;
  for (;;) {
    auto frame = source.next();
    if (!frame) {
      ADD_FAILURE() << "stream ended before the marker";
      return frames;
    }
    if (*frame == kMarker)
      return frames;
    frames.push_back(std::move(*frame));
  }
}

struct HarnessOptions {
  int ioThreads = 3;
  // A descriptor to use as the editor's input or output instead of a pipe (not owned).
  std::optional<int> editorIn;
  std::optional<int> editorOut;
};

class RelayHarness {
public:
  explicit RelayHarness(HarnessOptions options = {})
      : work_(asio::make_work_guard(io_)), tsgoIn_(Pipe::make()), tsgoOut_(Pipe::make()),
        editorIn_(Pipe::make()), editorOut_(Pipe::make()), tsgoSource_(tsgoIn_.read.get()),
        editorSource_(editorOut_.read.get()) {
    // As in the shim: a write to a closed pipe fails instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < options.ioThreads; ++i)
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mutex_);
        ++threadsDone_;
        done_.notify_all();
      });
    RelayIo io;
    io.tsgoStdin = std::move(tsgoIn_.write);
    io.tsgoStdout = std::move(tsgoOut_.read);
    io.editorIn = options.editorIn.value_or(editorIn_.read.get());
    io.editorOut = options.editorOut.value_or(editorOut_.write.get());
    relay_ = Relay::create(io_.get_executor(), blocking_, std::move(io));
  }

  RelayHarness(const RelayHarness &) = delete;
  RelayHarness &operator=(const RelayHarness &) = delete;

  ~RelayHarness() {
    relay_->shutdown();
    // Ends whatever the pool still does with the editor's descriptors.
    editorIn_.write.reset();
    editorOut_.read.reset();
    tsgoOut_.write.reset();
    tsgoIn_.read.reset();
    work_.reset();
    {
      std::unique_lock lock(mutex_);
      const bool ended = done_.wait_for(
          lock, kHangGuard, [this] { return threadsDone_ == static_cast<int>(threads_.size()); });
      EXPECT_TRUE(ended) << "the relay left work behind after shutdown";
      if (!ended)
        io_.stop();
    }
    for (auto &thread : threads_)
      thread.join();
    blocking_.join();
    relay_.reset();
  }

  Relay &relay() { return *relay_; }
  RelayHandle handle() { return relay_->handle(); }
  asio::io_context &io() { return io_; }

  // The editor's side.
  void editorSends(std::string_view bytes) { writeAllOrDie(editorIn_.write.get(), bytes); }
  std::string editorGets() { return editorSource_.frame(); }
  std::optional<std::string> editorGetsOrEnd() { return editorSource_.next(); }
  void closeEditorInput() { editorIn_.write.reset(); }
  void closeEditorOutput() { editorOut_.read.reset(); }
  // The relay's own end: only once the serve loop has ended, so the editor can read to the end.
  void closeRelayEditorOutput() { editorOut_.write.reset(); }
  int editorInputWriter() const { return editorIn_.write.get(); }

  // tsgo's side.
  void tsgoSends(std::string_view bytes) { writeAllOrDie(tsgoOut_.write.get(), bytes); }
  std::string tsgoGets() { return tsgoSource_.frame(); }
  std::optional<std::string> tsgoGetsOrEnd() { return tsgoSource_.next(); }
  void closeTsgoOutput() { tsgoOut_.write.reset(); }
  void closeTsgoInput() { tsgoIn_.read.reset(); }
  int tsgoInputReader() const { return tsgoIn_.read.get(); }

  FrameSource &tsgoSource() { return tsgoSource_; }
  FrameSource &editorSource() { return editorSource_; }

  // Leaves tsgo's input stuck with a full queue in front of it, tsgo reading nothing: the writer
  // holds a frame larger than the (shrunk) pipe and 256 more wait behind it. Returns that frame as
  // tsgo will read it.
  std::string fillTowardTsgo() {
    const int fd = tsgoIn_.read.get();
    ::fcntl(fd, F_SETPIPE_SZ, 4096);
    const int pipeSize = ::fcntl(fd, F_GETPIPE_SZ);
    EXPECT_GT(pipeSize, 0);
    const std::string big(2 * static_cast<std::size_t>(pipeSize), 'x');
    RelayHandle relayHandle = handle();
    for (int i = 0; i < 257; ++i) {
      if (!await(RelayHandleTestSeam::notify(relayHandle, "test/fill", big)).ok())
        ADD_FAILURE() << "the queue refused a fill frame";
    }
    return framed(R"({"jsonrpc":"2.0","method":"test/fill","params":")" + big + "\"}");
  }

  std::vector<std::string> tsgoFramesBeforeMarker() { return framesBeforeMarker(tsgoSource_); }
  std::vector<std::string> editorFramesBeforeMarker() { return framesBeforeMarker(editorSource_); }

  // Runs `op` on a strand of its own, as a control connection would.
  template <class T> std::future<T> start(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    asio::co_spawn(asio::make_strand(io_), deliver(std::move(op), std::move(promise)),
                   [](std::exception_ptr error) {
                     if (error)
                       ADD_FAILURE() << "an exception escaped an operation";
                   });
    return future;
  }

  template <class T> T await(asio::awaitable<T> op) { return get(start(std::move(op))); }

  template <class T> static T get(std::future<T> future) {
    if (future.wait_for(kHangGuard) != std::future_status::ready)
      hung("waiting for an operation");
    return future.get();
  }

private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      p->set_value();
    } else {
      p->set_value(co_await std::move(op));
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_{3};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable done_;
  int threadsDone_ = 0; // GUARDED_BY(mutex_)
  Pipe tsgoIn_;         // relay writes, "tsgo" reads
  Pipe tsgoOut_;        // "tsgo" writes, relay reads
  Pipe editorIn_;       // "the editor" writes, relay reads
  Pipe editorOut_;      // relay writes, "the editor" reads
  FrameSource tsgoSource_;
  FrameSource editorSource_;
  std::shared_ptr<Relay> relay_;
};

// Renders an operation's outcome as a short literal: "ok", "value <json>" or the error's debug
// form ("Closed", "Transport(\"...\")").
inline std::string describe(const framing::Result<Unit> &result) {
  return result.ok() ? "ok" : result.error().debug();
}

inline std::string describe(const framing::Result<nlohmann::json> &result) {
  return result.ok() ? "value " + framing::writeJson(result.value()) : result.error().debug();
}

} // namespace kestal::relay::testing
