#include "tsgo_api/relay/tsgo_write_queue.hpp"

#include <asio/buffer.hpp>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace kestal::relay {

namespace {

// Gives a written frame's storage back; assigning an empty string would keep it.
void release(std::string &bytes) { std::string().swap(bytes); }

} // namespace

std::shared_ptr<TsgoWriteQueue> TsgoWriteQueue::create(const asio::any_io_executor &executor,
                                                       support::Fd tsgoStdin) {
  return std::make_shared<TsgoWriteQueue>(Private{}, executor, std::move(tsgoStdin));
}

TsgoWriteQueue::TsgoWriteQueue(Private, const asio::any_io_executor &executor,
                               support::Fd tsgoStdin)
    : tsgoStdin_(executor) {
  auto room = support::makeWatched<std::uint64_t>(0);
  roomChanges_ = std::move(room.setter);
  roomWatch_ = std::move(room.watched);
  // A descriptor that cannot be used (never the case for a pipe) leaves the queue closed: every
  // put fails, as for a tsgo whose input is gone.
  const int fd = tsgoStdin.get();
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  asio::error_code error = asio::error::bad_descriptor;
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
    tsgoStdin_.assign(fd, error);
  if (error) {
    closed_ = true;
    return;
  }
  const int adopted = tsgoStdin.release();
  (void)adopted;
}

TsgoWriteQueue::Admission TsgoWriteQueue::admitLocked(std::string &frame, Budget budget) {
  if (closed_ || inputEnded_)
    return Admission::Closed;
  const std::size_t capacity =
      budget == Budget::Owed ? 2 * kTsgoWriteQueueCapacity : kTsgoWriteQueueCapacity;
  if (waiting_.size() >= capacity || (budget == Budget::Respect && backlog_ > kTsgoBacklogBudget))
    return Admission::Full;
  backlog_ += static_cast<std::int64_t>(frame.size());
  if (writing_) {
    waiting_.push_back(std::move(frame));
    return Admission::Queued;
  }
  writing_ = true;
  current_ = std::move(frame);
  written_ = 0;
  return Admission::Writer;
}

asio::awaitable<TsgoWriteQueue::SendResult> TsgoWriteQueue::send(std::string frame) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::unique_lock lock(mutex_);
      const Admission admission = admitLocked(frame, Budget::Ignore);
      if (admission == Admission::Writer)
        writeOut(std::move(lock));
      if (admission == Admission::Closed)
        co_return support::Err{support::QueueError::Closed};
      if (admission != Admission::Full)
        co_return support::Unit{};
      // Read under the lock that room is made under, so no change is missed.
      seen = roomWatch_.snapshot().version;
      ++asyncWaiters_;
    }
    // Counted out however this frame ends, resumed or destroyed.
    struct Uncount {
      TsgoWriteQueue &queue;
      ~Uncount() {
        std::lock_guard lock(queue.mutex_);
        --queue.asyncWaiters_;
      }
    };
    support::WatchChange change;
    {
      const Uncount uncount{*this};
      change = co_await roomWatch_.changedSince(seen);
    }
    if (change == support::WatchChange::Cancelled)
      co_return support::Err{support::QueueError::Cancelled};
  }
}

TsgoWriteQueue::SendResult TsgoWriteQueue::sendWaiting(std::string frame, Budget budget) {
  std::unique_lock lock(mutex_);
  for (;;) {
    switch (admitLocked(frame, budget)) {
    case Admission::Queued:
      return support::Unit{};
    case Admission::Writer:
      writeOut(std::move(lock));
      return support::Unit{};
    case Admission::Closed:
      return support::Err{support::QueueError::Closed};
    case Admission::Full:
      break;
    }
    ++threadWaiters_;
    room_.wait(lock);
    --threadWaiters_;
  }
}

void TsgoWriteQueue::endInput() {
  std::lock_guard lock(mutex_);
  if (closed_ || inputEnded_)
    return;
  inputEnded_ = true;
  if (writing_)
    waiting_.emplace_back(); // after everything put so far
  else
    closeLocked();
  wakeProducersLocked(); // those waiting for room now fail
}

void TsgoWriteQueue::close() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

std::int64_t TsgoWriteQueue::backlog() const {
  std::lock_guard lock(mutex_);
  return backlog_;
}

void TsgoWriteQueue::writeOut(std::unique_lock<std::mutex> lock) {
  for (;;) {
    if (closed_) {
      writing_ = false;
      closeLocked();
      release(current_);
      return;
    }
    if (written_ == current_.size() && !takeNextLocked()) {
      writing_ = false;
      return;
    }
    const int fd = tsgoStdin_.native_handle();
    // Only the role's holder writes, so the frame is stable without the lock; producers go on
    // putting meanwhile.
    lock.unlock();
    const ssize_t n = ::write(fd, current_.data() + written_, current_.size() - written_);
    const int error = errno;
    lock.lock();
    if (n > 0) {
      written_ += static_cast<std::size_t>(n);
      backlog_ -= n;
      if (threadWaiters_ > 0 && backlog_ <= kTsgoBacklogBudget)
        room_.notify_all();
      continue;
    }
    if (n < 0 && error == EINTR)
      continue;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK) && !closed_) {
      // Asio retries the write itself before it waits, under the reactor's lock, so room that
      // appeared since this write cannot be missed.
      asyncWrite_ = true;
      tsgoStdin_.async_write_some(
          asio::buffer(current_.data() + written_, current_.size() - written_),
          [self = shared_from_this()](const asio::error_code &failure, std::size_t written) {
            self->onWritten(failure, written);
          });
      return;
    }
    if (n <= 0 && !closed_) {
      // A failed write, or one that accepted nothing: tsgo's input is gone for good.
      writing_ = false;
      closeLocked();
      release(current_);
      return;
    }
  }
}

void TsgoWriteQueue::onWritten(const asio::error_code &error, std::size_t written) {
  std::unique_lock lock(mutex_);
  asyncWrite_ = false;
  if (!closed_ && (error || written == 0)) {
    writing_ = false;
    closeLocked();
    release(current_);
    return;
  }
  if (!closed_) {
    written_ += written;
    backlog_ -= static_cast<std::int64_t>(written);
    if (threadWaiters_ > 0 && backlog_ <= kTsgoBacklogBudget)
      room_.notify_all();
  }
  writeOut(std::move(lock));
}

bool TsgoWriteQueue::takeNextLocked() {
  release(current_);
  written_ = 0;
  if (waiting_.empty())
    return false;
  std::string next = std::move(waiting_.front());
  waiting_.pop_front();
  wakeProducersLocked();
  if (next.empty()) {
    // The end of the editor's input: tsgo sees it right behind the frames before it.
    writing_ = false;
    closeLocked();
    return false;
  }
  current_ = std::move(next);
  return true;
}

void TsgoWriteQueue::closeLocked() {
  closed_ = true;
  waiting_.clear();
  backlog_ = 0;
  // A write under way on the role holder's thread still uses the descriptor; the holder closes
  // it when the write returns. An asynchronous write is cancelled by the close.
  if (!writing_ || asyncWrite_) {
    asio::error_code ignored;
    tsgoStdin_.close(ignored);
  }
  wakeProducersLocked();
}

void TsgoWriteQueue::wakeProducersLocked() {
  if (threadWaiters_ > 0)
    room_.notify_all();
  if (asyncWaiters_ > 0)
    roomChanges_.update([](std::uint64_t &changes) {
      ++changes;
      return true;
    });
}

} // namespace kestal::relay
