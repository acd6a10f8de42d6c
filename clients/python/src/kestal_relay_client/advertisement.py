"""The record a shim writes into its control folder, and the checks made before it is believed.

- The advertisement is opened without following a link (O_NOFOLLOW) or blocking on a planted FIFO
  (O_NONBLOCK), and the open descriptor must be a regular file owned by this user with mode 0600.
- After connecting, the socket's peer credentials (SO_PEERCRED) must name this user and the
  advertised pid (see session.py). That settles who answers, wherever the socket lives, so the
  folders on its path are not looked at."""

from __future__ import annotations

import errno
import json
import os
import re
import stat
from dataclasses import dataclass

from .errors import BadReply, RelayIOError, Untrusted

ADVERTISEMENT_PREFIX = "kestal-relay-shim-"
ADVERTISEMENT_SUFFIX = ".json"
ADVERTISEMENT_VERSION = 1
# The control protocol this library speaks; hello requires it.
PROTOCOL_VERSION = 2
# An advertisement is a few hundred bytes; anything far larger is not one.
MAX_ADVERTISEMENT_BYTES = 64 * 1024
_NONCE = re.compile(r"[0-9a-f]{64}")


@dataclass(frozen=True)
class Advertisement:
    path: str  # the advertisement file itself
    advertisement_version: int
    protocol: int
    endpoint: str
    nonce: str
    pid: int
    session_key: str  # as configured, not sanitised
    real_tsgo: str
    real_tsgo_hash: int  # FNV-1a 64 of the real_tsgo text
    wire_pin: int  # fingerprint of tsgo's API wire schema the shim was built against
    editor_session_generation: int  # the shim's start time, microseconds since the epoch


def is_advertisement_name(name: str) -> bool:
    return (
        len(name) > len(ADVERTISEMENT_PREFIX) + len(ADVERTISEMENT_SUFFIX)
        and name.startswith(ADVERTISEMENT_PREFIX)
        and name.endswith(ADVERTISEMENT_SUFFIX)
    )


def read_trusted_file(path: str, dir_fd: int | None = None) -> bytes:
    """Reads a file the way an advertisement must be read: no link followed, no blocking on a
    FIFO, and the open descriptor (not the path) checked."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(path if dir_fd is None else os.path.basename(path), flags, dir_fd=dir_fd)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Untrusted(f"{path}: is a symbolic link") from e
        raise RelayIOError(f"{path}: {e.strerror}") from e
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise Untrusted(f"{path}: not a regular file")
        if st.st_uid != os.geteuid():
            raise Untrusted(f"{path}: owned by uid {st.st_uid}")
        if stat.S_IMODE(st.st_mode) != 0o600:
            raise Untrusted(f"{path}: mode {stat.S_IMODE(st.st_mode):04o}, not 0600")
        if st.st_size > MAX_ADVERTISEMENT_BYTES:
            raise Untrusted(f"{path}: too large for an advertisement")
        data = bytearray()
        while chunk := os.read(fd, 65536):
            data += chunk
            if len(data) > MAX_ADVERTISEMENT_BYTES:
                raise Untrusted(f"{path}: too large for an advertisement")
        return bytes(data)
    finally:
        os.close(fd)


def _unsigned(value: object, bits: int) -> bool:
    # bool is an int in Python; the record never holds one.
    return type(value) is int and 0 <= value < (1 << bits)


def parse_advertisement(path: str, data: bytes) -> Advertisement:
    """json.loads keeps every integer exact, so the 64-bit members need nothing special."""
    try:
        r = json.loads(data)
    except (ValueError, UnicodeDecodeError):
        raise BadReply(f"{path}: not JSON") from None
    if not isinstance(r, dict):
        raise BadReply(f"{path}: not a JSON object")
    texts = ("endpoint", "nonce", "sessionKey", "realTsgo")
    small = ("advertisementVersion", "protocol", "pid")
    wide = ("realTsgoHash", "wirePin", "editorSessionGeneration")
    if (
        any(not isinstance(r.get(k), str) for k in texts)
        or any(not _unsigned(r.get(k), 32) for k in small)
        or any(not _unsigned(r.get(k), 64) for k in wide)
    ):
        raise BadReply(f"{path}: a member is missing or has the wrong type")
    if r["advertisementVersion"] != ADVERTISEMENT_VERSION:
        raise BadReply(f"{path}: advertisementVersion {r['advertisementVersion']} is not {ADVERTISEMENT_VERSION}")
    if not _NONCE.fullmatch(r["nonce"]):
        raise BadReply(f"{path}: the nonce is not 64 lowercase hex digits")
    if r["pid"] == 0 or r["pid"] > 0x7FFFFFFF:
        raise BadReply(f"{path}: pid out of range")
    return Advertisement(
        path=path,
        advertisement_version=r["advertisementVersion"],
        protocol=r["protocol"],
        endpoint=r["endpoint"],
        nonce=r["nonce"],
        pid=r["pid"],
        session_key=r["sessionKey"],
        real_tsgo=r["realTsgo"],
        real_tsgo_hash=r["realTsgoHash"],
        wire_pin=r["wirePin"],
        editor_session_generation=r["editorSessionGeneration"],
    )


def read_advertisement(path: str, dir_fd: int | None = None) -> Advertisement:
    """Reads one advertisement, checking the file before believing it (Untrusted or BadReply)."""
    return parse_advertisement(path, read_trusted_file(path, dir_fd))


def pid_exists(pid: int) -> bool:
    """A zombie counts as gone: it serves nothing and only waits for its parent to reap it."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read()
    except OSError:
        return True
    close = text.rfind(b")")
    return close < 0 or text[close + 2 : close + 3] != b"Z"
