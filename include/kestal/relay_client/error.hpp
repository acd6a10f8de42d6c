// Errors of the relay client: every call returns a Result, a value or an Error, never throws.
// An Error says where it came from by its code: the shim's own error replies keep their wire code
// (serverCode()), everything else happened on this side (the socket, a deadline, a check).
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestal::relay_client {

enum class Errc {
  // Error replies from the shim, by wire code.
  ProtocolMismatch, // -32010
  NonceMismatch,    // -32011
  HelloRequired,    // -32012
  InvalidParams,    // -32013: malformed request or params
  OperationFailed,  // -32014: the relay operation failed or timed out in the shim
  UnknownMethod,    // -32601
  OtherServerError, // any other code
  // Raised on this side.
  Timeout,         // the call's deadline passed before the reply
  Cancelled,       // the Canceller fired
  Disconnected,    // the shim closed the connection (or it broke)
  BadReply,        // the shim sent something this client cannot read
  Io,              // an operating-system call failed
  Untrusted,       // advertisement or socket peer failed the ownership checks
  NoShim,          // no live shim matches the selection
  AmbiguousShim,   // several live shims match the selection
  InvalidArgument, // the caller's input cannot be used (a path outside every workspace folder...)
  CarrierClosed,   // the shim closed the carrier itself: the editor opened that document
};

class Error {
public:
  Error(Errc code, std::string message, int serverCode = 0)
      : code_(code), serverCode_(serverCode), message_(std::move(message)) {}

  // The error of a JSON-RPC error reply from the shim.
  static Error fromServer(int serverCode, std::string message);

  [[nodiscard]] Errc code() const noexcept { return code_; }
  // The wire code when the shim replied with an error, otherwise 0.
  [[nodiscard]] int serverCode() const noexcept { return serverCode_; }
  [[nodiscard]] const std::string &message() const noexcept { return message_; }
  [[nodiscard]] bool fromShim() const noexcept { return serverCode_ != 0; }

private:
  Errc code_;
  int serverCode_;
  std::string message_;
};

// The name of a code, for messages and JSON output ("timeout", "nonceMismatch", ...).
[[nodiscard]] const char *errcName(Errc code) noexcept;

template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T &value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T &value() const & {
    assert(ok());
    return std::get<0>(v_);
  }
  T &&value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }
  const Error &error() const & {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error &&error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

private:
  std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error &error() const & {
    assert(!ok());
    return *error_;
  }
  Error &&error() && {
    assert(!ok());
    return std::move(*error_);
  }

private:
  std::optional<Error> error_;
};

} // namespace kestal::relay_client
