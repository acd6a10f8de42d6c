/*
 * Maps the error numbers in the shim's replies to the client's own Errc values, and gives each
 * Errc a fixed name for output.
 */
#include "kestal/relay_client/error.hpp"

#include "tsgo_api/control/protocol/protocol.hpp"

namespace kestal::relay_client {

namespace protocol = control::protocol;

// Several protocol numbers fold into client terms, for example kMalformedRequest into
// InvalidParams. An unlisted number stays OtherServerError, and the number itself is kept beside
// the code, so callers can still tell such errors apart. Zero is stored as -1, which keeps it
// distinct from a real number.
Error Error::fromServer(int serverCode, std::string message) {
  Errc code = Errc::OtherServerError;
  switch (serverCode) {
  case protocol::kVersionMismatch:
    code = Errc::ProtocolMismatch;
    break;
  case protocol::kNonceMismatch:
    code = Errc::NonceMismatch;
    break;
  case protocol::kHelloRequired:
    code = Errc::HelloRequired;
    break;
  case protocol::kMalformedRequest:
    code = Errc::InvalidParams;
    break;
  case protocol::kOperationFailed:
    code = Errc::OperationFailed;
    break;
  case protocol::kMethodNotFound:
    code = Errc::UnknownMethod;
    break;
  default:
    break;
  }
  // A reply without a usable code still came from the shim.
  return Error(code, std::move(message), serverCode == 0 ? -1 : serverCode);
}

// Returns string literals, so the caller frees nothing and the pointer stays valid. A new Errc
// needs a case here, or it is reported as "?".
const char *errcName(Errc code) noexcept {
  switch (code) {
  case Errc::ProtocolMismatch:
    return "protocolMismatch";
  case Errc::NonceMismatch:
    return "nonceMismatch";
  case Errc::HelloRequired:
    return "helloRequired";
  case Errc::InvalidParams:
    return "invalidParams";
  case Errc::OperationFailed:
    return "operationFailed";
  case Errc::UnknownMethod:
    return "unknownMethod";
  case Errc::OtherServerError:
    return "serverError";
  case Errc::Timeout:
    return "timeout";
  case Errc::Cancelled:
    return "cancelled";
  case Errc::Disconnected:
    return "disconnected";
  case Errc::BadReply:
    return "badReply";
  case Errc::Io:
    return "io";
  case Errc::Untrusted:
    return "untrusted";
  case Errc::NoShim:
    return "noShim";
  case Errc::AmbiguousShim:
    return "ambiguousShim";
  case Errc::InvalidArgument:
    return "invalidArgument";
  case Errc::CarrierClosed:
    return "carrierClosed";
  }
  return "?";
}

} // namespace kestal::relay_client
