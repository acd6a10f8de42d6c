// Test side of control connections: a multi-threaded event loop like the shim's workers, and a
// companion that talks to one connection over a socket pair with plain blocking calls (each
// bounded by a receive timeout, so a server that never answers fails the test instead of
// hanging it).
#pragma once

#include "support/fd.hpp"
#include "support/task.hpp"
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/control_connections.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestal::control::testing {

// "Content-Length: N\r\n\r\n" and the body.
inline std::string frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string frames(std::initializer_list<std::string_view> bodies) {
  std::string out;
  for (std::string_view body : bodies) {
    out += frame(body);
  }
  return out;
}

// Splits a byte stream into frame bodies; what is left over (an unfinished frame) ends up in
// `rest`.
inline std::vector<std::string> splitFrames(std::string_view bytes, std::string *rest = nullptr) {
  std::vector<std::string> bodies;
  for (;;) {
    const std::size_t headerEnd = bytes.find("\r\n\r\n");
    constexpr std::string_view kPrefix = "Content-Length: ";
    if (headerEnd == std::string_view::npos || !bytes.starts_with(kPrefix)) {
      break;
    }
    const std::size_t length =
        std::stoul(std::string(bytes.substr(kPrefix.size(), headerEnd - kPrefix.size())));
    if (bytes.size() < headerEnd + 4 + length) {
      break;
    }
    bodies.emplace_back(bytes.substr(headerEnd + 4, length));
    bytes.remove_prefix(headerEnd + 4 + length);
  }
  if (rest != nullptr) {
    *rest = std::string(bytes);
  }
  return bodies;
}

class Workers {
public:
  explicit Workers(int threads = 2) : guard_(context_.get_executor()) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        context_.run();
        std::lock_guard lock(mutex_);
        ++finished_;
        done_.notify_all();
      });
    }
  }
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;
  // Lets the loop run out of work before it goes: destroying it with handlers still queued
  // would destroy coroutine frames in the middle of its own teardown.
  ~Workers() {
    guard_.reset();
    {
      std::unique_lock lock(mutex_);
      const bool drained = done_.wait_for(lock, std::chrono::seconds(20),
                                          [this] { return finished_ == threads_.size(); });
      EXPECT_TRUE(drained) << "work was left behind on the event loop";
      if (!drained) {
        context_.stop();
      }
    }
    for (std::thread &t : threads_) {
      t.join();
    }
  }

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context &context() { return context_; }

  // Runs `op` on a strand of the workers and waits for it from this thread.
  template <class T> T await(asio::awaitable<T> op) {
    auto done = asio::co_spawn(asio::make_strand(context_), std::move(op), asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return done.get();
  }
  void await(asio::awaitable<void> op) {
    auto done = asio::co_spawn(asio::make_strand(context_), std::move(op), asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    done.get();
  }

  // Waits until `task` has ended.
  void join(const support::Task &task) {
    auto joined = [](support::Task t) -> asio::awaitable<bool> { co_return co_await t.join(); };
    EXPECT_TRUE(await(joined(task)));
  }

private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t finished_ = 0; // GUARDED_BY(mutex_)
};

// The companion's end of one control connection.
class Companion {
public:
  Companion() = default;
  explicit Companion(support::Fd fd) : fd_(std::move(fd)) {
    timeval timeout{30, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }

  int fd() const { return fd_.get(); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      ASSERT_GT(n, 0) << "send failed: errno " << errno;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Sends as much of `bytes` as the server takes within `patience`; false when it took not all
  // of them (it stopped reading, or closed the connection).
  bool sendFor(std::string_view bytes, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!bytes.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{fd_.get(), POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // No more requests: the server sees end of stream.
  void finish() { ::shutdown(fd_.get(), SHUT_WR); }

  // Everything the server writes until it shuts its write direction.
  std::string readAll() {
    std::string out = std::move(pending_);
    pending_.clear();
    while (readSome(out)) {
    }
    return out;
  }

  // The next `n` frames, as bytes.
  std::string readFrames(std::size_t n) {
    std::string out;
    for (;;) {
      std::string rest;
      const std::vector<std::string> bodies = splitFrames(pending_, &rest);
      if (bodies.size() >= n) {
        std::string taken;
        for (std::size_t i = 0; i < n; ++i) {
          taken += frame(bodies[i]);
        }
        pending_.erase(0, taken.size());
        return taken;
      }
      if (!readSome(pending_)) {
        ADD_FAILURE() << "stream ended after " << bodies.size() << " of " << n << " frames";
        return pending_;
      }
    }
  }

  // Whether the server has shut its write direction (and written nothing more).
  bool atEnd() {
    std::string more;
    const bool gotMore = readSome(more);
    pending_ += more;
    return !gotMore && more.empty();
  }

  // Bytes readable right now, without waiting.
  std::string readAvailable() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

private:
  bool readSome(std::string &out) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        ADD_FAILURE() << "recv failed (a timeout means the server never ended): errno " << errno;
        return false;
      }
      out.append(buffer, static_cast<std::size_t>(n));
      return n > 0;
    }
  }

  support::Fd fd_;
  std::string pending_;
};

// One served connection and the companion talking to it.
struct Served {
  Companion companion;
  support::Task task;
};

// Starts a connection on a fresh strand over a new socket pair.
inline Served serveOnPair(Workers &workers, ControlConnection connection,
                          const std::shared_ptr<ControlConnections> &registry) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ControlStrand strand = asio::make_strand(workers.executor());
  ControlSocket socket(strand);
  asio::error_code ec;
  socket.assign(asio::local::stream_protocol(), fds[0], ec);
  EXPECT_FALSE(ec);
  Served served{Companion(support::Fd(fds[1])), {}};
  served.task = startControlConnection(strand, std::move(socket), std::move(connection), registry);
  return served;
}

} // namespace kestal::control::testing
