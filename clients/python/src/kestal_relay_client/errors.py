"""Every failure of this library is a RelayError. Its subclass (and `code`, spelled as in the
TypeScript client) says where it came from: the shim's own error replies keep their wire code in
`server_code`; the other kinds happened on this side (the socket, a deadline, a check)."""

from __future__ import annotations


class RelayError(Exception):
    code = "relayError"

    def __init__(self, message: str, server_code: int | None = None) -> None:
        super().__init__(message)
        self.message = message
        # The wire code when the shim replied with an error.
        self.server_code = server_code

    @property
    def from_shim(self) -> bool:
        return self.server_code is not None


class ShimError(RelayError):
    """The shim refused: an error reply (or, for ProtocolMismatch, its advertisement)."""

    code = "serverError"


class ProtocolMismatch(ShimError):
    code = "protocolMismatch"  # -32010


class NonceMismatch(ShimError):
    code = "nonceMismatch"  # -32011


class HelloRequired(ShimError):
    code = "helloRequired"  # -32012


class InvalidParams(ShimError):
    """-32013: malformed request or params, among them refused carrier URIs."""

    code = "invalidParams"


class OperationFailed(ShimError):
    """-32014: the relay operation failed or timed out in the shim."""

    code = "operationFailed"


class UnknownMethod(ShimError):
    code = "unknownMethod"  # -32601


class RelayTimeout(RelayError, TimeoutError):
    """The call's deadline passed before the reply."""

    code = "timeout"


class Disconnected(RelayError, ConnectionError):
    """The shim closed the connection (or it broke), or the session was closed."""

    code = "disconnected"


class BadReply(RelayError):
    """The shim sent something this client cannot read."""

    code = "badReply"


class RelayIOError(RelayError, OSError):
    """An operating-system call failed."""

    code = "io"


class Untrusted(RelayError):
    """The advertisement or the socket's peer failed a check."""

    code = "untrusted"


class NoShim(RelayError, LookupError):
    code = "noShim"


class AmbiguousShim(RelayError, LookupError):
    code = "ambiguousShim"


class InvalidArgument(RelayError, ValueError):
    """The caller's input cannot be used."""

    code = "invalidArgument"


class CarrierClosedError(RelayError):
    """The carrier was closed, by this side or by the shim."""

    code = "carrierClosed"


_BY_SERVER_CODE: dict[int, type[ShimError]] = {
    -32010: ProtocolMismatch,
    -32011: NonceMismatch,
    -32012: HelloRequired,
    -32013: InvalidParams,
    -32014: OperationFailed,
    -32601: UnknownMethod,
}


def from_server(server_code: int, message: str) -> ShimError:
    """The error of a JSON-RPC error reply."""
    return _BY_SERVER_CODE.get(server_code, ShimError)(message, server_code)
