/*
 * Keeps the frame codec behind an opaque State: received bytes go in through prepare and commit,
 * and next takes whole messages out as JSON.
 */
#include "companion/client/frame_channel.hpp"

#include "tsgo_api/jsonrpc/framing/frame.hpp"

namespace kestal::relay_client {

namespace {
// The shim's own cap on one control frame; a reply larger than this is not waited for.
constexpr std::size_t kMaxFrameBytes = std::size_t{64} * 1024 * 1024;
} // namespace

struct FrameChannel::State {
  framing::FrameReader reader{kMaxFrameBytes};
};

FrameChannel::FrameChannel() : state_(std::make_unique<State>()) {}
// Moving leaves the source without a State, so it must not be used for reading until it is
// assigned again. The defaults stand here because unique_ptr needs the complete State to destroy
// it.
FrameChannel::FrameChannel(FrameChannel &&) noexcept = default;
FrameChannel &FrameChannel::operator=(FrameChannel &&) noexcept = default;
FrameChannel::~FrameChannel() = default;

std::string FrameChannel::encode(const nlohmann::json &message) {
  return framing::writeFrame(message);
}

std::span<char> FrameChannel::prepare(std::size_t n) { return state_->reader.prepare(n); }

void FrameChannel::commit(std::size_t n) noexcept { state_->reader.commit(n); }

FrameChannel::Next FrameChannel::next() {
  auto read = state_->reader.next();
  if (!read.ok()) {
    // An error and a missing message are different answers: this one ends the stream, the empty
    // one below asks for more bytes.
    return {std::nullopt, read.error().display()};
  }
  if (!read.value()) {
    return {};
  }
  return {read.value()->toJson(), {}};
}

} // namespace kestal::relay_client
