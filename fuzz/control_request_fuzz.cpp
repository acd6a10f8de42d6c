// Drives one control connection with arbitrary bytes from a companion, against a scripted
// relay: decoding, the envelope rules, dispatch and every method's replies. It must never
// crash or hang, and everything it writes back must be whole frames, each an error or success
// reply or the fatal notification.
//
// Input: the first byte chooses how the relay answers (and whether a valid hello goes first);
// the rest is the byte stream the companion sends before it ends its side.
#include "../tests/tsgo_api/control/server/fake_relay.hpp"
#include "tsgo_api/control/server/control_connection.hpp"
#include "tsgo_api/control/server/control_connections.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kestal;
using namespace std::chrono_literals;
using control::testing::FakeRelay;
using framing::TsgoError;
using nlohmann::json;

#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                      \
      std::abort();                                                                                \
    }                                                                                              \
  } while (false)

constexpr std::string_view kNonce =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string helloFrame() {
  const std::string body =
      R"({"id":0,"method":"kestal/hello","params":[2,")" + std::string(kNonce) + R"(","f"]})";
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void script(FakeRelay &relay, std::uint8_t choice) {
  switch (choice % 4) {
  case 0:
    break; // everything succeeds with the defaults
  case 1:
    relay.feature = json::parse(R"({"items":[{"label":"a"}]})");
    relay.apiSession = json::parse(R"({"pipe":"/tmp/p"})");
    relay.publishWitness(control::InitializeWitness{json(1), "file:///w", std::nullopt, "1.0"});
    break;
  case 2:
    relay.feature = TsgoError::transport("jsonrpc error response: x");
    relay.apiSession = TsgoError::writeGateDenied("custom/initializeAPISession");
    relay.didOpen = TsgoError::closed();
    relay.didChange = TsgoError::writeGateDenied("textDocument/didChange");
    relay.didClose = TsgoError::closed();
    break;
  case 3:
    relay.barrier = TsgoError::timeout("carrier-sync barrier for u exceeded 10000ms");
    relay.apiSession = json(5);
    relay.endWitness();
    break;
  }
  if ((choice & 0x10) != 0) {
    relay.stop();
  }
}

// Every frame whole, and each one something the server may write.
void checkReplies(std::string_view written) {
  framing::FrameReader reader;
  reader.append(written);
  for (;;) {
    auto next = reader.next();
    CHECK(next.ok());
    if (!next.value()) {
      break;
    }
    const json message = next.value()->toJson();
    CHECK(message.is_object());
    const auto version = message.find("jsonrpc");
    CHECK(version != message.end() && *version == "2.0");
    if (message.contains("method")) {
      CHECK(message["method"] == "kestal/fatal" && !message.contains("id"));
      continue;
    }
    const auto id = message.find("id");
    CHECK(id != message.end() && !id->is_null());
    CHECK(message.contains("result") != message.contains("error"));
    if (message.contains("error")) {
      const json &error = message["error"];
      CHECK(error.is_object() && error.size() == 2);
      CHECK(error["code"].is_number_integer() && error["message"].is_string());
    }
  }
  CHECK(reader.buffered().empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t choice = data[0];
  std::string input((choice & 0x20) != 0 ? helloFrame() : std::string());
  input.append(reinterpret_cast<const char *>(data + 1), size - 1);

  asio::io_context context(1);
  auto relay = std::make_shared<FakeRelay>();
  script(*relay, choice);
  control::ConnectionLimits limits;
  limits.waitInitializedTimeout = 1ms;
  limits.maxFrameBytes = 1 << 16;

  int fds[2];
  CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  control::ControlStrand strand = asio::make_strand(asio::any_io_executor(context.get_executor()));
  control::ControlSocket socket(strand);
  asio::error_code ec;
  socket.assign(asio::local::stream_protocol(), fds[0], ec);
  CHECK(!ec);
  const int companion = fds[1];
  auto registry = control::ControlConnections::create(context.get_executor());
  const support::Task task = control::startControlConnection(
      strand, std::move(socket),
      control::ControlConnection(std::string(kNonce), "ctl-1-0", relay, 1, 2, limits), registry);

  // Play the companion between event-loop steps: send what fits, read what is there.
  std::string_view toSend = input;
  bool sideClosed = false;
  std::string written;
  char chunk[65536];
  while (!task.finished()) {
    if (!toSend.empty()) {
      const ssize_t n = ::send(companion, toSend.data(), toSend.size(), MSG_NOSIGNAL);
      if (n > 0) {
        toSend.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EPIPE || errno == ECONNRESET) {
        toSend = {}; // the server ended the connection first
      }
    }
    if (toSend.empty() && !sideClosed) {
      ::shutdown(companion, SHUT_WR);
      sideClosed = true;
    }
    for (ssize_t n; (n = ::recv(companion, chunk, sizeof chunk, 0)) > 0;) {
      written.append(chunk, static_cast<std::size_t>(n));
    }
    context.restart();
    if (context.poll() == 0) {
      context.run_one_for(1ms);
    }
  }
  for (ssize_t n; (n = ::recv(companion, chunk, sizeof chunk, 0)) > 0;) {
    written.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(companion);
  checkReplies(written);
  // Let the last handlers (the task's own end) finish before the loop goes.
  context.restart();
  context.run();
  return 0;
}
