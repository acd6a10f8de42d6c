/*
 * Keeps unread bytes in one heap block between two offsets: prepare makes room past the end,
 * commit extends the end over what was written, and consume advances the start. Both prepare and
 * consume may move or free the block, so views from data() must not be kept across them.
 */
#include "tsgo_api/jsonrpc/framing/receive_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kestal::framing {
namespace {

constexpr std::size_t kMinCapacity = 16 * 1024;
// An emptied buffer above this size gives its memory back, so one huge answer does not pin
// megabytes for the rest of the session.
constexpr std::size_t kKeepCapacity = 4 * 1024 * 1024;

} // namespace

ReceiveBuffer::ReceiveBuffer() = default;
ReceiveBuffer::ReceiveBuffer(ReceiveBuffer &&) noexcept = default;
ReceiveBuffer &ReceiveBuffer::operator=(ReceiveBuffer &&) noexcept = default;
ReceiveBuffer::~ReceiveBuffer() = default;

std::span<char> ReceiveBuffer::prepare(std::size_t n) {
  if (capacity_ - end_ < n) {
    const std::size_t live = end_ - begin_;
    // The first test keeps source and destination from overlapping. With capacity 16384, begin_
    // 12000 and end_ 16000, prepare(8000) moves 4000 bytes and returns room for 12384.
    if (begin_ >= live && capacity_ - live >= n) {
      std::memmove(storage_.get(), storage_.get() + begin_, live);
    } else {
      const std::size_t capacity = std::max({capacity_ * 2, live + n, kMinCapacity});
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (live != 0) {
        std::memcpy(grown.get(), storage_.get() + begin_, live);
      }
      storage_ = std::move(grown);
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = live;
  }
  return {storage_.get() + end_, capacity_ - end_};
}

void ReceiveBuffer::commit(std::size_t n) noexcept {
  assert(n <= capacity_ - end_);
  end_ += n;
}

void ReceiveBuffer::append(std::string_view bytes) {
  // An empty view may hold a null pointer, which memcpy must not receive.
  if (bytes.empty()) {
    return;
  }
  const std::span<char> room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void ReceiveBuffer::consume(std::size_t n) noexcept {
  assert(n <= size());
  begin_ += n;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (capacity_ > kKeepCapacity) {
      // Capacity drops to zero together with the pointer, so the next prepare for any bytes
      // allocates again.
      storage_.reset();
      capacity_ = 0;
    }
  }
}

void ReceiveBuffer::releaseIfEmpty() noexcept {
  if (begin_ == end_) {
    storage_.reset();
    capacity_ = 0;
    begin_ = end_ = 0;
  }
}

} // namespace kestal::framing
