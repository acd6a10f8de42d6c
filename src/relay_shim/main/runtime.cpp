#include "relay_shim/main/runtime.hpp"

#include "support/os_error.hpp"

#include <algorithm>

#include <sched.h>
#include <system_error>

namespace kestal::shim {
namespace {

// The relay's two loops, one each: the EditorPump and the ServeLoop.
constexpr std::size_t kBlockingThreads = 2;
// The workers run the control side and the writes to tsgo that have to wait; the editor's
// traffic runs on the blocking threads. More workers than this only spread wake-ups over more
// CPUs.
constexpr std::size_t kMaxWorkers = 4;

std::size_t availableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

} // namespace

support::Result<std::unique_ptr<Runtime>, std::string> Runtime::start() {
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->guard_.emplace(rt->workers_.get_executor());
  // Thread creation reports failure by exception; it stops here and becomes a value.
  try {
    const std::size_t n = std::min(availableCpus(), kMaxWorkers);
    for (std::size_t i = 0; i < n; ++i) {
      rt->threads_.emplace_back([ctx = &rt->workers_] { ctx->run(); });
    }
    rt->blocking_ = std::make_unique<asio::thread_pool>(kBlockingThreads);
  } catch (const std::system_error &e) {
    rt->shutdown();
    return support::Err{support::osErrorText(e.code().value())};
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  workers_.stop();
  for (std::thread &t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

} // namespace kestal::shim
