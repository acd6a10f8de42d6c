#include "companion/client/frame_channel.hpp"

#include "tsgo_api/jsonrpc/framing/frame.hpp"
#include "tsgo_api/jsonrpc/framing/receive_buffer.hpp"

namespace kestal::relay_client {

namespace {
// The shim's own cap on one control frame; a reply larger than this is not waited for.
constexpr std::size_t kMaxBufferedBytes = std::size_t{64} * 1024 * 1024 + 4096;
} // namespace

struct FrameChannel::State {
  framing::ReceiveBuffer buffer;
};

FrameChannel::FrameChannel() : state_(std::make_unique<State>()) {}
FrameChannel::FrameChannel(FrameChannel &&) noexcept = default;
FrameChannel &FrameChannel::operator=(FrameChannel &&) noexcept = default;
FrameChannel::~FrameChannel() = default;

std::string FrameChannel::encode(const nlohmann::json &message) {
  return framing::writeFrame(message);
}

std::span<char> FrameChannel::prepare(std::size_t n) { return state_->buffer.prepare(n); }

void FrameChannel::commit(std::size_t n) noexcept { state_->buffer.commit(n); }

FrameChannel::Next FrameChannel::next() {
  auto read = framing::readFrame(state_->buffer);
  if (!read.ok()) {
    return {std::nullopt, read.error().display()};
  }
  if (!read.value()) {
    if (state_->buffer.size() > kMaxBufferedBytes) {
      return {std::nullopt, "a frame from the shim exceeds 64 MiB"};
    }
    return {};
  }
  return {read.value()->toJson(), {}};
}

} // namespace kestal::relay_client
