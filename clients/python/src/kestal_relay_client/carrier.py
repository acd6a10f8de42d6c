"""A hidden document of one session. It knows when it is closed: by close(), by the shim (the
editor opened the same document: "kestal/carrierClosed") or with its session. A closed carrier
refuses every operation at once, without sending anything. As a context manager it closes at the
end of the block."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .errors import CarrierClosedError, Disconnected, InvalidParams, RelayError

if TYPE_CHECKING:
    from .session import Session

# Why a carrier is closed: "closed" (by this side), "editorOpened" (the shim closed it because the
# editor opened that document; other reasons the shim may give come through as they are),
# "sessionClosed" (its session ended).
CLOSED = "closed"
EDITOR_OPENED = "editorOpened"
SESSION_CLOSED = "sessionClosed"


class Carrier:
    def __init__(self, session: Session, uri: str, version: int, placement_folder: str | None) -> None:
        """Made by Session.open_carrier()."""
        self._session = session
        self.uri = uri
        self.placement_folder = placement_folder
        self._version = version
        self._close_reason: str | None = None

    def __enter__(self) -> Carrier:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"Carrier({self.uri!r}, version={self._version}, close_reason={self._close_reason!r})"

    @property
    def version(self) -> int:
        """The version of the text tsgo has now."""
        return self._version

    @property
    def is_closed(self) -> bool:
        return self._close_reason is not None

    @property
    def close_reason(self) -> str | None:
        return self._close_reason

    def change(self, text: str) -> None:
        """Replaces the whole text (the version goes up by one) and waits until tsgo has it."""
        self._ensure_open()
        self._session.carrier_did_change_synced(self.uri, self._version + 1, text)
        self._version += 1

    def request(self, method: str, params: dict[str, Any] | None = None) -> Any:
        """A feature request about this carrier: "textDocument" is filled in, `params` adds the
        rest (for example {"position": {"line": 1, "character": 4}})."""
        self._ensure_open()
        return self._session.feature_request(method, {**(params or {}), "textDocument": {"uri": self.uri}})

    def hover(self, line: int, character: int) -> Any:
        """0-based LSP position (UTF-16 characters)."""
        return self.request("textDocument/hover", {"position": {"line": line, "character": character}})

    def completion(self, line: int, character: int) -> Any:
        return self.request("textDocument/completion", {"position": {"line": line, "character": character}})

    def definition(self, line: int, character: int) -> Any:
        return self.request("textDocument/definition", {"position": {"line": line, "character": character}})

    def references(self, line: int, character: int, include_declaration: bool = True) -> Any:
        position = {"line": line, "character": character}
        context = {"includeDeclaration": include_declaration}
        return self.request("textDocument/references", {"position": position, "context": context})

    def diagnostics(self) -> Any:
        """tsgo's pulled diagnostics of the carrier's current text."""
        return self.request("textDocument/diagnostic")

    def close(self) -> None:
        """Closes the document (and the placement folder's tsconfig carrier with its last
        carrier). Closing a closed carrier does nothing."""
        if self._close_reason is not None:
            return
        self._close_reason = CLOSED
        failure: RelayError | None = None
        try:
            self._session.carrier_did_close(self.uri)
        except Disconnected:
            pass  # the shim closed every carrier of the session with it
        except InvalidParams as e:
            # The shim closed it meanwhile: its notification came before this request's reply.
            if self._close_reason == CLOSED:
                failure = e
        except RelayError as e:
            failure = e
        # Released whatever the reply, as the shim forgets a carrier it could not close at the end
        # of the connection anyway.
        self._session._forget_carrier(self)
        if failure is not None:
            raise failure

    def _closed_by_shim(self, reason: str) -> None:
        was_open = self._close_reason is None
        if was_open or self._close_reason == CLOSED:
            self._close_reason = reason
        if was_open:
            # Called while a reply is being read: the session sends what this entails later.
            self._session._forget_carrier(self, deferred=True)

    def _session_closed(self) -> None:
        if self._close_reason is None:
            self._close_reason = SESSION_CLOSED

    def _ensure_open(self) -> None:
        reason = self._close_reason
        if reason is None:
            return
        if reason == SESSION_CLOSED:
            raise Disconnected(f"carrier {self.uri}: its session is closed")
        if reason == CLOSED:
            raise CarrierClosedError(f"carrier {self.uri} is closed")
        why = "the editor opened that document" if reason == EDITOR_OPENED else reason
        raise CarrierClosedError(f"carrier {self.uri} was closed by the shim: {why}")
