// The editor `doctor` plays for its round trip: starts the shim in relay mode with pipes on its
// standard streams, sends the editor's messages, and on a thread of its own reads everything the
// shim passes on toward the editor, keeping each message and answering tsgo's requests
// (workspace/configuration with nulls, everything else with null: tsgo answers nothing until
// its first two requests are answered).
//
// The methods run on the main thread; the reader thread owns the shim's output pipes and shares
// the received messages and the write end of the shim's input under mutex_.
#pragma once

#include "relay_ctl/main/process_runner.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestal::relay_ctl {

class EditorStandIn {
public:
  // The shim with `tsgoArgs` after its own options and "--"; the error says why it did not start.
  [[nodiscard]] static std::unique_ptr<EditorStandIn>
  start(const std::string &shim, const std::vector<std::string> &args, std::string *error);
  EditorStandIn(const EditorStandIn &) = delete;
  EditorStandIn &operator=(const EditorStandIn &) = delete;
  ~EditorStandIn(); // stop()

  [[nodiscard]] pid_t pid() const { return child_.pid(); }
  [[nodiscard]] bool send(const nlohmann::json &message);
  // The response to the editor's request `id`; none when the deadline passes or the shim's
  // output ends first.
  [[nodiscard]] std::optional<nlohmann::json> awaitResponse(const nlohmann::json &id,
                                                            std::chrono::milliseconds limit);
  // True once the shim's output has ended (it exited).
  [[nodiscard]] bool ended();
  // Every message the editor received, in order, as compact JSON.
  [[nodiscard]] std::vector<std::string> received();
  // What the shim wrote to standard error.
  [[nodiscard]] std::string errors();
  // Closes the shim's input (the editor goes away), waits for it to end, then kills what is
  // left; the wait status. Idempotent.
  int stop(std::chrono::milliseconds limit);

private:
  explicit EditorStandIn(SpawnedChild child) : child_(std::move(child)) {}
  void readLoop();
  bool writeLocked(const std::string &bytes); // mutex_ held

  SpawnedChild child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> received_; // GUARDED_BY(mutex_)
  std::string errors_;                   // GUARDED_BY(mutex_)
  bool ended_ = false;                   // GUARDED_BY(mutex_)
  bool inputClosed_ = false;             // GUARDED_BY(mutex_)
  std::optional<int> status_{};
};

} // namespace kestal::relay_ctl
