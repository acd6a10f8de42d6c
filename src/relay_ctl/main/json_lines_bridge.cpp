/*
 * Turns lines of standard input into session calls and prints the answers and the notifications as
 * compact JSON lines. run() prints the hello line first, then polls its three descriptors; the
 * bytes it reads collect in pending_, answerLines() cuts them into lines, and answer() makes the
 * call and shapes the reply. A call finishes before the next line is looked at, so answers come
 * out in input order. A successful detach sets detached_, which stops both the line loop and the
 * poll loop.
 */
#include "relay_ctl/main/json_lines_bridge.hpp"

#include "support/os_error.hpp"
#include "tsgo_api/control/protocol/protocol.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kestal::relay_ctl {

namespace {

using Json = nlohmann::json;

Json notificationLine(const rc::Notification &n) {
  return {{"method", n.method}, {"params", n.params}};
}

bool blank(const std::string &text) { return text.find_first_not_of(" \t\r") == std::string::npos; }

} // namespace

Json JsonLinesBridge::answer(const std::string &line, long long lineNumber) {
  // With exceptions off, text that does not parse gives a discarded value, for which is_object()
  // is false; it gets the same refusal as valid JSON such as [1].
  const Json in = Json::parse(line, nullptr, false);
  Json id = lineNumber;
  if (in.is_object() && in.contains("id")) {
    id = in["id"];
  }
  if (!in.is_object()) {
    return {{"error", {{"code", kBridgeParseError}, {"message", "not a JSON object"}}}, {"id", id}};
  }
  if (!in.contains("method") || !in["method"].is_string()) {
    return {{"error", {{"code", kBridgeInvalidRequest}, {"message", "no \"method\" string"}}},
            {"id", id}};
  }
  const std::string method = in["method"].get<std::string>();
  rc::Result<Json> r = session_.call(method, in.contains("params") ? in["params"] : Json());
  if (r) {
    // Reached only when the call succeeded, so a refused detach leaves the bridge running.
    detached_ = method == control::protocol::kDetach;
    return {{"id", id}, {"method", method}, {"result", r.value()}};
  }
  Json error = {{"message", r.error().message()}, {"kind", rc::errcName(r.error().code())}};
  error["code"] = r.error().fromShim() ? Json(r.error().serverCode()) : Json();
  return {{"error", error}, {"id", id}, {"method", method}};
}

void JsonLinesBridge::answerLines(bool inputEnded) {
  std::size_t start = 0;
  for (std::size_t nl; !detached_ && (nl = pending_.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string line = pending_.substr(start, nl - start);
    ++lineNumber_;
    if (!blank(line)) {
      ctx_.out.line(answer(line, lineNumber_));
    }
  }
  // Keeps the start of a line whose newline has not been read yet: "a\nb" leaves "b" for the next
  // chunk.
  pending_.erase(0, start);
  if (inputEnded && !detached_ && !blank(pending_)) {
    ctx_.out.line(answer(pending_, ++lineNumber_));
  }
}

int JsonLinesBridge::run() {
  const rc::HelloResult &h = session_.hello();
  const rc::Advertisement &ad = session_.advertisement();
  ctx_.out.line(
      {{"method", control::protocol::kHello},
       {"result",
        {{"capabilities", h.capabilities},
         {"editorSessionGeneration", h.editorSessionGeneration},
         {"protocol", h.protocol},
         {"sessionId", h.sessionId},
         {"wirePin", h.wirePin}}},
       {"shim", {{"advertisement", ad.path}, {"pid", ad.pid}, {"sessionKey", ad.sessionKey}}}});
  // Set after the hello line is out, so nothing this callback prints can come before it.
  session_.onNotification(
      [this](const rc::Notification &n) { ctx_.out.line(notificationLine(n)); });
  bool inputOpen = true;
  while (inputOpen && !detached_) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                     {session_.pollFd(), POLLIN, 0},
                     {ctx_.canceller->fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ctx_.out.fail(kFailure, "poll: " + support::osErrorText(errno));
    }
    if (fds[2].revents != 0) {
      return ctx_.out.fail(kFailure, "interrupted");
    }
    if (fds[1].revents != 0) {
      rc::Result<std::optional<rc::Notification>> n =
          session_.nextNotification(std::chrono::milliseconds(0));
      if (!n) {
        return ctx_.fail(n.error());
      }
      if (n.value()) {
        ctx_.out.line(notificationLine(*n.value()));
      }
    }
    // Tests for any event, not just POLLIN: a closed pipe can report POLLHUP alone, and the read
    // below then finds the end of input.
    if (fds[0].revents == 0) {
      continue;
    }
    char chunk[65536];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      inputOpen = false;
    } else {
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
    answerLines(!inputOpen);
    if (session_.closed() && !detached_) {
      return ctx_.out.fail(kFailure, "the shim closed the connection");
    }
  }
  return kOk;
}

} // namespace kestal::relay_ctl
