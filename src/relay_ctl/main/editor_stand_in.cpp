/*
 * Plays an editor to a shim started as a child process. Messages go out on the caller's thread,
 * while a reader thread drains the child's output and error streams, answers requests and records
 * every parsed message. One mutex guards the records, the error text and writes to the child, and
 * a condition variable wakes whoever awaits a response. stop() closes the child's input, waits for
 * its end and joins the reader, after which the records are complete.
 */
#include "relay_ctl/main/editor_stand_in.hpp"

#include "support/os_error.hpp"
#include "tsgo_api/jsonrpc/framing/frame.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kestal::relay_ctl {

namespace {

using Json = nlohmann::json;

// tsgo's requests to the editor: configuration gets one null per item asked.
Json answerTo(const Json &request) {
  Json result;
  if (request.value("method", "") == "workspace/configuration") {
    result = Json::array();
    // The contains() test is needed because operator[] on a const object must not be given a
    // missing key.
    const Json &params = request.contains("params") ? request["params"] : Json();
    if (params.is_object() && params.contains("items") && params["items"].is_array()) {
      for (std::size_t i = 0; i < params["items"].size(); ++i) {
        result.push_back(nullptr);
      }
    }
  }
  // The id is echoed unchanged, whatever its type; a request other than configuration gets a null
  // result.
  return {{"id", request["id"]}, {"jsonrpc", "2.0"}, {"result", result}};
}

} // namespace

std::unique_ptr<EditorStandIn> EditorStandIn::start(const std::string &shim,
                                                    const std::vector<std::string> &args,
                                                    std::string *error) {
  int err = 0;
  std::optional<SpawnedChild> child = SpawnedChild::spawn(shim, args, &err);
  if (!child) {
    *error = "cannot start " + shim + ": " + support::osErrorText(err);
    return nullptr;
  }
  std::unique_ptr<EditorStandIn> editor(new EditorStandIn(std::move(*child)));
  // The thread holds a plain pointer to the object, which stays valid because the destructor joins
  // the thread through stop().
  editor->reader_ = std::thread([e = editor.get()] { e->readLoop(); });
  return editor;
}

EditorStandIn::~EditorStandIn() { (void)stop(std::chrono::milliseconds(5000)); }

// The caller holds mutex_, which keeps frames from the two threads from interleaving. write() may
// take only part of the bytes, so the loop goes on from `done`.
bool EditorStandIn::writeLocked(const std::string &bytes) {
  if (inputClosed_) {
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(child_.stdinFd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool EditorStandIn::send(const Json &message) {
  std::lock_guard lock(mutex_);
  return writeLocked(framing::writeFrame(message));
}

void EditorStandIn::readLoop() {
  framing::FrameReader reader;
  pollfd fds[2] = {{child_.stdoutFd(), POLLIN, 0}, {child_.stderrFd(), POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0) {
      char chunk[4096];
      const ssize_t n = ::read(fds[1].fd, chunk, sizeof chunk);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        errors_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips negative descriptors, so an ended stream is dropped while the other is
        // still read.
        fds[1].fd = -1;
        --open;
      }
    }
    if (fds[0].fd < 0 || fds[0].revents == 0) {
      continue;
    }
    std::span<char> room = reader.prepare(64 * 1024);
    const ssize_t n = ::read(fds[0].fd, room.data(), room.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      fds[0].fd = -1;
      --open;
      continue;
    }
    reader.commit(static_cast<std::size_t>(n));
    // One read may bring several frames or only part of one, so frames are taken until no complete
    // one is left.
    for (;;) {
      auto next = reader.next();
      if (!next.ok() || !next.value()) {
        break;
      }
      Json message = next.value()->toJson();
      std::lock_guard lock(mutex_);
      if (message.is_object() && message.contains("id") && message.contains("method")) {
        (void)writeLocked(framing::writeFrame(answerTo(message)));
      }
      received_.push_back(std::move(message));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

// Searches everything recorded so far on each wake-up, so a response that came before the call is
// found too. Messages with a method are passed over, since a request from the server may use the
// same id. Gives nothing on timeout or when the streams have ended.
std::optional<Json> EditorStandIn::awaitResponse(const Json &id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  changed_.wait_for(lock, limit, [&] {
    for (const Json &m : received_) {
      if (m.is_object() && m.contains("id") && m["id"] == id && !m.contains("method")) {
        found = m;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

bool EditorStandIn::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::vector<std::string> EditorStandIn::received() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Json &m : received_) {
    // Invalid UTF-8 is replaced, where the default handler would throw.
    out.push_back(m.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return out;
}

std::string EditorStandIn::errors() {
  std::lock_guard lock(mutex_);
  return errors_;
}

// The first call does the work and later ones return its status. The lock is released before the
// wait because the reader needs it to go on draining the pipes.
int EditorStandIn::stop(std::chrono::milliseconds limit) {
  if (status_) {
    return *status_;
  }
  {
    std::lock_guard lock(mutex_);
    inputClosed_ = true;
    child_.closeStdin();
  }
  status_ = child_.finish(limit);
  if (reader_.joinable()) {
    reader_.join(); // the pipes reach their end once the shim and tsgo are gone
  }
  return *status_;
}

} // namespace kestal::relay_ctl
