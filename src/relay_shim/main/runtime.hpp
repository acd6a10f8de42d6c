// The event loop: worker threads that run every task but the main one, and a small pool for
// blocking calls (the relay's loops over the shim's own standard input and output), which must
// never occupy a worker.
#pragma once

#include "support/result.hpp"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestal::shim {

class Runtime {
public:
  // Starts one worker per available CPU, at most four; fails with the reason as text.
  [[nodiscard]] static support::Result<std::unique_ptr<Runtime>, std::string> start();

  Runtime(const Runtime &) = delete;
  Runtime &operator=(const Runtime &) = delete;
  ~Runtime();

  asio::io_context &workers() { return workers_; }
  // Run by the main thread alone, for the main task and the signal listeners. It outlives the
  // workers, whose handlers may still hold its executor when the main task is done.
  asio::io_context &mainContext() { return main_; }
  asio::thread_pool &blocking() { return *blocking_; }

  // Stops and joins the workers. Blocking threads stuck in a read are not waited for; the
  // process ends around them.
  void shutdown();

private:
  Runtime() = default;

  asio::io_context main_{1};
  asio::io_context workers_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<asio::thread_pool> blocking_;
};

} // namespace kestal::shim
