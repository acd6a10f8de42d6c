// The client's one use of the project's frame codec: encoding a message and taking whole messages
// off the bytes read from the control socket. Everything else in the client sees JSON values only,
// so a change of codec API stays inside frame_channel.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kestal::relay_client {

class FrameChannel {
public:
  FrameChannel();
  FrameChannel(FrameChannel &&) noexcept;
  FrameChannel &operator=(FrameChannel &&) noexcept;
  ~FrameChannel();

  [[nodiscard]] static std::string encode(const nlohmann::json &message);

  // Room for at least `n` more received bytes; fill a prefix and commit that many.
  [[nodiscard]] std::span<char> prepare(std::size_t n);
  void commit(std::size_t n) noexcept;

  struct Next {
    std::optional<nlohmann::json> message; // none: more bytes needed
    std::string error;                     // non-empty: the stream cannot be read on
  };
  // The next whole message, if the bytes hold one.
  [[nodiscard]] Next next();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace kestal::relay_client
