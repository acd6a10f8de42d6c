"""A control session with one running shim: check, connect, hello, then one method per control
request. Calls block until the reply or the session's timeout (30 s by default, above the shim's
own 10 s bounds and the 20 s a synced carrier call may take there).

A Session and its carriers belong to one thread at a time.

Notifications can arrive between any two replies. They are read along with replies, acted on (a
fatal one is kept in `fatal`; a carrierClosed one closes that carrier), then handed to the
handler given to on_notification() on the calling thread, or kept for next_notification()."""

from __future__ import annotations

import collections
import errno
import itertools
import json
import os
import select
import socket
import struct
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, NoReturn

from . import errors
from .advertisement import PROTOCOL_VERSION, Advertisement, read_advertisement
from .carrier import Carrier
from .errors import BadReply, Disconnected, InvalidArgument, RelayError, RelayIOError, RelayTimeout, Untrusted
from .framing import FrameError, FrameReader, encode_frame
from .placement import Placement, file_uri, language_id_for, path_of_file_uri

DEFAULT_TIMEOUT = 30.0

FEATURE_METHODS = (
    "textDocument/completion",
    "completionItem/resolve",
    "textDocument/hover",
    "textDocument/definition",
    "textDocument/typeDefinition",
    "textDocument/references",
    "textDocument/rename",
    "textDocument/signatureHelp",
    "textDocument/codeAction",
    "textDocument/semanticTokens/full",
    "textDocument/documentHighlight",
    "textDocument/inlayHint",
    "textDocument/diagnostic",
)

_FATAL = "kestal/fatal"
_CARRIER_CLOSED = "kestal/carrierClosed"
_TSCONFIG_VERSION = 1
_READ_CHUNK = 64 * 1024
_unnamed_carriers = itertools.count(1)


@dataclass(frozen=True)
class HelloResult:
    capabilities: list[str]
    editor_session_generation: int
    protocol: int
    session_id: str  # "ctl-<pid>-<n>"
    wire_pin: int


@dataclass(frozen=True)
class Status:
    api_session_active: bool
    hello_completed: bool
    initialized: bool
    open_carriers: int
    protocol: int


@dataclass(frozen=True)
class InitializeWitness:
    """The editor's initialize as the relay saw it."""

    observed_initialize_id: Any
    root_uri: str | None
    server_info_version: str | None
    workspace_folders: Any  # None when absent

    def roots(self) -> list[str]:
        """Local paths of every workspace folder's uri, then rootUri, without duplicates."""
        out: list[str] = []
        uris = [f.get("uri") for f in self.workspace_folders or [] if isinstance(f, dict)]
        for uri in [*uris, self.root_uri]:
            path = path_of_file_uri(uri) if isinstance(uri, str) else None
            if path is None:
                continue
            path = path.rstrip("/") or "/"
            if path not in out:
                out.append(path)
        return out


@dataclass(frozen=True)
class ApiSession:
    handle_kind: str
    socket_path: str  # tsgo's API pipe, which speaks tsgo's own API protocol
    wire_pin: int


@dataclass(frozen=True)
class Notification:
    method: str
    params: Any


@dataclass(frozen=True)
class Fatal(Notification):
    """"kestal/fatal": the relay stopped; calls that need it fail from now on."""

    reason: str  # "relayDeath"
    detail: str


@dataclass(frozen=True)
class CarrierClosed(Notification):
    """"kestal/carrierClosed": the shim closed one of this session's carriers."""

    uri: str
    reason: str  # "editorOpened": the editor opened that document
    carrier: Carrier | None  # this session's handle of it, now closed


@dataclass
class _FolderUse:
    """One placement folder's tsconfig carrier, shared by the carriers in it."""

    tsconfig_uri: str
    holders: int = 0
    tsconfig_open: bool = True


def _bad_reply(method: str, result: Any) -> BadReply:
    return BadReply(f"unexpected result of {method}: {json.dumps(result)}")


def _peer_credentials(sock: socket.socket) -> tuple[int, int]:
    """(pid, uid) of the socket's peer, from the kernel."""
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    pid, uid, _gid = struct.unpack("3i", creds)
    return pid, uid


def connect_unix(endpoint: str, timeout: float) -> socket.socket:
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            sock.connect(endpoint)
            return sock
        except TimeoutError:
            sock.close()
            raise RelayTimeout(f"connect {endpoint}: no answer within {timeout:g} s") from None
        except OSError as e:
            sock.close()
            # A Unix socket whose backlog is full says EAGAIN instead of queueing the connect.
            if e.errno == errno.EAGAIN and time.monotonic() < deadline:
                time.sleep(0.005)
                continue
            kind = Disconnected if e.errno in (errno.ECONNREFUSED, errno.ENOENT) else RelayIOError
            raise kind(f"connect {endpoint}: {e.strerror}") from e


def check_peer(sock: socket.socket, pid: int) -> None:
    """The peer must run as this user and be the advertised pid: only then is the nonce sent."""
    peer_pid, peer_uid = _peer_credentials(sock)
    if peer_uid != os.geteuid():
        raise Untrusted(f"the socket's peer runs as uid {peer_uid}, not as this user")
    if peer_pid != pid:
        raise Untrusted(f"the socket's peer is pid {peer_pid}, not the advertised pid {pid}")


class Session:
    def __init__(self, ad: Advertisement, sock: socket.socket, timeout: float) -> None:
        """Use Session.open()."""
        self.advertisement = ad
        self.timeout = timeout
        self._sock: socket.socket | None = sock
        self._reader = FrameReader()
        self._ids = itertools.count(1)
        self._close_error: RelayError | None = None
        self._pending: collections.deque[Notification] = collections.deque()
        self._handler: Callable[[Notification], None] | None = None
        self._fatal: Fatal | None = None
        self._witness: InitializeWitness | None = None
        # None while the carrier is being opened.
        self._carriers: dict[str, Carrier | None] = {}
        self._folders: dict[str, _FolderUse] = {}
        # tsconfig carriers to close once no reply is being read (a notification can release
        # the last carrier of a folder in the middle of a call).
        self._deferred_closes: list[str] = []
        self.hello: HelloResult

    @classmethod
    def open(
        cls, given: Advertisement, client_name: str = "kestal-relay-client", timeout: float = DEFAULT_TIMEOUT
    ) -> Session:
        """Re-reads and checks the advertisement, connects, checks the peer (same uid, advertised
        pid) and sends the hello with the nonce."""
        # Read again: the caller's copy may be old, and the checks must hold for what is used now.
        ad = read_advertisement(given.path)
        if ad.protocol != PROTOCOL_VERSION:
            raise errors.ProtocolMismatch(
                f"{ad.path}: the shim speaks control protocol {ad.protocol}, this client {PROTOCOL_VERSION}"
            )
        sock = connect_unix(ad.endpoint, timeout)
        session = cls(ad, sock, timeout)
        try:
            check_peer(sock, ad.pid)
            hello = {"client": client_name, "nonce": ad.nonce, "protocol": PROTOCOL_VERSION}
            r = session.call("kestal/hello", hello)
            session.hello = _parse_hello(r)
        except BaseException:
            session.close()
            raise
        return session

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def fatal(self) -> Fatal | None:
        """The fatal notification, once it has been read."""
        return self._fatal

    @property
    def closed(self) -> bool:
        """True once the connection is known closed (close, detach, end of stream, error)."""
        return self._sock is None

    def fileno(self) -> int:
        """The socket, for callers that wait on several sources: readable means that
        next_notification(0) has something to read (or the connection ended)."""
        return self._sock.fileno() if self._sock else -1

    def close(self) -> None:
        """Closes the connection; the shim then closes this session's carriers."""
        self._end(Disconnected("the session was closed"))

    # --- calls ------------------------------------------------------------------------------

    def call(self, method: str, params: Any = None, timeout: float | None = None) -> Any:
        """Any control method: the reply's result, or its error raised as a ShimError."""
        try:
            return self._call(method, params, timeout)
        finally:
            self._flush_deferred()

    def _call(self, method: str, params: Any, timeout: float | None) -> Any:
        if self._sock is None:
            raise self._closed_error(method)
        request_id = next(self._ids)
        message: dict[str, Any] = {"id": request_id, "jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        wait = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + wait
        self._send(encode_frame(json.dumps(message, separators=(",", ":")).encode()), method, deadline)
        while True:
            try:
                m = self._receive(deadline)
            except RelayTimeout:
                raise RelayTimeout(f"{method} got no reply within {wait:g} s") from None
            except RelayError as e:
                raise self._closed_error(method) if self._sock is None else e
            if not isinstance(m, dict):
                continue
            if isinstance(m.get("method"), str) and "id" not in m:
                self._deliver(m)
                continue
            # A reply to an earlier call that timed out arrives late: not ours.
            if m.get("id") != request_id:
                continue
            error = m.get("error")
            if error is not None:
                code = error.get("code") if isinstance(error, dict) else None
                text = error.get("message") if isinstance(error, dict) else None
                if not isinstance(text, str):
                    text = json.dumps(error)
                raise errors.from_server(code if type(code) is int else 0, text)
            return m.get("result")

    def status(self) -> Status:
        r = self.call("kestal/status")
        try:
            return Status(
                api_session_active=_typed(r, "apiSessionActive", bool),
                hello_completed=_typed(r, "helloCompleted", bool),
                initialized=_typed(r, "initialized", bool),
                open_carriers=_typed(r, "openCarriers", int),
                protocol=_typed(r, "protocol", int),
            )
        except (TypeError, KeyError):
            raise _bad_reply("kestal/status", r) from None

    def wait_initialized(self) -> InitializeWitness:
        """The editor's initialize (its rootUri and workspaceFolders); the shim waits up to 10 s
        for it. The answer is kept: the editor initializes once."""
        if self._witness is None:
            r = self.call("kestal/waitInitialized")
            if not isinstance(r, dict) or "observedInitializeId" not in r:
                raise _bad_reply("kestal/waitInitialized", r)
            self._witness = InitializeWitness(
                observed_initialize_id=r["observedInitializeId"],
                root_uri=_text_or_none(r.get("rootUri")),
                server_info_version=_text_or_none(r.get("serverInfoVersion")),
                workspace_folders=r.get("workspaceFolders"),
            )
        return self._witness

    def carrier_did_open_synced(self, uri: str, language_id: str, version: int, text: str) -> None:
        params = {"languageId": language_id, "text": text, "uri": uri, "version": version}
        self._expect_ok("kestal/carrierDidOpenSynced", params)

    def carrier_did_change_synced(self, uri: str, version: int, text: str) -> None:
        self._expect_ok("kestal/carrierDidChangeSynced", {"text": text, "uri": uri, "version": version})

    def carrier_did_close(self, uri: str) -> None:
        self._expect_ok("kestal/carrierDidClose", {"uri": uri})

    def feature_request(self, method: str, params: Any) -> Any:
        """tsgo's result for the request (None when its answer had none)."""
        if method not in FEATURE_METHODS:
            raise InvalidArgument(f"{method!r} is not one of the feature methods the shim relays")
        r = self.call("kestal/featureRequest", {"method": method, "params": params})
        if not isinstance(r, dict) or "result" not in r:
            raise _bad_reply("kestal/featureRequest", r)
        return r["result"]

    def initialize_api_session(self) -> ApiSession:
        r = self.call("kestal/initializeApiSession")
        try:
            return ApiSession(
                handle_kind=_typed(r, "handleKind", str),
                socket_path=_typed(r, "socketPath", str),
                wire_pin=_typed(r, "wirePin", int),
            )
        except (TypeError, KeyError):
            raise _bad_reply("kestal/initializeApiSession", r) from None

    def detach(self, close_carriers: bool = True) -> None:
        """Ends the session after the shim's reply; with close_carriers False the carriers stay
        open in tsgo (this session's handles of them are closed all the same)."""
        try:
            self._expect_ok("kestal/detach", {"closeCarriers": close_carriers})
        finally:
            self.close()

    # --- notifications ----------------------------------------------------------------------

    def on_notification(self, handler: Callable[[Notification], None] | None) -> None:
        """Called on the calling thread for every notification read, during any call. What
        arrived before there was a handler is handed over at once."""
        self._handler = handler
        while self._handler and self._pending:
            self._handler(self._pending.popleft())

    def next_notification(self, timeout: float) -> Notification | None:
        """The next notification (kept ones first), waiting up to `timeout` seconds; None when
        none came. Raises Disconnected once the connection has ended."""
        if self._pending:
            return self._pending.popleft()
        if self._sock is None:
            raise self._closed_error("next_notification")
        deadline = time.monotonic() + timeout
        while True:
            try:
                m = self._receive(deadline)
            except RelayTimeout:
                return None
            except RelayError:
                raise self._closed_error("next_notification") from None
            if isinstance(m, dict) and isinstance(m.get("method"), str) and "id" not in m:
                n = self._notice(m)
                self._flush_deferred()
                return n
            # Anything else is a late reply to an abandoned call.

    # --- carriers ---------------------------------------------------------------------------

    def open_carrier(
        self,
        text: str,
        stands_for: str | None = None,
        *,
        uri: str | None = None,
        language_id: str | None = None,
        version: int = 1,
    ) -> Carrier:
        """Opens a carrier, placed by the placement rule: standing for the workspace file
        `stands_for` (absolute, or relative to the current folder; it need not exist), or under a
        fresh name in the first workspace folder. `uri` overrides the placement: the carrier gets
        exactly that URI and no tsconfig carrier is opened."""
        if uri is not None:
            self._claim(uri)
            try:
                self.carrier_did_open_synced(uri, language_id or language_id_for(uri), version, text)
            except BaseException:
                self._carriers.pop(uri, None)
                raise
            return self._adopt(Carrier(self, uri, version, None))
        placement, path = self._place(stands_for)
        uri = file_uri(path)
        if uri == file_uri(placement.tsconfig_path):
            raise InvalidArgument(f"{path} is the placement's own tsconfig carrier")
        self._claim(uri)
        folder = placement.folder
        use = self._folders.get(folder)
        try:
            if use is None:
                use = _FolderUse(file_uri(placement.tsconfig_path))
                tsconfig = placement.tsconfig_text()
                self.carrier_did_open_synced(use.tsconfig_uri, "json", _TSCONFIG_VERSION, tsconfig)
                self._folders[folder] = use
            use.holders += 1
            try:
                self.carrier_did_open_synced(uri, language_id or language_id_for(path), version, text)
            except BaseException:
                self._release_folder(folder)
                raise
        except BaseException:
            self._carriers.pop(uri, None)
            raise
        return self._adopt(Carrier(self, uri, version, folder))

    def _forget_carrier(self, carrier: Carrier, deferred: bool = False) -> None:
        """Called by a carrier once the shim no longer has it open."""
        if self._carriers.get(carrier.uri) is carrier:
            del self._carriers[carrier.uri]
        if carrier.placement_folder is not None:
            self._release_folder(carrier.placement_folder, deferred)

    def _claim(self, uri: str) -> None:
        if uri in self._carriers:
            raise InvalidArgument(f"{uri} is already a carrier of this session")
        self._carriers[uri] = None  # held while opening, so that a second open fails at once

    def _adopt(self, carrier: Carrier) -> Carrier:
        self._carriers[carrier.uri] = carrier
        return carrier

    def _place(self, stands_for: str | None) -> tuple[Placement, str]:
        roots = self.wait_initialized().roots()
        if not roots:
            raise InvalidArgument("the editor's initialize names no workspace folder")
        # Each connection's carriers get a folder of their own: the shim refuses a URI that another
        # live connection holds, so two companions in one workspace must never meet on one.
        session_id = self.hello.session_id
        if stands_for is None:
            placement = Placement(roots[0], session_id)
            return placement, f"{placement.folder}/carrier-{os.getpid()}-{next(_unnamed_carriers)}.ts"
        # The deepest workspace folder holding the file; links in either are resolved.
        file = os.path.realpath(stands_for)
        best: tuple[Placement, str] | None = None
        for root in roots:
            placement = Placement(os.path.realpath(root), session_id)
            path = placement.carrier_path_for(file)
            if path is not None and (best is None or len(placement.root) >= len(best[0].root)):
                best = (placement, path)
        if best is None:
            raise InvalidArgument(f"{stands_for} is not inside a workspace folder of this editor session")
        return best

    def _release_folder(self, folder: str, deferred: bool = False) -> None:
        """Drops one carrier's hold on its folder; the last one closes the folder's tsconfig."""
        use = self._folders.get(folder)
        if use is None:
            return
        use.holders -= 1
        if use.holders > 0:
            return
        del self._folders[folder]
        if use.tsconfig_open and self._sock is not None:
            use.tsconfig_open = False
            if deferred:
                self._deferred_closes.append(use.tsconfig_uri)
            else:
                self.carrier_did_close(use.tsconfig_uri)

    def _flush_deferred(self) -> None:
        while self._deferred_closes and self._sock is not None:
            uri = self._deferred_closes.pop(0)
            try:
                self._call("kestal/carrierDidClose", {"uri": uri}, None)
            except RelayError:
                pass  # housekeeping: the carrier it served is gone either way

    # --- the connection ---------------------------------------------------------------------

    def _expect_ok(self, method: str, params: Any) -> None:
        r = self.call(method, params)
        if not isinstance(r, dict) or r.get("ok") is not True:
            raise _bad_reply(method, r)

    def _send(self, data: bytes, method: str, deadline: float) -> None:
        assert self._sock is not None
        # Bounded like the reply: a shim that stops reading must not hold the caller forever.
        self._sock.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            self._sock.sendall(data)
        except TimeoutError:
            # Part of the frame may have gone out: the stream cannot carry another request.
            self._end(RelayTimeout("a request could not be written whole in time"))
            raise self._closed_error(method) from None
        except OSError as e:
            self._end(Disconnected(f"write to the shim: {e.strerror}"))
            raise self._closed_error(method) from e

    def _receive(self, deadline: float) -> Any:
        """The next message, waiting until the deadline."""
        while True:
            try:
                body = self._reader.next()
            except FrameError as e:
                self._fail(BadReply(f"unreadable frame from the shim: {e}"))
            if body is not None:
                try:
                    return json.loads(body)
                except (ValueError, UnicodeDecodeError):
                    self._fail(BadReply("a frame from the shim that is not JSON"))
            sock = self._sock
            if sock is None:
                raise self._closed_error("read")
            left = deadline - time.monotonic()
            if left <= 0 and not select.select([sock], [], [], 0)[0]:
                raise RelayTimeout("timed out waiting for the shim")
            if not select.select([sock], [], [], max(left, 0))[0]:
                continue
            try:
                chunk = sock.recv(_READ_CHUNK)
            except InterruptedError:
                continue
            except OSError as e:
                self._fail(Disconnected(f"the connection to the shim broke: {e.strerror}"))
            if not chunk:
                why = f" after kestal/fatal ({self._fatal.reason}: {self._fatal.detail})" if self._fatal else ""
                self._fail(Disconnected(f"the shim closed the connection{why}"))
            self._reader.push(chunk)

    def _notice(self, m: dict[str, Any]) -> Notification:
        """Acts on a notification and returns it, typed."""
        method, params = m["method"], m.get("params")
        p = params if isinstance(params, dict) else {}
        if method == _FATAL:
            self._fatal = Fatal(method, params, str(p.get("reason", "")), str(p.get("detail", "")))
            return self._fatal
        if method == _CARRIER_CLOSED and isinstance(p.get("uri"), str):
            uri, reason = p["uri"], str(p.get("reason", ""))
            carrier = self._carriers.get(uri)
            for use in self._folders.values():
                if use.tsconfig_uri == uri:
                    use.tsconfig_open = False
            if carrier is not None:
                carrier._closed_by_shim(reason)
            return CarrierClosed(method, params, uri, reason, carrier)
        return Notification(method, params)

    def _deliver(self, m: dict[str, Any]) -> None:
        n = self._notice(m)
        if self._handler:
            self._handler(n)
        else:
            self._pending.append(n)

    def _end(self, error: RelayError) -> None:
        if self._sock is None:
            return
        self._close_error = error
        self._sock.close()
        self._sock = None
        for carrier in list(self._carriers.values()):
            if carrier is not None:
                carrier._session_closed()
        self._carriers.clear()
        self._folders.clear()

    def _fail(self, error: RelayError) -> NoReturn:
        self._end(error)
        raise error

    def _closed_error(self, what: str) -> RelayError:
        e = self._close_error or Disconnected("the session was closed")
        return type(e)(f"{what}: {e.message}", e.server_code)


def _typed(r: Any, key: str, kind: type) -> Any:
    """r[key] of exactly this type (a bool is no int here), an int not negative."""
    value: Any = r[key]
    if type(value) is not kind or (isinstance(value, int) and value < 0):
        raise TypeError(key)
    return value


def _text_or_none(value: Any) -> str | None:
    return value if isinstance(value, str) else None


def _parse_hello(r: Any) -> HelloResult:
    try:
        capabilities = r["capabilities"]
        if not isinstance(capabilities, list):
            raise TypeError("capabilities")
        return HelloResult(
            capabilities=[c for c in capabilities if isinstance(c, str)],
            editor_session_generation=_typed(r, "editorSessionGeneration", int),
            protocol=_typed(r, "protocol", int),
            session_id=_typed(r, "sessionId", str),
            wire_pin=_typed(r, "wirePin", int),
        )
    except (TypeError, KeyError):
        raise _bad_reply("kestal/hello", r) from None
