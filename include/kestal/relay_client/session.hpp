// A control session with one running shim: connect, check, hello, then one typed call per control
// method. Calls block until the reply, the session's timeout or the Canceller, whichever comes
// first; they poll the socket, so no thread is left behind.
//
// Thread-safety: a Session (and every Carrier made from it) belongs to one thread at a time.
// Canceller::cancel() is the exception: any thread, or a signal handler, may call it.
//
// Notifications ("kestal/fatal" when the relay stops, "kestal/carrierClosed" when the shim closed a
// carrier of this session because the editor opened that document) can arrive between any two
// replies. They are read along with replies, taken into account (fatal(), the Carrier that was
// closed) and handed to the notification handler on the calling thread; nextNotification() waits
// for one when no call is running.
#pragma once

#include "kestal/relay_client/discovery.hpp"
#include "kestal/relay_client/error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::relay_client {

// A wake-up that any thread or a signal handler can trigger; every blocking call of a session
// that was given it returns Cancelled once it fires. It stays fired.
class Canceller {
public:
  Canceller();
  Canceller(const Canceller &) = delete;
  Canceller &operator=(const Canceller &) = delete;
  ~Canceller();

  void cancel() const noexcept; // async-signal-safe
  [[nodiscard]] bool cancelled() const noexcept;
  [[nodiscard]] int fd() const noexcept { return fd_; } // readable once cancelled

private:
  int fd_;
};

enum class FeatureMethod {
  Completion,
  CompletionResolve,
  Hover,
  Definition,
  TypeDefinition,
  References,
  Rename,
  SignatureHelp,
  CodeAction,
  SemanticTokensFull,
  DocumentHighlight,
  InlayHint,
  Diagnostic,
};
// The LSP method name ("textDocument/hover").
[[nodiscard]] std::string_view featureMethodName(FeatureMethod method) noexcept;
[[nodiscard]] std::optional<FeatureMethod> featureMethodFromName(std::string_view name) noexcept;

struct HelloResult {
  std::vector<std::string> capabilities{};
  std::uint64_t editorSessionGeneration = 0;
  std::uint32_t protocol = 0;
  std::string sessionId{};
  std::uint64_t wirePin = 0;
};

struct Status {
  bool apiSessionActive = false;
  bool helloCompleted = false;
  bool initialized = false;
  std::uint64_t openCarriers = 0;
  std::uint32_t protocol = 0;
};

// The editor's initialize as the relay saw it.
struct InitializeWitness {
  nlohmann::json observedInitializeId{};
  std::optional<std::string> rootUri{};
  std::optional<std::string> serverInfoVersion{};
  nlohmann::json workspaceFolders{}; // null when absent
  // Local paths of rootUri and every workspace folder's uri, without duplicates.
  [[nodiscard]] std::vector<std::string> roots() const;
};

struct ApiSession {
  std::string handleKind{};
  std::string socketPath{};
  std::uint64_t wirePin = 0;
};

struct Notification {
  std::string method{};
  nlohmann::json params{};
  // "kestal/fatal": the relay stopped; later calls that need it fail.
  [[nodiscard]] bool isFatal() const { return method == "kestal/fatal"; }
  // "kestal/carrierClosed", params {"reason": "editorOpened", "uri": U}: the shim closed this
  // session's carrier U because the editor opened that document; the shim refuses U from now on.
  [[nodiscard]] bool isCarrierClosed() const { return method == "kestal/carrierClosed"; }
};

struct SessionOptions {
  std::string clientName = "kestal-relay-client";
  // Bound of every call, the connect and hello included. Above the shim's own bounds (a synced
  // carrier call may take 20 seconds there).
  std::chrono::milliseconds timeout{30000};
  const Canceller *canceller = nullptr; // must outlive the session
};

class Carrier;
struct CarrierSpec;

class Session {
public:
  // Re-reads and checks the advertisement, connects, checks the peer (same uid, advertised pid),
  // sends the hello with the nonce.
  [[nodiscard]] static Result<Session> open(const Advertisement &ad, SessionOptions options = {});

  Session(Session &&) noexcept;
  Session &operator=(Session &&) noexcept;
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  // Closes the connection; the shim then closes this session's carriers.
  ~Session();

  [[nodiscard]] const Advertisement &advertisement() const;
  [[nodiscard]] const HelloResult &hello() const;
  void setTimeout(std::chrono::milliseconds timeout);

  [[nodiscard]] Result<Status> status();
  [[nodiscard]] Result<InitializeWitness> waitInitialized();
  [[nodiscard]] Result<void> carrierDidOpenSynced(const std::string &uri,
                                                  const std::string &languageId,
                                                  std::int64_t version, const std::string &text);
  [[nodiscard]] Result<void> carrierDidChangeSynced(const std::string &uri, std::int64_t version,
                                                    const std::string &text);
  [[nodiscard]] Result<void> carrierDidClose(const std::string &uri);
  // tsgo's result for the request (the value of the reply's "result" member).
  [[nodiscard]] Result<nlohmann::json> featureRequest(FeatureMethod method,
                                                      const nlohmann::json &params);
  [[nodiscard]] Result<ApiSession> initializeApiSession();
  // Ends the session; with closeCarriers false the carriers stay open in tsgo.
  [[nodiscard]] Result<void> detach(bool closeCarriers = true);

  // Any control method, for bridges: the reply's result, or its error as an Error.
  [[nodiscard]] Result<nlohmann::json> call(std::string_view method, const nlohmann::json &params);

  // Opens a carrier placed by the placement rule (see carrier.hpp); closed when the handle goes.
  [[nodiscard]] Result<Carrier> openCarrier(const CarrierSpec &spec);

  // The fatal notification, once it has been read.
  [[nodiscard]] const std::optional<Notification> &fatal() const;
  // Called on the calling thread for every notification read, during any call.
  void onNotification(std::function<void(const Notification &)> handler);
  // Waits up to `wait` for the next notification (kept ones first); none when the time passed.
  // Disconnected once the shim closed the connection.
  [[nodiscard]] Result<std::optional<Notification>>
  nextNotification(std::chrono::milliseconds wait);
  // The socket, for callers that poll several sources; readable means nextNotification(0) has
  // something to read (or the connection ended).
  [[nodiscard]] int pollFd() const;
  // True once the connection is known closed (detach, end of stream, error).
  [[nodiscard]] bool closed() const;

  class Connection;

private:
  explicit Session(std::shared_ptr<Connection> connection);
  friend class Carrier;
  std::shared_ptr<Connection> connection_;
};

} // namespace kestal::relay_client
