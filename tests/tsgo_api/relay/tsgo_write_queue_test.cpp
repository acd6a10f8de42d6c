// The queue in front of tsgo's input on its own, over a real pipe with a small capacity, so that
// the writer role keeps passing between producers that write directly and the asynchronous write
// that waits for room. Meant for ThreadSanitizer too.
#include "relay_harness.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace kestal::relay {
namespace {

using namespace testing;

// A queue over a pipe of one page whose reading end the test keeps, with workers to run the
// writes that wait for room.
class QueueFixture {
public:
  QueueFixture() : work_(asio::make_work_guard(io_)), pipe_(Pipe::make()) {
    std::signal(SIGPIPE, SIG_IGN);
    ::fcntl(pipe_.read.get(), F_SETPIPE_SZ, 4096);
    for (int i = 0; i < 2; ++i)
      workers_.emplace_back([this] { io_.run(); });
    queue_ = TsgoWriteQueue::create(io_.get_executor(), std::move(pipe_.write));
  }
  QueueFixture(const QueueFixture &) = delete;
  QueueFixture &operator=(const QueueFixture &) = delete;
  ~QueueFixture() {
    queue_->close();
    queue_.reset();
    work_.reset();
    for (auto &worker : workers_)
      worker.join();
  }

  TsgoWriteQueue &queue() { return *queue_; }
  FrameSource &tsgo() { return tsgo_; }
  int tsgoReader() const { return pipe_.read.get(); }
  void closeTsgoInput() { pipe_.read.reset(); }

  // Runs a coroutine's send on a strand of its own, as a control connection would.
  std::future<TsgoWriteQueue::SendResult> startSend(std::string frame) {
    auto promise = std::make_shared<std::promise<TsgoWriteQueue::SendResult>>();
    auto future = promise->get_future();
    asio::co_spawn(
        asio::make_strand(io_),
        [](std::shared_ptr<TsgoWriteQueue> queue, std::string frame,
           std::shared_ptr<std::promise<TsgoWriteQueue::SendResult>> p) -> asio::awaitable<void> {
          p->set_value(co_await queue->send(std::move(frame)));
        }(queue_, std::move(frame), promise),
        asio::detached);
    return future;
  }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  Pipe pipe_;
  FrameSource tsgo_{pipe_.read.get()};
  std::shared_ptr<TsgoWriteQueue> queue_;
};

struct Producer {
  std::string name;
  std::size_t stride; // padding grows by this much per frame, modulo the span
  std::size_t span;
};

// Frames from smaller than the pipe to several times its size.
const Producer kProducers[] = {
    {"thread0", 977, 20000},   {"thread1", 131, 3000}, {"thread2", 0, 1},
    {"coroutineA", 331, 9000}, {"coroutineB", 0, 1},
};

std::string frameOf(const Producer &producer, int n) {
  const std::size_t padding = (static_cast<std::size_t>(n) * producer.stride) % producer.span;
  return framed(R"({"method":")" + producer.name + R"(","params":[)" + std::to_string(n) + R"(,")" +
                std::string(padding, 'x') + R"("]})");
}

bool sent(std::future<TsgoWriteQueue::SendResult> future) {
  return RelayHarness::get(std::move(future)).ok();
}

std::string outcome(const TsgoWriteQueue::SendResult &result) {
  if (result.ok())
    return "ok";
  return result.error() == support::QueueError::Closed ? "Closed" : "Cancelled";
}

// tsgo reads nothing: `big` (larger than the pipe) half written, a full queue of `small` behind it.
bool fillWhileTsgoReadsNothing(QueueFixture &f, const std::string &big, const std::string &small) {
  for (std::size_t i = 0; i <= kTsgoWriteQueueCapacity; ++i) {
    if (!f.queue().sendWaiting(i == 0 ? big : small, TsgoWriteQueue::Budget::Ignore).ok())
      return false;
  }
  return true;
}

TEST(TsgoWriteQueue, FramesOfConcurrentProducersArriveWholeAndEachInItsOrder) {
  constexpr int kEach = 300;
  QueueFixture f;
  // Threads put as the pumps do (the first minds the editor's budget, the last puts as the
  // ServeLoop answers tsgo), coroutines as the control side does.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&f, t] {
      const auto budget = t == 0   ? TsgoWriteQueue::Budget::Respect
                          : t == 1 ? TsgoWriteQueue::Budget::Ignore
                                   : TsgoWriteQueue::Budget::Owed;
      for (int n = 0; n < kEach; ++n)
        EXPECT_TRUE(f.queue().sendWaiting(frameOf(kProducers[t], n), budget).ok());
    });
  }
  threads.emplace_back([&f] {
    for (int n = 0; n < kEach; ++n) {
      auto a = f.startSend(frameOf(kProducers[3], n));
      auto b = f.startSend(frameOf(kProducers[4], n));
      EXPECT_TRUE(sent(std::move(a)));
      EXPECT_TRUE(sent(std::move(b)));
    }
  });

  std::map<std::string, int> next;
  int mismatched = 0;
  for (int i = 0; i < 5 * kEach; ++i) {
    const std::string frame = f.tsgo().frame();
    const auto body =
        nlohmann::json::parse(frame.substr(frame.find("\r\n\r\n") + 4), nullptr, false);
    const std::string name = body.value("method", "");
    const auto producer = std::find_if(std::begin(kProducers), std::end(kProducers),
                                       [&](const Producer &p) { return p.name == name; });
    if (producer == std::end(kProducers) || frame != frameOf(*producer, next[name]++))
      ++mismatched;
  }
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(mismatched, 0);
  for (const Producer &producer : kProducers)
    EXPECT_EQ(next[producer.name], kEach) << producer.name;
  EXPECT_EQ(f.queue().backlog(), 0);
}

TEST(TsgoWriteQueue, TheEndOfInputFollowsWhatWasPutBeforeAndRefusesWhatComesAfter) {
  QueueFixture f;
  const std::string big = frameOf(kProducers[0], 19); // larger than the pipe: it has to wait
  const std::string small = frameOf(kProducers[2], 0);
  ASSERT_TRUE(f.queue().sendWaiting(big, TsgoWriteQueue::Budget::Ignore).ok());
  ASSERT_TRUE(f.queue().sendWaiting(small, TsgoWriteQueue::Budget::Ignore).ok());
  f.queue().endInput();
  EXPECT_EQ(outcome(f.queue().sendWaiting(small, TsgoWriteQueue::Budget::Ignore)), "Closed");
  EXPECT_EQ(outcome(RelayHarness::get(f.startSend(small))), "Closed");
  EXPECT_EQ(f.tsgo().frame(), big);
  EXPECT_EQ(f.tsgo().frame(), small);
  EXPECT_EQ(f.tsgo().next(), std::nullopt);
}

TEST(TsgoWriteQueue, CloseFailsWaitingProducersAndEndsTsgosInput) {
  QueueFixture f;
  const std::string big = frameOf(kProducers[0], 19);
  const std::string small = frameOf(kProducers[2], 0);
  ASSERT_TRUE(fillWhileTsgoReadsNothing(f, big, small));
  auto coroutine = f.startSend(small);
  std::promise<TsgoWriteQueue::SendResult> threadOutcome;
  std::thread thread([&] {
    threadOutcome.set_value(f.queue().sendWaiting(small, TsgoWriteQueue::Budget::Ignore));
  });
  EXPECT_EQ(coroutine.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  f.queue().close();
  EXPECT_EQ(outcome(RelayHarness::get(std::move(coroutine))), "Closed");
  EXPECT_EQ(outcome(RelayHarness::get(threadOutcome.get_future())), "Closed");
  thread.join();
  EXPECT_EQ(outcome(f.queue().sendWaiting(small, TsgoWriteQueue::Budget::Ignore)), "Closed");
  EXPECT_EQ(f.queue().backlog(), 0);
  // What tsgo gets is the start of the first frame, then the end of its input.
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(f.tsgoReader(), chunk, sizeof chunk)) > 0;)
    got.append(chunk, static_cast<std::size_t>(n));
  EXPECT_LT(got.size(), big.size());
  EXPECT_EQ(got, big.substr(0, got.size()));
}

TEST(TsgoWriteQueue, AnswersOwedToTsgoGoPastAFullQueueUpToTwiceItsFrames) {
  QueueFixture f;
  const std::string big = frameOf(kProducers[0], 19);
  const std::string small = frameOf(kProducers[2], 0);
  ASSERT_TRUE(fillWhileTsgoReadsNothing(f, big, small));
  const auto put = [&f, &small](TsgoWriteQueue::Budget budget) {
    return std::async(std::launch::async,
                      [&f, &small, budget] { return f.queue().sendWaiting(small, budget); });
  };
  auto ignoring = put(TsgoWriteQueue::Budget::Ignore);
  EXPECT_EQ(ignoring.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  for (std::size_t i = 0; i < kTsgoWriteQueueCapacity; ++i) {
    auto owed = put(TsgoWriteQueue::Budget::Owed);
    ASSERT_EQ(owed.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "answer " << i;
    ASSERT_EQ(outcome(owed.get()), "ok");
  }
  auto beyond = put(TsgoWriteQueue::Budget::Owed);
  EXPECT_EQ(beyond.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  f.queue().close();
  EXPECT_EQ(outcome(beyond.get()), "Closed");
  EXPECT_EQ(outcome(ignoring.get()), "Closed");
}

TEST(TsgoWriteQueue, AFailedWriteClosesTheQueue) {
  QueueFixture f;
  f.closeTsgoInput();
  const std::string small = frameOf(kProducers[2], 0);
  // The first put finds out; it was accepted, so it reports success.
  EXPECT_EQ(outcome(f.queue().sendWaiting(small, TsgoWriteQueue::Budget::Ignore)), "ok");
  EXPECT_EQ(outcome(f.queue().sendWaiting(small, TsgoWriteQueue::Budget::Ignore)), "Closed");
  EXPECT_EQ(outcome(RelayHarness::get(f.startSend(small))), "Closed");
}

} // namespace
} // namespace kestal::relay
