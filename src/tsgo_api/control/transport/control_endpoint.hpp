// The control endpoint: the listening Unix socket companions connect to, bound only inside a
// private directory (0o700, owned by the effective user) whose own parent, the control
// directory, is checked against replacement by other local users. Start-up binds it once on a
// runtime thread, before the advertisement is written, and then moves it into the accept loop,
// its only user. Destroying the endpoint unlinks the socket, removes the private directory if
// this bind created it, and closes the listener, in that order, so abandoning the accept loop
// at any point leaves nothing behind.
//
// The control directory is opened through the checked walk of control_directory.hpp, and
// everything after it acts through descriptors, so a path swapped underneath cannot redirect
// what the shim creates or removes.
#pragma once

#include "support/fd.hpp"
#include "support/result.hpp"
#include "tsgo_api/control/transport/control_directory.hpp"
#include "tsgo_api/jsonrpc/framing/tsgo_error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestal::control {

class ControlEndpoint {
public:
  using Acceptor = asio::local::stream_protocol::acceptor;
  using Socket = asio::local::stream_protocol::socket;

  // Checks the directories above `path`, removes a stale socket in the way (nothing else), and
  // listens at `path` with mode 0o600. The listener is registered with `executor`'s I/O
  // context, which must outlive the endpoint. Every refusal is a Transport error.
  [[nodiscard]] static support::Result<ControlEndpoint, framing::TsgoError>
  bind(const asio::any_io_executor &executor, std::string path);

  ControlEndpoint(ControlEndpoint &&other) noexcept;
  ControlEndpoint &operator=(ControlEndpoint &&other) noexcept;
  ControlEndpoint(const ControlEndpoint &) = delete;
  ControlEndpoint &operator=(const ControlEndpoint &) = delete;
  ~ControlEndpoint() { close(); }

  // The socket path, exactly the text given to bind.
  [[nodiscard]] const std::string &path() const { return path_; }
  // The private directory, when this bind created it (and closing will remove it).
  [[nodiscard]] const std::optional<std::string> &created_parent() const { return created_parent_; }

  [[nodiscard]] bool isOpen() const { return live_; }

  // Waits for the next connection and returns it close-on-exec, non-blocking and registered for
  // I/O with `socketExecutor`, or the error of the accept (out of descriptors, a connection
  // aborted before it was accepted, the wait cancelled). The endpoint must outlive the wait.
  [[nodiscard]] asio::awaitable<support::Result<Socket, asio::error_code>>
  accept(asio::any_io_executor socketExecutor);
  // An accept error as the Transport error "control unix socket accept failed: …".
  [[nodiscard]] static framing::TsgoError acceptError(const asio::error_code &ec);

  // Unlinks the socket, removes the private directory if this bind created it, and closes the
  // listener; failures are ignored. Idempotent.
  void close() noexcept;

  // Where the socket and the private directory are, as descriptors: closing removes them
  // through these, never by path.
  struct Location {
    support::Fd controlDir;    // holds the private directory
    support::Fd privateParent; // holds the socket
    std::string parentName;    // the private directory's name in controlDir
    std::string socketName;    // the socket's name in privateParent
  };

private:
  // The endpoint's tests look at the listener itself.
  friend struct ControlEndpointTestSeam;

  ControlEndpoint(Acceptor acceptor, std::string path, std::optional<std::string> createdParent,
                  Location location)
      : acceptor_(std::move(acceptor)), path_(std::move(path)),
        created_parent_(std::move(createdParent)), location_(std::move(location)), live_(true) {}

  Acceptor acceptor_;
  std::string path_;
  std::optional<std::string> created_parent_;
  Location location_;
  bool live_ = false; // false once closed or moved from
};

} // namespace kestal::control
