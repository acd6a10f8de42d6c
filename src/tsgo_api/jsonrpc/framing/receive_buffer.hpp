// ReceiveBuffer: the bytes read from one stream and not yet taken as frames. The reading task
// appends at the back (prepare + commit around a read, or append); its FrameReader takes whole
// frames off the front. Consuming only moves a start offset. The live bytes are moved to the front
// only when the consumed prefix is at least as large as what remains, so the bytes moved never
// exceed the bytes consumed: amortised constant work per byte, however many small frames one read
// brings. Owned by one task at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace kestal::framing {

class ReceiveBuffer {
public:
  ReceiveBuffer();
  ReceiveBuffer(ReceiveBuffer &&) noexcept;
  ReceiveBuffer &operator=(ReceiveBuffer &&) noexcept;
  ~ReceiveBuffer();

  // Room for at least `n` more bytes at the back; fill a prefix of it and commit that many.
  [[nodiscard]] std::span<char> prepare(std::size_t n);
  void commit(std::size_t n) noexcept;
  void append(std::string_view bytes);

  [[nodiscard]] std::string_view data() const noexcept {
    return {storage_.get() + begin_, end_ - begin_};
  }
  [[nodiscard]] std::size_t size() const noexcept { return end_ - begin_; }
  [[nodiscard]] bool empty() const noexcept { return begin_ == end_; }

  // Drops `n` bytes (at most size()) from the front.
  void consume(std::size_t n) noexcept;
  // Gives the storage back when nothing is buffered, whatever its size.
  void releaseIfEmpty() noexcept;

private:
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

} // namespace kestal::framing
