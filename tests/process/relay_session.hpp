// A relay-mode shim under test together with its two kinds of peer: the editor on the shim's
// standard streams and companions on the control socket. Everything runs on the test's thread:
// while a companion waits for a reply the editor's side keeps being drained (and, for the real
// tsgo, its requests answered), so that a full pipe toward the editor can never stall the shim.
#pragma once

#include "fake_tsgo/frames.hpp"
#include "process/shim_run.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestal::proctest {

using Json = nlohmann::json;

inline std::string frame(std::string_view body) { return testframes::encodeFrame(body); }

// The body of one raw frame; empty when the bytes are not a whole frame.
inline std::string bodyOf(std::string raw) {
  testframes::RawFrame f;
  return testframes::takeFrame(raw, f) == testframes::Take::Frame ? f.body : std::string();
}

inline Json parseJson(std::string_view text) { return Json::parse(text, nullptr, false); }

inline std::string compact(const Json &value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline mode_t modeOf(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The advertisement as a companion reads it. `fields` keeps the members in file order.
struct Advertisement {
  nlohmann::ordered_json fields;
  std::string endpoint;
  std::string nonce;
  std::uint64_t wirePin = 0;
  std::uint64_t generation = 0;
};

// Empty while the file is missing, being written (it is written in place) or malformed.
inline std::optional<Advertisement> readAdvertisement(const std::string &path) {
  const std::optional<std::string> text = readFile(path);
  if (!text) {
    return std::nullopt;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("endpoint") || !j["endpoint"].is_string() ||
      !j.contains("nonce") || !j["nonce"].is_string() || !j.contains("wirePin") ||
      !j["wirePin"].is_number_unsigned() || !j.contains("editorSessionGeneration") ||
      !j["editorSessionGeneration"].is_number_unsigned()) {
    return std::nullopt;
  }
  Advertisement ad;
  ad.endpoint = j["endpoint"].get<std::string>();
  ad.nonce = j["nonce"].get<std::string>();
  ad.wirePin = j["wirePin"].get<std::uint64_t>();
  ad.generation = j["editorSessionGeneration"].get<std::uint64_t>();
  ad.fields = std::move(j);
  return ad;
}

struct RelayLaunch {
  RelayLaunch(std::string realTsgo_, std::vector<std::string> tsgoArgs_, Env env_ = shimEnv(),
              std::string cwd_ = {})
      : realTsgo(std::move(realTsgo_)), tsgoArgs(std::move(tsgoArgs_)), env(std::move(env_)),
        cwd(std::move(cwd_)) {}

  std::string realTsgo;
  std::vector<std::string> tsgoArgs; // forwarded after --lsp
  Env env;                           // the relay settings are added to it
  std::string cwd;                   // empty: the test's own
  std::string controlDir;            // empty: <temp>/c, created by the shim
};

class RelaySession {
public:
  // A short key and control directory keep the socket path within its 100-byte budget, so the
  // socket sits under the control directory rather than in the fallback under /tmp.
  static constexpr std::string_view kSessionKey = "k";

  RelaySession() = default;
  RelaySession(const RelaySession &) = delete;
  RelaySession &operator=(const RelaySession &) = delete;

  [[nodiscard]] const TempDir &dir() const { return dir_; }
  [[nodiscard]] const std::string &controlDir() const { return controlDir_; }

  bool start(RelayLaunch launch) {
    controlDir_ = launch.controlDir.empty() ? dir_.file("c") : launch.controlDir;
    std::vector<std::string> args{"--lsp"};
    args.insert(args.end(), launch.tsgoArgs.begin(), launch.tsgoArgs.end());
    Launch l{kShim, std::move(args)};
    l.env = std::move(launch.env);
    l.env.set("KESTAL_RELAY_REAL_TSGO", launch.realTsgo)
        .set("KESTAL_RELAY_CONTROL_DIR", controlDir_)
        .set("KESTAL_RELAY_SESSION_KEY", std::string(kSessionKey));
    l.cwd = launch.cwd;
    std::string error;
    std::optional<Process> started = Process::start(l, &error);
    EXPECT_TRUE(started) << error;
    if (started) {
      shim_.emplace(std::move(*started));
    }
    return shim_.has_value();
  }

  Process &shim() { return *shim_; }
  Leftovers &leftovers() { return leftovers_; }

  // The file name carries the sanitised session key (ours needs no sanitising) and the pid.
  [[nodiscard]] std::string advertisementPath() const {
    return controlDir_ + "/kestal-relay-shim-" + std::string(kSessionKey) + "-" +
           std::to_string(shim_->pid()) + ".json";
  }

  // Waits until the advertisement can be read whole: the shim is then in its steady state or
  // about to enter it.
  std::optional<Advertisement> awaitAdvertisement(Deadline deadline = Deadline::patient()) {
    std::optional<Advertisement> ad;
    const std::string path = advertisementPath();
    pumpUntil([&] { return (ad = readAdvertisement(path)).has_value(); }, deadline);
    return ad;
  }

  // The real tsgo's pid, tracked so that a failed test cannot leave it behind: the one child of
  // the shim whose input is a pipe (orphans that came to the shim sit on other files).
  std::optional<pid_t> tsgoPid() {
    std::vector<pid_t> piped;
    for (const pid_t pid : childrenOf(shim_->pid())) {
      char link[64] = {};
      const std::string fd0 = "/proc/" + std::to_string(pid) + "/fd/0";
      if (::readlink(fd0.c_str(), link, sizeof link - 1) > 0 &&
          std::string_view(link).starts_with("pipe:")) {
        piped.push_back(pid);
      }
    }
    if (piped.size() != 1) {
      return std::nullopt;
    }
    leftovers_.track(piped.front());
    return piped.front();
  }

  // --- the editor's side -------------------------------------------------------------------

  // When set, requests that tsgo sends to the editor are answered as an editor without any
  // configuration would: null, or one null per asked configuration item.
  void answerServerRequests(bool on) { answerRequests_ = on; }

  bool editorSend(std::string_view body) { return shim_->writeStdin(frame(body)); }

  // Every frame the editor received so far, raw, in order.
  [[nodiscard]] const std::vector<std::string> &transcript() const { return transcript_; }

  // The next frame toward the editor, raw; it is added to the transcript.
  std::optional<std::string> editorFrame(Deadline deadline = Deadline::patient()) {
    std::optional<std::string> raw = shim_->readFrame(deadline);
    if (raw) {
      handleEditorFrame(*raw);
    }
    return raw;
  }

  // Reads toward the editor until the response with this id arrives; its parsed body.
  std::optional<Json> editorResponse(const Json &id, Deadline deadline = Deadline::patient()) {
    while (std::optional<std::string> raw = editorFrame(deadline)) {
      Json m = parseJson(bodyOf(*raw));
      if (m.is_object() && !m.contains("method") && m.contains("id") && m["id"] == id) {
        return m;
      }
    }
    return std::nullopt;
  }

  // Everything the editor received so far, in order: the frames taken and the bytes after them.
  [[nodiscard]] std::string editorBytes() const {
    std::string out;
    for (const std::string &raw : transcript_) {
      out += raw;
    }
    return out + shim_->stdoutText();
  }

  // Waits until the editor has received at least `count` bytes.
  bool awaitEditorBytes(std::size_t count, Deadline deadline = Deadline::patient()) {
    return pumpUntil([&] { return transcriptBytes_ + shim_->stdoutText().size() >= count; },
                     deadline);
  }

  // Takes whatever complete frames have arrived toward the editor, without waiting.
  void drainEditor() {
    while (editorFrame(Deadline::in(std::chrono::milliseconds(0)))) {
    }
  }

  // Polls `done` while both the shim's pipes and the editor's frames keep moving.
  bool pumpUntil(const std::function<bool()> &done, Deadline deadline = Deadline::patient()) {
    return shim_->waitUntil(
        [&] {
          drainEditor();
          return done();
        },
        deadline);
  }

  // After the shim has ended: the frames that were still in its output.
  void takeRemainingEditorFrames() { drainEditor(); }

private:
  void handleEditorFrame(const std::string &raw) {
    transcript_.push_back(raw);
    transcriptBytes_ += raw.size();
    if (!answerRequests_) {
      return;
    }
    const Json m = parseJson(bodyOf(raw));
    if (!m.is_object() || !m.contains("method") || !m.contains("id") || m["id"].is_null()) {
      return;
    }
    Json result = nullptr;
    if (m["method"] == "workspace/configuration" && m.contains("params") &&
        m["params"].contains("items") && m["params"]["items"].is_array()) {
      result = Json::array();
      for (std::size_t i = 0; i < m["params"]["items"].size(); ++i) {
        result.push_back(nullptr);
      }
    }
    const Json reply = {{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}};
    shim_->writeStdin(frame(compact(reply)));
  }

  TempDir dir_;
  std::string controlDir_;
  Leftovers leftovers_; // after the shim is gone, whatever it left running is killed
  std::optional<Process> shim_;
  std::vector<std::string> transcript_;
  std::size_t transcriptBytes_ = 0;
  bool answerRequests_ = false;
};

// A control client: frames on the control socket, read while the session keeps the editor's
// side moving.
class Companion {
public:
  static std::optional<Companion> connect(const std::string &endpoint,
                                          std::string *error = nullptr) {
    std::optional<SocketClient> client = SocketClient::connect(endpoint, error);
    if (!client) {
      return std::nullopt;
    }
    return Companion(std::move(*client));
  }

  bool send(std::string_view body) { return client_.send(frame(body)); }
  // Bytes as they are, framed or not.
  bool sendRaw(std::string_view bytes, Deadline deadline = Deadline::patient()) {
    return client_.send(bytes, deadline);
  }

  // The next frame's body from the shim; empty once the shim closed the connection. After the
  // shim has ended, only what it wrote before.
  std::optional<std::string> next(RelaySession &session, Deadline deadline = Deadline::patient()) {
    std::optional<std::string> raw;
    if (!closed_ && !session.shim().status()) {
      session.pumpUntil(
          [&] {
            raw = client_.readFrame(Deadline::in(std::chrono::milliseconds(1)));
            // A non-blocking look for end of stream; bytes it reads stay buffered.
            if (!raw && client_.waitClosed(Deadline::in(std::chrono::milliseconds(0)))) {
              closed_ = true;
            }
            return raw.has_value() || closed_;
          },
          deadline);
    }
    if (!raw) {
      raw = client_.readFrame(deadline);
    }
    if (!raw) {
      return std::nullopt;
    }
    return bodyOf(std::move(*raw));
  }

  // Sends a request and returns the body of the next frame, which must be its reply (a
  // notification coming first shows up as a mismatch in the caller's expectation).
  std::string call(RelaySession &session, int id, std::string_view method,
                   std::string_view params) {
    const std::string body = R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":")" +
                             std::string(method) + R"(","params":)" + std::string(params) + "}";
    if (!send(body)) {
      return "<send failed>";
    }
    return next(session).value_or("<no reply>");
  }

  // Reads until the shim closes the connection; the bodies of the frames that came first.
  std::optional<std::vector<std::string>> restUntilClosed(RelaySession &session) {
    std::vector<std::string> bodies;
    while (std::optional<std::string> body = next(session)) {
      bodies.push_back(std::move(*body));
    }
    if (!client_.waitClosed() || !client_.received().empty()) {
      return std::nullopt;
    }
    return bodies;
  }

private:
  explicit Companion(SocketClient client) : client_(std::move(client)) {}
  SocketClient client_;
  bool closed_ = false;
};

// Ended processes left to the test unreaped: a child the shim did not reap comes here.
inline std::vector<pid_t> zombiesLeft() {
  std::vector<pid_t> out;
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) {
    return out;
  }
  while (const dirent *entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    const std::optional<ProcStat> st = pid > 0 ? readProcStat(pid) : std::nullopt;
    if (st && st->ppid == ::getpid() && st->state == 'Z') {
      out.push_back(pid);
    }
  }
  ::closedir(proc);
  return out;
}

// Looked at the moment the shim has been reaped, without waiting: whatever of tsgo's the shim
// left behind was handed to the test process, running or as a zombie, when the shim ended.
inline bool nothingLeftAtOnce() { return childrenOf(::getpid()).empty() && zombiesLeft().empty(); }

// The hello that proves this companion read `ad`.
inline std::string helloParams(const Advertisement &ad) {
  return R"({"client":"proc-test","nonce":")" + ad.nonce + R"(","protocol":2})";
}

} // namespace kestal::proctest
