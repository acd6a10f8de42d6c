#include "tsgo_api/control/server/frame_admission.hpp"

#include "support/sleep.hpp"
#include "tsgo_api/jsonrpc/framing/json.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestal::control {
namespace {

using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

} // namespace

FrameAdmission::FrameAdmission(std::shared_ptr<support::MemoryBudget> budget,
                               const ControlConnection &connection)
    : budget_(std::move(budget)), connection_(connection),
      helloDeadline_(std::chrono::steady_clock::now() + connection.limits().helloDeadline),
      reader_(connection.maxFrameBytes()) {}

asio::awaitable<std::optional<json>> FrameAdmission::next(ControlSocket &socket) {
  lease_.reset(); // the previous request and its reply are done with
  const trace::Route route =
      trace::Route::control(trace::Peer::Companion, connection_.traceConnection());
  for (;;) {
    reader_.setMaxFrameBytes(connection_.maxFrameBytes()); // larger once the hello succeeded
    auto next = reader_.peek();
    if (!next.ok()) {
      if (connection_.trace()) {
        connection_.trace()->refused(route, next.error().display(), reader_.buffered());
      }
      co_return std::nullopt; // a malformed or oversized frame ends the connection, no reply
    }
    if (!next.value()) {
      if (!co_await chargeLargeFrame() || !co_await readMore(socket)) {
        co_return std::nullopt;
      }
      continue;
    }
    std::size_t parsedBytes = 0;
    std::optional<json> message = decode(next.value()->body(), parsedBytes);
    if (connection_.trace()) {
      if (message) {
        connection_.trace()->fromCompanion(connection_.traceConnection(), *message);
      } else {
        connection_.trace()->refused(route, "control frame body is not one JSON value",
                                     next.value()->bytes);
      }
    }
    const std::size_t frameSize = next.value()->bytes.size();
    reader_.drop(); // the frame's bytes are not needed any more
    if (lease_.holds()) {
      reader_.releaseBuffer(); // reads stopped at the frame's end: nothing else is buffered
    }
    if (!message) {
      co_return std::nullopt; // a body that is not JSON ends it too
    }
    // Values that take more than their share of the charge (dense arrays, many small members)
    // are admitted only if the budget has the rest free now.
    if (lease_.holds()) {
      const std::size_t share = (kFrameChargeFactor - 1) * frameSize;
      if (parsedBytes > share && !lease_.tryGrow(parsedBytes - share)) {
        co_return std::nullopt;
      }
    }
    co_return message;
  }
}

asio::awaitable<std::optional<support::BudgetLease>>
FrameAdmission::chargeReply(std::size_t bytes) {
  if (bytes <= kUnbudgetedFrameBytes) {
    lease_.reset();
    co_return support::BudgetLease{};
  }
  if (lease_.holds() && lease_.bytes() >= bytes) {
    support::BudgetLease reply = lease_.split(bytes);
    lease_.reset();
    co_return reply;
  }
  lease_.reset();
  support::BudgetLease reply = co_await support::BudgetLease::take(budget_, bytes);
  if (!reply.holds()) {
    co_return std::nullopt;
  }
  co_return reply;
}

asio::awaitable<bool> FrameAdmission::chargeLargeFrame() {
  const std::optional<std::size_t> size = reader_.announcedFrameSize();
  if (lease_.holds() || !size || *size <= kUnbudgetedFrameBytes) {
    co_return true;
  }
  lease_ = co_await support::BudgetLease::take(budget_, kFrameChargeFactor * *size);
  co_return lease_.holds(); // false: it could never be admitted, as oversized
}

asio::awaitable<bool> FrameAdmission::readMore(ControlSocket &socket) {
  // A charged frame's buffer is grown once to the frame's size, and reads stop at its end.
  std::size_t want = kReadChunkBytes;
  if (lease_.holds()) {
    const std::size_t rest = *reader_.announcedFrameSize() - reader_.buffered().size();
    (void)reader_.prepare(rest);
    want = std::min(want, rest);
  }
  const std::span<char> space = reader_.prepare(want);
  std::size_t n = 0;
  if (connection_.helloDone()) {
    auto [ec, read] = co_await socket.async_read_some(asio::buffer(space.data(), want), kAsTuple);
    if (ec) {
      co_return false;
    }
    n = read;
  } else {
    // Before the hello, only until the hello deadline: a connection that never says hello must
    // not hold one of the few places kept for connections before theirs.
    auto raced = co_await (socket.async_read_some(asio::buffer(space.data(), want), kAsTuple) ||
                           support::sleepFor(helloDeadline_ - std::chrono::steady_clock::now()));
    if (raced.index() == 1) {
      co_return false;
    }
    auto [ec, read] = std::get<0>(raced);
    if (ec) {
      co_return false;
    }
    n = read;
  }
  if (n == 0) {
    co_return false;
  }
  reader_.commit(n);
  co_return true;
}

std::optional<json> FrameAdmission::decode(std::string_view body, std::size_t &parsedBytes) const {
  static constexpr std::array<std::string_view, 3> kKept = {"id", "method", "params"};
  auto scanned = framing::scanJsonObject(body, kKept);
  if (!scanned.ok()) {
    return std::nullopt;
  }
  const std::vector<std::optional<framing::JsonMemberSpan>> &spans = scanned.value().members;
  json message = json::object();
  if (!scanned.value().isObject || !spans[0]) {
    return message; // not a request: dropped unseen
  }
  bool parsed = true;
  auto keep = [&](std::string_view name, const framing::JsonMemberSpan &span) {
    auto value = framing::parseJsonStrict(span.text);
    parsed = parsed && value.ok();
    if (value.ok()) {
      parsedBytes += span.text.size() + span.values * kParsedValueBytes;
      message[std::string(name)] = std::move(value).value();
    }
  };
  keep(kKept[0], *spans[0]);
  if (spans[1]) {
    keep(kKept[1], *spans[1]);
  }
  const auto method = message.find("method");
  if (spans[2] && method != message.end() && method->is_string() &&
      connection_.readsParams(method->get_ref<const json::string_t &>())) {
    keep(kKept[2], *spans[2]);
  }
  if (!parsed) {
    return std::nullopt; // unreachable: each span is a value the scan accepted
  }
  return message;
}

} // namespace kestal::control
