"""What the tests stand on: an editor session through the shim built in this tree against the real
tsgo, and a scripted peer in place of the shim."""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from collections.abc import Callable
from pathlib import Path
from typing import Any

from kestal_relay_client.framing import FrameReader, encode_frame

REPO = Path(__file__).resolve().parents[3]
NONCE = "993f7b563c8d7e7a10b4e5700687cee35f96e010603c63cb55f207e3751d2cf5"
WIRE_PIN = 11805060530710887257
REAL_TSGO_HASH = 9137599415899574964


def shim_paths() -> dict[str, str] | str:
    """From KESTAL_SHIM, KESTAL_REAL_TSGO and KESTAL_EXAMPLE_WORKSPACE (CTest sets them), else this
    tree's dev build; a string saying what is missing when they are not there."""
    paths = {
        "shim": os.environ.get("KESTAL_SHIM", str(REPO / "build/dev/src/relay_shim/main/kestal-relay-shim")),
        "tsgo": os.environ.get(
            "KESTAL_REAL_TSGO", str(REPO / "tools/tsgo/node_modules/@typescript/native-preview-linux-x64/lib/tsgo")
        ),
        "workspace": os.environ.get("KESTAL_EXAMPLE_WORKSPACE", str(REPO / "examples/workspace")),
    }
    for what, path in paths.items():
        if not os.path.exists(path):
            return f"the {what} is missing at {path}"
    return paths


def needs_shim() -> Callable[[type], type]:
    """Skips a test class without the shim or tsgo; in CI their absence is a failure."""
    paths = shim_paths()
    if isinstance(paths, str) and os.environ.get("CI"):
        raise RuntimeError(paths)
    return unittest.skipIf(isinstance(paths, str), str(paths))


class EditorSession:
    """The shim's standard streams as the editor's side, answered as an editor without
    configuration would (tsgo waits for its first two requests to be answered). Every body
    toward the editor is kept, so a test can check that nothing of the carriers got there."""

    def __init__(self) -> None:
        paths = shim_paths()
        assert not isinstance(paths, str), paths
        self.dir = tempfile.mkdtemp(prefix="kx-")
        self.ws = os.path.join(self.dir, "ws")
        self.control_dir = os.path.join(self.dir, "c")
        shutil.copytree(paths["workspace"], self.ws)
        os.mkdir(os.path.join(self.dir, "tmp"), 0o700)
        env = {
            "PATH": "/usr/bin:/bin",
            "TMPDIR": os.path.join(self.dir, "tmp"),
            "KESTAL_RELAY_REAL_TSGO": paths["tsgo"],
            "KESTAL_RELAY_CONTROL_DIR": self.control_dir,
            "KESTAL_RELAY_SESSION_KEY": "k",
        }
        self.proc = subprocess.Popen(
            [paths["shim"], "--lsp", "--stdio"], cwd=self.ws, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,  # tsgo's log says nothing the tests look at
        )
        self.transcript: list[str] = []
        self._answers: dict[int, dict[str, Any]] = {}
        self._cond = threading.Condition()
        self._ids = iter(range(1, 1 << 30))
        self._write_lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        uri = "file://" + self.ws
        self.request("initialize", {"processId": None, "rootUri": uri, "capabilities": {},
                                    "workspaceFolders": [{"uri": uri, "name": "ws"}]})
        self.notify("initialized", {})
        path = self.advertisement_path
        while not os.path.exists(path):
            time.sleep(0.02)

    @property
    def advertisement_path(self) -> str:
        return os.path.join(self.control_dir, f"kestal-relay-shim-k-{self.proc.pid}.json")

    def request(self, method: str, params: Any) -> dict[str, Any]:
        request_id = next(self._ids)
        self._send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        with self._cond:
            self._cond.wait_for(lambda: request_id in self._answers)
            return self._answers.pop(request_id)

    def notify(self, method: str, params: Any) -> None:
        self._send({"jsonrpc": "2.0", "method": method, "params": params})

    def stop(self) -> int:
        """Ends the editor's input, as an editor that quits does; the shim's exit code."""
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        code = self.proc.wait()
        self._reader.join()
        if self.proc.stdout:
            self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return code

    def _send(self, message: Any) -> None:
        assert self.proc.stdin
        with self._write_lock:
            self.proc.stdin.write(encode_frame(json.dumps(message).encode()))
            self.proc.stdin.flush()

    def _read(self) -> None:
        reader = FrameReader()
        assert self.proc.stdout
        while chunk := self.proc.stdout.read1(65536):
            reader.push(chunk)
            while (body := reader.next()) is not None:
                text = body.decode()
                m = json.loads(text)
                with self._cond:
                    self.transcript.append(text)
                if "method" in m and "id" in m:
                    items = (m.get("params") or {}).get("items")
                    result = [None] * len(items) if m["method"] == "workspace/configuration" and isinstance(items, list) else None
                    self._send({"jsonrpc": "2.0", "id": m["id"], "result": result})
                elif "id" in m:
                    with self._cond:
                        self._answers[m["id"]] = m
                        self._cond.notify_all()


Script = Callable[[dict[str, Any], "FakeShim"], list[Any]]


def reply(request: dict[str, Any], result: Any) -> dict[str, Any]:
    return {"id": request["id"], "jsonrpc": "2.0", "result": result}


def refuse(request: dict[str, Any], code: int, message: str) -> dict[str, Any]:
    return {"error": {"code": code, "message": message}, "id": request["id"], "jsonrpc": "2.0"}


def notification(method: str, params: Any) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "method": method, "params": params}


def shim_like(root: str, overrides: dict[str, Script] | None = None) -> Script:
    """Answers as a shim whose editor opened `root`; `overrides` answer some methods otherwise."""

    def script(request: dict[str, Any], peer: FakeShim) -> list[Any]:
        method = request["method"]
        if overrides and method in overrides:
            return overrides[method](request, peer)
        if method == "kestal/hello":
            return [reply(request, {"capabilities": ["carrierInjection", "apiSession", "waitInitialized", "featureRequests"],
                                    "editorSessionGeneration": 1797333535563537, "protocol": 2,
                                    "sessionId": "ctl-1-0", "wirePin": WIRE_PIN})]
        if method == "kestal/status":
            return [reply(request, {"apiSessionActive": False, "helloCompleted": True, "initialized": True,
                                    "openCarriers": 0, "protocol": 2})]
        if method == "kestal/waitInitialized":
            return [reply(request, {"observedInitializeId": 0, "rootUri": "file://" + root,
                                    "serverInfoVersion": "7.0.0-dev",
                                    "workspaceFolders": [{"name": "ws", "uri": "file://" + root}]})]
        if method == "kestal/featureRequest":
            return [reply(request, {"result": None})]
        if method == "kestal/initializeApiSession":
            return [reply(request, {"handleKind": "integer", "socketPath": "/tmp/tsgo-api-x", "wirePin": WIRE_PIN})]
        return [reply(request, {"ok": True})]

    return script


class FakeShim:
    """An advertisement of this process (0600) naming a socket in a private kr-ctl-… folder
    (0700), served by a thread that answers each request as the script says. The peer's
    credentials are this process's, as the advertisement claims."""

    def __init__(self, script: Script, advertisement: dict[str, Any] | None = None) -> None:
        self.script = script
        self.dir = tempfile.mkdtemp(prefix="kx-")
        self.control_dir = os.path.join(self.dir, "c")
        private = os.path.join(self.control_dir, "kr-ctl-0123456789abcdef")
        os.makedirs(private, mode=0o700)
        self.endpoint = os.path.join(private, "s.sock")
        self.advertisement_path = os.path.join(self.control_dir, f"kestal-relay-shim-k-{os.getpid()}.json")
        self.received: list[dict[str, Any]] = []
        self.connections: list[socket.socket] = []
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.endpoint)
        os.chmod(self.endpoint, 0o600)
        self._server.listen()
        record = {
            "advertisementVersion": 1, "protocol": 2, "endpoint": self.endpoint, "nonce": NONCE,
            "pid": os.getpid(), "sessionKey": "k", "realTsgo": "/opt/tsgo", "realTsgoHash": REAL_TSGO_HASH,
            "wirePin": WIRE_PIN, "editorSessionGeneration": 1797333535563537, **(advertisement or {}),
        }
        fd = os.open(self.advertisement_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(record, f, indent=2)
        threading.Thread(target=self._accept, daemon=True).start()

    def push(self, message: Any) -> None:
        """Writes to every connection, outside any reply."""
        for conn in list(self.connections):
            conn.sendall(encode_frame(json.dumps(message).encode()))

    def hang_up(self) -> None:
        for conn in list(self.connections):
            conn.shutdown(socket.SHUT_RDWR)

    def stop(self) -> None:
        self._server.close()
        for conn in list(self.connections):
            conn.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def methods(self) -> list[str]:
        return [r["method"] for r in self.received]

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        reader = FrameReader()
        try:
            with conn:
                self._answer(conn, reader)
        except OSError:
            pass

    def _answer(self, conn: socket.socket, reader: FrameReader) -> None:
        while chunk := conn.recv(65536):
            reader.push(chunk)
            while (body := reader.next()) is not None:
                request = json.loads(body)
                self.received.append(request)
                for out in self.script(request, self):
                    data = out.encode() if isinstance(out, str) else json.dumps(out).encode()
                    conn.sendall(encode_frame(data))
